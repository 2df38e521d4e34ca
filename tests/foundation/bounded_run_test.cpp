// Deadline-bound program runs: real status, output cap, whole process group
// ended at the deadline.
#include "foundation/bounded_run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "tests/support/scratch.h"

namespace {

using namespace std::chrono_literals;
using tarn::BoundedOptions;
using tarn::run_bounded;

// Sets only the deadline; every other option keeps its default.
BoundedOptions limit(std::chrono::milliseconds ms) {
  BoundedOptions o;
  o.limit = ms;
  return o;
}

// With default options, standard error is merged into the output. A program killed by a signal
// reports 128 plus the signal number (128 + 9 = 137), and one that cannot be started still counts
// as started, with status 127 and the exec error text as its output.
TEST(BoundedRun, StatusAndOutput) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string output;
  } cases[] = {
      {{"sh", "-c", "printf hello"}, 0, "hello"},
      {{"sh", "-c", "printf out; printf err >&2; exit 3"}, 3, "outerr"},
      {{"sh", "-c", "kill -9 $$"}, 128 + 9, ""},
      {{"/nonexistent/program"}, 127, "execvp: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    auto r = run_bounded(c.argv, limit(10s));
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << c.argv.back();
    EXPECT_EQ(r.output, c.output) << c.argv.back();
    // ok() holds only for status 0.
    EXPECT_EQ(r.ok(), c.status == 0);
  }
}

TEST(BoundedRun, StandardErrorLeftOutWhenNotMerged) {
  auto o = limit(10s);
  o.merge_stderr = false;
  // With merging off, text written to standard error does not reach the output.
  auto r = run_bounded({"sh", "-c", "printf out; printf err >&2 2>/dev/null"}, o);
  EXPECT_EQ(r.output, "out");
}

TEST(BoundedRun, EnvironmentAdded) {
  auto o = limit(10s);
  o.env = {{"LC_ALL", "en_US.UTF-8"}};
  // The variables in env are added to the child's environment.
  EXPECT_EQ(run_bounded({"sh", "-c", "printf %s \"$LC_ALL\""}, o).output, "en_US.UTF-8");
}

TEST(BoundedRun, HangEndsAtTheDeadlineWithTheWholeGroup) {
  rig::TempDir dir("bounded");
  const std::string pidfile = dir.path + "/grandchild";
  auto t0 = std::chrono::steady_clock::now();
  // The grandchild holds the pipe open too: the group must go, not only sh.
  auto r = run_bounded({"sh", "-c", "sleep 300 & echo $! > " + pidfile + "; printf partial; wait"}, limit(500ms));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  // A run stopped at the deadline reports 124, keeps what it printed before the stop, and is not
  // ok.
  EXPECT_EQ(r.status, 124);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.output, "partial");
  // The run ends near the 500 ms deadline, not when sleep 300 would.
  EXPECT_LT(took, 3s);
  pid_t grandchild = std::stoi(rig::read_file(pidfile));
  // Killed and reaped by its parent's end (init adopts it); poll briefly.
  bool gone = false;
  // Checks up to 100 times, 20 ms apart (about 2 s), for kill(pid, 0) to fail once the grandchild
  // is gone.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) ::usleep(20000);
  }
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " still alive";
}

TEST(BoundedRun, ProgramThatClosesItsOutputButGoesOnIsStillBounded) {
  // sh closes its output first, so the end of output cannot end the wait; only the deadline does.
  auto r = run_bounded({"sh", "-c", "exec >&- 2>&-; sleep 300"}, limit(300ms));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, 124);
}

TEST(BoundedRun, OutputCapKeepsTheHeadAndDrainsTheRest) {
  auto o = limit(10s);
  o.max_output = 1000;
  // 300000 bytes of 'x' meet a cap of 1000, so the first 1000 bytes are kept and truncated is set.
  auto r = run_bounded({"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x; exit 0"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.output, std::string(1000, 'x'));
}

// Output nothing uses goes to /dev/null: the status is still the real one,
// and a program that prints for ever is still ended at the deadline.
TEST(BoundedRun, DiscardedOutputIsNeitherReadNorKept) {
  auto o = limit(10s);
  o.discard_output = true;
  rig::TempDir dir("bounded_discard");
  // The script records where its descriptors 1 and 2 point, to show both go to /dev/null.
  auto r = run_bounded({"sh", "-c",
                        "printf out; printf err >&2; fds=$(readlink /proc/$$/fd/1 /proc/$$/fd/2); echo \"$fds\" > " +
                            dir.path + "/out; exit 3"},
                       o);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(rig::read_file(dir.path + "/out"), "/dev/null\n/dev/null\n");

  o.limit = 300ms;
  // yes writes without end into /dev/null, and the deadline still stops it with 124.
  r = run_bounded({"yes"}, o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, 124);
  EXPECT_EQ(r.output, "");
}

}  // namespace
