#include "foundation/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "foundation/redact.h"
#include "tests/foundation/runner_support.h"
#include "tests/support/rig.h"

namespace {

using namespace std::chrono_literals;
using runner_test::LogCapture;
using runner_test::ScopedSigchld;
using runner_test::Sigchld;
using tarn::SubprocessUnsafe;

struct Call {
  std::string piece;
  double last_accepted;
};

// Records every offer; accepts or refuses them all.
struct Recorder {
  bool accept = true;
  std::vector<Call> calls;
  SubprocessUnsafe::callback_t fn() {
    return [this](const std::string& piece, double last) {
      calls.push_back({piece, last});
      return accept;
    };
  }
  std::string text() const {
    std::string t;
    for (const auto& c : calls) t += c.piece;
    return t;
  }
};

class Subprocess : public ::testing::TestWithParam<Sigchld> {
 protected:
  void SetUp() override {
    dir_ = rig::temp_dir("subprocess");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { rig::sh("rm -rf '" + dir_ + "'"); }
  std::string dir_;
};

TEST_P(Subprocess, EachStreamGoesToItsOwnCallback) {
  ScopedSigchld scope(GetParam());
  Recorder out, err;
  SubprocessUnsafe p("echo out; echo err >&2", 0ms);
  EXPECT_EQ(p.output(out.fn(), err.fn()), 0);
  EXPECT_EQ(out.text(), "out\n");
  EXPECT_EQ(err.text(), "err\n");
  ASSERT_EQ(out.calls.size(), 1u);
  ASSERT_EQ(err.calls.size(), 1u);
  // Whichever came first saw no accepted piece before it.
  EXPECT_TRUE(out.calls[0].last_accepted == 0.0 || err.calls[0].last_accepted == 0.0);
}

TEST_P(Subprocess, BothPipesAreReadToTheEndInOrder) {
  ScopedSigchld scope(GetParam());
  std::string expected;
  for (int i = 1; i <= 100000; ++i) expected += std::to_string(i) + "\n";
  // Both streams at once, and the shell ends right after: all of it must
  // still arrive.
  Recorder out, err;
  SubprocessUnsafe p("seq 1 100000 & seq 1 100000 >&2; wait", 0ms);
  EXPECT_EQ(p.output(out.fn(), err.fn()), 0);
  EXPECT_EQ(out.text(), expected);
  EXPECT_EQ(err.text(), expected);
  for (const auto& c : out.calls) EXPECT_LE(c.piece.size(), 1023u);
}

// Pieces become JSON strings: a read that ends inside a character leaves its
// start to the next piece, on both streams, and the bytes of a character
// that never completes still arrive, at the end.
TEST_P(Subprocess, NoPieceStartsInsideACharacter) {
  ScopedSigchld scope(GetParam());
  std::string two, mixed;
  for (int i = 0; i < 1600; ++i) two += "\xC3\xA9";
  for (int i = 0; i < 400; ++i) mixed += "a\xE2\x82\xAC\xF0\x9F\x98\x80";
  struct Case {
    const char* what;
    std::string script;
    std::string text;
  };
  const Case cases[] = {
      {"two-byte characters", "printf '\xC3\xA9%.0s' $(seq 1600)", two},
      {"one- to four-byte characters", "printf 'a\xE2\x82\xAC\xF0\x9F\x98\x80%.0s' $(seq 400)", mixed},
      {"output that ends inside a character", "printf '\xC3\xA9%.0s' $(seq 1600); printf '\\303'", two + "\xC3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder out, err;
    SubprocessUnsafe p("{ " + c.script + "; } & { " + c.script + "; } >&2; wait", 0ms);
    EXPECT_EQ(p.output(out.fn(), err.fn()), 0);
    EXPECT_EQ(out.text(), c.text);
    EXPECT_EQ(err.text(), c.text);
    for (const auto* r : {&out, &err})
      for (const auto& call : r->calls) {
        ASSERT_FALSE(call.piece.empty());
        EXPECT_LE(call.piece.size(), 1023u);
        EXPECT_NE(static_cast<unsigned char>(call.piece[0]) & 0xC0, 0x80) << "a piece starts inside a character";
      }
  }
}

TEST_P(Subprocess, WaitDrainsOutputNobodyReads) {
  ScopedSigchld scope(GetParam());
  // Far more than a pipe holds, on both streams.
  SubprocessUnsafe p("head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; exit 5", 0ms);
  EXPECT_EQ(p.wait(), 5);
}

TEST_P(Subprocess, RefusedPieceIsOfferedOnceMoreAtTheEnd) {
  ScopedSigchld scope(GetParam());
  Recorder out, err;
  out.accept = false;
  SubprocessUnsafe p("echo hello", 0ms);
  EXPECT_EQ(p.output(out.fn(), err.fn()), 0);
  ASSERT_EQ(out.calls.size(), 2u);
  EXPECT_EQ(out.calls[0].piece, "hello\n");
  EXPECT_EQ(out.calls[0].last_accepted, 0.0);
  EXPECT_EQ(out.calls[1].piece, "hello\n");
  EXPECT_EQ(out.calls[1].last_accepted, 0.0);
  EXPECT_TRUE(err.calls.empty());
}

TEST_P(Subprocess, AcceptedPieceSetsTheTimeSeenByTheNext) {
  ScopedSigchld scope(GetParam());
  Recorder out, err;
  // Two separate writes, the second only after the first was read.
  std::string fifo = dir_ + "/go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  SubprocessUnsafe p("echo one; cat " + fifo + "; echo two", 0ms);
  auto first = [&](const std::string& piece, double last) {
    out.calls.push_back({piece, last});
    if (out.calls.size() == 1) {
      int fd = ::open(fifo.c_str(), O_WRONLY);
      ::close(fd);
    }
    return true;
  };
  double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(p.output(first, err.fn()), 0);
  ASSERT_EQ(out.calls.size(), 2u);
  EXPECT_EQ(out.calls[0].last_accepted, 0.0);
  EXPECT_GE(out.calls[1].last_accepted, before);
}

TEST_P(Subprocess, OutputAfterTheExitCodeIsKnownDoesNothing) {
  ScopedSigchld scope(GetParam());
  Recorder out, err;
  SubprocessUnsafe p("echo late", 0ms);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.output(out.fn(), err.fn()), std::nullopt);
  EXPECT_TRUE(out.calls.empty());
}

TEST_P(Subprocess, NonZeroCodeIsLoggedOnceAndKept) {
  ScopedSigchld scope(GetParam());
  LogCapture log;
  SubprocessUnsafe p("exit 3", 0ms);
  EXPECT_EQ(p.wait(), 3);
  EXPECT_EQ(p.wait(), 3);
  EXPECT_EQ(log.count("'exit 3' returned exit code 3"), 1u) << log.text();
  EXPECT_EQ(log.count("SubprocessUnsafe cexec_: exit 3"), 1u) << log.text();
}

TEST_P(Subprocess, DestructorWaitsForTheCommand) {
  ScopedSigchld scope(GetParam());
  std::string mark = dir_ + "/mark";
  {
    SubprocessUnsafe p("sleep 0.2; echo done > " + mark, 0ms);
  }
  EXPECT_EQ(runner_test::read_file(mark), "done\n");
  EXPECT_FALSE(runner_test::zombie_left());
}

struct TimeoutCase {
  const char* name;
  // Starts a grandchild and writes its pid to the file named by $PIDFILE.
  const char* script;
  bool use_output;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class SubprocessTimeout : public ::testing::TestWithParam<std::tuple<Sigchld, TimeoutCase>> {};

// Long enough for the shell to start its grandchild on a loaded machine, so
// the time-out always finds the whole group running.
constexpr auto kLimit = 3000ms;
// The grandchild sleeps far longer than the test waits for it to end, so only
// the group's killing can end it in time.
constexpr auto kGroupGone = std::chrono::seconds(60);

TEST_P(SubprocessTimeout, EndsTheWholeProcessGroup) {
  ScopedSigchld scope(std::get<0>(GetParam()));
  const TimeoutCase& c = std::get<1>(GetParam());
  std::string dir = rig::temp_dir("timeout");
  std::string pidfile = dir + "/pid";
  LogCapture log;
  std::string command = std::string("PIDFILE=") + pidfile + "; " + c.script;
  std::optional<int> code;
  pid_t group = -1;
  {
    SubprocessUnsafe p(command, kLimit);
    group = p.pid();
    Recorder out, err;
    code = c.use_output ? p.output(out.fn(), err.fn()) : std::optional<int>(p.wait());
    EXPECT_EQ(p.wait(), 124);
  }
  EXPECT_EQ(code, 124);
  EXPECT_EQ(log.count("timed out after 3000 ms"), 1u) << log.text();
  std::string pid_text = runner_test::read_file(pidfile);
  rig::sh("rm -rf '" + dir + "'");
  ASSERT_FALSE(pid_text.empty()) << "the grandchild never started";
  pid_t grandchild = std::stoi(pid_text);
  // Killed with the group: gone, or zombies of their new parent, at once.
  EXPECT_TRUE(runner_test::eventually(
      [&] { return runner_test::process_ended(grandchild) && runner_test::live_group_members(group).empty(); },
      kGroupGone))
      << "still running: " << runner_test::live_group_members(group).size() << " of the group";
  EXPECT_FALSE(runner_test::zombie_left());
}

const TimeoutCase kTimeoutCases[] = {
    {"Grandchild_output", "sleep 120 & echo $! > $PIDFILE; wait", true},
    {"Grandchild_wait", "sleep 120 & echo $! > $PIDFILE; wait", false},
    // Ignores SIGTERM, so only the SIGKILL that follows ends it; it also holds
    // both pipes open after the shell is gone.
    {"TermIgnored_output", "trap '' TERM; sleep 120 & echo $! > $PIDFILE; wait", true},
    {"TermIgnored_wait", "trap '' TERM; sleep 120 & echo $! > $PIDFILE; wait", false},
};

INSTANTIATE_TEST_SUITE_P(Dispositions, Subprocess, ::testing::Values(Sigchld::Default, Sigchld::Ignored),
                         [](const auto& info) { return runner_test::name_of(info.param); });

INSTANTIATE_TEST_SUITE_P(Cases, SubprocessTimeout,
                         ::testing::Combine(::testing::Values(Sigchld::Default, Sigchld::Ignored),
                                            ::testing::ValuesIn(kTimeoutCases)),
                         [](const auto& info) {
                           return std::string(std::get<1>(info.param).name) + "_" +
                                  runner_test::name_of(std::get<0>(info.param));
                         });

TEST(SubprocessLog, SecretsAreMaskedInEveryLine) {
  tarn::add_log_secret("subprocess-secret-4821");
  LogCapture log;
  Recorder out, err;
  SubprocessUnsafe p("echo subprocess-secret-4821; exit 2", 0ms);
  EXPECT_EQ(p.output(out.fn(), err.fn()), 2);
  EXPECT_EQ(out.text(), "subprocess-secret-4821\n");  // the command itself is unchanged
  EXPECT_EQ(log.text().find("subprocess-secret-4821"), std::string::npos) << log.text();
  EXPECT_EQ(log.count("echo ***; exit 2"), 3u) << log.text();  // start, streaming, exit code
}

TEST(SubprocessCallback, ExceptionLeavesOutputAndOutputnCatchesIt) {
  auto throws = [](const std::string&, double) -> bool { throw std::runtime_error("callback broke"); };
  auto keep = [](const std::string&, double) { return true; };
  {
    SubprocessUnsafe p("echo x", 0ms);
    EXPECT_THROW(p.output(throws, keep), std::runtime_error);
  }
  LogCapture log;
  SubprocessUnsafe p("echo x", 0ms);
  EXPECT_FALSE(p.outputn(throws, keep));
  EXPECT_EQ(log.count("Exception caught getting output for child process: callback broke"), 1u);
}

}  // namespace
