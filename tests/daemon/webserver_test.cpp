// Web API requests: curl's real status in a process that ignores SIGCHLD,
// HTTP errors as failures, bodies that arrive byte for byte and never show on
// a command line or in the log, the configurable base, the failure report,
// and HTTPS with certificate checking.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/Ostrid.h"
#include "foundation/CertHelper.h"
#include "foundation/fileutil.h"
#include "tests/daemon/link_fixture.h"
#include "tests/support/ignore_sigchld.h"
#include "tests/support/rig.h"
#include "tests/support/web_standin.h"

namespace tarn {
namespace {

using json = nlohmann::json;
using testing::DaemonDirs;
using WebStandin = ::standin::WebStandin;

using rig::IgnoreSigchld;

// Command lines of the running curl processes that name `needle`.
std::vector<std::string> curl_command_lines(const std::string& needle) {
  // Scans /proc for numeric process directories and reads each cmdline, turning its NUL separators
  // into spaces. It keeps the lines that start with "curl " and contain needle, so only a curl
  // started by its bare name matches; a process that exits during the scan just reads as empty.
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    // PID directory names start with a digit from 1 to 9, so ".", ".." and named entries are
    // skipped.
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string line = ss.str();
    for (auto& c : line)
      if (c == '\0') c = ' ';
    if (line.rfind("curl ", 0) == 0 && line.find(needle) != std::string::npos) out.push_back(line);
  }
  ::closedir(d);
  return out;
}

// Each test gets its own directories, a WebStandin and an Ostrid whose base is pointed at the
// WebStandin after construction.
class WebRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = std::make_unique<DaemonDirs>("webreq");
    web_ = std::make_unique<WebStandin>(d_->dir);
    o_ = std::make_unique<Ostrid>(d_->conf(), false, d_->seams());
    // This is set directly, without init, so requests go to the WebStandin.
    o_->webserver_base_ = web_->base_url();
  }
  std::unique_ptr<DaemonDirs> d_;
  std::unique_ptr<WebStandin> web_;
  std::unique_ptr<Ostrid> o_;
};

TEST_F(WebRequest, ResultIsCurlsStatusAndAnHttpErrorIsAFailure) {
  struct Case {
    int status;
    bool ok;
  };
  // 2xx statuses succeed, while 404 and 5xx fail even though curl reaches the server.
  const Case cases[] = {{200, true}, {201, true}, {404, false}, {500, false}, {503, false}};
  // The guard gives this process the ignore-SIGCHLD setting the daemon runs with. Under that
  // setting exited children are reaped automatically, yet the result must still reflect curl's
  // real status.
  IgnoreSigchld daemon_disposition;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    web_->set_route("POST /api/v0/status/", {{"status", c.status}, {"body", "answer"}});
    EXPECT_EQ(o_->send_to_webserver("POST", {{"machine_api_key", o_->machine_id_}}, "/api/v0/status/"), c.ok);
  }
  // All five requests reached the WebStandin, so the failures come from the status, not from a
  // request that never left.
  EXPECT_EQ(web_->requests("POST", "/api/v0/status/").size(), 5u);
}

TEST_F(WebRequest, NothingListeningIsAFailureAndLogged) {
  IgnoreSigchld daemon_disposition;
  // closed_port yields a port nothing listens on, so curl cannot connect.
  o_->webserver_base_ = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(o_->send_to_webserver("POST", {{"machine_api_key", o_->machine_id_}}, "/api/v0/x/"));
  std::string out = ::testing::internal::GetCapturedStdout();
  // The failure is reported on standard output with this prefix.
  EXPECT_NE(out.find("Failed to send message to webserver. "), std::string::npos) << out;
}

TEST_F(WebRequest, BodyArrivesByteExactWithMethodPathAndType) {
  web_->set_route("PUT /api/v0/exact/", {{"status", 200}});
  // Quotes, backslashes, non-ASCII text, a newline and a tab all break if the body passes through
  // shell or command-line text.
  const json body = {{"machine_api_key", o_->machine_id_},
                     {"text", "it's \"quoted\" \\ back\\slash ünïcødé 😀\nline two\ttab '' \"\""},
                     {"n", 3},
                     {"list", {"a'b", "c\"d"}}};
  IgnoreSigchld daemon_disposition;
  ASSERT_TRUE(o_->send_to_webserver("PUT", body, "/api/v0/exact/"));
  auto reqs = web_->requests("PUT", "/api/v0/exact/");
  ASSERT_EQ(reqs.size(), 1u);
  // The server saw exactly body.dump(), byte for byte, and it parses back to the same JSON.
  EXPECT_EQ(reqs[0]["body"], body.dump());
  EXPECT_EQ(json::parse(reqs[0]["body"].get<std::string>()), body);
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
}

