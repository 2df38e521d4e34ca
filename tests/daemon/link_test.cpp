// Finding and opening the controller link: configured address, cache file,
// discovery with its back-off, TLS verification, no cleartext fallback, the
// failure count and its exit.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <string>

#include "daemon/Ostrid.h"
#include "tests/daemon/link_fixture.h"
#include "tests/support/controller_standin.h"
#include "tests/support/rig.h"
#include "tests/support/web_standin.h"

namespace tarn {
namespace {

using json = nlohmann::json;
using standin::ControllerStandin;
using testing::DaemonDirs;
using testing::Listener;

// Wall-clock seconds since the epoch, not a steady clock, because the daemon's
// last_try_get_controller is compared with these values: setting it to now_s() makes discovery not
// yet due, and the stored try time is checked against floor(t0).
double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

size_t count_via(const json& conns, const std::string& via) {
  size_t n = 0;
  for (const auto& c : conns)
    if (c.value("via", "") == via) ++n;
  return n;
}

// --- without the rig: addresses, cache format, bounds, the failure exit ---

TEST(ControllerLink, ConfiguredAddressThatRefusesCountsAFailureAndKeepsTheAddress) {
  DaemonDirs d("link_refused");
  // The port's listener is already closed, so a connection to it is refused rather than left
  // waiting.
  const int port = testing::closed_port();
  // The cache names a different address; the configured one is the one tried, and the failed
  // attempt deletes this file.
  rig::write_file(d.state + "/controller_connection", "127.0.0.1:1");
  Ostrid o(d.conf("127.0.0.1", port), false, d.seams());
  o.phone_home();
  EXPECT_FALSE(o.pserver_socket_->is_open());
  EXPECT_FALSE(o.connected_);
  // Exactly one failure is counted for one phone_home call; the configured ip and port stay in
  // conf_ untouched.
  EXPECT_EQ(o.connection_failed_count, 1);
  EXPECT_EQ(o.conf_["server.ip"], "127.0.0.1");
  EXPECT_EQ(o.conf_["server.port"], std::to_string(port));
  // A counted failure removes the stale cache.
  EXPECT_EQ(d.cache(), "");
}

TEST(ControllerLink, InvalidCacheContentsCountNoFailure) {
  DaemonDirs d("link_cache_format");
  Ostrid o(d.conf(), false, d.seams());
  // Each text is malformed in its own way: no port, two colons, empty host, empty port, a host
  // name, trailing shell text, and a port above 65535.
  const char* cases[] = {"127.0.0.1", "127.0.0.1:80:81", ":8081", "127.0.0.1:", "controller.example:8081",
                         "127.0.0.1:80; touch /tmp/x", "127.0.0.1:99999"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    rig::write_file(d.state + "/controller_connection", text);
    // try_cached_controller turns down each text without trying a connection, so the counter stays
    // 0 across every case.
    EXPECT_FALSE(o.try_cached_controller(d.state + "/controller_connection"));
    EXPECT_EQ(o.connection_failed_count, 0);
    // server.ip is read only when present, so an absent key and an empty value both compare equal
    // to "".
    EXPECT_EQ(o.conf_.count("server.ip") ? o.conf_["server.ip"] : "", "");
  }
  // A cache file that does not exist is turned down the same way, still without a count.
  EXPECT_FALSE(o.try_cached_controller(d.state + "/missing"));
  EXPECT_EQ(o.connection_failed_count, 0);
}

TEST(ControllerLink, HostThatIsNoIpAddressIsRefusedWithoutCounting) {
  DaemonDirs d("link_name_host");
  auto c = d.conf("controller.example", 8081);
  Ostrid o(c, false, d.seams());
  o.phone_home();
  EXPECT_FALSE(o.pserver_socket_->is_open());
  // The attempt throws before any connection; a configured address counts it.
  EXPECT_EQ(o.connection_failed_count, 1);
}

// A TCP peer that accepts and then says nothing: the handshake ends at its
// time limit instead of holding the main loop.
TEST(ControllerLink, SilentPeerFailsTheHandshakeWithinItsBound) {
  DaemonDirs d("link_silent");
  Listener l;  // the kernel completes the TCP handshake; nobody answers TLS
  Ostrid o(d.conf("127.0.0.1", l.port + 1), false, d.seams());
  // phone_home has to come back on its own once the handshake limit passes; if the wait had no
  // bound, this call would hang the test.
  o.phone_home();
  EXPECT_FALSE(o.pserver_socket_->is_open());
  EXPECT_EQ(o.connection_failed_count, 1);
}

TEST(ControllerLink, TenthConnectionFailureInARowEndsTheProcess) {
  // The threadsafe style runs the death test in a freshly started child process rather than a bare
  // fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DaemonDirs d("link_ten_failures");
  const int port = testing::closed_port();
  EXPECT_EXIT(
      {
        Ostrid o(d.conf("127.0.0.1", port), false, d.seams());
        for (int i = 0; i < 9; ++i) o.phone_home();
        std::fprintf(stderr, "survived %d failures\n", o.connection_failed_count);
        o.phone_home();
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "survived 9 failures");
}

TEST(ControllerLink, ForkedChildNeverConnects) {
  DaemonDirs d("link_child");
  Listener l;
  Ostrid o(d.conf("127.0.0.1", l.port + 1), false, d.seams());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Runs in the forked child: it must exit 0, meaning that phone_home left the link closed
    // there.
    o.phone_home();
    ::_exit(o.pserver_socket_->is_open() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A zero wait polls once, so any connection the child made would already be waiting in the
  // listener's queue.
  EXPECT_EQ(l.accept_within(0), -1) << "the child connected";
}

// --- against the controller stand-in ---

class LinkRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests of this fixture need the rig's CA certificate; an empty file fails the set-up instead
    // of running without trust.
    REQUIRE_RIG();
    ca_ = rig::read_file(rig::get("OSTRID_CA_CERT"));
    ASSERT_FALSE(ca_.empty());
  }
  std::unique_ptr<ControllerStandin> standin(const std::string& cert_var = "OSTRID_SERVER_CERT",
                                             const std::string& key_var = "OSTRID_SERVER_KEY") {
    ControllerStandin::Options opt;
    if (!cert_var.empty()) {
      opt.cert = rig::get(cert_var.c_str());
      opt.key = rig::get(key_var.c_str());
    }
    return std::make_unique<ControllerStandin>(opt);
  }

  // A stand-in whose TLS end shows the given certificate, which the daemon
  // must refuse without trying cleartext.
  void expect_certificate_refused(const std::string& cert_var, const std::string& key_var, const std::string& tag) {
    SCOPED_TRACE(cert_var);
    auto s = standin(cert_var, key_var);
    DaemonDirs d(tag, ca_);
    Ostrid o(d.conf("127.0.0.1", s->plain_port()), false, d.seams());
    o.phone_home();
    EXPECT_FALSE(o.pserver_socket_->is_open());
    EXPECT_EQ(o.connection_failed_count, 1);
    auto conns = s->wait_connections(1);
    EXPECT_EQ(count_via(conns, "plain"), 0u);
    EXPECT_TRUE(s->lines().empty());
  }

  std::string ca_;
};

TEST_F(LinkRig, ConfiguredAddressConnectsOverTlsAndIdentifies) {
  auto s = standin();
  DaemonDirs d("link_tls", ca_);
  Ostrid o(d.conf("127.0.0.1", s->plain_port()), false, d.seams());
  // The failure count and a leftover partial line are set in advance, so the test can check that a
  // successful connect resets both.
  o.connection_failed_count = 3;
  o.partial_ = "left over";
  o.phone_home();

  ASSERT_TRUE(o.pserver_socket_->is_open());
  EXPECT_TRUE(o.pserver_socket_->using_tls());
  EXPECT_TRUE(o.connected_);
  EXPECT_EQ(o.owner_pid_.load(), ::getpid());
  EXPECT_EQ(o.connection_failed_count, 0);
  EXPECT_EQ(o.partial_, "");
  // The socket is connected to the TLS port, while conf_ and the cache keep the configured
  // cleartext port.
  EXPECT_EQ(o.pserver_socket_->remote_port(), s->tls_port());
  EXPECT_EQ(o.conf_["server.port"], std::to_string(s->plain_port()));
  EXPECT_EQ(d.cache(), "127.0.0.1:" + std::to_string(s->plain_port()));
  // The value store holds the back-off delay as whole-number text, reset to 8 on success.
  EXPECT_EQ(d.stored("get_controller_delay"), "8");

  // The first two lines on a new link are Identify and then metadata, both over TLS.
  auto lines = s->wait_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].via, "tls");
  EXPECT_EQ(lines[0].type, "Identify");
  EXPECT_EQ(lines[1].type, "metadata");

