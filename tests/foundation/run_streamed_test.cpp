/*
 * Tests run_streamed, which starts a program, feeds it input and hands each output piece, with a
 * time, to a stream callback. It returns the exit status and the last stderr piece. Every case in
 * the parameterised suite runs with SIGCHLD both at its default and ignored through ScopedSigchld,
 * so the status must come out right under either disposition. Separate cases check that the logged
 * command hides input and masks arguments, and that a throwing callback ends the program and
 * reaches the caller.
 */
#include "foundation/run_streamed.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/redact.h"
#include "tests/foundation/runner_support.h"
#include "tests/support/rig.h"

namespace {

using namespace std::chrono_literals;
using runner_test::LogCapture;
using runner_test::ScopedSigchld;
using runner_test::Sigchld;

// Records every piece and its time. Each call returns accept, so setting it false makes the
// callback refuse pieces.
struct Seen {
  std::vector<std::string> pieces;
  std::vector<double> times;
  bool accept = true;
  tarn::stream_fn fn() {
    return [this](const std::string& p, double t) {
      pieces.push_back(p);
      times.push_back(t);
      return accept;
    };
  }
  std::string text() const {
    std::string s;
    for (const auto& p : pieces) s += p;
    return s;
  }
};

class RunStreamed : public ::testing::TestWithParam<Sigchld> {};

TEST_P(RunStreamed, InputReachesTheProgramAndStatusIsReal) {
  ScopedSigchld scope(GetParam());
  Seen seen;
  // A zero limit does not end the program, as the exit status 7 shows.
  auto run = tarn::run_streamed({"sh", "-c", "read a; echo got:$a; exit 7"}, "hello\n", seen.fn(), 0ms);
  EXPECT_EQ(run.status, 7);
  EXPECT_EQ(seen.text(), "got:hello\n");
  EXPECT_EQ(run.last_stderr, "");
}

TEST_P(RunStreamed, InputLargerThanThePipeIsFedWhileOutputIsRead) {
  ScopedSigchld scope(GetParam());
  // Both directions exceed a pipe's buffer: a runner that wrote all input
  // before reading would deadlock.
  std::string input;
  // Over a megabyte of input, which `cat` echoes back in full.
  for (int i = 0; i < 200000; ++i) input += std::to_string(i) + "\n";
  Seen seen;
  auto run = tarn::run_streamed({"cat"}, input, seen.fn(), 60s);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(seen.text(), input);
}

TEST_P(RunStreamed, ProgramThatStopsReadingDoesNotKillTheCaller) {
  ScopedSigchld scope(GetParam());
  // `true` exits without reading any of the megabyte of input, so writing to its closed pipe must
  // end the feeding without killing the test process.
  std::string input(1 << 20, 'x');
  auto run = tarn::run_streamed({"true"}, input, {}, 30s);
  EXPECT_EQ(run.status, 0);
}

TEST_P(RunStreamed, EveryPieceGoesToTheStreamAndTheLastStderrPieceIsKept) {
  ScopedSigchld scope(GetParam());
  Seen seen;
  auto run = tarn::run_streamed(
      {"sh", "-c", "echo one; echo first-error >&2; sleep 0.2; echo two; echo last-error >&2; exit 3"}, "",
      seen.fn(), 0ms);
  EXPECT_EQ(run.status, 3);
  // last_stderr keeps only the final stderr piece, while the stream sees pieces from both output
  // streams in order.
  EXPECT_EQ(run.last_stderr, "last-error\n");
  std::string all = seen.text();
  EXPECT_NE(all.find("one\n"), std::string::npos);
  EXPECT_NE(all.find("first-error\n"), std::string::npos);
  EXPECT_LT(all.find("first-error\n"), all.find("last-error\n"));
  EXPECT_LT(all.find("one\n"), all.find("two\n"));
}

TEST_P(RunStreamed, RefusedPieceOfferedAgainDoesNotReplaceTheLastError) {
  ScopedSigchld scope(GetParam());
  Seen seen;
  seen.accept = false;
  auto run = tarn::run_streamed({"sh", "-c", "echo early >&2; sleep 0.2; echo late >&2; exit 1"}, "",
                                seen.fn(), 0ms);
  EXPECT_EQ(run.status, 1);
  // Refused pieces are offered again. The extra offer at the end does not count as a new stderr
  // piece, so last_stderr stays "late\n"; that final offer carries time 0.
  EXPECT_EQ(run.last_stderr, "late\n");
  ASSERT_GE(seen.pieces.size(), 3u);
  EXPECT_EQ(seen.pieces.back(), "late\n");  // offered once more at the end
  EXPECT_EQ(seen.times.back(), 0.0);
}

TEST_P(RunStreamed, PiecesArriveWhileTheProgramRuns) {
  ScopedSigchld scope(GetParam());
  // The program waits for a file that only the stream writes once it has
  // seen the first piece: a runner that gathered output until the end would
  // hit the time limit instead.
  std::string dir = rig::temp_dir("streamed");
  ASSERT_FALSE(dir.empty());
  std::string flag = dir + "/seen";
  bool wrote = false;
  // Creates the flag file once it sees "ready". O_CLOEXEC keeps the descriptor out of any program
  // started later.
  auto stream = [&](const std::string& piece, double) {
    if (!wrote && piece.find("ready") != std::string::npos) {
      int fd = ::open(flag.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      wrote = fd >= 0;
      if (fd >= 0) ::close(fd);
    }
    return true;
  };
  auto run = tarn::run_streamed(
      {"sh", "-c", "echo ready; while [ ! -e \"$1\" ]; do sleep 0.05; done; echo done", "sh", flag}, "",
      stream, 20s);
  rig::sh("rm -rf '" + dir + "'");
  EXPECT_TRUE(wrote);
  EXPECT_EQ(run.status, 0);
}

TEST_P(RunStreamed, TimeLimitEndsTheProgram) {
  ScopedSigchld scope(GetParam());
  auto start = std::chrono::steady_clock::now();
  auto run = tarn::run_streamed({"sleep", "60"}, "", {}, 300ms);
  // 124 marks the time limit, and the run ends long before the program's own 60 seconds.
  EXPECT_EQ(run.status, 124);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_P(RunStreamed, MissingProgramGives127AndTheReason) {
  ScopedSigchld scope(GetParam());
  Seen seen;
  auto run = tarn::run_streamed({"/nonexistent/ostrid-no-such-program"}, "", seen.fn(), 0ms);
  EXPECT_EQ(run.status, 127);
  // A failed exec shows up as status 127, with the exec error as the last stderr piece.
  EXPECT_EQ(run.last_stderr, "execvp: No such file or directory\n");
}

INSTANTIATE_TEST_SUITE_P(Dispositions, RunStreamed, ::testing::Values(Sigchld::Default, Sigchld::Ignored),
                         [](const auto& info) { return runner_test::name_of(info.param); });

TEST(RunStreamedLog, InputNeverReachesTheLogAndArgumentsAreMasked) {
  tarn::add_log_secret("streamed-secret-arg-5531");
  LogCapture log;
  auto run = tarn::run_streamed({"sh", "-c", "cat >/dev/null; echo fine", "streamed-secret-arg-5531"},
                                "streamed-stdin-secret-9917", {}, 0ms);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(log.text().find("streamed-stdin-secret-9917"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("streamed-secret-arg-5531"), std::string::npos) << log.text();
  // The argument is logged once and masked; the input never appears in the log.
  EXPECT_EQ(log.count("SubprocessUnsafe execvp: sh -c"), 1u) << log.text();
}

TEST(RunStreamedCallback, ExceptionPassesToTheCallerAndEndsTheProgram) {
  auto throws = [](const std::string&, double) -> bool { throw std::runtime_error("stream broke"); };
  auto start = std::chrono::steady_clock::now();
  // The callback's exception must reach the caller, and the run must return well before the sleep
  // would have ended.
  EXPECT_THROW(tarn::run_streamed({"sh", "-c", "echo x; sleep 60"}, "", throws, 0ms), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
