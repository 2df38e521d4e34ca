// Reading and dispatch of controller messages: the framing, every message
// type, malformed input, orders over an unverified link, sends made during
// dispatch, TLS links whose bytes carry no complete application data, and a
// task run from the controller to its status updates.
#include "daemon/dispatch.h"
#include "daemon/timer_table.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/Ostrid.h"
#include "foundation/delimiter.h"
#include "foundation/fileutil.h"
#include "foundation/version.h"
#include "reporting/TaskManager.h"
#include "tests/daemon/link_fixture.h"
#include "tests/support/controller_standin.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/rig.h"
#include "tests/support/web_standin.h"

namespace tarn {
namespace {

using json = nlohmann::json;
using testing::DaemonDirs;
using testing::dir_entries;
using testing::PeerLink;

const std::string D(kMessageDelimiter);

// Framing of one read of `bytes`, as the read path does it.
std::vector<std::string> feed(Ostrid& o, const std::string& bytes) {
  // One read can bring at most the buffer's size; every caller here stays within it, and the
  // largest write in the framing table is exactly kReadBufSize bytes.
  EXPECT_LE(bytes.size(), o.read_buf_.size());
  std::memcpy(o.read_buf_.data(), bytes.data(), bytes.size());
  // Hands take_messages the same buffer, byte count and empty error that on_read would get, and
  // returns the complete messages it framed, in order, while any undelimited tail stays in
  // partial_.
  return take_messages(o, asio::error_code(), bytes.size());
}

// Children forked by this thread, running or not yet reaped.
bool wait_until(const std::function<bool()>& done, int seconds = 30) {
  // Checks every 20 ms, so seconds * 50 tries span about the given seconds. The check after the
  // loop catches a condition that became true during the last sleep. Callers in DispatchRig put a
  // read pass inside the condition, so each check also moves the link along.
  for (int i = 0; i < seconds * 50; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Runs a read pass on another thread. A pass that never ends would hang the
// daemon's main loop for good; here it ends the test program with a message
// rather than hanging it.
void run_pass_or_die(const std::function<void()>& pass, const char* what) {
  // m, cv and done live on this stack frame and the thread holds them by reference, so this
  // function must not return before the thread is joined.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    // done is set under the mutex only after the pass has returned, so the wait below wakes only
    // for a finished pass.
    pass();
    std::lock_guard<std::mutex> g(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(m);
  // The predicate form is needed because the thread may finish and notify before wait_for starts;
  // it also guards against spurious wakeups.
  if (!cv.wait_for(lk, std::chrono::seconds(60), [&] { return done; })) {
    std::fprintf(stderr, "FATAL: %s did not return: the read pass is blocked\n", what);
    std::fflush(stderr);
    // Aborting is the only way out: returning would destroy a joinable std::thread, which ends the
    // program anyway, while the blocked lambda still refers to this frame's locals.
    std::abort();
  }
  lk.unlock();
  // The join waits for the thread to leave the lambda before m and cv go out of scope.
  t.join();
}

// nlohmann::json sorts object keys by default, so the text is {"msg":...,"type":...}; the
// HandlerMaySend test expects exactly that order on the wire.
std::string message(const std::string& type, const json& msg) { return json{{"type", type}, {"msg", msg}}.dump(); }

// One ContainerList entry. SSHpubkey is set only for a non-empty key, so callers that pass no key
// test an entry without that member.
json instance(const std::string& name, const std::string& key = "") {
  json c = {{"Name", name}, {"Image", "ostrid-test/busybox:1"}};
  if (!key.empty()) c["SSHpubkey"] = key;
  return c;
}

// Every entry shares the same image, so only the names differ between lists; the diff seam records
// just those names.
std::string container_list(const std::vector<std::string>& names) {
  json list = json::array();
  for (const auto& n : names) list.push_back(instance(n));
  return message("ContainerList", list);
}

// Masks with 07777, so setuid, setgid and sticky bits count too. A failed stat gives -1, so a
// missing file never equals an expected mode such as 0600.
int file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// A daemon in a directory of its own whose instance diff only records the
// target names it sees.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resetting first keeps a seam set by an earlier test from leaking in; only then is diff_conts
    // replaced by the recorder.
    dispatch_seams() = DispatchSeams();
    // Records the names in targ_conts_ at the moment of each diff, after the daemon has filtered
    // and overridden the list, and returns true.
    dispatch_seams().diff_conts = [this](Ostrid& o) {
      std::vector<std::string> names;
      for (const auto& c : o.targ_conts_) names.push_back(c.name_);
      diffs.push_back(names);
      return true;
    };
  }
  // The recorder captures this, so the seams are reset before the fixture is destroyed.
  void TearDown() override { dispatch_seams() = DispatchSeams(); }

  // A daemon whose operator chose cleartext, so orders are carried out.
  std::unique_ptr<Ostrid> daemon(DaemonDirs& d, bool cleartext_configured = true) {
    auto c = d.conf();
    // With "0" the cleartext link counts as the operator's choice, so orders run.
    // OrdersAreRefusedOverAnUnverifiedLink passes false to keep the TLS-first default and see them
    // refused.
    if (cleartext_configured) c["try_tls_first"] = "0";
    return std::make_unique<Ostrid>(c, false, d.seams());
  }

  // One entry per call of the diff seam, in call order; the tests compare it whole.
  std::vector<std::vector<std::string>> diffs;
};

// --- framing ---

struct FramingCase {
  const char* name;
  std::vector<std::string> writes;
  // Entry i is the list of messages that write i must yield; an empty entry means that write
  // completes nothing.
  std::vector<std::vector<std::string>> dispatched;  // per write
  // What partial_ must hold after the case's last write.
  std::string partial_after;
};

TEST_F(Dispatch, FramingTable) {
  const std::string m1 = message("Heartbeat", 1), m2 = message("Heartbeat", "two"),
                    m3 = message("Heartbeat", json::array({3}));
  // Exactly one full read with no delimiter, which fills partial_ to its limit.
  const std::string big(Ostrid::kReadBufSize, 'x');
  // Trace of "delimiter split across writes": write 0 ends in D's first 5 bytes, so nothing is
  // complete; write 1 finishes that delimiter (m1 out) and ends in 16 bytes of the next; write 2,
  // D's last byte, completes m2. The last two cases differ only in what follows big: an
  // undelimited byte overflows and is dropped, while "yz" plus D yields one message of
  // kReadBufSize + 2 bytes.
  const FramingCase cases[] = {
      {"two and a half in one write", {m1 + D + m2 + D + m3.substr(0, 9), m3.substr(9) + D}, {{m1, m2}, {m3}}, ""},
      {"delimiter split across writes",
       {m1 + D.substr(0, 5), D.substr(5) + m2 + D.substr(0, 16), D.substr(16)},
       {{}, {m1}, {m2}},
       ""},
      {"empty pieces are skipped", {D + D + m1 + D + D}, {{m1}}, ""},
      {"read ending on a delimiter leaves nothing", {m1 + D}, {{m1}}, ""},
      {"text after the last delimiter waits", {m1 + D + "{\"ty"}, {{m1}}, "{\"ty"},
      {"one byte past 4 MiB without a delimiter is dropped; the next message starts clean",
       {big, "x", m1 + D},
       {{}, {}, {m1}},
       ""},
      {"a delimiter ends a message of any size", {big, "yz" + D}, {{}, {big + "yz"}}, ""},
  };
  DaemonDirs d("dispatch_framing");
  // One daemon serves every case, so any state a case leaves behind beyond partial_ would show up
  // in the later cases.
  auto o = daemon(d);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing partial_ keeps a tail from one case out of the next.
    o->partial_.clear();
    for (size_t i = 0; i < c.writes.size(); ++i) {
      auto got = feed(*o, c.writes[i]);
      ASSERT_EQ(got.size(), c.dispatched[i].size()) << "write " << i;
      // EXPECT_TRUE on == prints only the write and index on failure, not strings that can be 4
      // MiB long.
      for (size_t k = 0; k < got.size(); ++k) EXPECT_TRUE(got[k] == c.dispatched[i][k]) << "write " << i << " #" << k;
    }
    EXPECT_EQ(o->partial_, c.partial_after);
  }
}

TEST_F(Dispatch, OverflowKeepsTheLimitItselfAndLogsTheDrop) {
  DaemonDirs d("dispatch_overflow");
  auto o = daemon(d);
  // Trace: kReadBufSize - 1 bytes, then 1 more, leaves a partial of exactly kReadBufSize, which is
  // kept. The limit is inclusive.
  feed(*o, std::string(Ostrid::kReadBufSize - 1, 'x'));
  feed(*o, "x");
  EXPECT_EQ(o->partial_.size(), Ostrid::kReadBufSize);
  ::testing::internal::CaptureStdout();
  // The next byte pushes the partial one past the limit: partial_ is emptied and the drop is
  // logged, with the text checked below.
  feed(*o, "x");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(o->partial_, "");
  EXPECT_NE(out.find("on_read 1 partial incdata overflow! [1554]"), std::string::npos) << out;
}

TEST_F(Dispatch, OnReadDispatchesEveryCompleteMessageInOrderOnce) {
  DaemonDirs d("dispatch_order");
  auto o = daemon(d);
  // C.3 has no delimiter, so this first read can dispatch only C.1 and C.2 and must keep C.3 as
  // partial input.
  const std::string bytes = container_list({"C.1"}) + D + container_list({"C.2"}) + D + container_list({"C.3"});
  std::memcpy(o->read_buf_.data(), bytes.data(), bytes.size());
  o->on_read(asio::error_code(), bytes.size());
  EXPECT_EQ(diffs, (std::vector<std::vector<std::string>>{{"C.1"}, {"C.2"}}));
  std::memcpy(o->read_buf_.data(), D.data(), D.size());
  // A read of just the delimiter completes C.3. C.1 and C.2 must not be dispatched a second time.
  o->on_read(asio::error_code(), D.size());
  EXPECT_EQ(diffs, (std::vector<std::vector<std::string>>{{"C.1"}, {"C.2"}, {"C.3"}}));
}

TEST_F(Dispatch, ReadErrorClosesTheStreamAndKeepsThePartialInput) {
  DaemonDirs d("dispatch_read_error");
  auto o = daemon(d);
  // PeerLink connects a peer so the daemon has an open pserver_socket_ for on_read to close.
  PeerLink link(*o);
  o->partial_ = "{\"type\":";
  // An error read with zero bytes closes the stream, but the partial message is left as it was,
  // not cleared.
  o->on_read(asio::error::connection_reset, 0);
  EXPECT_FALSE(o->pserver_socket_->is_open());
  EXPECT_EQ(o->partial_, "{\"type\":");
}

TEST_F(Dispatch, ClosedPeerIsAReadErrorNoDataIsNot) {
  DaemonDirs d("dispatch_eof");
  auto o = daemon(d);
  auto link = std::make_unique<PeerLink>(*o);
  // Asks for 100 bytes though none are readable; an empty read must not be taken as the peer
  // closing.
  o->sync_read(o->pserver_socket_, 100);  // nothing there: not an error
  EXPECT_TRUE(o->pserver_socket_->is_open());
  // Destroying the PeerLink closes the peer's end, so the next read sees end of stream and the
  // daemon closes its socket.
  link.reset();
  o->sync_read(o->pserver_socket_, 100);
  EXPECT_FALSE(o->pserver_socket_->is_open());
}

// --- malformed input and secrets ---

TEST_F(Dispatch, MalformedMessagesAreDroppedWithoutTheirTextAndTheNextOneIsHandled) {
  DaemonDirs d("dispatch_malformed");
  auto o = daemon(d);
  PeerLink link(*o);
  // A marker that must never appear in the daemon's output, whichever malformed message carries
  // it.
  const std::string secret = "S3CRET-do-not-log";
  // Eleven kinds of bad input: not JSON, not an object, no type, a non-string type, Command whose
  // command is not a list of strings, ExportContainer and p2p_key missing members, a truncated
  // message, an unknown type, and an ImgList that is not an array.
  const std::vector<std::string> bad = {
      "not json " + secret,
      "[\"" + secret + "\"]",
      json{{"msg", secret}}.dump(),
      json{{"type", 5}, {"msg", secret}}.dump(),
      message("Command", {{"command", secret}}),
      message("Command", {{"command", {"echo", 5}}, {"x", secret}}),
      message("ExportContainer", {{"image_name", secret}}),
      message("p2p_key", {{"pubkey", secret}}),
      "{\"type\":\"p2p_key\",\"msg\":{\"privkey\":\"-----BEGIN " + secret,
      message("NoSuchType", secret),
      message("ImgList", {{"Id", secret}}),
  };
  std::string bytes;
  for (const auto& b : bad) bytes += b + D;
  // A valid ContainerList after all the bad ones shows that dispatch goes on past them on the same
  // read.
  bytes += container_list({"C.7"}) + D;
  link.write(bytes);

  ::testing::internal::CaptureStdout();
  // readable_count is the number of bytes waiting, so this one pass reads the whole batch.
  o->sync_read(o->pserver_socket_, readable_count(*o->pserver_socket_));
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(diffs, (std::vector<std::vector<std::string>>{{"C.7"}}));
  EXPECT_TRUE(o->pserver_socket_->is_open());
  // The ImgList object is refused, so image targets are never marked as received.
  EXPECT_FALSE(o->img_targets_received_);
  EXPECT_EQ(out.find(secret), std::string::npos) << out;
  // Dropped messages are logged by type and size only; for the non-JSON text the type is
  // "unknown".
  EXPECT_NE(out.find("mtype: unknown size: " + std::to_string(bad[0].size())), std::string::npos) << out;
  EXPECT_NE(out.find("handle_message: unknown mtype: NoSuchType size: " + std::to_string(bad[9].size())),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("parse error"), std::string::npos) << out;
  // A p2p_key with only a pubkey writes neither key file.
  EXPECT_FALSE(tarn::path_exists((d.dir + "/.ssh/id_rsa.pub").c_str()));
}

// --- the message types ---

TEST_F(Dispatch, ImgListReplacesTheImageTargets) {
  DaemonDirs d("dispatch_imglist");
  auto o = daemon(d);
  ::testing::internal::CaptureStdout();
  // The first Id carries a "sha256:" prefix and the second does not; RepoTags "x:latest" supplies
  // the name "x".
  o->handle_message(message("ImgList", json::array({{{"Id", "sha256:abc"}, {"RepoTags", {"ostrid-test/busybox:1"}}},
                                                    {{"Id", "def"}, {"RepoTags", {"x:latest"}}}})));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ImgList \n \n \n "), std::string::npos);
  ASSERT_EQ(o->targ_imgs_.size(), 2u);
  // The prefix is stripped, so "sha256:abc" is stored as "abc".
  EXPECT_EQ(o->targ_imgs_[0].id_, "abc");
  EXPECT_EQ(o->targ_imgs_[1].ptr_->name_, "x");
  EXPECT_TRUE(o->img_targets_received_);
  // ImgList replaces image targets without running the instance diff.
  EXPECT_TRUE(diffs.empty());
}

TEST_F(Dispatch, ContainerListIsStoredPrivatelyOverriddenAndDiffed) {
  DaemonDirs d("dispatch_conlist");
  // container_data.json overrides C.5's key with the one it holds, whatever the controller sends.
  rig::write_file(d.work + "/container_data.json", R"({"C.5": "ssh-ed25519 OVERRIDE"})");
  auto o = daemon(d);
  o->last_contact_ = 0;
  const json list = json::array(
      {instance("C.5", "ssh-rsa AAAA"), instance("C.6", "ssh-rsa BBBB"), instance("../C.9"), instance("C.7")});
  o->handle_message(message("ContainerList", list));

  const std::string path = d.work + "/container_list.json";
  // The file holds the list as received, "../C.9" included, dumped with an indent of 4.
  EXPECT_EQ(::file_to_string(path), list.dump(4));
  EXPECT_EQ(file_mode(path), 0600);
  ASSERT_EQ(o->targ_conts_.size(), 3u);
  // The override wins over the controller's ssh-rsa key for C.5; C.6 keeps its own.
  EXPECT_EQ(o->targ_conts_[0].SSHpubkey_, "ssh-ed25519 OVERRIDE");
  EXPECT_EQ(o->targ_conts_[1].SSHpubkey_, "ssh-rsa BBBB");
  EXPECT_TRUE(o->targets_received_);
  // Handling a ContainerList updates last_contact_, which was zeroed above.
  EXPECT_GT(o->last_contact_, 0);
  EXPECT_EQ(diffs, (std::vector<std::vector<std::string>>{{"C.5", "C.6", "C.7"}}));
}

TEST_F(Dispatch, ContainerListThatIsNotAnArrayIsStoredButChangesNothing) {
  DaemonDirs d("dispatch_conlist_bad");
  auto o = daemon(d);
  o->handle_message(container_list({"C.1"}));
  o->last_contact_ = 0;
  o->targets_received_ = false;
  // A msg that is an object, not an array: it is still written to the file, but the targets, flags
  // and last_contact_ stay as they were, and no diff runs.
  o->handle_message(message("ContainerList", {{"Name", "C.2"}}));
  EXPECT_EQ(::file_to_string(d.work + "/container_list.json"), json({{"Name", "C.2"}}).dump(4));
  ASSERT_EQ(o->targ_conts_.size(), 1u);
  EXPECT_EQ(o->targ_conts_[0].name_, "C.1");
  EXPECT_FALSE(o->targets_received_);
  EXPECT_EQ(o->last_contact_, 0);
  // The only diff is the one from the first, valid list.
  EXPECT_EQ(diffs.size(), 1u);
}

TEST_F(Dispatch, ContainerListThatCannotBeStoredIsStillApplied) {
  DaemonDirs d("dispatch_conlist_nofile");
  ::mkdir((d.work + "/container_list.json").c_str(), 0755);  // a directory where the file goes
  auto o = daemon(d);
  o->handle_message(container_list({"C.3"}));
  // The failed write does not stop the list from being applied and diffed.
  EXPECT_EQ(diffs, (std::vector<std::vector<std::string>>{{"C.3"}}));
}

// The type decides wherever it stands; a list nested past the messages' depth
// limit, or one that does not parse, changes nothing and writes no file.
TEST_F(Dispatch, ContainerListIsReadInEitherMemberOrderAndRefusedWholeWhenTooDeep) {
  DaemonDirs d("dispatch_conlist_order");
  auto o = daemon(d);
  const std::string file = d.work + "/container_list.json";
  const json list = json::array({instance("C.11"), instance("C.12")});
  o->handle_message(R"({"type":"ContainerList","msg":)" + list.dump() + "}");
  EXPECT_EQ(::file_to_string(file), list.dump(4));
  // msg before type: read the same as the usual order.
  o->handle_message(R"({"msg":[{"Name":"C.13"}],"type":"ContainerList"})");
  // With "type" given twice the later value, Heartbeat, decides, so C.14 is never diffed.
  o->handle_message(R"({"type":"ContainerList","msg":[{"Name":"C.14"}],"type":"Heartbeat"})");
  EXPECT_EQ(diffs, (std::vector<std::vector<std::string>>{{"C.11", "C.12"}, {"C.13"}}));
  ::unlink(file.c_str());

  // Seventy nested arrays; inside msg's array and object the list reaches a depth of 73, past the
  // messages' depth limit.
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  o->handle_message(R"({"type":"ContainerList","msg":[{"Name":"C.15","x":)" + deep + "}]}");
  // Missing its closing brace, so it does not parse.
  o->handle_message(R"({"type":"ContainerList","msg":[{"Name":"C.16"}])");
  EXPECT_EQ(diffs.size(), 2u);
  ASSERT_EQ(o->targ_conts_.size(), 1u);
  EXPECT_EQ(o->targ_conts_[0].name_, "C.13");
  // The file was unlinked above and neither refused list wrote it again.
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
}

TEST_F(Dispatch, ShellCommandRuns) {
  DaemonDirs d("dispatch_shell");
  auto o = daemon(d);
  const std::string out = d.dir + "/shell-out";
  // A one-string command list is run by a shell: the redirect and the quoting only work under sh.
  o->handle_message(message("Command", {{"command", {"printf '%s' \"ran in sh\" > '" + out + "'"}}}));
  // Commands run in the background, so the test waits for the output file.
  ASSERT_TRUE(wait_until([&] { return ::file_to_string(out) == "ran in sh"; })) << ::file_to_string(out);
}

TEST_F(Dispatch, ArgumentVectorRunsWithoutAShell) {
  DaemonDirs d("dispatch_argv");
  auto o = daemon(d);
  // Quotes, $( ) and backticks in one argument: under a shell they would create "pwned" files.
  const std::string path = d.dir + "/a b'$(touch pwned)';`touch pwned`";
  o->handle_message(message("Command", {{"command", {"touch", path}}}));
  // The path is created with its name taken literally.
  ASSERT_TRUE(wait_until([&] { return tarn::path_exists(path.c_str()); }));
  EXPECT_FALSE(tarn::path_exists((d.dir + "/pwned").c_str()));
  EXPECT_FALSE(tarn::path_exists((d.work + "/pwned").c_str()));
  // "pwned" is checked in the temporary directory, the work directory and the current directory.
  EXPECT_FALSE(tarn::path_exists("pwned"));
}

TEST_F(Dispatch, EmptyCommandListIsHandedOnAndHarmless) {
  DaemonDirs d("dispatch_empty_cmd");
  auto o = daemon(d);
  // handle_message returns true for an empty command list.
  EXPECT_TRUE(o->handle_message(message("Command", {{"command", json::array()}})));
}

TEST_F(Dispatch, CommandNamingAnInstanceStreamsItsOutput) {
  DaemonDirs d("dispatch_cmd_stream");
  auto o = daemon(d);
  // A unique instance number keeps this test's log file apart from any other run's.
  const std::string name = "C." + std::to_string(rig::unique_instance_number());
  // The shell ignores the text after #, so only "echo streamed" runs; the daemon takes the
  // instance name from the text after "sudo echo".
  o->handle_message(message("Command", {{"command", {"echo streamed # sudo echo " + name}}}));
  // The command's output is copied to a per-instance log under instance_extra_logs.
  const std::string log = d.work + "/instance_extra_logs/" + name;
  ASSERT_TRUE(wait_until([&] { return ::file_to_string(log).find("streamed\n") != std::string::npos; }));
  pollfd p{o->sock_parent_, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  char buf[65536];
  // The same output is sent over sock_parent_ as one docker_output2 line ending in a newline.
  ssize_t n = ::recv(o->sock_parent_, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  // With keys sorted, the line reads msg (container_name, docker_msg) before type.
  const json want = {{"msg", {{"container_name", name}, {"docker_msg", "streamed\n"}}}, {"type", "docker_output2"}};
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), want.dump() + "\n");
}

TEST_F(Dispatch, CommandWithABadInstanceNameRunsWithoutAStream) {
  DaemonDirs d("dispatch_cmd_badname");
  auto o = daemon(d);
  const std::string mark = d.dir + "/ran";
  // "C.5/../../x" is refused as an instance name, but the command itself still runs.
  o->handle_message(message("Command", {{"command", {"touch '" + mark + "' # sudo echo C.5/../../x"}}}));
  ASSERT_TRUE(wait_until([&] { return tarn::path_exists(mark.c_str()); }));
  EXPECT_TRUE(dir_entries(d.work + "/instance_extra_logs").empty());
  pollfd p{o->sock_parent_, POLLIN, 0};
  // A zero timeout: nothing may already be waiting on sock_parent_.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
}

TEST(DispatchedInstanceName, OnlyACheckedNameAfterSudoEcho) {
  // Names are "C." and digits, ended by the end of the text or by whitespace; ";" or "/" after the
  // digits refuses the name, the first match wins, and exactly "sudo echo" with one space must
  // precede it.
  const std::pair<const char*, const char*> cases[] = {
      {"sudo echo C.42 && ls", "C.42"},     {"sudo echo C.42", "C.42"},    {"x; sudo echo C.7 && sudo echo C.8", "C.7"},
      {"sudo echo C.42;rm -rf /", nullptr}, {"sudo echo C./etc", nullptr}, {"sudo echo C.1/../../x ls", nullptr},
      {"sudo echo C. 1", nullptr},          {"echo C.42", nullptr},        {"sudo  echo C.42", nullptr},
  };
  for (const auto& [cmd, want] : cases) {
    SCOPED_TRACE(cmd);
    auto got = dispatched_instance_name(cmd);
    // The failure message dereferences got only when the expectation fails, that is, only when got
    // holds a value.
    if (want)
      EXPECT_EQ(got.value_or("<none>"), want);
    else
      EXPECT_FALSE(got.has_value()) << *got;
  }
}

TEST_F(Dispatch, TaskRunsInAChildOnTheTaskRunner) {
  DaemonDirs d("dispatch_task");
  const std::string out = d.dir + "/task";
  dispatch_seams().run_task = [out](Ostrid&, json task) {
    // Writing to .tmp and then renaming means wait_until never sees a half-written file.
    rig::write_file(out + ".tmp", std::to_string(::getpid()) + " " + task.dump());
    std::rename((out + ".tmp").c_str(), out.c_str());
  };
  auto o = daemon(d);
  // The second element is the task as JSON text; the third is not read.
  o->handle_message(message("Command", {{"command", {"Task", R"({"id": 7, "name": "t"})", "ignored"}}}));
  ASSERT_TRUE(wait_until([&] { return tarn::path_exists(out.c_str()); }));
  std::istringstream got(::file_to_string(out));
  long pid = 0;
  std::string task;
  // The task was dumped compactly, with no spaces, so >> reads it whole after the pid.
  got >> pid >> task;
  // A pid other than the test's shows the task ran in a forked child.
  EXPECT_NE(pid, static_cast<long>(::getpid()));
  EXPECT_EQ(task, R"({"id":7,"name":"t"})");
}

TEST_F(Dispatch, TaskChildEndsWithStatusOneOnAnException) {
  DaemonDirs d("dispatch_task_throw");
  dispatch_seams().run_task = [](Ostrid&, json) { throw std::runtime_error("task failed"); };
  auto o = daemon(d);
  // The set of child processes before the message; the one new entry afterwards is the forked
  // task.
  auto before = rig::my_children();
  o->handle_message(message("Command", {{"command", {"Task", "{}"}}}));
  auto after = rig::my_children();
  std::vector<std::string> fresh;
  for (const auto& p : after)
    if (!before.count(p)) fresh.push_back(p);
  ASSERT_EQ(fresh.size(), 1u);
  int status = 0;
  // Reaping the child here also gets its exit status.
  ASSERT_EQ(::waitpid(std::stoi(fresh[0]), &status, 0), std::stoi(fresh[0]));
  ASSERT_TRUE(WIFEXITED(status));
  // An exception in the task makes the child exit with status 1.
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(Dispatch, ErrorBwtPausesTheDaemonUnlessSkipNv) {
  DaemonDirs d("dispatch_bwt");
  auto s = d.seams();
  std::vector<double> sleeps;
  s.sleep = [&](double secs) { sleeps.push_back(secs); };
  // Built directly, not through daemon(), so try_tls_first keeps its default.
  Ostrid o(d.conf(), false, s);
  o.handle_message(message("Error_BWT", {{"why", "bandwidth"}}));
  // With skip_nv in the configuration, Error_BWT does not sleep.
  EXPECT_TRUE(sleeps.empty());
  o.conf_.erase("skip_nv");
  o.handle_message(message("Error_BWT", {{"why", "bandwidth"}}));
  // Without skip_nv the daemon sleeps once, for the 1317 seconds shown, through the sleep seam.
  EXPECT_EQ(sleeps, std::vector<double>{1317});
}

TEST_F(Dispatch, HeartbeatChangesNothing) {
  DaemonDirs d("dispatch_heartbeat");
  auto o = daemon(d);
  o->last_contact_ = 5;
  // A heartbeat is accepted but changes neither last_contact_ nor either received flag.
  EXPECT_TRUE(o->handle_message(message("Heartbeat", json())));
  EXPECT_EQ(o->last_contact_, 5);
  EXPECT_FALSE(o->targets_received_);
  EXPECT_FALSE(o->img_targets_received_);
}

TEST_F(Dispatch, P2pKeyIsWrittenWithThePrivateKeyForRootOnly) {
  DaemonDirs d("dispatch_p2p");
  auto o = daemon(d);
  ::testing::internal::CaptureStdout();
  o->handle_message(message("p2p_key", {{"privkey", "PRIVATE-KEY-TEXT"}, {"pubkey", "ssh-ed25519 PUB"}}));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::file_to_string(d.dir + "/.ssh/id_rsa"), "PRIVATE-KEY-TEXT");
  // Only root can read the private key: mode 0600.
  EXPECT_EQ(file_mode(d.dir + "/.ssh/id_rsa"), 0600);
  EXPECT_EQ(::file_to_string(d.dir + "/.ssh/id_rsa.pub"), "ssh-ed25519 PUB");
  // The private key text never reaches the log.
  EXPECT_EQ(out.find("PRIVATE-KEY-TEXT"), std::string::npos) << out;
}

// Orders act only over a verified link; the daemon here runs the default
// TLS-first configuration on a cleartext link.
TEST_F(Dispatch, OrdersAreRefusedOverAnUnverifiedLink) {
  DaemonDirs d("dispatch_unverified");
  const std::string mark = d.dir + "/ran";
  dispatch_seams().run_task = [mark](Ostrid&, json) { rig::write_file(mark, "task"); };
  // false keeps the TLS-first default, so this cleartext link is not verified.
  auto o = daemon(d, false);
  PeerLink link(*o);
  ASSERT_FALSE(link_is_verified(*o));
  const auto before = rig::my_children();
  // A shell command, an argument vector, a task, an export and a key write: five orders, all
  // refused.
  o->handle_message(message("Command", {{"command", {"touch '" + mark + "'"}}}));
  o->handle_message(message("Command", {{"command", {"touch", mark}}}));
  o->handle_message(message("Command", {{"command", {"Task", "{}"}}}));
  o->handle_message(message("ExportContainer", {{"container", "C.1"}, {"image_name", "x:1"}, {"push_to", "r"}}));
  o->handle_message(message("p2p_key", {{"privkey", "K"}, {"pubkey", "P"}}));
  // No process was started for any of them.
  EXPECT_EQ(rig::my_children(), before) << "an order started a process";
  EXPECT_FALSE(tarn::path_exists((d.dir + "/.ssh/id_rsa").c_str()));
  // Reports still flow.
  o->handle_message(container_list({"C.1"}));
  EXPECT_EQ(diffs.size(), 1u);
  // Refusing an order does not close the link.
  EXPECT_TRUE(o->pserver_socket_->is_open());
}

// --- sends during dispatch ---

// The instance diff may report a failure through the output stream, which
// sends on the dispatching thread: the stream mutex must be free by then.
TEST_F(Dispatch, HandlerMaySendWhileMessagesAreDispatched) {
  DaemonDirs d("dispatch_deadlock");
  auto o = daemon(d);
  PeerLink link(*o);
  std::vector<bool> sent;
  dispatch_seams().diff_conts = [&](Ostrid& self) {
    // sent.size() is read before push_back, so the probes carry n = 0, then n = 1.
    sent.push_back(self.sendmsg("probe", {{"n", sent.size()}}));
    // The stream function for C.3 sends a docker_output2 message on this same thread, in the
    // middle of dispatch.
    self.get_stream_f("C.3")("failed for good\n", 0);
    return true;
  };
  link.write(container_list({"C.3"}) + D + container_list({"C.3"}) + D);
  // If a mutex held by the read pass blocked these sends, the pass would never return, and the
  // guard aborts the program.
  run_pass_or_die([&] { o->sync_read(o->pserver_socket_, readable_count(*o->pserver_socket_)); }, "sync_read");
  EXPECT_EQ(sent, (std::vector<bool>{true, true}));
  // On the wire, the first diff's probe comes before its stream output, and the second probe
  // follows both.
  EXPECT_EQ(link.read_line(), R"({"msg":{"n":0},"type":"probe"})");
  EXPECT_EQ(link.read_line(),
            R"({"msg":{"container_name":"C.3","docker_msg":"failed for good\n"},"type":"docker_output2"})");
  EXPECT_EQ(link.read_line(), R"({"msg":{"n":1},"type":"probe"})");
}

// --- over TLS ---

// The server end of a TLS link, driven by hand: records are made in memory
// and written to the socket in whatever pieces a test wants.
class TlsPeer {
 public:
  TlsPeer(const std::string& cert, const std::string& key) : ctx_(SSL_CTX_new(TLS_server_method())) {
    // Only TLS 1.3 is offered, so the session tickets come after the handshake as records with no
    // application data.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    // Throws if the certificate chain or the private key cannot be loaded, so the listener's port
    // is never used.
    if (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("cannot load the server certificate");
  }
  ~TlsPeer() {
    if (ssl_) SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    // The accepted socket is closed after SSL_free.
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return listener_.port; }

  // Accepts one link and completes the server side of the handshake; the
  // session tickets go out with its last flight.
  bool accept(int ms) {
    // -1 when no client connects within ms.
    fd_ = listener_.accept_within(ms);
    if (fd_ < 0) return false;
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // Memory BIOs: ssl_ owns both after this call and frees them in SSL_free, and every byte
    // crosses the socket by hand.
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
    for (;;) {
      int r = SSL_do_handshake(ssl_);
      // Each round's output is flushed before deciding anything, so the last flight, tickets
      // included, is sent even on the round that finishes.
      if (!write_raw(take_output())) return false;
      if (r == 1) return true;
      // Any error other than waiting for input fails the accept.
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return false;
      pollfd p{fd_, POLLIN, 0};
      // Each wait for input is bounded by ms; a timeout fails the accept.
      if (::poll(&p, 1, ms) != 1) return false;
      char buf[16384];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      // The bytes read are fed to the input BIO for the next SSL_do_handshake.
      BIO_write(in_, buf, static_cast<int>(n));
    }
  }
  // The records that carry `plain`, not yet sent.
  std::string seal(const std::string& plain) {
    // SSL_write puts the records into the output BIO; nothing is sent until write_raw.
    if (SSL_write(ssl_, plain.data(), static_cast<int>(plain.size())) <= 0) throw std::runtime_error("SSL_write");
    return take_output();
  }
  bool write_raw(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      // MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE.
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  std::string take_output() {
    std::string s;
    char buf[16384];
    int n;
    while ((n = BIO_read(out_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }

  testing::Listener listener_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  int fd_ = -1;
};

class DispatchRig : public Dispatch {
 protected:
  void SetUp() override {
    // Skips before the base fixture installs its seams when the rig is not set up.
    REQUIRE_RIG();
    Dispatch::SetUp();
    ca_ = rig::read_file(rig::get("OSTRID_CA_CERT"));
    // The CA is read as text and passed to DaemonDirs; an empty file would leave the daemon
    // nothing to verify against.
    ASSERT_FALSE(ca_.empty());
  }
  void pass(Ostrid& o) {
    // Reads all bytes now waiting, under the guard that aborts a pass that never returns.
    run_pass_or_die([&] { o.sync_read(o.pserver_socket_, readable_count(*o.pserver_socket_)); }, "sync_read[tls]");
  }
  std::string ca_;
};

TEST_F(DispatchRig, TlsReadPassNeverWaitsForApplicationData) {
  TlsPeer peer(rig::get("OSTRID_SERVER_CERT"), rig::get("OSTRID_SERVER_KEY"));
  DaemonDirs d("dispatch_tls_stall", ca_);
  Ostrid o(d.conf("127.0.0.1", peer.port() + 1), false, d.seams());
  bool accepted = false;
  // The peer accepts on its own thread while phone_home connects on this one; join comes before
  // any check on accepted.
  std::thread t([&] { accepted = peer.accept(20000); });
  o.phone_home();
  t.join();
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(o.pserver_socket_->is_open());
  ASSERT_TRUE(o.pserver_socket_->using_tls());

  // Session tickets only: bytes to read, no application data.
  ASSERT_TRUE(wait_until([&] { return readable_count(*o.pserver_socket_) > 0; }));
  pass(o);
  EXPECT_TRUE(o.pserver_socket_->is_open());
  EXPECT_TRUE(diffs.empty());

  // Half a record: the pass returns, and the rest completes the message.
  const std::string rec = peer.seal(container_list({"C.1"}) + D);
  // Half a record cannot be decrypted, so the pass must return without a message and without
  // closing the link.
  ASSERT_TRUE(peer.write_raw(rec.substr(0, rec.size() / 2)));
  ASSERT_TRUE(wait_until([&] { return readable_count(*o.pserver_socket_) > 0; }));
  pass(o);
  EXPECT_TRUE(o.pserver_socket_->is_open());
  EXPECT_TRUE(diffs.empty());
  ASSERT_TRUE(peer.write_raw(rec.substr(rec.size() / 2)));
  // Each check runs another pass, since the rest of the record may take more than one pass to
  // decrypt.
  ASSERT_TRUE(wait_until([&] {
    pass(o);
    return !diffs.empty();
  }));
  EXPECT_EQ(diffs, (std::vector<std::vector<std::string>>{{"C.1"}}));

  // Two records in one write: one pass hands on both, though the socket is
  // empty once the TLS layer has taken them.
  std::string both = peer.seal(container_list({"C.2"}) + D);
  both += peer.seal(container_list({"C.3"}) + D);
  ASSERT_TRUE(peer.write_raw(both));
  // Waits until every byte of both records is readable, so one pass receives them all.
  ASSERT_TRUE(wait_until([&] { return readable_count(*o.pserver_socket_) >= static_cast<int>(both.size()); }));
  pass(o);
  // Both messages come from one pass, though the socket is empty once the TLS layer holds the
  // second record's plaintext.
  EXPECT_EQ(diffs, (std::vector<std::vector<std::string>>{{"C.1"}, {"C.2"}, {"C.3"}}));
  EXPECT_TRUE(o.pserver_socket_->is_open());
}

// A record that stalls after its first bytes keeps the readable count
// positive while no read yields anything: that is silence, and after 55
// seconds of it the loop resets the link (the loop's clock is the test's).
TEST_F(DispatchRig, StalledPartialRecordIsSilenceAndResetsTheLink) {
  TlsPeer peer(rig::get("OSTRID_SERVER_CERT"), rig::get("OSTRID_SERVER_KEY"));
  DaemonDirs d("dispatch_tls_silence", ca_);
  // A fixed clock that only this test moves, through the now seam.
  double now = 2e9;
  auto seams = d.seams();
  seams.now = [&] { return now; };
  Ostrid o(d.conf("127.0.0.1", peer.port() + 1), false, seams);
  o.timescale_ = 0.001f;
  bool accepted = false;
  std::thread t([&] { accepted = peer.accept(20000); });
  o.phone_home();
  t.join();
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(o.pserver_socket_->using_tls());
  ASSERT_TRUE(wait_until([&] { return readable_count(*o.pserver_socket_) > 0; }));
  pass(o);  // the session tickets

  std::vector<option> table(static_cast<std::size_t>(timer::kPhoneRow + 1));
  for (auto& r : table) {
    // Huge minimum and maximum durations and a last run of now keep every timed job from coming
    // due during the passes.
    r.mindur = r.maxdur = 1e9;
    r.last_run = now;
  }
  double lmsgtime = now;
  auto loop_pass = [&] {
    // last_contact_ is kept current on each pass so only the input silence can close the link.
    o.last_contact_ = now;  // only the input silence is under test
    run_pass_or_die(
        [&] { o.inner_loop(table, lmsgtime, timer::kDiffRow, timer::kConListRow, timer::kImgListRow, timer::kPhoneRow); },
        "inner_loop");
  };

  const std::string rec = peer.seal(container_list({"C.9"}) + D);
  // Eight bytes, the start of a record: readable, but not enough to decrypt.
  ASSERT_TRUE(peer.write_raw(rec.substr(0, 8)));
  ASSERT_TRUE(wait_until([&] { return readable_count(*o.pserver_socket_) > 0; }));
  // Five steps of 10 s reach 50 s, under the 55 s limit, so the link stays open and the bytes stay
  // counted.
  for (int i = 0; i < 5; ++i) {
    now += 10;
    loop_pass();
    ASSERT_GT(readable_count(*o.pserver_socket_), 0) << "the stalled record is no longer counted";
  }
  // The sixth step brings the silence to 60 s, past the limit.
  now += 10;  // 60 s without a byte of input
  loop_pass();
  EXPECT_FALSE(o.pserver_socket_->is_open()) << "the stalled link was not reset";
  EXPECT_TRUE(diffs.empty());
}

TEST_F(DispatchRig, OrdersOverTheTlsLinkOfTheControllerRun) {
  standin::ControllerStandin s(
      standin::ControllerStandin::Options{"", rig::get("OSTRID_SERVER_CERT"), rig::get("OSTRID_SERVER_KEY")});
  DaemonDirs d("dispatch_tls_orders", ca_);
  Ostrid o(d.conf("127.0.0.1", s.plain_port()), false, d.seams());
  o.phone_home();
  ASSERT_TRUE(o.pserver_socket_->using_tls());
  ASSERT_TRUE(link_is_verified(o));

  const std::string mark = d.dir + "/ordered";
  // An order over a verified link: the touch must be carried out.
  s.send("Command", {{"command", {"touch", mark}}});
  // C.4 whole and the first 20 bytes of C.5, written in pieces of 7 and 30 with the rest in a last
  // write, 50 ms apart.
  s.send_raw(container_list({"C.4"}) + D + container_list({"C.5"}).substr(0, 20), {7, 30}, 50);
  // The rest of C.5 and its delimiter complete the second list.
  s.send_raw(container_list({"C.5"}).substr(20) + D);
  ASSERT_TRUE(wait_until([&] {
    pass(o);
    return diffs.size() == 2 && tarn::path_exists(mark.c_str());
  }));
  EXPECT_EQ(diffs, (std::vector<std::vector<std::string>>{{"C.4"}, {"C.5"}}));
  EXPECT_TRUE(o.pserver_socket_->is_open());

  // A peer gone without a close-notify leaves nothing to count; a read that
  // is made anyway sees the end as an error and closes the link.
  s.drop();
  ASSERT_TRUE(wait_until([&] {
    // A count of 1 makes the read happen though nothing is counted; it meets the end of the link
    // and closes the socket.
    run_pass_or_die([&] { o.sync_read(o.pserver_socket_, 1); }, "sync_read[tls] after the drop");
    return !o.pserver_socket_->is_open();
  }));
}

// A task from the controller over TLS through the real dispatch: the forked
// child runs the task manager, which fetches the handler by its digest, runs
// it, and puts both status updates to the default address on the console
// host.
TEST_F(DispatchRig, TaskFromTheControllerRunsItsHandlerAndReportsToTheConsoleHost) {
  standin::ControllerStandin s(
      standin::ControllerStandin::Options{"", rig::get("OSTRID_SERVER_CERT"), rig::get("OSTRID_SERVER_KEY")});
  DaemonDirs d("dispatch_task_run", ca_);
  const std::string web_dir = d.dir + "/web";
  ::mkdir(web_dir.c_str(), 0755);
  ::standin::WebStandin web(web_dir, {rig::get("OSTRID_SERVER_CERT"), rig::get("OSTRID_SERVER_KEY")});
  // CURL_CA_BUNDLE points at the rig CA while this object lives.
  rig::ScopedEnv bundle("CURL_CA_BUNDLE", rig::get("OSTRID_CA_CERT"));

  const std::string marker = d.dir + "/handler-args";
  // The handler writes its first two arguments, one per line, to the marker file and prints
  // "success".
  const std::string handler = "#!/bin/sh\nprintf '%s\\n%s\\n' \"$1\" \"$2\" > '" + marker + "'\nprintf success\n";
  // The handler is fetched by the SHA-256 of its exact text, and its path carries that digest.
  const std::string digest = sha256_hex(handler);
  const std::string handler_path = "/ostrid/task_handlers/wiring_probe/" + digest + ".py";
  web.set_route("GET " + handler_path, {{"body", handler}});
  // The status updates are answered with 200 and "ok".
  web.set_route("PUT /api/daemon/task/", {{"status", 200}, {"body", "ok"}});

  auto conf = d.conf("127.0.0.1", s.plain_port());
  const std::string console = "127.0.0.1:" + std::to_string(web.port());
  conf["webserver_addr"] = console;
  conf["object_store_url"] = web.base_url();
  Ostrid o(conf, false, d.seams());
  o.phone_home();
  ASSERT_TRUE(o.pserver_socket_->using_tls());

  const json task = {{"task_name", "wiring_probe"},
                     {"task_id", 4242},
                     {"op", "probe"},
                     {"task_ctx", {{"step", "one"}}},
                     {"task_handler_hashes", {{"1000000000", digest}}}};
  s.send("Command", {{"command", {"Task", task.dump()}}});
  // Each check runs a read pass, so the Command is dispatched; up to 60 s for both status updates.
  ASSERT_TRUE(wait_until(
      [&] {
        pass(o);
        return web.requests("PUT", "/api/daemon/task/").size() >= 2;
      },
      60))
      << "requests: " << json(web.requests()).dump();
  auto puts = web.requests("PUT", "/api/daemon/task/");

  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0]["path"], "/api/daemon/task/");
  // The first update says "processing" and merges task_ctx's members, here step, into the top
  // level of the body.
  EXPECT_EQ(json::parse(puts[0]["body"].get<std::string>()),
            (json{{"handler_hash", digest},
                  {"machine_api_key", o.machine_id_},
                  {"op", "probe"},
                  {"ostrid_version", get_version()},
                  {"status", "processing"},
                  {"step", "one"},
                  {"task_id", 4242},
                  {"task_name", "wiring_probe"}}));
  json done = json::parse(puts[1]["body"].get<std::string>());
  EXPECT_EQ(done["status"], "success");
  // info is a JSON string holding the handler's stdout and stderr.
  EXPECT_EQ(done["info"], json({{"std_err", ""}, {"std_out", "success"}}).dump());
  EXPECT_EQ(done["machine_api_key"], o.machine_id_);
  // The handler was fetched only once.
  EXPECT_EQ(web.requests("GET", handler_path).size(), 1u);
  // The handler had the info object with the address in use, and the context.
  std::istringstream args(rig::read_file(marker));
  std::string info, ctx;
  std::getline(args, info);
  std::getline(args, ctx);
  // The handler's first argument carries update_url, built as https, the console address and the
  // update path.
  EXPECT_EQ(json::parse(info), (json{{"op", "probe"},
                                     {"task_id", 4242},
                                     {"task_name", "wiring_probe"},
                                     {"update_url", "https://" + console + "/api/daemon/task/"}}));
  // The second argument is task_ctx, dumped compactly.
  EXPECT_EQ(ctx, R"({"step":"one"})");
  // The handler is kept under the state directory by task name, not by digest.
  EXPECT_TRUE(tarn::path_exists((d.state + "/task_handlers/wiring_probe.py").c_str()));
}

TEST_F(DispatchRig, ExportContainerCommitsTheInstance) {
  rig::DockerGuard made;
  // n is the instance name without its first two characters; the expected image is push_to, a
  // slash, and the image_name sent below.
  const std::string name = made.instance_name(), n = name.substr(2), image = "ostrid-test-export/c" + n + ":1";
  made.image(image);
  // The instance is only created, never started; the export commits it as it stands.
  ASSERT_EQ(rig::sh("docker create --name " + name + " " + rig::get("OSTRID_TEST_IMAGE") + " true >/dev/null"), 0);
  DaemonDirs d("dispatch_export");
  auto o = daemon(d);
  o->handle_message(message("ExportContainer",
                            {{"container", name}, {"image_name", "c" + n + ":1"}, {"push_to", "ostrid-test-export"}}));
  // The export runs in the background, so the test waits up to 60 s for the image to exist.
  EXPECT_TRUE(wait_until([&] { return rig::sh("docker image inspect " + image + " >/dev/null 2>&1") == 0; }, 60));
}

}  // namespace
}  // namespace tarn