  // An open link: phone_home does nothing more.
  o.phone_home();
  // With the link already open, the second call makes no new connection.
  EXPECT_EQ(s->connections().size(), 1u);
}

// After a rotation of the trust bundle the next attempt trusts exactly the
// new bundle: a controller certified by the removed CA is refused.
TEST_F(LinkRig, CaRemovedFromTheBundleIsNoLongerTrusted) {
  auto s = standin();
  const std::string other_ca = rig::read_file(rig::get("OSTRID_OTHER_CA_CERT"));
  ASSERT_FALSE(other_ca.empty());
  DaemonDirs d("link_rotation", ca_ + other_ca);
  Ostrid o(d.conf("127.0.0.1", s->plain_port()), false, d.seams());
  o.phone_home();
  ASSERT_TRUE(o.pserver_socket_->is_open());
  // Closing the link makes the next phone_home reconnect and rebuild trust from the bundle on
  // disk.
  o.pserver_socket_->close();

  rig::write_file(d.state + "/tls/tarn-trust-bundle.pem", other_ca);
  o.phone_home();
  EXPECT_FALSE(o.pserver_socket_->is_open()) << "the removed CA is still trusted";
  EXPECT_EQ(o.connection_failed_count, 1);
  EXPECT_EQ(s->wait_lines(2).size(), 2u) << "only the first link identified";
}

