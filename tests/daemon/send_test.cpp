// Sending to the controller: the envelope, the owner and child paths, the
// synchronous retry with reconnection, and the write-error exit.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon/Ostrid.h"
#include "daemon/timer_table.h"
#include "foundation/version.h"
#include "tests/daemon/link_fixture.h"
#include "tests/support/controller_standin.h"
#include "tests/support/rig.h"

namespace tarn {
namespace {

using json = nlohmann::json;
using standin::ControllerStandin;
using testing::DaemonDirs;
using testing::Listener;

// Waits for one packet on the parent end of the pair.
std::string receive_packet(int fd, int ms = 20000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return "<nothing>";
  std::string buf(70000, '\0');
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  if (n < 0) return "<error>";
  buf.resize(static_cast<size_t>(n));
  return buf;
}

int wait_child(pid_t pid, int seconds = 120) {
  for (int i = 0; i < seconds * 20; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -2;  // did not end
}

TEST(ControllerSend, BeforeAnyConnectionTheStreamIsClosed) {
  DaemonDirs d("send_closed");
  Ostrid o(d.conf(), false, d.seams());
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(o.send("keepalive", "{}\n"));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("sending keepalive of size 3"), std::string::npos);
  EXPECT_NE(out.find("socket closed."), std::string::npos);
}

TEST(ControllerSend, ForkedChildHandsOnePacketToThePair) {
  DaemonDirs d("send_child");
  Ostrid o(d.conf(), false, d.seams());
  const std::string text = R"({"msg":")" + std::string(60000, 'x') + R"(","type":"big"})" + "\n";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(o.send("big", text) ? 1 : 0);
  EXPECT_EQ(wait_child(pid), 0);  // the child's send answers false
  EXPECT_EQ(receive_packet(o.sock_parent_), text);
}

TEST(ControllerSend, ChildSendNeverBlocksOnAFullPair) {
  DaemonDirs d("send_child_full");
  Ostrid o(d.conf(), false, d.seams());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string chunk(60000, 'y');
    for (int i = 0; i < 2000; ++i) o.send("flood", chunk);
    ::_exit(0);
  }
  EXPECT_EQ(wait_child(pid), 0) << "a send into the full pair blocked the child";
}

TEST(ControllerSend, ForkedChildRunsNoSynchronousSend) {
  DaemonDirs d("send_child_sync");
  const std::string marker = d.dir + "/ran";
  Ostrid o(d.conf(), false, d.seams());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(o.send_something("touch '" + marker + "'", false, false, "t") ? 1 : 0);
  EXPECT_EQ(wait_child(pid), 0);
  EXPECT_FALSE(tarn::path_exists(marker.c_str()));
}

TEST(ControllerSend, SynchronousSendWithNonJsonOutputGivesUp) {
  DaemonDirs d("send_nonjson");
  auto s = d.seams();
  int sleeps = 0;
  s.sleep = [&](double) { ++sleeps; };
  Ostrid o(d.conf(), false, s);
  EXPECT_FALSE(o.send_something("echo not json", false, true, "x"));
  EXPECT_EQ(sleeps, 0);
}

// While the link stays down the pause grows by a second, the same payload is
// offered after every reconnection attempt, and after a bounded number of
// tries the main thread gets back to its loop.
TEST(ControllerSend, SynchronousRetryGivesUpAfterBoundedTries) {
  DaemonDirs d("send_pauses");
  auto s = d.seams();
  std::vector<double> pauses;
  s.sleep = [&](double p) {
    pauses.push_back(p);
    if (pauses.size() == 9) throw std::runtime_error("the retry loop does not end");
  };
  Ostrid o(d.conf("127.0.0.1", testing::closed_port()), false, s);
  EXPECT_FALSE(o.send_something("echo x", false, false, "x"));
  EXPECT_EQ(pauses, (std::vector<double>{1, 2, 3, 4, 5}));
  EXPECT_EQ(o.connection_failed_count, 5);
}

TEST(ControllerSend, SingleQuoteCannotReachTheHelperCommand) {
  DaemonDirs d("send_quote");
  Ostrid o(d.conf(), false, d.seams());
  EXPECT_FALSE(o.send_something_thru_helper("echo 'x'", false, true, "x2", ""));
}

// A cleartext peer that resets every link: each send after the reset is a
// write error, and the tenth ends the daemon.
void send_into_reset_links(const DaemonDirs& d) {
  Listener l;
  auto c = d.conf("127.0.0.1", l.port);
  c["try_tls_first"] = "0";
  Ostrid o(c, false, d.seams());
  for (int i = 0; i < 10; ++i) {
    o.phone_home();
    int peer = l.accept_within(20000);
    if (peer < 0 || !o.pserver_socket_->is_open()) std::exit(3);
    linger lg{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(peer);  // RST
    pollfd p{o.pserver_socket_->native_fd(), POLLIN, 0};
    ::poll(&p, 1, 20000);
    if (i == 9) std::fprintf(stderr, "nine write errors survived\n");
    o.send("keepalive", "{}\n");
  }
  std::exit(0);
}

TEST(ControllerSend, TenthWriteErrorEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DaemonDirs d("send_write_errors");
  EXPECT_EXIT(send_into_reset_links(d), ::testing::ExitedWithCode(1), "nine write errors survived");
}

// --- against the controller stand-in ---

class SendRig : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_RIG();
    s_ = std::make_unique<ControllerStandin>(
        ControllerStandin::Options{"", rig::get("OSTRID_SERVER_CERT"), rig::get("OSTRID_SERVER_KEY")});
    d_ = std::make_unique<DaemonDirs>("send_rig", rig::read_file(rig::get("OSTRID_CA_CERT")));
  }
  std::unique_ptr<Ostrid> connect(OstridSeams seams, conf_t extra = {}) {
    auto c = d_->conf("127.0.0.1", s_->plain_port());
    for (auto& [k, v] : extra) c[k] = v;
    auto o = std::make_unique<Ostrid>(c, false, std::move(seams));
    o->phone_home();
    EXPECT_TRUE(o->pserver_socket_->is_open());
    return o;
  }
  std::unique_ptr<ControllerStandin> s_;
  std::unique_ptr<DaemonDirs> d_;
};

