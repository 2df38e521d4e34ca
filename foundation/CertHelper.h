// Keeper of the CA bundle that the controller link verifies against. Before
// each connection attempt the link calls ensure_trust_bundle_fresh, which asks
// the console host for the bundle's ETag at most once per 25 days and
// downloads the bundle only when it changed or is missing. The bundle is
// fetched over https only, with curl's certificate checks on, and replaces the
// old one (atomically) only when it parses as PEM certificates.
//
// Runs on the thread that makes the connection attempt; takes no lock.
#pragma once

#include <ctime>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

// The daemon's real paths. Code that loads the bundle should use
// tarn::trust::paths().bundle, which follows the state root seam below.
inline const std::string TLS_DIR = "/var/lib/tarnix_ostrid/tls";
inline const std::string BUNDLE_PATH = TLS_DIR + "/tarn-trust-bundle.pem";
inline const std::string ETAG_PATH = TLS_DIR + "/tarn-trust-bundle.etag";
inline const std::string TS_PATH = TLS_DIR + "/tarn-trust-bundle.ts";

// Base address of the console host, used when the configuration gives none.
inline const std::string DEFAULT_PUBLIC_BUNDLE_URL = "https://console.tarnix.net/";

// The bundle's base address: the configuration's `public_bundle_url` when it
// is a valid https address (1 to 2048 printable ASCII bytes, none of
// "$&'; <>\`| and the double quote), else the default. The file name is
// appended as is, so the address should end in "/".
std::string public_bundle_url(std::map<std::string, std::string> config);

// True unless `try_tls_first` is present and exactly "0".
bool use_tls_first_checker(std::map<std::string, std::string> config);

// Keeps the bundle current; failures are logged, never thrown.
void ensure_trust_bundle_fresh(const std::string& base_url);

namespace tarn::trust {

// Process-wide seam, set before use (start-up or a test's set-up).
struct Settings {
  std::string state_root = "/var/lib/tarnix_ostrid";  // the bundle lives in state_root + "/tls"
  std::string curl_ca_file;                           // given to curl as --cacert when not empty
  int connect_timeout_s = 10;
  int max_time_s = 120;
  std::function<std::time_t()> now;  // empty: the system clock
};
Settings& settings();

struct Paths {
  std::string tls_dir, bundle, etag, ts;
};
// The four files under the current state root (TLS_DIR ... by default).
Paths paths();

// Number of PEM certificate blocks in `text`; no value when a PEM block is not
// a certificate or does not decode. 0 means no PEM block at all (an HTML page).
std::optional<std::size_t> pem_certificate_count(const std::string& text);

// The keeper's own steps, exposed for tests.
bool file_exists(const std::string& path);
void write_timestamp(const std::string& path);
// Stale when the time stamp is missing, unreadable, not a number, or more than
// 25 days old; a time stamp in the future is fresh.
bool download_check_is_stale(const std::string& path);

}  // namespace tarn::trust