TEST_F(LinkRig, CertificateForAnotherAddressIsRefused) {
  expect_certificate_refused("OSTRID_WRONGIP_SERVER_CERT", "OSTRID_WRONGIP_SERVER_KEY", "link_wrongip");
}

TEST_F(LinkRig, CertificateFromAnotherCaIsRefused) {
  expect_certificate_refused("OSTRID_OTHER_SERVER_CERT", "OSTRID_OTHER_SERVER_KEY", "link_otherca");
}

TEST_F(LinkRig, RefusedTlsNeverFallsBackToCleartext) {
  auto s = standin("", "");  // TLS port refuses, cleartext port answers
  DaemonDirs d("link_nofallback", ca_);
  Ostrid o(d.conf("127.0.0.1", s->plain_port()), false, d.seams());
  o.phone_home();
  o.phone_home();
  EXPECT_FALSE(o.pserver_socket_->is_open());
  EXPECT_EQ(o.connection_failed_count, 2);
  EXPECT_TRUE(s->connections().empty());
  EXPECT_TRUE(s->lines().empty());
}

TEST_F(LinkRig, CleartextOnlyWhenTheOperatorAsksForIt) {
  auto s = standin("", "");
  DaemonDirs d("link_cleartext", ca_);
  auto c = d.conf("127.0.0.1", s->plain_port());
  // "0" tells the daemon to try cleartext first.
  c["try_tls_first"] = "0";
  Ostrid o(c, false, d.seams());
  o.phone_home();
  ASSERT_TRUE(o.pserver_socket_->is_open());
  EXPECT_FALSE(o.pserver_socket_->using_tls());
  auto lines = s->wait_lines(2);
  EXPECT_EQ(lines[0].via, "plain");
  EXPECT_EQ(lines[0].type, "Identify");
  EXPECT_EQ(d.cache(), "127.0.0.1:" + std::to_string(s->plain_port()));
}

TEST_F(LinkRig, CleartextFirstFallsBackToTls) {
  auto s = standin();
  DaemonDirs d("link_clear_then_tls", ca_);
  // With cleartext refused, the daemon falls back to TLS, so the fallback in this direction is
  // allowed.
  s->refuse(true, "plain");
  auto c = d.conf("127.0.0.1", s->plain_port());
  c["try_tls_first"] = "0";
  Ostrid o(c, false, d.seams());
  o.phone_home();
  ASSERT_TRUE(o.pserver_socket_->is_open());
  EXPECT_TRUE(o.pserver_socket_->using_tls());
  EXPECT_EQ(s->wait_lines(1)[0].via, "tls");
}

TEST_F(LinkRig, CacheFileGivesTheAddress) {
  auto s = standin();
  DaemonDirs d("link_cache", ca_);
  rig::write_file(d.state + "/controller_connection", "127.0.0.1:" + std::to_string(s->plain_port()));
  // No address is configured, so the cache file alone provides it and phone_home copies it into
  // conf_.
  Ostrid o(d.conf(), false, d.seams());
  o.phone_home();
  ASSERT_TRUE(o.pserver_socket_->is_open());
  EXPECT_EQ(o.conf_["server.ip"], "127.0.0.1");
  EXPECT_EQ(o.conf_["server.port"], std::to_string(s->plain_port()));
  EXPECT_EQ(s->wait_lines(1)[0].type, "Identify");
}