TEST_F(SendRig, IdentifyAndMetadataLinesAreByteExact) {
  auto o = connect(d_->seams(), {{"note", "grüße \"q\""}});
  auto lines = s_->wait_lines(2);
  ASSERT_GE(lines.size(), 2u);
  const std::string version = json(get_version()).dump();
  EXPECT_EQ(lines[0].text,
            R"({"msg":{"api_key":"","machine_uuid":")" + o->machine_id_ + R"(","version":)" + version +
                R"(},"type":"Identify"})");

  json args = json::object();
  for (const auto& [k, v] : o->conf_) args[k] = v;
  EXPECT_EQ(lines[1].text, R"({"msg":{"args":)" + args.dump() + R"(,"startup_time":)" + json(o->start_time_).dump() +
                               R"(,"version":)" + version + R"(},"type":"metadata"})");
  // Non-ASCII stays raw UTF-8; the quote is escaped.
  EXPECT_NE(lines[1].text.find(R"("note":"grüße \"q\"")"), std::string::npos);
  EXPECT_EQ(args["server.port"], std::to_string(s_->plain_port()));
}

TEST_F(SendRig, KeepaliveAndCommandOutputLinesAreByteExact) {
  auto o = connect(d_->seams());
  EXPECT_TRUE(o->send_something("", false, false, "keepalive"));
  EXPECT_TRUE(o->send_something("echo ready", false, false, ""));
  EXPECT_TRUE(o->sendmsg("docker_output2", {{"docker_msg", "✓ done\n"}, {"container_name", "C.12"}}));
  auto lines = s_->wait_lines(5);
  EXPECT_EQ(lines[2].text, R"({"msg":"","type":"keepalive"})");
  EXPECT_EQ(lines[3].text, R"({"msg":"ready\n","type":"echo ready"})");
  EXPECT_EQ(lines[4].text, R"({"msg":{"container_name":"C.12","docker_msg":"✓ done\n"},"type":"docker_output2"})");
}

// Payloads carry renter bytes (a file of the instance, command output cut
// into pieces): bytes that are not UTF-8 go out as U+FFFD, in every envelope
// the daemon writes, also a forked child's.
TEST_F(SendRig, PayloadThatIsNotUtf8IsSentWithReplacementCharacters) {
  auto o = connect(d_->seams());
  EXPECT_TRUE(o->sendmsg("ContainerStats2", {{"name", "C.7"}, {"ssh_forwarder_port", "\xff\xfe" "41"}}));
  auto stream = o->get_stream_f("C.7");
  EXPECT_TRUE(stream("cut \xe2\x9c", 0));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(o->sendmsg("child", json("\xc3")) ? 1 : 0);
  EXPECT_EQ(wait_child(pid), 0);
  EXPECT_TRUE(o->send("relay", receive_packet(o->sock_parent_)));
  auto lines = s_->wait_lines(5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2].text, "{\"msg\":{\"name\":\"C.7\",\"ssh_forwarder_port\":\"\xEF\xBF\xBD\xEF\xBF\xBD"
                           "41\"},\"type\":\"ContainerStats2\"}");
  EXPECT_EQ(lines[3].text, "{\"msg\":{\"container_name\":\"C.7\",\"docker_msg\":\"cut \xEF\xBF\xBD\"},"
                           "\"type\":\"docker_output2\"}");
  EXPECT_EQ(lines[4].text, "{\"msg\":\"\xEF\xBF\xBD\",\"type\":\"child\"}");
  EXPECT_EQ(s_->connections().size(), 1u);
}

