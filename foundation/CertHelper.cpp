#include "foundation/CertHelper.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "foundation/exec.h"
#include "foundation/log.h"

namespace {

constexpr long long kRecheckSeconds = 2160000;  // 25 days
constexpr long long kRetrySeconds = 3600;       // after a check that failed
const char* const kBundleName = "tarn-trust-bundle.pem";

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool valid_bundle_url(const std::string& v) {
  if (v.empty() || v.size() > 2048) return false;
  // The bundle decides whom the controller link trusts: never over cleartext.
  if (!starts_with(v, "https://")) return false;
  for (unsigned char c : v) {
    if (c < 33 || c > 126) return false;
    if (std::strchr("\"$&';<>\\`|", c)) return false;
  }
  return true;
}

std::time_t now_seconds() {
  const auto& clock = tarn::trust::settings().now;
  return clock ? clock() : std::time(nullptr);
}

// Not replaced atomically: a torn time stamp or ETag only makes the next
// attempt check again.
void write_silently(const std::string& text, const std::string& path) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (f) f << text;
}

std::string read_silently(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  if (f) ss << f.rdbuf();
  return ss.str();
}

std::string trim_etag(std::string s) {
  while (!s.empty() && std::strchr("\r\n\t ", s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

std::vector<std::string> curl_args(const char* mode) {
  const auto& s = tarn::trust::settings();
  // --globoff: braces and brackets in the address are characters, not curl patterns.
  std::vector<std::string> argv{"curl", mode, "--globoff", "--proto", "=https", "--proto-redir", "=https",
                                "--connect-timeout", std::to_string(s.connect_timeout_s),
                                "--max-time", std::to_string(s.max_time_s)};
  if (!s.curl_ca_file.empty()) {
    argv.push_back("--cacert");
    argv.push_back(s.curl_ca_file);
  }
  return argv;
}

// The ETag header value as it came (quotes and carriage return included) and a
// newline, or "" when the header request failed or carried no ETag.
std::string fetch_etag(const std::string& url) {
  auto argv = curl_args("-fsSI");
  argv.push_back(url);
  auto [status, out] = tarn::execvp_checked_(argv, {});
  if (status != 0) return "";
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    auto sep = line.find(": ");
    if (sep == std::string::npos) continue;
    std::string name = line.substr(0, sep);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "etag") return line.substr(sep + 2) + "\n";
  }
  return "";
}

// Downloads into a temporary file of its own next to the bundle (so two
// processes never share one) and renames it over the bundle once it proves to
// be PEM certificates. Returns false after logging when anything fails.
bool download_bundle(const std::string& url, const tarn::trust::Paths& p) {
  std::string tmp = p.bundle + ".tmp.XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    get_deflog()->error("Failed to download trust bundle from {}, keeping existing bundle if present", url);
    return false;
  }
  ::close(fd);

  auto argv = curl_args("-fsSL");
  argv.insert(argv.end(), {url, "-o", tmp});
  auto [status, out] = tarn::execvp_checked_(argv, {});
  if (status != 0) {
    get_deflog()->error("Failed to download trust bundle from {}, keeping existing bundle if present", url);
    ::unlink(tmp.c_str());
    return false;
  }

  auto count = tarn::trust::pem_certificate_count(read_silently(tmp));
  if (!count || *count == 0) {
    get_deflog()->error("Refused trust bundle from {}: not PEM certificates, keeping existing bundle if present",
                        url);
    ::unlink(tmp.c_str());
    return false;
  }

  // On disk before the rename, so a crash never leaves an empty bundle in place.
  fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fchmod(fd, 0644);
    ::fsync(fd);
    ::close(fd);
  }

  if (::rename(tmp.c_str(), p.bundle.c_str()) != 0) {
    int err = errno;
    get_deflog()->error("Failed to move trust bundle into place: {}", std::strerror(err));
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

namespace tarn::trust {

Settings& settings() {
  static Settings s;
  return s;
}

Paths paths() {
  std::string dir = settings().state_root + "/tls";
  return Paths{dir, dir + "/tarn-trust-bundle.pem", dir + "/tarn-trust-bundle.etag", dir + "/tarn-trust-bundle.ts"};
}

std::optional<std::size_t> pem_certificate_count(const std::string& text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return std::nullopt;
  std::optional<std::size_t> count = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      // Running out of blocks is the normal end; anything else is a bad block.
      unsigned long err = ERR_peek_last_error();
      if (ERR_GET_LIB(err) != ERR_LIB_PEM || ERR_GET_REASON(err) != PEM_R_NO_START_LINE) count.reset();
      break;
    }
    const unsigned char* p = data;
    X509* cert = nullptr;
    if (std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0)
      cert = d2i_X509(nullptr, &p, len);
    else if (std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0)
      cert = d2i_X509_AUX(nullptr, &p, len);
    bool ok = cert && p == data + len;
    X509_free(cert);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!ok) {
      count.reset();
      break;
    }
    ++*count;
  }
  BIO_free(bio);
  // Leave nothing behind for the TLS code that runs next on this thread.
  ERR_clear_error();
  return count;
}