TEST_F(LinkRig, StaleCacheIsRemovedAndCounted) {
  DaemonDirs d("link_stale_cache", ca_);
  const int port = testing::closed_port();
  rig::write_file(d.state + "/controller_connection", "127.0.0.1:" + std::to_string(port));
  Ostrid o(d.conf(), false, d.seams());
  // Discovery is not due yet: only the cache is tried.
  o.last_try_get_controller = now_s();
  o.phone_home();
  EXPECT_FALSE(o.pserver_socket_->is_open());
  EXPECT_EQ(o.connection_failed_count, 1);
  EXPECT_EQ(d.cache(), "");
  EXPECT_EQ(o.conf_["server.ip"], "");
  EXPECT_EQ(o.conf_["server.port"], "");
}

class DiscoveryRig : public LinkRig {
 protected:
  void SetUp() override {
    LinkRig::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    d_ = std::make_unique<DaemonDirs>("link_discovery", ca_);
    web_ = std::make_unique<::standin::WebStandin>(
        d_->dir, ::standin::WebStandin::Options{rig::get("OSTRID_SERVER_CERT"), rig::get("OSTRID_SERVER_KEY")});
    tarn::trust::settings().curl_ca_file = rig::get("OSTRID_CA_CERT");
    // The service address is written with surrounding spaces and a newline, which the daemon has
    // to trim.
    rig::write_file(d_->state + "/tarn_server", "  " + web_->base_url() + "\n");
  }
  void answer(const json& body) { web_->set_route("GET /api/v0/controllers/random/", {{"body", body}}); }
  size_t asked() { return web_->requests("GET", "/api/v0/controllers/random/").size(); }

  std::unique_ptr<DaemonDirs> d_;
  std::unique_ptr<::standin::WebStandin> web_;
};

TEST_F(DiscoveryRig, DiscoveredAddressConnectsAndResetsTheBackOff) {
  auto s = standin();
  answer({{"host", "127.0.0.1"}, {"port", s->tls_port()}});
  Ostrid o(d_->conf(), false, d_->seams());
  // A grown delay of 34 must fall back to 8 once a discovered address connects.
  o.get_controller_delay = 34.0;
  o.phone_home();
  ASSERT_TRUE(o.pserver_socket_->is_open());
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(o.conf_["server.ip"], "127.0.0.1");
  EXPECT_EQ(o.conf_["server.port"], std::to_string(s->plain_port()));
  EXPECT_EQ(d_->cache(), "127.0.0.1:" + std::to_string(s->plain_port()));
  EXPECT_DOUBLE_EQ(o.get_controller_delay, 8.0);
  EXPECT_EQ(d_->stored("get_controller_delay"), "8");
  EXPECT_EQ(s->wait_lines(1)[0].type, "Identify");
}

TEST_F(DiscoveryRig, FailedDiscoveriesGrowTheBackOffInTheValueStore) {
  auto s = standin("", "");  // the discovered TLS port refuses
  answer({{"host", "127.0.0.1"}, {"port", s->tls_port()}});
  Ostrid o(d_->conf(), false, d_->seams());

  const double t0 = now_s();
  o.phone_home();
  EXPECT_FALSE(o.pserver_socket_->is_open());
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(o.connection_failed_count, 1);
  // One failed discovery multiplies the delay by 1.44: 8 × 1.44 = 11.52, stored as "11".
  EXPECT_DOUBLE_EQ(o.get_controller_delay, 8.0 * 1.44);
  EXPECT_EQ(d_->stored("get_controller_delay"), "11");
  const double stored_try = std::stod(d_->stored("last_try_get_controller"));
  EXPECT_GE(stored_try, std::floor(t0));
  EXPECT_EQ(o.conf_["server.ip"], "");
  EXPECT_EQ(o.conf_["server.port"], "");
  EXPECT_TRUE(s->connections().empty()) << "no cleartext attempt";

  // Not due yet: the service is not asked again.
  o.phone_home();
  EXPECT_EQ(asked(), 1u);

  // Due again: the delay grows once more, and a restart reads it back.
  o.last_try_get_controller -= 20;
  o.phone_home();
  EXPECT_EQ(asked(), 2u);
  // 11.52 × 1.44 = 16.5888, stored as "16"; a new Ostrid reads that text back as 16.0.
  EXPECT_DOUBLE_EQ(o.get_controller_delay, 8.0 * 1.44 * 1.44);
  EXPECT_EQ(d_->stored("get_controller_delay"), "16");
  Ostrid restarted(d_->conf(), false, d_->seams());
  EXPECT_DOUBLE_EQ(restarted.get_controller_delay, 16.0);
}

