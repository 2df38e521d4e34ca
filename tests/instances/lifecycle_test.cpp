/*
 * Tests the instance lifecycle steps and the tables they share: command names and time-outs,
 * failure names, the raw layout of a step's result, the retry schedule after failures, the display
 * texts, and Destroy's way of finding and killing an instance's host processes. Steps that touch
 * processes or docker run in a forked child through start_step and finish_step, which read the
 * result back from a pipe as raw bytes and measure the child's memory growth from /proc. TzUtc
 * pins the time zone so the display texts do not depend on the host. ScratchDir points the
 * lifecycle steps' scratch directory at a temporary one and restores the old one afterwards. The
 * tests that use REQUIRE_RIG need a docker engine. The pid-namespace test is skipped where no
 * private pid namespace can be made.
 */
#include "instances/lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "foundation/fileutil.h"
#include "instances/Command.h"
#include "instances/Task.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/fake_proc.h"
#include "tests/support/pid_namespace.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace {

using tarn::CFailureResult;
using tarn::Command;
using tarn::ContainerResult;

// ------------------------------------------------------------------ helpers

ContainerResult failed(tarn::CFailureType t, uint16_t retries, double delay, double next) {
  // The helper takes the delay before the next retry time, while the record lists next_retry_time
  // before delay, so failed(CStopFailure, 3, 50, 5) means delay 50 and next retry at 5.
  return ContainerResult::failed(CFailureResult{t, retries, next, delay});
}

using rig::read_file;
using rig::write_file;

// A value of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when not there.
long status_kib(const std::string& pid, const std::string& key) {
  // Passing "self" as the pid reads the caller's own status, which is how the forked child
  // measures itself.
  const std::string text = read_file("/proc/" + pid + "/status");
  const auto at = text.find(key + ":");
  // strtol skips the tab and spaces after the colon and stops at " kB", so "VmRSS:\t  1234 kB"
  // gives 1234. A missing file or key gives -1, which finish_step's limit check never exceeds.
  return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + key.size() + 1, nullptr, 10);
}

