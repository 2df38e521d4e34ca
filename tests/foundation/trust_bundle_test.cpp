#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/CertHelper.h"
#include "foundation/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"
#include "tests/support/web_standin.h"

namespace fs = std::filesystem;

namespace {

// The fixed clock that all stamps are measured against: ago(), ts_text() and the expected "in an
// hour" stamp are all offsets from it.
constexpr std::time_t kNow = 2000000000;

using rig::read_file;
using rig::write_file;

using rig::LogCapture;

// The keeper's seam pointed at a directory of the test's own, with a fixed clock.
class TrustRoot {
 public:
  // The settings are copied before they are changed, so the destructor can put back whatever was
  // there, including the real clock.
  explicit TrustRoot(const std::string& tag) : saved_(tarn::trust::settings()) {
    dir_ = rig::temp_dir(tag);
    auto& s = tarn::trust::settings();
    s.state_root = dir_;
    s.now = [] { return kNow; };
    // Read only after state_root is set, so every path points into the scratch directory.
    p_ = tarn::trust::paths();
  }
  ~TrustRoot() {
    // Settings are restored before the directory is removed, so no later test sees a state_root
    // that no longer exists.
    tarn::trust::settings() = saved_;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  const tarn::trust::Paths& paths() const { return p_; }

 private:
  tarn::trust::Settings saved_;
  std::string dir_;
  tarn::trust::Paths p_;
};

// --- configuration ------------------------------------------------------------

struct UrlCase {
  const char* name;
  std::optional<std::string> value;  // no value: key absent
  // True means the value must come back unchanged. False means the default must come back.
  bool kept;
};

// What the test list shows as a parameter, instead of the struct's bytes.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

class PublicBundleUrl : public ::testing::TestWithParam<UrlCase> {};

// The unrelated "other" key checks that the setting is looked up by its own name. For Absent, kept
// is false, so *c.value is never read.
TEST_P(PublicBundleUrl, ValidValueKeptElseDefault) {
  const auto& c = GetParam();
  std::map<std::string, std::string> config{{"other", "x"}};
  if (c.value) config["public_bundle_url"] = *c.value;
  // Created before the call so that a rejection message is captured.
  LogCapture log;
  std::string got = public_bundle_url(config);
  EXPECT_EQ(got, c.kept ? *c.value : DEFAULT_PUBLIC_BUNDLE_URL);
  // A value that is there but refused is named in the log.
  EXPECT_EQ(log.text().find("rejected public_bundle_url") != std::string::npos, c.value && !c.kept);
}

// Builds a URL of exactly total characters. The prefix is 18 characters, 'a' fills total-19 more,
// and the final "/" adds one: 2048 gives 18 + 2029 + 1 = 2048.
std::string long_url(size_t total) {
  std::string u = "https://h.example/";
  u.append(total - u.size() - 1, 'a');
  return u + "/";
}

// Together the cases show what is accepted: lowercase https with up to 2048 characters. Blanks,
// newlines, shell-meaningful characters, bytes above 126, other schemes and an uppercase scheme
// are refused.
INSTANTIATE_TEST_SUITE_P(
    TrustBundle, PublicBundleUrl,
    ::testing::Values(UrlCase{"Absent", std::nullopt, false},
                      UrlCase{"HttpsWithSlash", "https://bundles.example.net/tls/", true},
                      UrlCase{"AllowedPunctuation", "https://h.example:8443/a-b_c~d/%41?x=1#f/", true},
                      UrlCase{"Longest", long_url(2048), true},
                      UrlCase{"OneTooLong", long_url(2049), false},
                      UrlCase{"Empty", "", false},
                      UrlCase{"Blank", "https://h.example/a b/", false},
                      UrlCase{"Semicolon", "https://h.example/;reboot/", false},
                      UrlCase{"BackQuote", "https://h.example/`id`/", false},
                      UrlCase{"Dollar", "https://h.example/$(id)/", false},
                      UrlCase{"Pipe", "https://h.example/|x/", false},
                      UrlCase{"Newline", "https://h.example/\n", false},
                      UrlCase{"ByteAbove126", "https://h.example/\xC3\xA9/", false},
                      UrlCase{"FtpScheme", "ftp://h.example/", false},
                      UrlCase{"CleartextHttp", "http://h.example/", false},
                      UrlCase{"SchemeCase", "HTTPS://h.example/", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct TlsFirstCase {
  const char* name;
  std::optional<std::string> value;
  // Whether the TLS checker is expected to be tried first.
  bool tls_first;
};

void PrintTo(const TlsFirstCase& c, std::ostream* os) { *os << c.name; }

class UseTlsFirst : public ::testing::TestWithParam<TlsFirstCase> {};

// Only the exact text "0" turns it off. "0 " with a trailing blank, "false", "no" and the empty
// string all leave it on.
TEST_P(UseTlsFirst, OnlyZeroTurnsItOff) {
  std::map<std::string, std::string> config;
  if (GetParam().value) config["try_tls_first"] = *GetParam().value;
  EXPECT_EQ(use_tls_first_checker(config), GetParam().tls_first);
}

INSTANTIATE_TEST_SUITE_P(TrustBundle, UseTlsFirst,
                         ::testing::Values(TlsFirstCase{"Absent", std::nullopt, true},
                                           TlsFirstCase{"Zero", "0", false},
                                           TlsFirstCase{"One", "1", true},
                                           TlsFirstCase{"False", "false", true},
                                           TlsFirstCase{"No", "no", true},
                                           TlsFirstCase{"Empty", "", true},
                                           TlsFirstCase{"ZeroWithBlank", "0 ", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- time stamp ---------------------------------------------------------------

struct StaleCase {
  const char* name;
  std::optional<std::string> content;  // no value: no file
  bool stale;
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class TimestampStaleness : public ::testing::TestWithParam<StaleCase> {};

// When the case has no content, no file is written, so the keeper sees a missing path.
TEST_P(TimestampStaleness, TwentyFiveDayRule) {
  TrustRoot root("trust-ts");
  const std::string ts = root.dir() + "/ts";
  if (GetParam().content) write_file(ts, *GetParam().content);
  EXPECT_EQ(tarn::trust::download_check_is_stale(ts), GetParam().stale);
}

// The stamp text for a moment that many seconds before kNow. A negative count gives a moment in
// the future.
std::string ago(long long seconds) { return std::to_string(static_cast<long long>(kNow) - seconds); }

// 2160000 is 25 × 86400 seconds. A stamp exactly that old is still fresh, and one second older is
// stale. Missing, empty, non-numeric, overflowing and far-past stamps are stale. A leading blank
// or plus sign and a trailing newline are tolerated, and a future stamp counts as fresh.
INSTANTIATE_TEST_SUITE_P(
    TrustBundle, TimestampStaleness,
    ::testing::Values(StaleCase{"NoFile", std::nullopt, true},
                      StaleCase{"Empty", "", true},
                      StaleCase{"NotANumber", "abc", true},
                      StaleCase{"OutOfRange", "99999999999999999999999", true},
                      StaleCase{"JustNow", ago(0), false},
                      StaleCase{"NumberThenNewline", ago(5) + "\n", false},
                      StaleCase{"LeadingBlankAndSign", " +" + ago(5), false},
                      StaleCase{"ExactlyTwentyFiveDays", ago(2160000), false},
                      StaleCase{"OneSecondOlder", ago(2160001), true},
                      StaleCase{"FarPast", "-9223372036854775807", true},
                      StaleCase{"InTheFuture", ago(-86400), false}),
    [](const auto& info) { return std::string(info.param.name); });

// The old content is longer than the new stamp, so the exact match also proves the file is cut to
// the clock's digits, with no newline and no leftover tail.
TEST(TrustBundle, WriteTimestampWritesTheClockWithoutNewline) {
  TrustRoot root("trust-ts");
  const std::string ts = root.dir() + "/ts";
  write_file(ts, "12345678901234567890 old and longer");
  tarn::trust::write_timestamp(ts);
  EXPECT_EQ(read_file(ts), std::to_string(kNow));
  EXPECT_FALSE(tarn::trust::download_check_is_stale(ts));
}

// --- what counts as a bundle --------------------------------------------------

class PemCount : public ::testing::Test {
 protected:
  // The certificates are made once per suite with openssl. dir_ lives on the heap because it is a
  // static that both the set-up and the tear-down need.
  static void SetUpTestSuite() {
    dir_ = new std::string(rig::temp_dir("trust-pem"));
    for (const char* n : {"a", "b"}) {
      std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" +
                        std::string(n) + " -keyout " + *dir_ + "/" + n + ".key -out " + *dir_ + "/" + n +
                        ".pem 2>/dev/null";
      ASSERT_EQ(rig::sh(cmd), 0) << cmd;
    }
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }
  static std::string file(const char* n) { return read_file(*dir_ + "/" + n); }
  static std::string* dir_;
};
std::string* PemCount::dir_ = nullptr;

// The count is optional: the number of certificates when every PEM block is sound, 0 when there
// are no blocks, and nullopt when any block is broken or is not a certificate.
TEST_F(PemCount, CertificatesCountedEverythingElseRefused) {
  const std::string a = file("a.pem"), b = file("b.pem"), key = file("a.key");
  // The DER's outer length no longer matches its content.
  std::string damaged = a;
  // The BEGIN line holds no "MII", so find() lands at the start of the base64 body.
  damaged.replace(damaged.find("MII"), 3, "MIJ");
  // Cut in the middle, so the END marker is missing.
  std::string truncated = a.substr(0, a.size() / 2);
  // Re-wraps a's body, from its first newline up to "-----END", in TRUSTED CERTIFICATE markers.
  // That form must still count as one certificate.
  std::string trusted = "-----BEGIN TRUSTED CERTIFICATE-----" +
                        a.substr(a.find('\n'), a.find("-----END") - a.find('\n')) +
                        "-----END TRUSTED CERTIFICATE-----\n";

  struct Case {
    const char* name;
    std::string text;
    std::optional<size_t> count;
  };
  const std::vector<Case> cases{
      {"one certificate", a, 1},
      {"two certificates", a + b, 2},
      {"comments between certificates, as public bundles have", "# Root A\n" + a + "\nRoot B\n======\n" + b, 2},
      {"trusted certificate form", trusted, 1},
      {"HTML error page", "<html><body><h1>502 Bad Gateway</h1></body></html>\n", 0},
      {"empty", "", 0},
      {"damaged DER length", damaged, std::nullopt},
      {"cut short", truncated, std::nullopt},
      {"private key block", a + key, std::nullopt},
      {"HTML page wrapping a broken block",
       "<html>\n-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n</html>\n", std::nullopt},
  };
  // Each failure is labelled with its case name.
  for (const auto& c : cases) EXPECT_EQ(tarn::trust::pem_certificate_count(c.text), c.count) << c.name;
}

// A loopback port nothing listens on.
int closed_port() {
  // The address is left at port 0, so bind takes a free port chosen by the kernel. Closing the
  // socket then leaves that port with no listener, and a connection to it is refused at once
  // instead of timing out.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A keeper whose header request fails keeps the bundle and asks again in an
// hour: neither at every connection attempt nor only after 25 days.
TEST(TrustBundle, FailedCheckIsDueAgainAfterAnHour) {
  // The stamp kNow - 2160001 is one second past 25 days, so a check is due. The expected new stamp
  // is kNow - 2160000 + 3600. At kNow+3599 its age is 2159999 (fresh), and at kNow+3601 it is
  // 2160001 (stale).
  TrustRoot root("trust-unreachable");
  const auto& p = root.paths();
  fs::create_directories(p.tls_dir);
  write_file(p.bundle, "old bundle\n");
  write_file(p.ts, std::to_string(kNow - 2160001));
  // Bounds the attempt in case the connection is not refused.
  tarn::trust::settings().connect_timeout_s = 5;
  LogCapture log;
  ensure_trust_bundle_fresh("https://127.0.0.1:" + std::to_string(closed_port()) + "/");
  // The failed check must leave the existing bundle byte for byte.
  EXPECT_EQ(read_file(p.bundle), "old bundle\n");
  EXPECT_NE(log.text().find("Could not fetch ETag"), std::string::npos) << log.text();

  auto& s = tarn::trust::settings();
  s.now = [] { return kNow + 3599; };
  EXPECT_FALSE(tarn::trust::download_check_is_stale(p.ts));
  s.now = [] { return kNow + 3601; };
  EXPECT_TRUE(tarn::trust::download_check_is_stale(p.ts));
}

// --- the keeper against a local HTTPS server ----------------------------------

TEST(TrustBundle, CleartextAddressIsNeverAsked) {
  // base_url() is a cleartext address. The keeper must refuse it before sending any request and
  // before writing any bundle.
  TrustRoot root("trust-http");
  standin::WebStandin web(root.dir());
  web.set_route("GET /tarn-trust-bundle.pem", {{"body", "whatever"}, {"etag", "\"v1\""}});
  LogCapture log;
  ensure_trust_bundle_fresh(web.base_url() + "/");
  EXPECT_TRUE(web.requests().empty());
  EXPECT_FALSE(fs::exists(root.paths().bundle));
  EXPECT_NE(log.text().find("https only"), std::string::npos) << log.text();
}

enum class Ts { None, Fresh, Stale };
enum class Want { Old, New, None };
enum class Body { Bundle, Html };
// The time stamp after the check: as it was, now, or due again in an hour.
enum class Stamp { Kept, Now, InAnHour };

struct KeeperCase {
  const char* name;
  // State on entry.
  bool bundle_on_disk;
  Ts ts;
  std::optional<std::string> stored_etag;
  // The server: HEAD status (0: HEAD answered like GET), GET answer.
  int head_status;
  int get_status;
  Body body;
  int stall_seconds;
  // Becomes max_time_s, the upper bound on a whole transfer.
  int max_time;
  // Serve a certificate from the other CA, which the configured CA file does not trust.
  bool foreign_server;
  // Outcome.
  Want bundle;
  std::optional<std::string> etag_after;
  Stamp ts_after;
  size_t heads;
  size_t gets;
  // A substring the log must contain. The empty string skips the check.
  const char* log;
};

void PrintTo(const KeeperCase& c, std::ostream* os) { *os << c.name; }

class TrustBundleRig : public ::testing::TestWithParam<KeeperCase> {};

std::string ts_text(Ts ts) {
  // Fresh is 100 seconds old, and Stale is one second past 25 days. The empty text for None is
  // never written, because the test skips the file then.
  return ts == Ts::Fresh ? ago(100) : ts == Ts::Stale ? ago(2160001) : std::string();
}

TEST_P(TrustBundleRig, Keeper) {
  // Skips when the HTTPS rig and its certificates are not available.
  REQUIRE_RIG();
  const auto& c = GetParam();
  TrustRoot root("trust-keeper");
  const auto& p = root.paths();
  auto& s = tarn::trust::settings();
  s.curl_ca_file = rig::get("OSTRID_CA_CERT");
  s.connect_timeout_s = 5;
  s.max_time_s = c.max_time;

  // Old and new bundle: two different real CA certificates.
  const std::string old_bundle = read_file(rig::get("OSTRID_OTHER_CA_CERT"));
  const std::string new_bundle = read_file(rig::get("OSTRID_CA_CERT"));
  ASSERT_FALSE(old_bundle.empty());
  // The two bundles must differ, or Want::Old and Want::New could not be told apart.
  ASSERT_NE(old_bundle, new_bundle);

  fs::create_directories(p.tls_dir);
  if (c.bundle_on_disk) write_file(p.bundle, old_bundle);
  if (c.ts != Ts::None) write_file(p.ts, ts_text(c.ts));
  if (c.stored_etag) write_file(p.etag, *c.stored_etag);

  standin::WebStandin::Options opts;
  opts.cert = rig::get(c.foreign_server ? "OSTRID_OTHER_SERVER_CERT" : "OSTRID_SERVER_CERT");
  opts.key = rig::get(c.foreign_server ? "OSTRID_OTHER_SERVER_KEY" : "OSTRID_SERVER_KEY");
  const std::string srv = root.dir() + "/server";
  fs::create_directories(srv);
  standin::WebStandin web(srv, opts);

  // The GET answer always carries the ETag "v2". A stored "v2" therefore means unchanged, and a
  // stored "v1" means changed.
  nlohmann::json get = {{"status", c.get_status},
                        {"etag", "\"v2\""},
                        {"stall_seconds", c.stall_seconds},
                        {"body", c.body == Body::Bundle ? new_bundle
                                                        : "<!DOCTYPE html><html><body>Sign in</body></html>\n"}};
  web.set_route("GET /tarn-trust-bundle.pem", get);
  // An own HEAD route answers at once, also when GET stalls.
  if (c.head_status) web.set_route("HEAD /tarn-trust-bundle.pem", {{"status", c.head_status}, {"etag", "\"v2\""}});

  LogCapture log;
  auto t0 = std::chrono::steady_clock::now();
  ensure_trust_bundle_fresh(web.base_url() + "/");
  auto elapsed = std::chrono::steady_clock::now() - t0;

  switch (c.bundle) {
    case Want::Old: EXPECT_EQ(read_file(p.bundle), old_bundle); break;
    case Want::New: EXPECT_EQ(read_file(p.bundle), new_bundle); break;
    case Want::None: EXPECT_FALSE(fs::exists(p.bundle)); break;
  }
  if (c.etag_after) {
    EXPECT_EQ(read_file(p.etag), *c.etag_after);
  } else {
    EXPECT_FALSE(fs::exists(p.etag));
  }
  if (c.ts_after == Stamp::Now) {
    EXPECT_EQ(read_file(p.ts), std::to_string(kNow));
  } else if (c.ts_after == Stamp::InAnHour) {
    // This is the stamp that becomes stale exactly one hour after kNow, as the closed-port test
    // checks.
    EXPECT_EQ(read_file(p.ts), std::to_string(kNow - 2160000 + 3600));
  } else if (c.ts == Ts::None) {
    EXPECT_FALSE(fs::exists(p.ts));
  } else {
    EXPECT_EQ(read_file(p.ts), ts_text(c.ts));
  }

  EXPECT_EQ(web.requests("HEAD", "/tarn-trust-bundle.pem").size(), c.heads);
  EXPECT_EQ(web.requests("GET", "/tarn-trust-bundle.pem").size(), c.gets);
  // No name containing ".tmp" may remain in the directory, on success or on failure.
  for (auto& e : fs::directory_iterator(p.tls_dir))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << "left behind: " << e.path();
  if (*c.log) {
    EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
  }
  // The server would answer after stall_seconds; curl must give up long before.
  if (c.stall_seconds) {
    // With a 60 s stall and max_time 2, the call must return in under 30 s.
    EXPECT_LT(elapsed, std::chrono::seconds(c.stall_seconds / 2));
  }
}

const char* const kUpdated = "Updated trust bundle at";
const char* const kFailed = "Failed to download trust bundle from";

// Two examples of how to read the table. StaleWithSameEtagOnlyRenewsTimestamp sends one HEAD,
// finds "v2" already stored, and only renews the stamp. StoredEtagWithoutLineEndIsTheSame shows
// that a stored ETag with a leading blank and no CRLF still matches, and that the file is left as
// it was. ServerOfForeignCaIsNotTrusted records no request at all, because verification fails
// before any route is reached.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrustBundleRig,
    ::testing::Values(
        KeeperCase{"FirstStartFetchesAllThree", false, Ts::None, std::nullopt, 0, 200, Body::Bundle, 0, 10, false,
                   Want::New, "\"v2\"\r\n", Stamp::Now, 1, 1, kUpdated},
        KeeperCase{"StaleWithChangedEtagDownloads", true, Ts::Stale, "\"v1\"\r\n", 0, 200, Body::Bundle, 0, 10,
                   false, Want::New, "\"v2\"\r\n", Stamp::Now, 1, 1, kUpdated},
        KeeperCase{"StaleWithSameEtagOnlyRenewsTimestamp", true, Ts::Stale, "\"v2\"\r\n", 0, 200, Body::Bundle, 0,
                   10, false, Want::Old, "\"v2\"\r\n", Stamp::Now, 1, 0, ""},
        KeeperCase{"StoredEtagWithoutLineEndIsTheSame", true, Ts::Stale, " \"v2\"", 0, 200, Body::Bundle, 0, 10,
                   false, Want::Old, " \"v2\"", Stamp::Now, 1, 0, ""},
        KeeperCase{"MissingBundleDownloadedDespiteSameEtag", false, Ts::Stale, "\"v2\"\r\n", 0, 200, Body::Bundle,
                   0, 10, false, Want::New, "\"v2\"\r\n", Stamp::Now, 1, 1, kUpdated},
        KeeperCase{"FreshTimestampAndBundleAskNothing", true, Ts::Fresh, "\"v1\"\r\n", 0, 200, Body::Bundle, 0,
                   10, false, Want::Old, "\"v1\"\r\n", Stamp::Kept, 0, 0, ""},
        KeeperCase{"FreshTimestampWithoutBundleDownloads", false, Ts::Fresh, "\"v1\"\r\n", 0, 200, Body::Bundle,
                   0, 10, false, Want::New, "\"v1\"\r\n", Stamp::Now, 0, 1, kUpdated},
        KeeperCase{"NoEtagWithBundleAsksAgainInAnHour", true, Ts::Stale, "\"v1\"\r\n", 404, 200, Body::Bundle, 0,
                   10, false, Want::Old, "\"v1\"\r\n", Stamp::InAnHour, 1, 0, "Could not fetch ETag for trust bundle"},
        KeeperCase{"NoEtagWithoutBundleDownloads", false, Ts::Stale, std::nullopt, 404, 200, Body::Bundle, 0, 10,
                   false, Want::New, std::nullopt, Stamp::Now, 1, 1, kUpdated},
        KeeperCase{"NotFoundKeepsEverything", true, Ts::Stale, "\"v1\"\r\n", 200, 404, Body::Bundle, 0, 10, false,
                   Want::Old, "\"v1\"\r\n", Stamp::Kept, 1, 1, kFailed},
        KeeperCase{"HtmlPageIsRefused", true, Ts::Stale, "\"v1\"\r\n", 200, 200, Body::Html, 0, 10, false,
                   Want::Old, "\"v1\"\r\n", Stamp::Kept, 1, 1, "not PEM certificates"},
        KeeperCase{"HtmlPageIsNoFirstBundleEither", false, Ts::None, std::nullopt, 0, 200, Body::Html, 0, 10,
                   false, Want::None, std::nullopt, Stamp::Kept, 1, 1, "not PEM certificates"},
        KeeperCase{"StalledServerBoundedByMaxTime", true, Ts::Stale, "\"v1\"\r\n", 200, 200, Body::Bundle, 60, 2,
                   false, Want::Old, "\"v1\"\r\n", Stamp::Kept, 1, 1, kFailed},
        KeeperCase{"ServerOfForeignCaIsNotTrusted", false, Ts::Stale, std::nullopt, 0, 200, Body::Bundle, 0, 10,
                   true, Want::None, std::nullopt, Stamp::Kept, 0, 0, kFailed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