TEST_F(DiscoveryRig, BackOffStopsGrowingPastFiveMinutes) {
  answer({{"host", "127.0.0.1"}, {"port", testing::closed_port() - 1}});
  Ostrid o(d_->conf(), false, d_->seams());
  double expected = 8.0;
  // 8 × 1.44^n for n = 1 to 10; the tenth value, 306.7, is the first one above 300 seconds.
  const double table[] = {11.52, 16.5888, 23.887872, 34.39853568, 49.5338913792, 71.328803586, 102.71347716,
                          147.90740711, 212.98666624, 306.70079939};
  for (double want : table) {
    // A last try at 0 makes discovery due on every round of the loop.
    o.last_try_get_controller = 0;
    // Resetting the count on each round keeps the failures from adding up to the ten-failure exit.
    o.connection_failed_count = 0;
    o.discover_controller_from_api();
    expected *= 1.44;
    EXPECT_NEAR(o.get_controller_delay, want, 1e-6);
  }
  o.last_try_get_controller = 0;
  o.discover_controller_from_api();
  // An eleventh failure leaves the delay at 8 × 1.44^10, so growth stops once the delay passes
  // five minutes.
  EXPECT_DOUBLE_EQ(o.get_controller_delay, expected);
  EXPECT_EQ(d_->stored("get_controller_delay"), "306");
}

TEST_F(DiscoveryRig, AnswerWithAHostNameIsRejected) {
  answer({{"host", "controller.example"}, {"port", 8080}});
  Ostrid o(d_->conf(), false, d_->seams());
  ::testing::internal::CaptureStdout();
  o.phone_home();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("discovery answer rejected: host controller.example is not an IP address"), std::string::npos);
  EXPECT_FALSE(o.pserver_socket_->is_open());
  EXPECT_EQ(o.conf_["server.ip"], "");
  // A rejected answer still grows the delay once and counts a failure, like a refused connection.
  EXPECT_DOUBLE_EQ(o.get_controller_delay, 8.0 * 1.44);
  EXPECT_EQ(o.connection_failed_count, 1);
}

// A discovery that fails before it has an address (the request fails, the
// answer is no JSON or misses a member) backs off like a refused connection,
// and the grown delay is stored for the next start.
TEST_F(DiscoveryRig, FailedOrMalformedAnswersGrowAndStoreTheBackOff) {
  const std::pair<int, std::string> answers[] = {
      {200, json::array().dump()},
      {200, json{{"host", "127.0.0.1"}}.dump()},
      {200, json{{"host", 7}, {"port", 8080}}.dump()},
      {200, json{{"port", 8080}}.dump()},
      {200, "<html>maintenance</html>"},
      {503, json{{"host", "127.0.0.1"}, {"port", 8080}}.dump()},
  };
  for (const auto& [status, body] : answers) {
    SCOPED_TRACE(std::to_string(status) + " " + body);
    web_->set_route("GET /api/v0/controllers/random/", {{"status", status}, {"body", body}});
    // Removing both stored values makes each new Ostrid start from the delay of 8, so each case
    // expects 11.52.
    rig::sh("rm -rf '" + d_->work + "/get_controller_delay' '" + d_->work + "/last_try_get_controller'");
    Ostrid o(d_->conf(), false, d_->seams());
    o.phone_home();
    EXPECT_FALSE(o.pserver_socket_->is_open());
    EXPECT_EQ(o.connection_failed_count, 1);
    EXPECT_DOUBLE_EQ(o.get_controller_delay, 8.0 * 1.44);
    EXPECT_EQ(d_->stored("get_controller_delay"), "11");
    EXPECT_EQ(o.conf_["server.ip"], "");
  }
}

TEST_F(DiscoveryRig, CleartextDiscoveryAddressIsNeverAsked) {
  ASSERT_EQ(::mkdir((d_->dir + "/plain").c_str(), 0755), 0);
  ::standin::WebStandin plain(d_->dir + "/plain");
  plain.set_route("GET /api/v0/controllers/random/", {{"body", json{{"host", "127.0.0.1"}, {"port", 8080}}}});
  rig::write_file(d_->state + "/tarn_server", plain.base_url());
  Ostrid o(d_->conf(), false, d_->seams());
  o.phone_home();
  EXPECT_TRUE(plain.requests().empty());
  // Skipping the cleartext service still counts as a failed discovery, so the delay grows to
  // 11.52.
  EXPECT_DOUBLE_EQ(o.get_controller_delay, 8.0 * 1.44);
}

}  // namespace
}  // namespace tarn