bool file_exists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void write_timestamp(const std::string& path) { write_silently(std::to_string(now_seconds()), path); }

void write_retry_timestamp(const std::string& path) {
  write_silently(std::to_string(static_cast<long long>(now_seconds()) - kRecheckSeconds + kRetrySeconds), path);
}

bool download_check_is_stale(const std::string& path) {
  std::string text = read_silently(path);
  if (text.empty()) return true;
  errno = 0;
  char* end = nullptr;
  long long stamp = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE) return true;
  long long now = static_cast<long long>(now_seconds());
  // Written this way round so a stamp far in the past cannot overflow.
  return stamp < now - kRecheckSeconds;
}

}  // namespace tarn::trust

std::string public_bundle_url(std::map<std::string, std::string> config) {
  auto it = config.find("public_bundle_url");
  if (it == config.end()) return DEFAULT_PUBLIC_BUNDLE_URL;
  if (valid_bundle_url(it->second)) return it->second;
  get_deflog()->warn("rejected public_bundle_url {}: not a plain https address, using {}", it->second,
                     DEFAULT_PUBLIC_BUNDLE_URL);
  return DEFAULT_PUBLIC_BUNDLE_URL;
}

bool use_tls_first_checker(std::map<std::string, std::string> config) {
  auto it = config.find("try_tls_first");
  return it == config.end() || it->second != "0";
}

void ensure_trust_bundle_fresh(const std::string& base_url) {
  using namespace tarn::trust;
  if (!starts_with(base_url, "https://")) {
    get_deflog()->error("Refused trust bundle address {}: https only", base_url);
    return;
  }
  const Paths p = paths();
  std::error_code ec;
  if (!std::filesystem::is_directory(p.tls_dir, ec)) std::filesystem::create_directories(p.tls_dir, ec);

  const std::string url = base_url + kBundleName;
  const bool stale = download_check_is_stale(p.ts);
  std::string etag;

  if (stale) {
    etag = fetch_etag(url);
    if (etag.empty()) {
      get_deflog()->warn("Could not fetch ETag for trust bundle {}, skipping update check", url);
      if (file_exists(p.bundle)) {
        // Not a fresh check: asked again in an hour rather than in 25 days
        // (and not at every connection attempt either).
        write_retry_timestamp(p.ts);
        return;
      }
    }
  }

  const bool have_bundle = file_exists(p.bundle);
  if (have_bundle && !stale) return;

  // An unchanged ETag only spares the download while there is a bundle to keep.
  if (stale && have_bundle && file_exists(p.etag) && trim_etag(read_silently(p.etag)) == trim_etag(etag)) {
    write_timestamp(p.ts);
    return;
  }

  if (!download_bundle(url, p)) return;

  if (!etag.empty()) write_silently(etag, p.etag);
  write_timestamp(p.ts);
  get_deflog()->info("Updated trust bundle at {}", p.bundle);
}