// While curl runs, neither its command line nor the log shows the key; the
// body waits in a file only root can read, removed afterwards.
TEST_F(WebRequest, BodyNeverShowsOnACommandLineOrInTheLog) {
  // The 3-second stall keeps curl running long enough for the /proc scan below to find it.
  web_->set_route("POST /api/v0/slow/", {{"status", 200}, {"stall_seconds", 3}});
  // The secret is unique, so a match in the output can only come from this request.
  const std::string secret = "body-secret-" + std::to_string(rig::unique_instance_number());
  ::testing::internal::CaptureStdout();
  bool ok = false;
  // The request runs on its own thread so this thread can watch curl while it waits; ok is read
  // only after join.
  std::thread t([&] { ok = o_->send_to_webserver("POST", {{"machine_api_key", secret}}, "/api/v0/slow/"); });
  std::vector<std::string> lines;
  // Tries up to 500 times, 10 ms apart (about 5 s), for curl to appear.
  for (int i = 0; i < 500 && lines.empty(); ++i) {
    lines = curl_command_lines(web_->base_url());
    if (lines.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string body_file;
  int mode = -1;
  if (!lines.empty()) {
    // The body file name is the word after " @", curl's form for reading data from a file.
    auto at = lines[0].find(" @");
    if (at != std::string::npos) body_file = lines[0].substr(at + 2, lines[0].find(' ', at + 2) - at - 2);
    struct stat st {};
    // Only the permission bits are kept for the mode check.
    if (!body_file.empty() && ::stat(body_file.c_str(), &st) == 0) mode = static_cast<int>(st.st_mode & 07777);
  }
  // Joining first means everything the request logged is captured before the log is read and the
  // body file is checked.
  t.join();
  std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_EQ(lines.size(), 1u) << "no curl seen while the request stalled";
  EXPECT_EQ(lines[0].find(secret), std::string::npos) << lines[0];
  // curl runs with both a connect time-out and an overall time limit.
  EXPECT_NE(lines[0].find("--connect-timeout"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("--max-time"), std::string::npos) << lines[0];
  ASSERT_FALSE(body_file.empty()) << lines[0];
  EXPECT_EQ(mode, 0600);
  EXPECT_TRUE(ok);
  // After the call returns, the body file has been deleted.
  EXPECT_FALSE(tarn::path_exists(body_file.c_str())) << "the body file was left behind";
  EXPECT_EQ(out.find(secret), std::string::npos) << out;
  // The machine key stays out of the log as well.
  EXPECT_EQ(out.find(o_->machine_id_), std::string::npos);
  EXPECT_EQ(web_->requests("POST", "/api/v0/slow/").at(0)["body"], json({{"machine_api_key", secret}}).dump());
}

TEST(WebserverUrl, HttpsOrALoopbackStandIn) {
  const std::pair<const char*, bool> cases[] = {
      {"https://api.example.net", true},        {"https://10.0.0.7:8443/x", true},
      {"http://127.0.0.1:8080", true},          {"http://127.9.9.9/", true},
      {"http://localhost:1234", true},          {"http://[::1]:80", true},
      {"http://api.example.net", false},        {"http://10.0.0.7:8080", false},
      {"http://127.0.0.1.example.net/", false}, {"http://[::2]:80", false},
      {"ftp://127.0.0.1", false},               {"https://", false},
      {"api.example.net", false},               {"http://localhost.example.net", false},
  };
  // https is accepted for any host, but plain http only for a loopback host: 127.x.x.x, localhost
  // or [::1]. Hosts that merely begin like a loopback name are refused, as are other schemes, a
  // missing host and a missing scheme.
  for (const auto& [url, ok] : cases) EXPECT_EQ(webserver_url_acceptable(url), ok) << url;
}

TEST_F(WebRequest, CleartextWebserverUrlFallsBackToTheDefault) {
  auto c = d_->conf();
  // A cleartext, non-loopback URL is not taken. init still succeeds and the base falls back to
  // kDefaultWebserver.
  c["webserver_url"] = "http://api.example.net";
  Ostrid o(c, false, d_->seams());
  ASSERT_EQ(o.init(), "");
  EXPECT_EQ(o.webserver_base_, Ostrid::kDefaultWebserver);
}

TEST_F(WebRequest, BaseComesFromWebserverUrlWithTheBuiltInDefault) {
  {
    // A config without webserver_url gets the built-in default. This object goes out of scope
    // before the others are built.
    Ostrid plain(d_->conf(), false, d_->seams());
    ASSERT_EQ(plain.init(), "");
    EXPECT_EQ(plain.webserver_base_, Ostrid::kDefaultWebserver);
  }
  web_->set_route("POST /api/v0/base/", {{"status", 200}});
  auto c = d_->conf();
  // The configured URL replaces the default.
  c["webserver_url"] = web_->base_url();
  Ostrid configured(c, false, d_->seams());
  ASSERT_EQ(configured.init(), "");
  IgnoreSigchld daemon_disposition;
  EXPECT_TRUE(configured.send_to_webserver("POST", {{"machine_api_key", "k"}}, "/api/v0/base/"));
  EXPECT_EQ(web_->requests("POST", "/api/v0/base/").size(), 1u);

  // An empty URL is kept as an empty base rather than replaced by the default, and every send then
  // fails.
  c["webserver_url"] = "";
  Ostrid empty(c, false, d_->seams());
  ASSERT_EQ(empty.init(), "");
  EXPECT_EQ(empty.webserver_base_, "");
  EXPECT_FALSE(empty.send_to_webserver("POST", {{"machine_api_key", "k"}}, "/api/v0/base/"));
}

// A failure message carries outside bytes (a registry's error text, which
// a renter's registry chooses): bytes that are not UTF-8 are replaced, and
// the report still goes out with its text.
TEST_F(WebRequest, FailureMessageWithBytesThatAreNotUtf8PostsItsText) {
  web_->set_route("POST /api/v0/daemon/failure/", {{"status", 200}});
  const std::string name = "C." + std::to_string(rig::unique_instance_number());
  IgnoreSigchld daemon_disposition;
  // The call must not throw even though the message is not valid UTF-8.
  EXPECT_NO_THROW(o_->SendContainerFailure(name, "pull failed: \xff\xfe denied \xc3", "CBuildFailure", false));
  auto reqs = web_->requests("POST", "/api/v0/daemon/failure/");
  ASSERT_EQ(reqs.size(), 1u);
  const json body = json::parse(reqs[0]["body"].get<std::string>());
  // Each of the three bad bytes, including the lone lead byte at the end, becomes the same
  // three-byte replacement sequence, and the ASCII text between them is kept.
  EXPECT_EQ(body["error_msg"], "pull failed: \xEF\xBF\xBD\xEF\xBF\xBD denied \xEF\xBF\xBD");
  EXPECT_EQ(body["instance_uuid"], name);
  EXPECT_EQ(body["failure_type"], "CBuildFailure");
}

TEST_F(WebRequest, FailureReportIsStreamedAndPosted) {
  web_->set_route("POST /api/v0/daemon/failure/", {{"status", 200}});
  int sv[2];
  // A stream socket pair serves as the server link: one end goes to the daemon and the test reads
  // the other.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto ns = std::make_shared<NetStream>();
  // The asio socket takes over sv[0], so the test closes only sv[1] at the end.
  ns->plain_->assign(asio::ip::tcp::v4(), sv[0]);
  o_->pserver_socket_ = ns;
  o_->owner_pid_ = ::getpid();
  // Waits up to 20 s for data and returns what one recv gets, or an empty string on time-out.
  auto read_peer = [&] {
    std::string got;
    pollfd p{sv[1], POLLIN, 0};
    if (::poll(&p, 1, 20000) == 1) {
      char buf[65536];
      ssize_t n = ::recv(sv[1], buf, sizeof buf, 0);
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
    return got;
  };
  const std::string name = "C." + std::to_string(rig::unique_instance_number());
  const std::string message = "docker create failed: \"no space\"\n";
  IgnoreSigchld daemon_disposition;

  // With true, the posted report asks for deverification.
  o_->SendContainerFailure(name, message, "CCreateFailure", true);
  // The message is also appended to the per-instance log file, after a "UTC: " marker.
  EXPECT_NE(::file_to_string(d_->work + "/instance_extra_logs/" + name).find("UTC: " + message), std::string::npos);
  // The link gets one JSON line of type docker_output2 carrying the container name and the
  // message.
  const json streamed = {{"msg", {{"container_name", name}, {"docker_msg", message}}}, {"type", "docker_output2"}};
  EXPECT_EQ(read_peer(), streamed.dump() + "\n");
  auto reqs = web_->requests("POST", "/api/v0/daemon/failure/");
  ASSERT_EQ(reqs.size(), 1u);
  // The post carries the message, failure type, instance name, machine key and deverify flag, in
  // this serialized form.
  EXPECT_EQ(reqs[0]["body"], json({{"error_msg", message},
                                   {"failure_type", "CCreateFailure"},
                                   {"instance_uuid", name},
                                   {"machine_api_key", o_->machine_id_},
                                   {"should_vm_deverify", true}})
                                 .dump());

  // Without the log directory both still go out.
  std::filesystem::remove_all(d_->work + "/instance_extra_logs");
  // With the instance log directory removed, the stream line and the post still go out.
  o_->SendContainerFailure(name, "VM startup timed out.", "CStartFailure", false);
  EXPECT_NE(read_peer().find("VM startup timed out."), std::string::npos);
  reqs = web_->requests("POST", "/api/v0/daemon/failure/");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(json::parse(reqs[1]["body"].get<std::string>())["should_vm_deverify"], false);
  ::close(sv[1]);
}

// --- HTTPS ---

class WebRequestRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // REQUIRE_RIG guards this test, which needs the rig's certificates and keys.
    REQUIRE_RIG();
    d_ = std::make_unique<DaemonDirs>("webreq_tls");
    o_ = std::make_unique<Ostrid>(d_->conf(), false, d_->seams());
  }
  std::unique_ptr<DaemonDirs> d_;  // restores the trust settings
  std::unique_ptr<Ostrid> o_;
};

TEST_F(WebRequestRig, HttpsIsCheckedAgainstTheConfiguredCa) {
  ::mkdir((d_->dir + "/ours").c_str(), 0755);
  // One server presents the certificate that the CA configured below signs, and the other presents
  // a second certificate and key from the rig.
  WebStandin ours(d_->dir + "/ours", {rig::get("OSTRID_SERVER_CERT"), rig::get("OSTRID_SERVER_KEY")});
  ::mkdir((d_->dir + "/other").c_str(), 0755);
  WebStandin foreign(d_->dir + "/other", {rig::get("OSTRID_OTHER_SERVER_CERT"), rig::get("OSTRID_OTHER_SERVER_KEY")});
  ours.set_route("POST /api/v0/tls/", {{"status", 200}});
  foreign.set_route("POST /api/v0/tls/", {{"status", 200}});
  IgnoreSigchld daemon_disposition;
  const json body = {{"machine_api_key", o_->machine_id_}, {"v", "ü'\""}};

  // With no CA file, curl relies on the system bundle, which does not accept this certificate, so
  // the request fails.
  tarn::trust::settings().curl_ca_file = "";
  o_->webserver_base_ = ours.base_url();
  EXPECT_FALSE(o_->send_to_webserver("POST", body, "/api/v0/tls/")) << "a test CA passed the system bundle";

  // Naming the rig's CA makes the same server acceptable, and the body arrives intact.
  tarn::trust::settings().curl_ca_file = rig::get("OSTRID_CA_CERT");
  EXPECT_TRUE(o_->send_to_webserver("POST", body, "/api/v0/tls/"));
  auto reqs = ours.requests("POST", "/api/v0/tls/");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["body"], body.dump());

  // A server whose certificate the configured CA does not vouch for is refused during TLS, so no
  // request reaches it.
  o_->webserver_base_ = foreign.base_url();
  EXPECT_FALSE(o_->send_to_webserver("POST", body, "/api/v0/tls/"));
  EXPECT_TRUE(foreign.requests().empty());
}

}  // namespace
}  // namespace tarn