// Work posted to the strand (the reports of the worker threads) that throws
// is logged: the link stays up, and the work posted after it still runs.
TEST_F(SendRig, PostedWorkThatThrowsKeepsTheLink) {
  const double now = 2e9;
  auto seams = d_->seams();
  seams.now = [now] { return now; };
  auto o = connect(seams);
  o->timescale_ = 0.0f;
  s_->wait_lines(2);
  std::vector<option> table(static_cast<std::size_t>(timer::kPhoneRow + 1));
  for (auto& r : table) {
    r.mindur = r.maxdur = 1e9;
    r.last_run = now;
    r.pcmd_ = [] { return true; };
  }
  double lmsgtime = now;
  o->last_contact_ = now;
  asio::post(o->strand_, [] { throw std::runtime_error("a report that could not be made"); });
  asio::post(o->strand_, [&o] { o->sendmsg("after", json("sent")); });
  for (int pass = 0; pass < 2; ++pass)
    o->inner_loop(table, lmsgtime, timer::kDiffRow, timer::kConListRow, timer::kImgListRow, timer::kPhoneRow);
  EXPECT_TRUE(o->pserver_socket_->is_open());
  auto lines = s_->wait_lines(1, 20000, "after");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, R"({"msg":"sent","type":"after"})");
  EXPECT_EQ(s_->connections().size(), 1u) << "the link was reset";
}

TEST_F(SendRig, AsynchronousSendArrives) {
  auto o = connect(d_->seams());
  EXPECT_TRUE(o->send_something("echo '{\"b\": 1, \"a\": [2]}'", true, true, "report2"));
  auto lines = s_->wait_lines(1, 20000, "report2");
  EXPECT_EQ(lines.back().text, R"({"msg":{"a":[2],"b":1},"type":"report2"})");
}

TEST_F(SendRig, HelperScriptOutputIsThePayload) {
  // A stand-in for the text-to-JSON script: counts the lines it is given.
  rig::write_file(d_->work + "/otxt_tojson.py",
                      "#!/bin/sh\necho \"{\\\"kind\\\": \\\"$2\\\", \\\"lines\\\": $(wc -l)}\"\n");
  ::chmod((d_->work + "/otxt_tojson.py").c_str(), 0755);
  auto o = connect(d_->seams());
  EXPECT_TRUE(o->send_something_thru_helper("printf \"a\\nb\\n\"", false, true, "lines2", "export LC_ALL=C; "));
  auto lines = s_->wait_lines(1, 20000, "lines2");
  EXPECT_EQ(lines.back().text, R"({"msg":{"kind":"lines2","lines":2},"type":"lines2"})");
}

TEST_F(SendRig, ChildMessageRelayedUnchanged) {
  auto o = connect(d_->seams());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(o->sendmsg("docker_output2", {{"container_name", "C.5"}, {"docker_msg", "from child"}}) ? 1 : 0);
  EXPECT_EQ(wait_child(pid), 0);
  std::string packet = receive_packet(o->sock_parent_);
  // What the main loop's relay does with it: the bytes as they came.
  EXPECT_TRUE(o->send("relay", packet));
  auto lines = s_->wait_lines(1, 20000, "docker_output2");
  EXPECT_EQ(lines.back().text + "\n", packet);
  EXPECT_EQ(lines.back().text, R"({"msg":{"container_name":"C.5","docker_msg":"from child"},"type":"docker_output2"})");
  // The child neither wrote to the link itself nor opened another.
  EXPECT_EQ(s_->lines().size(), 3u);
  EXPECT_EQ(s_->connections().size(), 1u);
}

// The link goes down and the controller refuses for a while: the synchronous
// send waits, reconnects, identifies again and sends the same payload.
TEST_F(SendRig, SynchronousRetryAcrossAControllerRestart) {
  std::vector<double> pauses;
  auto seams = d_->seams();
  ControllerStandin* standin = s_.get();
  seams.sleep = [&](double p) {
    pauses.push_back(p);
    if (pauses.size() == 2) standin->refuse(false);  // the controller is back
  };
  auto o = connect(seams);
  s_->wait_lines(2);

  s_->refuse(true);
  s_->drop(true);
  // What the reading side does when the peer goes away.
  o->pserver_socket_->close();

  EXPECT_TRUE(o->send_something("echo payload", false, false, "retried"));
  EXPECT_EQ(pauses, (std::vector<double>{1, 2}));
  EXPECT_EQ(o->connection_failed_count, 0);

  auto lines = s_->wait_lines(5);
  std::vector<std::pair<int, std::string>> second;
  for (const auto& l : lines)
    if (l.conn != lines[0].conn) second.emplace_back(l.conn, l.type);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0].second, "Identify");
  EXPECT_EQ(second[1].second, "metadata");
  EXPECT_EQ(second[2].second, "retried");
  EXPECT_EQ(lines.back().text, R"({"msg":"payload\n","type":"retried"})");
}

}  // namespace
}  // namespace tarn