// Runs a step the way the command manager does: in a forked child with the
// default SIGCHLD, the result coming back through a pipe, with how far the
// step's own memory grew (KiB, its peak over what it had at the fork). A step
// that grows past `limit_kib` or runs past `limit` is killed: `ended` is then
// false.
struct MeasuredStep {
  // Stays false when the child was killed, wrote a short record, or exited with a non-zero status.
  bool ended = false;
  // Stays -1 unless a full record was read from the child.
  long growth_kib = -1;
  ContainerResult result;
};
// A step's child that runs: its pid, the read end of its result, its size
// at the fork.
struct StartedStep {
  // Stays -1 unless the fork succeeded.
  pid_t pid = -1;
  int fd = -1;
  // The parent's reading of the child's VmRSS just after the fork. finish_step compares later
  // readings against it for the memory limit.
  long start_kib = -1;
};
StartedStep start_step(const std::function<ContainerResult()>& step) {
  // Must match finish_step's Out field for field, because the bytes written here are read back
  // there as that struct.
  struct Out {
    ContainerResult r;
    long growth;
  };
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  // A failed fork returns -1 and falls through to the parent path, leaving the pipe's read end to
  // finish_step.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGCHLD, SIG_DFL);
    ::close(fds[0]);
    // The child's own baseline, taken before the step runs and separate from the parent's
    // start_kib.
    const long start = status_kib("self", "VmRSS");
    Out out{step(), 0};
    // VmHWM is the peak resident size, so a step that grew and then freed memory still counts its
    // peak. For example, 5000 KiB at the start and a peak of 7048 KiB give a growth of 2048.
    out.growth = status_kib("self", "VmHWM") - start;
    // The parent reads only after reaping, so this write must fit in the pipe's buffer with no
    // reader. The record is 40 bytes. A short write exits with 3, which finish_step treats as no
    // result.
    ssize_t n = ::write(fds[1], &out, sizeof out);
    ::_exit(n == static_cast<ssize_t>(sizeof out) ? 0 : 3);
  }
  ::close(fds[1]);
  // The parent reads the child's size by pid. It may read before the child has done much.
  return {pid, fds[0], status_kib(std::to_string(pid), "VmRSS")};
}
// Polls every 20 ms until the child is reaped, the child's resident size grows past limit_kib over
// start_kib, or the deadline passes. The defaults allow any size and 600 seconds.
MeasuredStep finish_step(const StartedStep& s, long limit_kib = LONG_MAX,
                         std::chrono::seconds limit = std::chrono::seconds(600)) {
  struct Out {
    ContainerResult r;
    long growth;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MeasuredStep m;
  int st = 0;
  bool reaped = false;
  // The assignment inside the condition records whether the child was reaped, which decides the
  // path after the loop.
  while (!(reaped = ::waitpid(s.pid, &st, WNOHANG) == s.pid)) {
    // Once the child is gone its status file reads -1, so only the deadline can break the loop
    // before waitpid reaps it.
    if (status_kib(std::to_string(s.pid), "VmRSS") - s.start_kib > limit_kib ||
        std::chrono::steady_clock::now() > deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child that was still running is killed and reaped, and the pipe is closed. The returned
  // MeasuredStep keeps ended false and growth -1.
  if (!reaped) {
    ::kill(s.pid, SIGKILL);
    ::waitpid(s.pid, &st, 0);
    ::close(s.fd);
    return m;
  }
  // Zero-initialised, so a short read leaves a zeroed record, which reads as DONE by the wire
  // layout below.
  Out in{};
  // A result counts only when the whole record arrived and the child exited normally with status
  // 0.
  m.ended = ::read(s.fd, &in, sizeof in) == static_cast<ssize_t>(sizeof in) && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  ::close(s.fd);
  m.result = in.r;
  m.growth_kib = in.growth;
  return m;
}
MeasuredStep run_step(const std::function<ContainerResult()>& step, long limit_kib = LONG_MAX,
                      std::chrono::seconds limit = std::chrono::seconds(600)) {
  // start_step runs first, then finish_step waits on it, so the step runs alone. The hung-docker
  // test calls the two halves apart to run several steps side by side.
  return finish_step(start_step(step), limit_kib, limit);
}

ContainerResult in_child(const std::function<ContainerResult()>& step) {
  MeasuredStep m = run_step(step);
  // Turns a killed or silent child into an exception, so a test cannot mistake the zeroed record
  // for DONE.
  if (!m.ended) throw std::runtime_error("step child gave no result");
  return m.result;
}

// Sets TZ to UTC and calls tzset for the display tests. The destructor restores the caller's TZ,
// or unsets it when it had none.
struct TzUtc {
  std::string saved;
  bool had = false;
  TzUtc() {
    if (const char* tz = std::getenv("TZ")) {
      saved = tz;
      had = true;
    }
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~TzUtc() {
    if (had) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
};

// ------------------------------------------------------------ shared tables

TEST(LifecycleTypes, CommandTables) {
  // Command_Names has "Create" at index 0.
  EXPECT_EQ(tarn::Command_Names[0], "Create");
  EXPECT_EQ(tarn::command_name(Command::Start), "Start");
  EXPECT_EQ(tarn::command_name(Command::Stop), "Stop");
  EXPECT_EQ(tarn::command_name(Command::Destroy), "Destroy");
  EXPECT_EQ(tarn::command_name(Command::SSHPubkey), "SSHPubkey");
  // 9 is outside the command enum and gets the fallback name.
  EXPECT_EQ(tarn::command_name(static_cast<Command>(9)), "unknown");
  // The hung-docker test reads these time-outs as seconds: 5000 for Create, 10 for Start and Stop,
  // and 20 for Destroy and SSHPubkey.
  EXPECT_EQ(tarn::command_timeout(Command::Create), 5000);
  EXPECT_EQ(tarn::command_timeout(Command::Start), 10);
  EXPECT_EQ(tarn::command_timeout(Command::Stop), 10);
  EXPECT_EQ(tarn::command_timeout(Command::Destroy), 20);
  EXPECT_EQ(tarn::command_timeout(Command::SSHPubkey), 20);
}

TEST(LifecycleTypes, FailureNames) {
  const char* names[] = {"CLoginFailure", "CBuildFailure", "CCreateFailure",
                         "CStartFailure", "CStopFailure",  "CRMFailure"};
  // The six failure types are 0 through 5, in this order.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(tarn::failure_name(static_cast<tarn::CFailureType>(i)), names[i]);
  // Values on either side of the range, -1 and 6, both give "unknown".
  EXPECT_EQ(tarn::failure_name(static_cast<tarn::CFailureType>(-1)), "unknown");
  EXPECT_EQ(tarn::failure_name(static_cast<tarn::CFailureType>(6)), "unknown");
}

// The record crosses a pipe as raw bytes: pin the offsets the reader uses.
TEST(LifecycleTypes, ResultWireLayout) {
  // The result record is 32 bytes: these copies read and write exactly that many.
  unsigned char zero[32] = {};
  ContainerResult z;
  std::memcpy(static_cast<void*>(&z), zero, sizeof z);
  // All-zero bytes read as DONE, so DONE is state 0 and a zeroed record is a success.
  EXPECT_EQ(z.state, ContainerResult::DONE);

  // CRMFailure is type 5, and the state is FAILED, which is 2.
  ContainerResult f = failed(tarn::CRMFailure, 2, 70.0, 1234.5);
  unsigned char raw[32];
  std::memcpy(raw, &f, sizeof raw);
  int32_t state, type;
  uint16_t retries;
  double next, delay;
  std::memcpy(&state, raw + 0, 4);
  // The failure record starts at offset 8: the state's four bytes are followed by four bytes of
  // padding before the record, whose doubles need 8-byte alignment.
  std::memcpy(&type, raw + 8, 4);
  // retries_left sits right after the type's four bytes, then two bytes of padding, then the two
  // doubles at 16 and 24.
  std::memcpy(&retries, raw + 12, 2);
  std::memcpy(&next, raw + 16, 8);
  std::memcpy(&delay, raw + 24, 8);
  EXPECT_EQ(state, 2);
  EXPECT_EQ(type, 5);
  EXPECT_EQ(retries, 2);
  EXPECT_EQ(next, 1234.5);
  EXPECT_EQ(delay, 70.0);

  // A pending result is state 1. It keeps its time as a double at offset 8, where a failed
  // result's type begins.
  ContainerResult p = ContainerResult::pending(99.25);
  std::memcpy(raw, &p, sizeof raw);
  std::memcpy(&state, raw, 4);
  std::memcpy(&next, raw + 8, 8);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(next, 99.25);
}

// ----------------------------------------------------------- failure schedule

struct ScheduleCase {
  // Names the case in SCOPED_TRACE output.
  const char* what;
  // The step's exit status: 0 is success, -1 means no status was obtained, and any other value is
  // a failure.
  int status;
  ContainerResult prev;
  tarn::CFailureType type;
  // The expected state: 0 for DONE, 2 for FAILED.
  int32_t state;
  uint16_t retries;
  double delay;
};

// From the cases, a first failure of a type gives 3 retries and a 50-second delay. Each further
// failure of the same type takes one retry, down to a floor of 0, and multiplies the delay by 1.4,
// so 50, 70, 98, 137.2, 192.08. A success clears everything, and a pending or other-type previous
// result starts afresh.
TEST(LifecycleFailureRule, Schedule) {
  // The next retry time is now plus the new delay, so the first failure here retries at 1050.
  const double now = 1000.0;
  const ScheduleCase cases[] = {
      {"success", 0, ContainerResult::done(), tarn::CStopFailure, 0, 0, 0},
      {"success after failures", 0, failed(tarn::CStopFailure, 1, 98, 5), tarn::CStopFailure, 0,
       0, 0},
      {"first failure", 1, ContainerResult::done(), tarn::CStopFailure, 2, 3, 50},
      {"no status at all", -1, ContainerResult::done(), tarn::CRMFailure, 2, 3, 50},
      {"after a pending result", 1, ContainerResult::pending(5), tarn::CStopFailure, 2, 3, 50},
      {"second failure", 1, failed(tarn::CStopFailure, 3, 50, 5), tarn::CStopFailure, 2, 2, 70},
      {"third failure", 125, failed(tarn::CStopFailure, 2, 70, 5), tarn::CStopFailure, 2, 1, 98},
      {"fourth failure", 1, failed(tarn::CStopFailure, 1, 98, 5), tarn::CStopFailure, 2, 0, 137.2},
      {"floor at 0", 1, failed(tarn::CStopFailure, 0, 137.2, 5), tarn::CStopFailure, 2, 0, 192.08},
      {"other type starts afresh", 1, failed(tarn::CStopFailure, 1, 98, 5), tarn::CRMFailure, 2, 3,
       50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The arguments are the exit status, the previous result, the type this step fails with, and
    // the current time.
    ContainerResult r = tarn::apply_failure_rule(c.status, c.prev, c.type, now);
    EXPECT_EQ(r.state, c.state);
    // A success zeroes the whole failure record, whatever the previous result held.
    if (c.state == 0) {
      EXPECT_EQ(r.failure.type, 0);
      EXPECT_EQ(r.failure.retries_left, 0);
      EXPECT_EQ(r.failure.next_retry_time, 0);
      EXPECT_EQ(r.failure.delay, 0);
      continue;
    }
    EXPECT_EQ(r.failure.type, c.type);
    EXPECT_EQ(r.failure.retries_left, c.retries);
    EXPECT_NEAR(r.failure.delay, c.delay, 1e-9);
    EXPECT_NEAR(r.failure.next_retry_time, now + c.delay, 1e-9);
  }
}

TEST(LifecycleFailureRule, ChainOfFailuresFromTheResults) {
  ContainerResult r = ContainerResult::done();
  // Each delay is 1.4 times the one before: 192.08 × 1.4 = 268.912. Retries stop at 0 while the
  // delays keep growing.
  const double delays[] = {50, 70, 98, 137.2, 192.08, 268.912};
  const uint16_t retries[] = {3, 2, 1, 0, 0, 0};
  for (int i = 0; i < 6; ++i) {
    // The time moves 100 seconds each round, so next_retry_time checks that each delay is added to
    // that round's time, not to an earlier one.
    r = tarn::apply_failure_rule(1, r, tarn::CRMFailure, 100.0 * i);
    EXPECT_EQ(r.failure.retries_left, retries[i]) << i;
    EXPECT_NEAR(r.failure.delay, delays[i], 1e-9) << i;
    EXPECT_NEAR(r.failure.next_retry_time, 100.0 * i + delays[i], 1e-9) << i;
  }
}

TEST(LifecycleFailureRule, GeneralScheduleForCreation) {
  // By these numbers the trailing arguments are the fresh retry count, the fresh delay, the growth
  // factor and the current time. Here the same type continues: retries 2 becomes 1, 600 × 2.0
  // gives 1200, and 10 + 1200 gives 1210.
  ContainerResult r = tarn::next_failure(failed(tarn::CStartFailure, 2, 600, 0), tarn::CStartFailure,
                                         3, 50, 2.0, 10.0);
  EXPECT_EQ(r.failure.retries_left, 1);
  EXPECT_EQ(r.failure.delay, 1200);
  EXPECT_EQ(r.failure.next_retry_time, 1210);
  // The previous type, CBuildFailure, differs from CCreateFailure, so the schedule starts afresh
  // with the fresh count 3 and delay 50, and the factor is not applied.
  r = tarn::next_failure(failed(tarn::CBuildFailure, 0, 600, 0), tarn::CCreateFailure, 3, 50, 1.0,
                         10.0);
  EXPECT_EQ(r.failure.retries_left, 3);
  EXPECT_EQ(r.failure.delay, 50);
}

TEST(LifecycleDisplay, FailureText) {
  TzUtc utc;
  // The fractional .75 of the retry time is dropped: the text shows whole seconds only.
  CFailureResult f{tarn::CRMFailure, 2, 1700000000.75, 70};
  EXPECT_EQ(f.display(),
            "ContainerFailure { type : CRMFailure, retries_left: 2, next_retry_time: "
            "2023-11-14 22:13:20}");
  // An out-of-range type shows as "unknown", and a zero time shows as the epoch.
  CFailureResult odd{static_cast<tarn::CFailureType>(42), 0, 0, 0};
  EXPECT_EQ(odd.display(),
            "ContainerFailure { type : unknown, retries_left: 0, next_retry_time: "
            "1970-01-01 00:00:00}");
}

TEST(LifecycleDisplay, TaskStatusTexts) {
  TzUtc utc;
  tarn::TaskCreateStatus s;
  EXPECT_EQ(s.display(), "status: created.");
  s.status = tarn::TaskCreateStatus::BLOCKED_RUNNING;
  // The .9 is dropped rather than rounded up, so the shown second is the same as for the whole
  // number.
  s.time = 1700000000.9;
  EXPECT_EQ(s.display(), "status: blocked by existing task (created@2023-11-14 22:13:20)");
  s.status = tarn::TaskCreateStatus::WAITING_RETRY;
  EXPECT_EQ(s.display(), "status: blocked by a retry delay until 2023-11-14 22:13:20");
  s.status = tarn::TaskCreateStatus::BLOCKED_FAILED;
  // The blocked-by-failure text embeds the failure record's own display text.
  s.failure = CFailureResult{tarn::CStopFailure, 0, 1700000000, 50};
  EXPECT_EQ(s.display(),
            "status: blocked by failed task ContainerFailure { type : CStopFailure, "
            "retries_left: 0, next_retry_time: 2023-11-14 22:13:20}");
  s.status = tarn::TaskCreateStatus::ERROR;
  // ERROR ignores the time and failure fields.
  EXPECT_EQ(s.display(), "Unknown error. ");
}

// ------------------------------------------------------- pieces of Destroy

TEST(LifecycleDestroyPieces, WholeWordInstanceName) {
  struct {
    const char* cmdline;
    bool want;
  } cases[] = {
      {"rsync --server . /data/C.1/", true},
      {"C.1", true},
      {"python3 xrclone.py C.1 --to x", true},
      {"rsync /data/C.1.log", true},
      {"rsync /data/C.10/", false},
      {"rsync /data/C.100/", false},
      {"rsync /data/XC.1/", false},
      {"rsync /data/C.1_old", false},
      {"rsync /data/C.10 /data/C.1", true},
      {"rsync nothing", false},
  };
  // The name must stand as a whole word. A following "." or "/" ends it, while a digit, a letter
  // or "_" on either side makes it another name. A near miss earlier on the line does not hide a
  // real match later.
  for (const auto& c : cases) EXPECT_EQ(tarn::names_instance(c.cmdline, "C.1"), c.want) << c.cmdline;
}

TEST(LifecycleDestroyPieces, ProcessScanOverAProcTree) {
  // An empty path means the temporary directory could not be made, so the test stops there.
  rig::TempDir proc("ostrid-proc");
  ASSERT_FALSE(proc.path.empty());
  // Instance_processes is given this tree's root in place of /proc, so the scan reads only the
  // entries written here.
  rig::FakeProcTree tree(proc.path + "/proc");
  const std::string& root = tree.root;
  using namespace std::string_literals;
  tree.entry("101", "rsync\0--server\0/data/C.7/\0"s);
  tree.entry("102", "rsync\0--server\0/data/C.70/\0"s);          // another instance
  // The program is matched as the script python3 runs, not only as the first argument.
  tree.entry("103", "python3\0/opt/xrclone.py\0C.7\0"s);
  tree.entry("104", "sleep\0C.7\0"s);                              // names it, wrong program
  tree.entry("105", ""s);                                           // kernel thread
  // Both entries name C.7 with rsync, yet the expected results leave them out: pid 1 and the
  // caller's own pid are never returned.
  tree.entry("1", "rsync\0C.7\0"s);                                // init is never touched
  tree.entry(std::to_string(::getpid()), "rsync\0C.7\0"s);         // nor the caller
  // A "self" entry is written too. It is not numeric, so the scan does not take it as a process.
  write_file(root + "/self/cmdline", "rsync\0C.7\0"s);

  EXPECT_THAT(tarn::instance_processes("C.7", "rsync", root), ::testing::ElementsAre(101));
  EXPECT_THAT(tarn::instance_processes("C.7", "xrclone.py", root), ::testing::ElementsAre(103));
  EXPECT_THAT(tarn::instance_processes("C.70", "rsync", root), ::testing::ElementsAre(102));
}

// A process is an instance's by where it runs: only the host's own processes
// (the caller's pid namespace, and its cgroup or none of a container) count
// for the instance their arguments name.
TEST(LifecycleDestroyPieces, OnlyTheHostsOwnProcessesCount) {
  // Every container-looking cgroup in the rows below uses this one id, so only the path's form
  // decides.
  const std::string id = rig::kContainerId;
  struct Row {
    const char* what;
    std::string pid_ns;
    std::string cgroup;
    bool counts;
    // The cgroup the caller itself is in. The last row sets it to a container-like path to show
    // that the caller's own cgroup always counts.
    std::string own_cgroup = rig::kHostCgroup;
  };
  // The host's own pid namespace is required. Beyond that, the cgroup may be any path other than a
  // container's, and an unreadable namespace or cgroup means the process does not count.
  const std::vector<Row> rows = {
      {"the host's own qemu-nbd", rig::kHostPidNs, "0::/user.slice/user-0.slice/session-3.scope\n", true},
      {"the caller's own cgroup", rig::kHostPidNs, rig::kHostCgroup, true},
      {"a cgroup v1 host, ids of other lengths", rig::kHostPidNs,
       "4:memory:/process_api/68c69747d140db26c6566f884ef0bf1d\n1:cpu:/\n0::/\n", true},
      {"another instance's cgroup (cgroupfs driver)", rig::kHostPidNs, "4:memory:/docker/" + id + "\n0::/docker/" + id + "\n",
       false},
      {"another instance's cgroup (systemd driver)", rig::kHostPidNs, "0::/system.slice/docker-" + id + ".scope\n",
       false},
      {"a cgroup below an instance's", rig::kHostPidNs, "0::/docker/" + id + "/inner\n", false},
      {"one controller of a v1 host in an instance", rig::kHostPidNs, "4:memory:/docker/" + id + "\n0::/\n", false},
      {"another instance's pid namespace, moved to the root cgroup", rig::kInstancePidNs, "0::/\n", false},
      {"a namespace that cannot be read", "", rig::kHostCgroup, false},
      {"a cgroup that cannot be read", rig::kHostPidNs, "", false},
      {"the caller's own cgroup, though it looks like a container's", rig::kHostPidNs, "0::/docker/" + id + "\n", true,
       "0::/docker/" + id + "\n"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    rig::TempDir dir("ostrid-proc");
    ASSERT_FALSE(dir.path.empty());
    rig::FakeProcTree tree(dir.path + "/proc", row.own_cgroup);
    // Each row gets its own pid so the rows cannot share a process.
    const pid_t pid = 4000 + n++;
    // The process's arguments name C.7, so only its namespace and cgroup decide whether it is
    // returned.
    tree.process(pid, {"qemu-nbd", "--connect=/dev/nbd0", "/data/C.7/disk.qcow2"}, row.pid_ns, row.cgroup);
    // The renter's view of the same: its arguments name the instance too.
    tree.process(pid + 100, {"qemu-nbd", "rsync", "C.6", "C.7"}, rig::kInstancePidNs, "0::/docker/" + id + "\n");
    EXPECT_EQ(tarn::instance_processes("C.7", "qemu-nbd", tree.root),
              row.counts ? std::vector<pid_t>{pid} : std::vector<pid_t>{});
    EXPECT_TRUE(tarn::instance_processes("C.6", "rsync", tree.root).empty());
  }
  // A 63-character id is not a container's id.
  EXPECT_FALSE(tarn::container_cgroup("0::/docker/" + id.substr(1) + "\n"));
  // Upper-case hex letters are refused as well.
  EXPECT_FALSE(tarn::container_cgroup("0::/docker/" + std::string(64, 'E') + "\n"));
  EXPECT_FALSE(tarn::container_cgroup("garbage"));
  // The systemd driver's docker-ID.scope form is accepted under any parent path.
  EXPECT_TRUE(tarn::container_cgroup("0::/a:b/docker-" + id + ".scope"));
}

// Destroy's scan of /proc meets a copy process of the instance; before its
// signal, that process ends and its number passes to a process of someone
// else (a private pid namespace offers the number, as a busy host would in
// time). The signal must not reach the newcomer, and a process the scan met
// that still runs is killed.
TEST(LifecycleDestroyPieces, AKilledNumberThatPassedOnIsNotSignalled) {
  // The lambda runs inside a private pid namespace and writes each fault as text to `out`. An
  // empty report passes, and no report means no namespace could be made.
  auto report = rig::in_pid_namespace([](int out) {
    auto say = [out](const std::string& text) { (void)!::write(out, text.data(), text.size()); };
    // A copy process of C.77 (its command line names the program and the
    // instance), and one that stays. Neither forks: nothing but the test
    // may take the number it offers.
    auto copy_process = [] {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::execl("/bin/sleep", "rsync C.77", "100", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      return pid;
    };
    const pid_t leaving = copy_process();
    const pid_t staying = copy_process();
    // Waits up to 4 seconds for the scan to see both copy processes.
    for (int i = 0; i < 400 && tarn::instance_processes("C.77", "rsync").size() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (tarn::instance_processes("C.77", "rsync").size() < 2) return say("the copy processes did not start\n");
    pid_t newcomer = -1;
    // The hook runs after the scan and before the signals. Within it the scanned process ends and
    // its number is handed to a fresh sleep.
    tarn::kill_instance_processes("C.77", "rsync", "/proc", [&] {
      ::kill(leaving, SIGKILL);
      ::waitpid(leaving, nullptr, 0);
      // Prepares the namespace so the next fork is given `leaving`'s number.
      rig::offer_number(leaving);
      newcomer = ::fork();
      if (newcomer == 0) {
        ::execl("/bin/sleep", "sleep", "100", static_cast<char*>(nullptr));
        ::_exit(127);
      }
    });
    // If the fork did not get the same number, the race was not staged and the rest would prove
    // nothing.
    if (newcomer != leaving) return say("the number was not passed on\n");
    int st = 0;
    // The copy process that was not touched must have died by SIGKILL.
    if (::waitpid(staying, &st, 0) != staying || !WIFSIGNALED(st) || WTERMSIG(st) != SIGKILL)
      say("the copy process that still ran was not killed\n");
    // A signal sent to the newcomer has arrived by now or within moments.
    const int newcomer_fd = static_cast<int>(::syscall(SYS_pidfd_open, newcomer, 0));
    pollfd ended{newcomer_fd, POLLIN, 0};
    if (newcomer_fd < 0 || ::poll(&ended, 1, 500) != 0) say("the process that took the number was signalled\n");
  });
  if (!report) GTEST_SKIP() << "no private pid namespace here";
  EXPECT_EQ(*report, "");
}

// ------------------------------------------------------------- on the engine

std::string docker_out(const std::string& cmd) {
  std::string out;
  rig::sh(cmd, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

using RigInstance = rig::SleepingInstance;

// A child process of the test, with its argv[0] set to `title` and an
// optional process group.
pid_t spawn_titled(const std::string& title, pid_t group = -1) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child joins the group itself, and the parent repeats the call below, so the group is set
    // whichever of the two runs first.
    if (group >= 0) ::setpgid(0, group);
    ::execl("/bin/bash", "bash", "-c", "exec -a \"$0\" sleep 1000", title.c_str(), (char*)nullptr);
    ::_exit(127);
  }
  // A group of 0 makes the child lead a new group, so the parent sets it to the child's own pid.
  if (group >= 0) ::setpgid(pid, group == 0 ? pid : group);
  return pid;
}

// The signal that ended a child, -1 while it runs past the deadline, 0 when it
// exited on its own.
int ended_by(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    // The child is reaped here, so a later waitpid on the same pid no longer finds it.
    if (r == pid) return WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

bool still_runs(pid_t pid) {
  int st = 0;
  // WNOHANG returns 0 while the child runs. A child that has ended is reaped by this call, so a
  // second call on it returns false for another reason.
  return ::waitpid(pid, &st, WNOHANG) == 0;
}

void reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int st;
  ::waitpid(pid, &st, 0);
}

// The lifecycle steps' scratch directory pointed at one of the test's own.
struct ScratchDir {
  rig::TempDir dir;
  // A reference into `dir`, so `dir` must be declared before it.
  const std::string& path = dir.path;
  // Read when the member is initialised, before the constructor body changes the directory, so the
  // caller's directory is what the destructor restores.
  std::string saved = tarn::lifecycle_dir();
  explicit ScratchDir(const std::string& tag) : dir(tag) { tarn::set_lifecycle_dir(path); }
  ~ScratchDir() { tarn::set_lifecycle_dir(saved); }
};

// The processes whose environment holds `entry`, living.
std::vector<pid_t> with_env(const std::string& entry) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    // The test's own process is skipped, since it set the mark in its own environment.
    if (pid.find_first_not_of("0123456789") != std::string::npos || std::stoi(pid) == ::getpid()) continue;
    const std::string stat = read_file("/proc/" + pid + "/stat");
    // The state letter comes two characters after the last ")". rfind is used because the command
    // name inside the parentheses may itself hold ")" or spaces.
    const auto paren = stat.rfind(')');
    // Zombies are skipped: they are gone and only wait to be reaped.
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') continue;
    const std::string env = read_file("/proc/" + pid + "/environ");
    for (size_t at = 0; at < env.size();) {
      const size_t end = env.find('\0', at);
      // Only an entry equal to the whole text counts, from one NUL to the next. A longer value
      // with the same prefix does not.
      if (env.compare(at, (end == std::string::npos ? env.size() : end) - at, entry) == 0) out.push_back(std::stoi(pid));
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return out;
}

// A docker that never answers (and ignores SIGTERM): each of stop, pause and
// destroy ends its command with its process group before its kind's command
// time-out and fails as its retry schedule expects, instead of hanging until
// the command manager gives up on it.
TEST(LifecycleBounds, StepsOfAHungDockerFailBeforeTheirKindsTimeOut) {
  rig::TempDir bin("lifecycle-hung-docker");
  // The script ignores SIGTERM and then becomes sleep. `exec` keeps it as one process, which only
  // SIGKILL ends.
  write_file(bin.path + "/docker", "#!/bin/sh\ntrap '' TERM\nexec sleep 100000\n");
  ASSERT_EQ(::chmod((bin.path + "/docker").c_str(), 0755), 0);
  // The script is found first on PATH, so the steps' "docker" runs it.
  rig::ScopedEnv path("PATH", bin.path + ":" + std::getenv("PATH"));
  // The mark is inherited by every docker the steps start, so with_env can find any left behind.
  const std::string mark = "OSTRID_TEST_HUNG_DOCKER=" + std::to_string(::getpid());
  rig::ScopedEnv marked("OSTRID_TEST_HUNG_DOCKER", std::to_string(::getpid()));
  const std::string name = "C." + std::to_string(rig::unique_instance_number());
  tarn::Container rec;
  rec.name_ = name;
  struct Row {
    const char* what;
    Command kind;
    tarn::CFailureType type;
    std::function<ContainerResult()> step;
  };
  const std::vector<Row> rows = {
      {"stop", Command::Stop, tarn::CStopFailure, [&] { return tarn::Stop(ContainerResult::done(), name); }},
      {"pause", Command::Stop, tarn::CStopFailure, [&] { return tarn::Pause(ContainerResult::done(), name); }},
      {"destroy", Command::Destroy, tarn::CRMFailure, [&] { return tarn::Destroy(ContainerResult::done(), rec); }},
  };
  // Side by side: each waits out its bound.
  std::vector<StartedStep> runs;
  // All three start before any is waited on, so the test's time is the longest bound, not their
  // sum.
  for (const auto& row : rows) runs.push_back(start_step(row.step));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    // The step's own command time-out plus a minute's margin, after which finish_step kills it and
    // the test fails on `ended`.
    const auto limit = std::chrono::seconds(static_cast<long>(tarn::command_timeout(rows[i].kind)) + 60);
    const MeasuredStep m = finish_step(runs[i], LONG_MAX, limit);
    ASSERT_TRUE(m.ended) << "the step did not end";
    EXPECT_EQ(m.result.state, ContainerResult::FAILED);
    EXPECT_EQ(m.result.failure.type, rows[i].type);
    // A fresh schedule, 3 retries and 50 seconds, since each step starts from a done result.
    EXPECT_EQ(m.result.failure.retries_left, 3);
    EXPECT_EQ(m.result.failure.delay, 50);
  }
  // Every docker the steps started went with its step's bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits up to 20 seconds for any marked process to end.
  while (!with_env(mark).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(with_env(mark).empty()) << "a docker program outlived its step";
  // Kills whatever is left, so no hung docker outlives the test.
  for (pid_t p : with_env(mark)) ::kill(p, SIGKILL);
}

TEST(LifecycleRig, StopRunningAndMissingInstance) {
  REQUIRE_RIG();
  // As the daemon makes instances: no grace for SIGTERM, which sleep as the
  // first process would outwait the step's bound with.
  RigInstance c(rig::get("OSTRID_TEST_IMAGE"), "--stop-timeout 0");
  // Checks the instance is running, so the "exited" status below can only come from Stop.
  ASSERT_EQ(c.status(), "running");

  ContainerResult r = in_child([&] { return tarn::Stop(ContainerResult::done(), c.name); });
  EXPECT_EQ(r.state, ContainerResult::DONE);
  // The status is read only after in_child has returned, so it reflects the finished Stop.
  EXPECT_EQ(c.status(), "exited");

  const std::string missing = "C." + std::to_string(rig::unique_instance_number());
  // The times just before and after bound next_retry_time, since the step reads the clock between
  // them.
  double before = tarn::now_seconds();
  r = in_child([&] { return tarn::Stop(ContainerResult::done(), missing); });
  double after = tarn::now_seconds();
  ASSERT_EQ(r.state, ContainerResult::FAILED);
  EXPECT_EQ(r.failure.type, tarn::CStopFailure);
  EXPECT_EQ(r.failure.retries_left, 3);
  EXPECT_EQ(r.failure.delay, 50);
  EXPECT_GE(r.failure.next_retry_time, before + 50);
  EXPECT_LE(r.failure.next_retry_time, after + 50);

  // The schedule travels in the result: fed back, it continues.
  r = in_child([&] { return tarn::Stop(r, missing); });
  EXPECT_EQ(r.failure.retries_left, 2);
  EXPECT_NEAR(r.failure.delay, 70, 1e-9);
}

TEST(LifecycleRig, PauseContinuesTheStopSchedule) {
  REQUIRE_RIG();
  RigInstance c(rig::get("OSTRID_TEST_IMAGE"));
  // Pause succeeding is shown by docker's own status, not only by the result.
  ContainerResult r = in_child([&] { return tarn::Pause(ContainerResult::done(), c.name); });
  EXPECT_EQ(r.state, ContainerResult::DONE);
  EXPECT_EQ(c.status(), "paused");

  // Pausing it again fails; a Stop failure before it continues its schedule.
  r = in_child([&] { return tarn::Pause(failed(tarn::CStopFailure, 3, 50, 0), c.name); });
  ASSERT_EQ(r.state, ContainerResult::FAILED);
  EXPECT_EQ(r.failure.type, tarn::CStopFailure);
  EXPECT_EQ(r.failure.retries_left, 2);
  // Leaves the instance unpaused once the test ends.
  rig::sh("docker unpause " + c.name + " >/dev/null 2>&1");
}

TEST(LifecycleRig, StepsRefuseNamesThatAreNoInstanceNames) {
  REQUIRE_RIG();
  ScratchDir dir("lifecycle-names");
  RigInstance c(rig::get("OSTRID_TEST_IMAGE"));
  // Would stop the instance if the text reached a shell.
  const std::string hostile = "C.1; docker stop " + c.name;
  ContainerResult r = in_child([&] { return tarn::Stop(ContainerResult::done(), hostile); });
  EXPECT_EQ(r.state, ContainerResult::FAILED);
  r = in_child([&] {
    tarn::Container x;
    x.name_ = hostile;
    return tarn::Destroy(ContainerResult::done(), x);
  });
  EXPECT_EQ(r.state, ContainerResult::FAILED);
  EXPECT_EQ(r.failure.type, tarn::CRMFailure);
  // The name is refused without docker being asked, so the answer is empty, not an error from
  // docker.
  EXPECT_EQ(tarn::inspect_container(hostile), "");
  EXPECT_EQ(c.status(), "running");
}

TEST(LifecycleRig, DestroyEndsTheInstanceItsVolumeAndItsProcesses) {
  REQUIRE_RIG();
  ScratchDir dir("lifecycle-destroy");
  // "-v /data" gives the instance an anonymous volume, which Destroy is expected to remove too.
  RigInstance c(rig::get("OSTRID_TEST_IMAGE"), "-v /data --stop-timeout 0");
  // The go template prints the names of the instance's mounts; with one volume that is its name.
  const std::string volume =
      docker_out("docker inspect -f '{{range .Mounts}}{{.Name}}{{end}}' " + c.name);
  ASSERT_FALSE(volume.empty());
  // The name with a "0" appended, which the whole-word match must not take for the instance.
  const std::string decoy = c.name + "0";

  // A group named by a file: nothing tells whether the number still names
  // the group the file's writer meant, so it is left alone.
  pid_t lead = spawn_titled("bw-report " + c.name, 0);
  pid_t member = spawn_titled("bw-report-helper", lead);
  pid_t rsync = spawn_titled("rsync --server -logDtpre.iLsfxC . /data/" + c.name + "/");
  pid_t xrclone = spawn_titled("python3 /opt/xrclone.py --instance " + c.name);
  pid_t rsync_decoy = spawn_titled("rsync --server . /data/" + decoy + "/");
  pid_t xrclone_decoy = spawn_titled("python3 /opt/xrclone.py --instance " + decoy);
  // The file is named NAME_bw_pgid.txt in the scratch directory.
  write_file(dir.path + "/" + c.name + "_bw_pgid.txt", std::to_string(lead) + "\n");
  // Let the titled processes reach exec, so their command lines show the title.
  for (pid_t p : {rsync, xrclone, rsync_decoy, xrclone_decoy}) {
    // Waits up to 10 seconds for each process to reach exec.
    for (int i = 0; i < 1000; ++i) {
      std::string cmd = read_file("/proc/" + std::to_string(p) + "/cmdline");
      if (cmd.rfind("rsync", 0) == 0 || cmd.rfind("python3", 0) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  tarn::Container rec;
  rec.name_ = c.name;
  rec.base_image_ = rig::get("OSTRID_TEST_IMAGE");
  ContainerResult r = in_child([&] { return tarn::Destroy(ContainerResult::done(), rec); });

  EXPECT_EQ(r.state, ContainerResult::DONE);
  EXPECT_NE(rig::sh("docker inspect " + c.name + " >/dev/null 2>&1"), 0);
  EXPECT_NE(rig::sh("docker volume inspect " + volume + " >/dev/null 2>&1"), 0);
  // The processes that name the instance as a whole word are ended by SIGKILL.
  EXPECT_EQ(ended_by(rsync, std::chrono::seconds(20)), SIGKILL);
  EXPECT_EQ(ended_by(xrclone, std::chrono::seconds(20)), SIGKILL);
  // The group in the file is left running, even though it was made for this instance.
  EXPECT_TRUE(still_runs(lead)) << "a group named by a file was signalled";
  EXPECT_TRUE(still_runs(member)) << "a group named by a file was signalled";
  // The decoys name another instance, so they are spared.
  EXPECT_TRUE(still_runs(rsync_decoy));
  EXPECT_TRUE(still_runs(xrclone_decoy));
  // Kills and reaps all six, whatever happened to them.
  for (pid_t p : {lead, member, rsync, xrclone, rsync_decoy, xrclone_decoy}) reap(p);
}

// Processes of this host whose command line names `name`, by pid.
std::vector<pid_t> naming(const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = read_file("/proc/" + pid + "/cmdline");
    for (char& ch : cmd)
      if (ch == '\0') ch = ' ';
    // Numbers of processes that ended during the scan read as an empty command line and are not
    // included.
    if (tarn::names_instance(cmd, name)) out.push_back(std::stoi(pid));
  }
  return out;
}

// A renter's process in a real container whose arguments name another
// instance is not that instance's: the other's destroy kills the host's own
// rsync for it and leaves the renter's process alone.
TEST(LifecycleRig, DestroyKillsTheHostsOwnProcessesOnly) {
  REQUIRE_RIG();
  ScratchDir dir("lifecycle-destroy-owner");
  RigInstance renter(rig::get("OSTRID_TEST_IMAGE"));
  const std::string victim = "C." + std::to_string(rig::unique_instance_number());
  // The trailing ":" keeps sh alive as a process whose arguments hold "rsync" and the victim's
  // name, inside the renter's container.
  ASSERT_EQ(rig::sh("docker exec -d " + renter.name + " sh -c 'sleep 1000; :' rsync " + victim), 0);
  const pid_t own = spawn_titled("rsync --server . /data/" + victim + "/");
  std::vector<pid_t> inside;
  // Waits up to 10 seconds until exactly one process other than the test's own names the victim,
  // and two in all.
  for (int i = 0; i < 1000 && (inside.size() != 1 || naming(victim).size() != 2); ++i) {
    inside.clear();
    for (pid_t p : naming(victim))
      if (p != own) inside.push_back(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(inside.size(), 1u) << "the renter's process did not start";
  // Before Destroy runs, the scan already returns only the host's own process.
  EXPECT_THAT(tarn::instance_processes(victim, "rsync"), ::testing::ElementsAre(own));

  tarn::Container rec;
  rec.name_ = victim;
  ContainerResult r = in_child([&] { return tarn::Destroy(ContainerResult::done(), rec); });
  // There is no instance by this name, so Destroy fails. Its process kill still runs, as the next
  // check shows.
  EXPECT_EQ(r.state, ContainerResult::FAILED);  // no such instance
  EXPECT_EQ(ended_by(own, std::chrono::seconds(20)), SIGKILL);
  // Signal 0 only tests that the renter's process still exists, using the number the host sees in
  // /proc.
  EXPECT_EQ(::kill(inside[0], 0), 0) << "a process inside another instance was killed";
  EXPECT_EQ(renter.status(), "running");
  reap(own);
}

TEST(LifecycleRig, DestroyOfAMissingInstanceFailsAndSparesTheDaemonsGroup) {
  REQUIRE_RIG();
  ScratchDir dir("lifecycle-destroy-missing");
  const std::string name = "C." + std::to_string(rig::unique_instance_number());
  // Our own group stands for the daemon's: signalling it would end this test.
  write_file(dir.path + "/" + name + "_bw_pgid.txt", std::to_string(::getpgrp()));
  tarn::Container rec;
  rec.name_ = name;
  ContainerResult r = in_child([&] {
    // The previous result is a Stop failure, a different type from Destroy's.
    return tarn::Destroy(failed(tarn::CStopFailure, 1, 98, 0), rec);
  });
  ASSERT_EQ(r.state, ContainerResult::FAILED);
  EXPECT_EQ(r.failure.type, tarn::CRMFailure);
  EXPECT_EQ(r.failure.retries_left, 3);  // a Stop schedule does not carry over
  EXPECT_EQ(r.failure.delay, 50);

  // Without a process-group file the removal still runs.
  ::unlink((dir.path + "/" + name + "_bw_pgid.txt").c_str());
  // A real instance, created after the group file is gone.
  RigInstance c(rig::get("OSTRID_TEST_IMAGE"), "--stop-timeout 0");
  rec.name_ = c.name;
  r = in_child([&] { return tarn::Destroy(ContainerResult::done(), rec); });
  EXPECT_EQ(r.state, ContainerResult::DONE);
  EXPECT_NE(rig::sh("docker inspect " + c.name + " >/dev/null 2>&1"), 0);
}

TEST(LifecycleRig, SetSSHKeyReplacesTheInstancesKeys) {
  REQUIRE_RIG();
  ScratchDir dir("lifecycle-key");
  RigInstance c(rig::get("OSTRID_TEST_IMAGE_BASH"));
  rig::sh("docker exec " + c.name + " sh -c 'mkdir -p /root/.ssh; echo old-key > /root/.ssh/authorized_keys'");
  tarn::Container rec;
  rec.name_ = c.name;
  // A writeable path that does not exist: the key still arrives in the instance.
  rec.writeable_path_ = "/nowhere";
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample user@host\n";

  ContainerResult r = in_child([&] { return tarn::SetSSHKey(ContainerResult::done(), rec, c.name, key); });
  EXPECT_EQ(r.state, ContainerResult::DONE);
  std::string got;
  rig::sh("docker exec " + c.name + " cat /root/.ssh/authorized_keys", &got);
  // The file holds exactly the given key, so the old key is replaced, not appended to.
  EXPECT_EQ(got, key);
  // The key file ends up mode 600 and owned by uid 0, and the .ssh directory 700.
  EXPECT_EQ(docker_out("docker exec " + c.name + " stat -c '%a %u' /root/.ssh/authorized_keys"), "600 0");
  EXPECT_EQ(docker_out("docker exec " + c.name + " stat -c '%a' /root/.ssh"), "700");
  EXPECT_FALSE(tarn::path_exists((dir.path + "/authorized_keys_w_" + c.name).c_str()))
      << "scratch key left behind";

  // An empty key leaves an empty authorized_keys file.
  r = in_child([&] { return tarn::SetSSHKey(ContainerResult::done(), rec, c.name, ""); });
  EXPECT_EQ(r.state, ContainerResult::DONE);
  rig::sh("docker exec " + c.name + " cat /root/.ssh/authorized_keys", &got);
  EXPECT_EQ(got, "");

  // A missing instance is still a success: the diff compares keys again.
  r = in_child([&] { return tarn::SetSSHKey(ContainerResult::done(), rec, c.name + "9", key); });
  EXPECT_EQ(r.state, ContainerResult::DONE);
}

// The install runs the renter's own programs: a `mkdir` that does its work
// and then prints for ever neither grows the step nor keeps the install from
// ending, and the key still goes in.
TEST(LifecycleRig, SetSSHKeyKeepsNothingOfAProgramThatPrintsForEver) {
  REQUIRE_RIG();
  ScratchDir dir("lifecycle-chatty");
  RigInstance c(rig::get("OSTRID_TEST_IMAGE_BASH"));
  // Calls busybox's mkdir with the same arguments, then prints "spam" without end.
  write_file(dir.path + "/mkdir", "#!/bin/sh\n/bin/busybox mkdir \"$@\"\nexec /bin/busybox yes spam\n");
  ::chmod((dir.path + "/mkdir").c_str(), 0755);
  // /usr/sbin comes before /bin on the image's PATH.
  ASSERT_EQ(rig::sh("docker cp " + dir.path + "/mkdir " + c.name + ":/usr/sbin/mkdir"), 0);
  tarn::Container rec;
  rec.name_ = c.name;
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample user@host\n";

  // 256 << 10 is 256 MiB in KiB. Past that much growth, or past 60 seconds, the step is killed.
  MeasuredStep m = run_step([&] { return tarn::SetSSHKey(ContainerResult::done(), rec, c.name, key); }, 256 << 10,
                            std::chrono::seconds(60));
  ASSERT_TRUE(m.ended) << "the install was killed: it grew past 256 MiB or ran past a minute";
  EXPECT_EQ(m.result.state, ContainerResult::DONE);
  // 32 << 10 KiB is 32 MiB.
  EXPECT_LT(m.growth_kib, 32 << 10) << "KiB the step's memory grew";
  std::string got;
  rig::sh("docker exec " + c.name + " cat /root/.ssh/authorized_keys", &got);
  EXPECT_EQ(got, key);
}

TEST(LifecycleRig, InspectContainer) {
  REQUIRE_RIG();
  RigInstance c(rig::get("OSTRID_TEST_IMAGE"));
  std::string text = tarn::inspect_container(c.name);
  // Docker's inspect output names the instance with a leading "/".
  EXPECT_THAT(text, ::testing::HasSubstr("\"Name\": \"/" + c.name + "\""));
  std::string missing = tarn::inspect_container(c.name + "9");
  // Either empty output or an empty JSON array counts as the missing instance's answer.
  EXPECT_TRUE(missing.empty() || missing == "[]\n") << missing;
}

TEST(LifecycleRig, CreateImgPullsFromTheRegistry) {
  REQUIRE_RIG();
  const std::string registry = rig::get("OSTRID_REGISTRY");
  rig::TempDir cfg_dir("lifecycle-docker-config");
  const std::string& cfg = cfg_dir.path;
  // `made.image(ref)` hands the image reference to the DockerGuard.
  rig::DockerGuard made;
  const std::string ref =
      registry + "/ostrid-test/createimg-" + std::to_string(rig::unique_instance_number()) + ":1";
  made.image(ref);
  // Logs in with a config directory of the test's own, with the password given on stdin.
  ASSERT_EQ(rig::sh("printf '%s' '" + rig::get("OSTRID_REGISTRY_PASS") + "' | docker --config " +
                    cfg + " login " + registry + " -u " + rig::get("OSTRID_REGISTRY_USER") +
                    " --password-stdin >/dev/null 2>&1"),
            0);
  ASSERT_EQ(rig::sh("docker tag " + rig::get("OSTRID_TEST_IMAGE") + " " + ref), 0);
  ASSERT_EQ(rig::sh("docker --config " + cfg + " push " + ref + " >/dev/null 2>&1"), 0);
  // Removing the local copy means CreateImg must pull the image back from the registry.
  ASSERT_EQ(rig::sh("docker rmi " + ref + " >/dev/null"), 0);

  ContainerResult r = in_child([&] {
    ::setenv("DOCKER_CONFIG", cfg.c_str(), 1);
    // `&&` reaches each later call only when the earlier ones return true, so the result is DONE
    // only when all three return true.
    bool ok = tarn::CreateImg(ref) && tarn::CreateImg(registry + "/ostrid-test/no-such-image:1") &&
              tarn::CreateImg("not a reference; touch " + cfg + "/hostile");
    return ok ? ContainerResult::done() : ContainerResult::pending(1);
  });
  EXPECT_EQ(r.state, ContainerResult::DONE);
  // The pushed image is present locally again after CreateImg.
  EXPECT_EQ(rig::sh("docker image inspect " + ref + " >/dev/null 2>&1"), 0);
  // The "touch" inside the reference text was not run.
  EXPECT_FALSE(tarn::path_exists((cfg + "/hostile").c_str()));
}

}  // namespace
