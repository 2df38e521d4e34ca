// The command manager with real forks and pipes in a process that ignores
// SIGCHLD like the daemon, and an injected clock: the result record over a
// pipe, the life cycle of a task for every way a step can end, time-outs,
// retry waits, the once-only report of a used-up failure, garbage
// collection, descriptors and fork safety.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "create/creation_images.h"
#include "foundation/exec.h"
#include "foundation/log.h"
#include "foundation/proc_stat.h"
#include "sync/ContainerAsyncMgr.h"
#include "tests/support/scratch.h"
#include "tests/support/test_clock.h"
#include "tests/sync/async_support.h"

namespace tarn {
namespace {

using namespace asynctest;

constexpr double T0 = 1'800'000'000.0;

ContainerResult failed(CFailureType t, uint16_t retries, double next, double delay) {
  return ContainerResult::failed(CFailureResult{t, retries, next, delay});
}

Task make_task(const std::string& name, Command cmd, step_f step,
               std::optional<failure_reporter_f> reporter = std::nullopt) {
  Task t;
  t.name_ = name;
  t.step_ = std::move(step);
  t.cmd_ = cmd;
  t.reporter_ = std::move(reporter);
  return t;
}

Container named(const std::string& n) {
  Container c;
  c.name_ = n;
  return c;
}

// Waits (bounded) until the file holds n input records.
std::vector<ContainerResult> await_inputs(const std::string& path, size_t n) {
  for (int i = 0; i < 20000; ++i) {
    auto got = recorded_inputs(path);
    if (got.size() >= n) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return recorded_inputs(path);
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class AsyncMgr : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t p : started_) kill_group(p);
  }
  // Derives the task with the clock at T0 + offset.
  TaskCreateStatus derive(const Task& t, double offset) {
    clock_.set(T0 + offset);
    auto s = mgr_.create_task(t);
    pid_t p = child_of(mgr_, t.name_, t.cmd_);
    if (p > 0 && (started_.empty() || started_.back() != p)) started_.push_back(p);
    return s;
  }

  IgnoreSigchld disposition_;
  rig::TestClock clock_{T0};
  rig::TempDir dir_{"asyncmgr"};
  ContainerAsyncMgr mgr_;
  std::vector<pid_t> started_;
};

// ---- the record over a pipe ---------------------------------------------------

TEST_F(AsyncMgr, RecordCrossesARealPipeFieldForField) {
  const std::vector<ContainerResult> records = {ContainerResult::pending(1234.5),
                                                failed(CStopFailure, 2, 99.0, 70.0),
                                                ContainerResult::done()};
  for (const auto& want : records) {
    std::function<ContainerResult(ContainerResult)> fn = [want](ContainerResult) { return want; };
    auto h = create_async1<ContainerResult, ContainerResult>(fn, ContainerResult{});
    ASSERT_TRUE(h);
    ASSERT_TRUE(await_delivered(h));
    ContainerResult got = close(h);
    EXPECT_EQ(got.state, want.state);
    if (want.state == ContainerResult::PENDING) {
      EXPECT_EQ(got.time, 1234.5);
    }
    if (want.state == ContainerResult::FAILED) {
      EXPECT_EQ(got.failure.type, CStopFailure);
      EXPECT_EQ(got.failure.retries_left, 2);
      EXPECT_EQ(got.failure.next_retry_time, 99.0);
      EXPECT_EQ(got.failure.delay, 70.0);
    }
  }
}

// The daemon ignores SIGCHLD: a child that exited would be reaped at once,
// its number free for any process. One that has handed over its result keeps
// it until the manager has read the result, and goes then.
TEST_F(AsyncMgr, ADeliveredChildKeepsItsNumberUntilItsResultIsRead) {
  std::function<ContainerResult(ContainerResult)> fn = [](ContainerResult) { return ContainerResult::pending(5); };
  // (Left unread, it ends with this process.)
  auto h = create_async1<ContainerResult, ContainerResult>(fn, ContainerResult{});
  ASSERT_TRUE(await_delivered(h));
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, h->pid, 0));
  ASSERT_GE(fd, 0) << "the child let go of its number before its result was read";
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "the child ended before its result was read";
  EXPECT_EQ(close(h).state, ContainerResult::PENDING);
  EXPECT_EQ(::poll(&p, 1, 20000), 1) << "a child whose result was read stays";
  ::close(fd);
}

// The resident memory of a process in KiB, -1 when it cannot be read.
long resident_kib(pid_t pid) {
  const std::string status = rig::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// A child may wait for its collection as long as its instance lives: it
// must not keep the daemon's memory meanwhile (pages the daemon writes later
// would become the child's own).
TEST_F(AsyncMgr, ADeliveredChildWaitsWithoutTheDaemonsMemory) {
  constexpr size_t kDaemonBytes = 96u << 20;
  std::vector<char> daemon_memory(kDaemonBytes, 1);
  std::function<ContainerResult(ContainerResult)> fn = [](ContainerResult) { return ContainerResult::pending(5); };
  auto h = create_async1<ContainerResult, ContainerResult>(fn, ContainerResult{});
  ASSERT_TRUE(await_delivered(h));
  long kib = -1;
  for (int i = 0; i < 200; ++i) {
    kib = resident_kib(h->pid);
    if (kib >= 0 && kib < 32 * 1024) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(kib, 0);
  EXPECT_LT(kib, 32 * 1024) << "the waiting child holds " << kib << " KiB";
  EXPECT_EQ(daemon_memory[kDaemonBytes - 1], 1);
  EXPECT_EQ(close(h).state, ContainerResult::PENDING);
}

// Nor any of its files: a log or a lock opened without close-on-exec would
// stay open, or held, for as long as the child waits.
TEST_F(AsyncMgr, ADeliveredChildWaitsWithNoneOfTheDaemonsFiles) {
  std::FILE* daemon_file = std::fopen((dir_.path + "/daemon.log").c_str(), "w");
  ASSERT_NE(daemon_file, nullptr);
  std::function<ContainerResult(ContainerResult)> fn = [](ContainerResult) { return ContainerResult::pending(5); };
  auto h = create_async1<ContainerResult, ContainerResult>(fn, ContainerResult{});
  std::fclose(daemon_file);
  ASSERT_TRUE(await_delivered(h));
  const std::string proc = "/proc/" + std::to_string(h->pid);
  ASSERT_TRUE(await_true([&] { return rig::read_file(proc + "/cmdline").rfind("ostrid-held-child", 0) == 0; }));
  // (The waiting program may hold a file of its own for a moment as it
  // starts; one of the daemon's would stay.)
  const std::vector<std::string> standard = {"0", "1", "2"};
  std::vector<std::string> fds;
  await_true([&] {
    fds.clear();
    DIR* d = ::opendir((proc + "/fd").c_str());
    while (dirent* e = d ? ::readdir(d) : nullptr)
      if (e->d_name[0] != '.') fds.push_back(e->d_name);
    if (d) ::closedir(d);
    std::sort(fds.begin(), fds.end());
    return fds == standard;
  });
  EXPECT_EQ(fds, standard);
  EXPECT_EQ(close(h).state, ContainerResult::PENDING);
}

TEST_F(AsyncMgr, CloseOfARunningChildOrAnEmptyHandleThrows) {
  std::function<ContainerResult(ContainerResult)> fn = [](ContainerResult) -> ContainerResult {
    ::pause();
    return {};
  };
  auto h = create_async1<ContainerResult, ContainerResult>(fn, ContainerResult{});
  started_.push_back(h->pid);
  try {
    close(h);
    ADD_FAILURE() << "a running child gave a result";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid or unfinished task.");
  }
  std::shared_ptr<AsyncHandle<ContainerResult>> empty;
  EXPECT_THROW(close(empty), std::runtime_error);
}

// ---- life cycle table -----------------------------------------------------------

enum class Behaviour { Done, Pending, Throw, Abort, Sigkill, ExitEarly, FailRetry, UsedUp, Slow, SlowWithGrandchild };

struct Derivation {
  double offset;      // clock at T0 + offset
  bool await_child;   // wait for the running child to end first
  uint32_t status;
  double time_offset;  // status 1 and 3: the time, as T0 + this
};

struct Row {
  const char* what;
  Command cmd;
  Behaviour behaviour;
  std::vector<Derivation> derivations;
  std::vector<ContainerResult> inputs;  // what the step saw, in order
  std::vector<std::string> stderr_has;
};

step_f make_step(Behaviour b, const std::string& inputs, const std::string& grandchild_file) {
  return [b, inputs, grandchild_file](ContainerResult in) -> ContainerResult {
    record_input(inputs, in);
    struct rlimit no_core {0, 0};
    switch (b) {
      case Behaviour::Done: return ContainerResult::done();
      case Behaviour::Pending: return ContainerResult::pending(777.5);
      case Behaviour::Throw: throw std::runtime_error("x");
      case Behaviour::Abort:
        ::setrlimit(RLIMIT_CORE, &no_core);
        std::abort();
      case Behaviour::Sigkill: ::raise(SIGKILL); break;
      case Behaviour::ExitEarly: ::_exit(0);
      case Behaviour::FailRetry: return failed(CStartFailure, 2, T0 + 100, 100);
      case Behaviour::UsedUp: return failed(CStopFailure, 0, T0 + 50, 50);
      case Behaviour::SlowWithGrandchild: {
        pid_t g = ::fork();
        if (g == 0) {
          // A group of its own, as every program a creation starts leads one.
          ::setpgid(0, 0);
          for (;;) ::pause();
        }
        // The first child's grandchild only (link fails once the file exists).
        const std::string tmp = grandchild_file + "." + std::to_string(::getpid());
        rig::write_file(tmp, std::to_string(g));
        ::link(tmp.c_str(), grandchild_file.c_str());
        [[fallthrough]];
      }
      case Behaviour::Slow:
        for (;;) ::pause();
    }
    return ContainerResult::done();
  };
}

std::string expected_display(uint32_t status, double time, const CFailureResult& f) {
  TaskCreateStatus s;
  s.status = status;
  if (status == 2) s.failure = f;
  else if (status == 1 || status == 3) s.time = time;
  return s.display();
}

TEST_F(AsyncMgr, LifeCycleOfATaskForEveryWayItsStepEnds) {
  const ContainerResult zero{};
  const ContainerResult used_up = failed(CStopFailure, 0, T0 + 50, 50);
  const std::vector<Row> rows = {
      {"done: started again with the result as input",
       Command::Start, Behaviour::Done,
       {{0, false, 0, 0}, {1, true, 0, 0}},
       {zero, ContainerResult::done()}, {}},
      {"pending: started again with the result as input",
       Command::Create, Behaviour::Pending,
       {{0, false, 0, 0}, {1, true, 0, 0}},
       {zero, ContainerResult::pending(777.5)}, {}},
      // A step over without a result failed: it goes again after the usual
      // delay of its kind (50 s), not after its time-out, with the failure
      // as its input.
      {"a throwing step is a failed attempt",
       Command::Start, Behaviour::Throw,
       {{0, false, 0, 0}, {0, true, 3, 50}, {50, false, 3, 50}, {50.001, false, 0, 0}},
       {zero, failed(CStartFailure, 3, T0 + 50, 50)},
       {"Exception from child process: x\n", "End of file reached, read failed. \n",
        "of Start ended without a result (Broken pipe.): a failed attempt, 3 retries left\n"}},
      {"abort", Command::Destroy, Behaviour::Abort,
       {{0, false, 0, 0}, {0, true, 3, 50}, {50.5, false, 0, 0}}, {zero, failed(CRMFailure, 3, T0 + 50, 50)}, {}},
      {"SIGKILL of a key installation", Command::SSHPubkey, Behaviour::Sigkill,
       {{0, false, 0, 0}, {0, true, 3, 50}, {20.5, false, 3, 50}, {50.5, false, 0, 0}},
       {zero, failed(CStartFailure, 3, T0 + 50, 50)}, {}},
      {"SIGKILL of a creation", Command::Create, Behaviour::Sigkill,
       {{0, false, 0, 0}, {0, true, 3, 50}, {50, false, 3, 50}, {50.5, false, 0, 0}},
       {zero, failed(CCreateFailure, 3, T0 + 50, 50)}, {"of Create ended without a result"}},
      {"_exit before a result", Command::Stop, Behaviour::ExitEarly,
       {{0, false, 0, 0}, {0, true, 3, 50}, {10.5, false, 3, 50}, {50.5, false, 0, 0}},
       {zero, failed(CStopFailure, 3, T0 + 50, 50)}, {}},
      {"failed with retries waits for its retry time",
       Command::Start, Behaviour::FailRetry,
       {{0, false, 0, 0}, {50, true, 3, 100}, {100, false, 3, 100}, {100.5, false, 0, 0}},
       {zero, failed(CStartFailure, 2, T0 + 100, 100)}, {}},
      {"used up without reporter is blocked for ever",
       Command::Stop, Behaviour::UsedUp,
       {{0, false, 0, 0}, {1, true, 2, 0}, {651, false, 2, 0}, {1e6, false, 2, 0}},
       {zero}, {}},
      // A replaced child has no one left to collect it: it goes with its
      // session, for every kind, however often it is replaced.
      {"a slow Start is ended with its session after 10 s",
       Command::Start, Behaviour::SlowWithGrandchild,
       {{0, false, 0, 0}, {3, false, 1, 0}, {10, false, 1, 0}, {10.5, false, 0, 0}, {11, false, 1, 10.5}},
       {zero, zero}, {"Exception Querying AsyncForkCached val: Invalid or unfinished task.\n"}},
      {"a slow Create is ended with its session after 5000 s",
       Command::Create, Behaviour::SlowWithGrandchild,
       {{0, false, 0, 0}, {4999, false, 1, 0}, {5000, false, 1, 0}, {5000.5, false, 0, 0}},
       {zero, zero}, {}},
      {"a hanging Stop is ended with its session at each replacement",
       Command::Stop, Behaviour::SlowWithGrandchild,
       {{0, false, 0, 0}, {10.5, false, 0, 0}, {21, false, 0, 0}, {31.5, false, 0, 0}},
       {zero, zero, zero, zero}, {}},
      {"a hanging Destroy is ended with its session after 20 s",
       Command::Destroy, Behaviour::SlowWithGrandchild,
       {{0, false, 0, 0}, {20, false, 1, 0}, {20.5, false, 0, 0}, {41, false, 0, 0}},
       {zero, zero, zero}, {}},
      {"a hanging key install is ended with its session after 20 s",
       Command::SSHPubkey, Behaviour::SlowWithGrandchild,
       {{0, false, 0, 0}, {20.5, false, 0, 0}},
       {zero, zero}, {}},
  };
  int n = 0;
  // Read at the derivation, or between passes as the loop reads every result
  // that arrived: the task goes on the same way, and a child whose step is
  // over leaves no process and no descriptor behind it.
  for (bool read_between : {false, true})
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.what) + (read_between ? ", read between passes" : ", read at the derivation"));
    const std::string name = "C." + std::to_string(1000 + n++);
    const std::string inputs = dir_.path + "/" + name + ".in";
    const std::string grandchild = dir_.path + "/" + name + ".gc";
    Task t = make_task(name, row.cmd, make_step(row.behaviour, inputs, grandchild));
    ::testing::internal::CaptureStderr();
    std::vector<pid_t> children;
    for (const auto& d : row.derivations) {
      // A child that runs has begun its step (and made its grandchild).
      if (!children.empty()) {
        ASSERT_EQ(await_inputs(inputs, children.size()).size(), children.size());
        if (row.behaviour == Behaviour::SlowWithGrandchild) {
          for (int i = 0; i < 20000 && rig::read_file(grandchild).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      if (d.await_child) {
        const pid_t child = child_of(mgr_, name, row.cmd);
        ASSERT_GT(child, 0);
        ASSERT_TRUE(await_delivered(mgr_, name, row.cmd));
        if (read_between) {
          mgr_.collect_arrived();
          EXPECT_FALSE(alive(child)) << "a child whose step is over still waits";
          if (auto h = handle_of(mgr_, name, row.cmd)) {
            EXPECT_EQ(h->fd.get(), -1) << "an ended child's pipe is still open";
            EXPECT_EQ(h->pidfd, -1) << "an ended child's pidfd is still open";
          }
        }
      }
      TaskCreateStatus s = derive(t, d.offset);
      EXPECT_EQ(s.status, d.status) << "at T0+" << d.offset;
      const double want_time = T0 + d.time_offset;
      if (d.status == 1 || d.status == 3) {
        EXPECT_EQ(s.time, want_time) << "at T0+" << d.offset;
      }
      if (d.status == 2) {
        EXPECT_TRUE(same_result(ContainerResult::failed(s.failure), used_up));
      }
      EXPECT_EQ(s.display(), expected_display(d.status, want_time, used_up.failure));
      if (d.status == 0) children.push_back(child_of(mgr_, name, row.cmd));
    }
    auto seen = await_inputs(inputs, row.inputs.size());
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(seen.size(), row.inputs.size());
    for (size_t i = 0; i < seen.size(); ++i)
      EXPECT_TRUE(same_result(seen[i], row.inputs[i])) << "input " << i << " state " << seen[i].state;
    for (const auto& text : row.stderr_has) EXPECT_NE(err.find(text), std::string::npos) << text << "\n" << err;

    if (row.behaviour == Behaviour::SlowWithGrandchild) {
      ASSERT_EQ(children.size(), row.inputs.size());
      pid_t g = static_cast<pid_t>(std::atoi(rig::read_file(grandchild).c_str()));
      for (size_t i = 0; i + 1 < children.size(); ++i)
        EXPECT_TRUE(await_gone(children[i])) << "the replaced child " << i << " still runs";
      EXPECT_TRUE(g > 1 && await_gone(g)) << "the first child's program " << g << " still runs: "
                                           << rig::read_file("/proc/" + std::to_string(g) + "/stat");
      EXPECT_TRUE(alive(children.back()));
    }
    for (pid_t p : children) kill_group(p);
  }
}

TEST_F(AsyncMgr, AHandleWhosePipeHoldsFourBytesIsNeverDoneButAFailedAttempt) {
  // An ended child and a pipe that holds a partial record.
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  ASSERT_TRUE(await_ended(p));
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const int32_t four = 0;
  ASSERT_EQ(::write(fds[1], &four, sizeof four), 4);
  ::close(fds[1]);
  auto h = std::make_shared<AsyncHandle<ContainerResult>>();
  h->pid = p;
  h->fd = FD(fds[0]);
  mgr_.m_[{"C.1099", Command::Start}] = ContainerAsyncHandle{T0, h, false};

  const std::string inputs = dir_.path + "/in";
  Task t = make_task("C.1099", Command::Start, make_step(Behaviour::Done, inputs, ""));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(derive(t, 1).status, 3u);
  EXPECT_EQ(derive(t, 51).status, 3u);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Partial result of 4 bytes, read failed. "), std::string::npos) << err;
  EXPECT_NE(err.find("ended without a result (Broken pipe.)"), std::string::npos) << err;
  EXPECT_TRUE(recorded_inputs(inputs).empty()) << "a partial record was taken as done";
  EXPECT_EQ(derive(t, 51.5).status, 0u);
  auto seen = await_inputs(inputs, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(same_result(seen[0], failed(CStartFailure, 3, T0 + 51, 50)));
}

TEST_F(AsyncMgr, AWholeRecordOfZerosIsDone) {
  const std::string inputs = dir_.path + "/in";
  Task t = make_task("C.1098", Command::Stop, [&](ContainerResult in) {
    record_input(inputs, in);
    ContainerResult zeros;
    std::memset(static_cast<void*>(&zeros), 0, sizeof zeros);
    return zeros;
  });
  EXPECT_EQ(derive(t, 0).status, 0u);
  ASSERT_TRUE(await_delivered(mgr_, "C.1098", Command::Stop));
  EXPECT_EQ(derive(t, 0.5).status, 0u);
  EXPECT_EQ(await_inputs(inputs, 2).size(), 2u);
}

// ---- the used-up failure and its reporter -------------------------------------------

TEST_F(AsyncMgr, AUsedUpFailureIsReportedOnceAfterItsRetryTimePlus600) {
  const std::string inputs = dir_.path + "/in";
  int calls = 0;
  ContainerResult seen_by_reporter{};
  std::string seen_message;
  failure_reporter_f reporter = [&](const std::string& name, const std::string& message,
                                    ContainerResult r, CFailureType type) {
    ++calls;
    EXPECT_EQ(name, "C.1097");
    EXPECT_EQ(type, CStopFailure);
    seen_message = message;
    seen_by_reporter = r;
    return failed(CStopFailure, 0, 12345, 7);
  };
  Task t = make_task("C.1097", Command::Stop, make_step(Behaviour::UsedUp, inputs, ""), reporter);
  EXPECT_EQ(derive(t, 0).status, 0u);
  ASSERT_TRUE(await_delivered(mgr_, "C.1097", Command::Stop));
  for (double off : {1.0, 50.0, 600.0, 650.0}) {
    auto s = derive(t, off);
    EXPECT_EQ(s.status, 2u);
    EXPECT_EQ(s.failure.next_retry_time, T0 + 50);
  }
  EXPECT_EQ(calls, 0);
  auto first = derive(t, 650.001);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(first.status, 2u);
  EXPECT_EQ(first.failure.next_retry_time, 12345) << "the first answer is the reporter's";
  EXPECT_EQ(seen_message, "retries exceeded");
  EXPECT_TRUE(same_result(seen_by_reporter, failed(CStopFailure, 0, T0 + 50, 50)));
  for (int i = 0; i < 50; ++i) {
    auto s = derive(t, 651 + i * 1.1);
    EXPECT_EQ(s.status, 2u);
    EXPECT_EQ(s.failure.next_retry_time, T0 + 50);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(recorded_inputs(inputs).size(), 1u) << "a used-up step was started again";
}

TEST_F(AsyncMgr, AThrowingReporterIsStatus4AndIsCalledAgain) {
  int calls = 0;
  failure_reporter_f reporter = [&](const std::string&, const std::string&, ContainerResult,
                                    CFailureType) -> ContainerResult {
    ++calls;
    throw std::runtime_error("web down");
  };
  Task t = make_task("C.1096", Command::Stop, make_step(Behaviour::UsedUp, dir_.path + "/in", ""), reporter);
  EXPECT_EQ(derive(t, 0).status, 0u);
  ASSERT_TRUE(await_delivered(mgr_, "C.1096", Command::Stop));
  ::testing::internal::CaptureStderr();
  auto s = derive(t, 700);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.status, 4u);
  EXPECT_EQ(s.display(), "Unknown error. ");
  EXPECT_NE(err.find("create_task exception:web down\n"), std::string::npos) << err;
  EXPECT_EQ(derive(t, 701).status, 4u);
  EXPECT_EQ(calls, 2);
}

// A creation's child killed from outside (the out-of-memory killer, an
// operator) is a failed attempt, never a step left "running" until the
// 5000 s time-out: it goes again after the usual 50 s with the failure as
// its input, its retries run out as a failing creation's do, and the
// used-up failure is reported.
TEST_F(AsyncMgr, ACreationKilledFromOutsideIsRetriedAfterTheUsualDelayAndReportedWhenUsedUp) {
  const std::string name = "C.1301", inputs = dir_.path + "/in";
  int calls = 0;
  std::string message;
  ContainerResult reported{};
  failure_reporter_f reporter = [&](const std::string&, const std::string& m, ContainerResult r, CFailureType) {
    ++calls;
    message = m;
    reported = r;
    return r;
  };
  Task t = make_task(name, Command::Create, make_step(Behaviour::Slow, inputs, ""), reporter);
  double now = 0;
  ASSERT_EQ(derive(t, now).status, 0u);
  StderrCapture capture;
  for (const uint16_t left : {3, 2, 1, 0}) {
    SCOPED_TRACE("retries left " + std::to_string(left));
    const size_t ran = 4u - left;
    ASSERT_EQ(await_inputs(inputs, ran).size(), ran) << "the step did not begin";
    const pid_t child = child_of(mgr_, name, Command::Create);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_TRUE(await_delivered(mgr_, name, Command::Create));
    now += 1;
    const double retry = T0 + now + 50;
    const auto s = derive(t, now);
    EXPECT_EQ(child_of(mgr_, name, Command::Create), -1) << "the entry still holds the killed child";
    if (left > 0) {
      EXPECT_EQ(s.status, TaskCreateStatus::WAITING_RETRY);
      EXPECT_EQ(s.time, retry);
      EXPECT_EQ(derive(t, now + 50).status, TaskCreateStatus::WAITING_RETRY);
      now += 50.5;
      ASSERT_EQ(derive(t, now).status, TaskCreateStatus::CREATED);
      const auto seen = await_inputs(inputs, ran + 1);
      ASSERT_EQ(seen.size(), ran + 1);
      EXPECT_TRUE(same_result(seen.back(), failed(CCreateFailure, left, retry, 50)));
    } else {
      const ContainerResult used_up = failed(CCreateFailure, 0, retry, 50);
      EXPECT_EQ(s.status, TaskCreateStatus::BLOCKED_FAILED);
      EXPECT_TRUE(same_result(ContainerResult::failed(s.failure), used_up));
      EXPECT_EQ(derive(t, now + 650).status, TaskCreateStatus::BLOCKED_FAILED);
      EXPECT_EQ(calls, 0);
      EXPECT_EQ(derive(t, now + 650.5).status, TaskCreateStatus::BLOCKED_FAILED);
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(message, "retries exceeded");
      EXPECT_TRUE(same_result(reported, used_up));
    }
  }
  const std::string err = capture.take();
  EXPECT_EQ(count(err, "of Create ended without a result"), 4u) << err;
  EXPECT_EQ(recorded_inputs(inputs).size(), 4u) << "a used-up creation was started again";
}

// The creations' records name this run's children by their start time. One
// whose start time cannot be read (its pidfd took the last descriptor) does
// not start, as one without a pidfd does not: named with no start time it
// would be taken for a creation an earlier run left, and ended. Under every
// tight descriptor limit a creation either does not start (and runs
// nothing) or runs as this run's own.
TEST_F(AsyncMgr, AChildWhoseStartTimeCannotBeReadDoesNotStart) {
  const std::string name = "C.1302";
  const std::vector<Container> listed = {named(name)};
  StderrCapture capture;  // the "closing fd:" lines
  FilledDescriptorTable table;
  ASSERT_TRUE(table.ok());
  size_t refused = 0, ran = 0;
  for (size_t spare = 0; spare <= 10; ++spare) {
    SCOPED_TRACE("descriptors free: " + std::to_string(spare));
    const std::string creating = dir_.path + "/creating-" + std::to_string(spare);
    Task t = make_task(name, Command::Create, [creating, name](ContainerResult) -> ContainerResult {
      // Its own record needs descriptors its parent's limit did not leave.
      struct rlimit l {};
      ::getrlimit(RLIMIT_NOFILE, &l);
      l.rlim_cur = l.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &l);
      CreationImages in_use(creating, name, {});
      for (;;) ::pause();
    });
    ContainerAsyncMgr mgr;
    bool started = false;
    {
      DescriptorLimit limit(table.top() + spare);
      ASSERT_TRUE(limit.ok());
      try {
        clock_.set(T0);
        started = mgr.create_task(t).status == TaskCreateStatus::CREATED;
      } catch (const std::runtime_error&) {
      }
    }
    const pid_t child = child_of(mgr, name, Command::Create);
    if (!started) {
      ++refused;
      EXPECT_EQ(child, -1);
      EXPECT_TRUE(mgr.m_.empty() || !mgr.m_.begin()->second) << "a child that did not start is held";
      continue;
    }
    ++ran;
    ASSERT_GT(child, 0);
    started_.push_back(child);
    const auto own = read_proc_stat(child);
    ASSERT_TRUE(own);
    EXPECT_EQ(handle_of(mgr, name, Command::Create)->start_ticks, own->start_ticks);
    ASSERT_TRUE(await_true([&] { return creations_in_progress(creating).size() == 1; })) << "no record made";
    EXPECT_EQ(mgr.end_earlier_creations(creating, listed, listed), 0) << "this run's own creation was ended";
    EXPECT_TRUE(alive(child));
    kill_group(child);
    mgr.m_.clear();
  }
  EXPECT_GT(refused, 0u) << "no limit was tight enough";
  EXPECT_GT(ran, 0u) << "no limit let a creation start";
}

// ---- create_tasks and garbage_collect ---------------------------------------------

TEST_F(AsyncMgr, TwoTasksOfOneKeyGiveOneStatusTheSecondOnes) {
  std::vector<Task> tasks = {make_task("C.1095", Command::Start, make_step(Behaviour::Slow, dir_.path + "/a", "")),
                             make_task("C.1095", Command::Start, make_step(Behaviour::Slow, dir_.path + "/b", "")),
                             make_task("C.1095", Command::Stop, make_step(Behaviour::Slow, dir_.path + "/c", ""))};
  clock_.set(T0);
  auto out = mgr_.create_tasks(tasks);
  started_.push_back(child_of(mgr_, "C.1095", Command::Start));
  started_.push_back(child_of(mgr_, "C.1095", Command::Stop));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.at({"C.1095", Command::Start}).status, 1u);
  EXPECT_EQ(out.at({"C.1095", Command::Start}).time, T0);
  EXPECT_EQ(out.at({"C.1095", Command::Stop}).status, 0u);
  EXPECT_EQ(await_inputs(dir_.path + "/a", 1).size(), 1u);
  EXPECT_TRUE(recorded_inputs(dir_.path + "/b").empty());
}

TEST_F(AsyncMgr, EachEndedChildIsCountedOnceByItsKindAndARunningOneNever) {
  struct Row {
    const char* name;
    Command kind;
    Behaviour behaviour;
    bool ends;
  };
  const std::vector<Row> rows = {{"C.1201", Command::Create, Behaviour::Done, true},
                                 {"C.1202", Command::Create, Behaviour::FailRetry, true},
                                 {"C.1203", Command::Create, Behaviour::Sigkill, true},
                                 {"C.1204", Command::Create, Behaviour::Slow, false},
                                 {"C.1205", Command::Stop, Behaviour::Done, true}};
  EXPECT_EQ(mgr_.newly_ended(Command::Create), 0u) << "an empty manager";
  for (const auto& r : rows) {
    ASSERT_EQ(derive(make_task(r.name, r.kind, make_step(r.behaviour, dir_.path + "/" + r.name, "")), 0).status,
              0u);
  }
  for (const auto& r : rows) {
    if (r.ends) {
      ASSERT_TRUE(await_delivered(mgr_, r.name, r.kind)) << r.name;
    }
  }
  EXPECT_EQ(mgr_.newly_ended(Command::Create), 3u);
  EXPECT_EQ(mgr_.newly_ended(Command::Create), 0u) << "an end already counted";
  EXPECT_EQ(mgr_.newly_ended(Command::Stop), 1u);
  EXPECT_EQ(mgr_.newly_ended(Command::Stop), 0u);

  // Collecting the ended step starts the next child, whose end counts anew.
  ASSERT_EQ(
      derive(make_task("C.1201", Command::Create, make_step(Behaviour::Done, dir_.path + "/C.1201", "")), 1).status,
      0u);
  ASSERT_TRUE(await_delivered(mgr_, "C.1201", Command::Create));
  EXPECT_EQ(mgr_.newly_ended(Command::Create), 1u);
  EXPECT_EQ(mgr_.newly_ended(Command::Create), 0u);
}

TEST_F(AsyncMgr, GarbageCollectDropsVanishedNamesAndEndsTheirWork) {
  const std::vector<std::string> names = {"C.1090", "C.1091", "C.1092", "C.10921"};
  const std::string grandchild = dir_.path + "/C.1091.gc";
  for (const auto& n : names)
    for (Command c : {Command::Start, Command::Stop})
      derive(make_task(n, c,
                       make_step(n == "C.1091" && c == Command::Start ? Behaviour::SlowWithGrandchild : Behaviour::Slow,
                                 dir_.path + "/" + n, grandchild)),
             0);
  const pid_t gone_child = child_of(mgr_, "C.1091", Command::Start);
  const pid_t kept_child = child_of(mgr_, "C.10921", Command::Stop);
  // An entry looked up but never started.
  mgr_.m_[{"C.1093", Command::Create}] = std::nullopt;
  for (int i = 0; i < 20000 && rig::read_file(grandchild).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const pid_t g = static_cast<pid_t>(std::atoi(rig::read_file(grandchild).c_str()));
  ASSERT_GT(g, 1) << "the step made no program";

  std::vector<int> gone_fds;
  for (Command c : {Command::Start, Command::Stop})
    gone_fds.push_back(std::get<ContainerAsyncPtr>(mgr_.m_.at({"C.1091", c})->outcome_)->fd.get());

  std::vector<Container> current = {named("C.1090"), named("C.1092"), named("C.1090")};
  std::vector<Container> targets = {named("C.10921"), named("C.1092")};
  ::testing::internal::CaptureStderr();
  mgr_.garbage_collect(current, targets);
  std::string err = ::testing::internal::GetCapturedStderr();

  std::vector<task_key> keys;
  for (const auto& [k, v] : mgr_.m_) keys.push_back(k);
  const std::vector<task_key> want = {{"C.1090", Command::Start}, {"C.1090", Command::Stop},
                                      {"C.1092", Command::Start}, {"C.1092", Command::Stop},
                                      {"C.10921", Command::Start}, {"C.10921", Command::Stop}};
  EXPECT_EQ(keys, want);
  for (int fd : gone_fds) EXPECT_EQ(count(err, "closing fd: " + std::to_string(fd) + "\n"), 1u) << err;
  EXPECT_EQ(count(err, "closing fd: "), 2u) << err;
  EXPECT_TRUE(await_gone(gone_child)) << "a dropped entry's child still runs";
  EXPECT_TRUE(await_gone(g)) << "the program of a dropped entry's child still runs";
  EXPECT_TRUE(alive(kept_child)) << "a kept entry's child was ended";
  // The kept entries still answer for their running children.
  EXPECT_EQ(derive(make_task("C.1090", Command::Start, make_step(Behaviour::Slow, dir_.path + "/x", "")), 1).status, 1u);
}

TEST_F(AsyncMgr, ContainsKey1FindsOnlyTheKeysOfTheName) {
  async_map m;
  for (const char* n : {"C.1", "C.10", "C.2"})
    for (Command c : {Command::Destroy, Command::Create, Command::SSHPubkey}) m[{n, c}] = std::nullopt;
  EXPECT_EQ(containsKey1(m, "C.1"), (std::vector<task_key>{{"C.1", Command::Create},
                                                           {"C.1", Command::Destroy},
                                                           {"C.1", Command::SSHPubkey}}));
  EXPECT_TRUE(containsKey1(m, "C.3").empty());
  EXPECT_TRUE(containsKey1(m, "C.").empty());
}

// ---- letting children go together -----------------------------------------------

// A process that SIGKILL does not end (kthreadd, the kernel's parent of its
// threads, which ignores every signal; pid 2 with no parent where the host's
// processes are visible): it stands in for a child held in an
// uninterruptible wait.
pid_t unkillable_process() {
  const auto st = tarn::read_proc_stat(2);
  return st && st->ppid == 0 && rig::read_file("/proc/2/comm") == "kthreadd\n" ? 2 : -1;
}

// The steps of many instances end at once: every child collected is let go
// before the loop waits for any, so one that cannot exit at once holds back
// none of the others (the loop's wait is one short bound for all).
TEST_F(AsyncMgr, ChildrenCollectedTogetherAreLetGoBeforeAnyIsWaitedFor) {
  const pid_t stuck = unkillable_process();
  if (stuck <= 1) GTEST_SKIP() << "kthreadd is not visible in this pid namespace";
  std::vector<pid_t> others;
  auto entry = [&](const std::string& name, pid_t pid) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    const ContainerResult done = ContainerResult::done();
    ASSERT_EQ(::write(fds[1], &done, sizeof done), static_cast<ssize_t>(sizeof done));
    ::close(fds[1]);
    auto h = std::make_shared<AsyncHandle<ContainerResult>>();
    h->pid = pid;
    h->fd = FD(fds[0]);
    h->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(h->pidfd, 0);
    mgr_.m_[{name, Command::Stop}] = ContainerAsyncHandle{T0, h, false};
  };
  const size_t before = open_fds();
  ::testing::internal::CaptureStderr();  // the "closing fd:" lines
  // First in the map's order, so a wait for it would come first.
  ASSERT_NO_FATAL_FAILURE(entry("C.1101", stuck));
  for (int i = 0; i < 3; ++i) {
    const pid_t p = ::fork();
    if (p == 0) {
      for (;;) ::pause();
    }
    ASSERT_GT(p, 0);
    started_.push_back(p);
    others.push_back(p);
    ASSERT_NO_FATAL_FAILURE(entry("C.110" + std::to_string(2 + i), p));
  }
  // Gone while the loop still waits (its thread blocked in a system call,
  // not yet woken by the last of them going).
  const pid_t loop = static_cast<pid_t>(::syscall(SYS_gettid));
  auto loop_waits = [loop] {
    const std::string call = rig::read_file("/proc/self/task/" + std::to_string(loop) + "/syscall");
    return !call.empty() && std::isdigit(static_cast<unsigned char>(call[0]));
  };
  std::atomic<bool> returned{false};
  bool others_gone_meanwhile = false;
  std::thread watch([&] {
    while (!returned) {
      if (std::none_of(others.begin(), others.end(), alive) && loop_waits() && !returned) {
        others_gone_meanwhile = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  mgr_.collect_arrived();
  returned = true;
  watch.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(others_gone_meanwhile) << "the others were let go only after the wait for one that did not end";
  for (pid_t p : others) EXPECT_FALSE(alive(p)) << p;
  for (const auto& [key, e] : mgr_.m_)
    EXPECT_TRUE(e && std::holds_alternative<ContainerResult>(e->outcome_)) << key.first;
  EXPECT_EQ(open_fds(), before) << "a pidfd of a child let go stayed open";
  EXPECT_TRUE(asynctest::alive(stuck));
}

// ---- descriptors and fork safety ---------------------------------------------

TEST_F(AsyncMgr, NoDescriptorLeaksOverAThousandDerivations) {
  Task t = make_task("C.1089", Command::Stop, [](ContainerResult) { return ContainerResult::done(); });
  ::testing::internal::CaptureStderr();  // the "closing fd:" lines
  const size_t before = open_fds();
  // Each derivation collects and restarts an ended child or answers 1 for a
  // running one; both paths run many times.
  size_t restarts = 0;
  for (int i = 0; i < 1000; ++i) {
    auto s = derive(t, i * 0.001);
    ASSERT_TRUE(s.status == 0 || s.status == 1) << i << " " << s.status;
    restarts += s.status == 0;
    if (i % 4 == 0) {
      ASSERT_TRUE(await_delivered(mgr_, "C.1089", Command::Stop));
    }
  }
  EXPECT_GE(restarts, 250u);
  ASSERT_TRUE(await_delivered(mgr_, "C.1089", Command::Stop));
  mgr_.m_.clear();
  const size_t after = open_fds();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(after, before);
}

// Instances at their targets hold nothing of the manager, so the
// descriptor limit bounds the work under way, not the instances served.
// Hundreds of instances are listed ten at a time, each created and then
// started (its steps leave its state in a file, as docker would; the
// derivation reads it, as the diff reads docker's listing), under a limit
// that one batch's work fits in. Then no child and no descriptor is left, and
// a command and a new instance's work still start.
TEST_F(AsyncMgr, ManyInstancesAtTheirTargetsHoldNothingUnderALowDescriptorLimit) {
  constexpr int kInstances = 300, kBatch = 10;
  ::testing::internal::CaptureStderr();  // the "closing fd:" lines
  const size_t before = open_fds();
  // A batch: up to two children per instance (a creation not yet read, a
  // start), two descriptors each, two more pipes while one starts, and a
  // command's pipes.
  DescriptorLimit limit(before + 4 * kBatch + 16);
  ASSERT_TRUE(limit.ok());

  auto name_of = [](int i) { return "C." + std::to_string(30000 + i); };
  auto state_of = [&](int i) { return rig::read_file(dir_.path + "/" + name_of(i)); };
  auto step_to = [&](int i, const char* state) -> step_f {
    const std::string file = dir_.path + "/" + name_of(i);
    return [file, state](ContainerResult) {
      rig::write_file(file + ".new", state);
      ::rename((file + ".new").c_str(), file.c_str());
      return ContainerResult::done();
    };
  };
  auto derive_for = [&](int i) -> std::optional<Task> {
    const std::string st = state_of(i);
    if (st.empty()) return make_task(name_of(i), Command::Create, step_to(i, "created"));
    if (st == "created") return make_task(name_of(i), Command::Start, step_to(i, "running"));
    return std::nullopt;
  };
  int listed = 0;
  for (int pass = 0; pass < 200000; ++pass) {
    mgr_.collect_arrived();  // as every loop pass does
    std::vector<Task> tasks;
    for (int i = 0; i < listed; ++i)
      if (auto t = derive_for(i)) tasks.push_back(std::move(*t));
    if (tasks.empty()) {
      if (listed == kInstances) break;
      listed += kBatch;
      continue;
    }
    for (const auto& [key, st] : mgr_.create_tasks(tasks))
      ASSERT_TRUE(st.status == TaskCreateStatus::CREATED || st.status == TaskCreateStatus::BLOCKED_RUNNING)
          << key.first << " pass " << pass << ": " << st.display();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(listed, kInstances);
  for (int i = 0; i < kInstances; ++i) ASSERT_EQ(state_of(i), "running") << name_of(i);
  EXPECT_TRUE(await_true([&] {
    mgr_.collect_arrived();
    return children_of(::getpid()).empty();
  })) << "children left: " << children_of(::getpid()).size();
  EXPECT_EQ(open_fds(), before);

  const auto [status, out] = execvp_checked_({"echo", "listed"}, {});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "listed\n");
  ASSERT_EQ(derive(*derive_for(kInstances), 0).status, 0u);
  ASSERT_TRUE(await_delivered(mgr_, name_of(kInstances), Command::Create));
  mgr_.collect_arrived();
  EXPECT_EQ(state_of(kInstances), "created");
  ::testing::internal::GetCapturedStderr();
}

TEST_F(AsyncMgr, UnflushedParentTextIsWrittenOnce) {
  const std::string out_path = dir_.path + "/stdout";
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  int f = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(f, 0);
  ::dup2(f, STDOUT_FILENO);
  ::close(f);
  std::fputs("unflushed-marker-1", stdout);  // no newline: it stays in the buffer
  Task t = make_task("C.1088", Command::Stop, [](ContainerResult) {
    std::fputs("child-line\n", stdout);
    return ContainerResult::done();
  });
  derive(t, 0);
  bool ended = await_delivered(mgr_, "C.1088", Command::Stop);
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ASSERT_TRUE(ended);
  std::string text = rig::read_file(out_path);
  EXPECT_EQ(count(text, "unflushed-marker-1"), 1u) << text;
  EXPECT_EQ(count(text, "child-line\n"), 1u) << "the child's own stdio was not flushed: " << text;
}

TEST_F(AsyncMgr, ChildrenForkedWhileAnotherThreadLogsAllDeliver) {
  std::atomic<bool> stop{false};
  std::thread logger([&] {
    while (!stop) get_deflog()->debug("busy {}", 1);
  });
  std::vector<std::pair<std::string, ContainerAsyncPtr>> kids;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 200; ++i) {
    const std::string name = "C." + std::to_string(20000 + i);
    derive(make_task(name, Command::Start,
                     [](ContainerResult) {
                       get_deflog()->info("child {} logs", ::getpid());
                       return ContainerResult::pending(42);
                     }),
           0);
    kids.emplace_back(name, handle_of(mgr_, name, Command::Start));
  }
  stop = true;
  logger.join();
  int delivered = 0;
  for (const auto& [name, h] : kids) {
    if (!await_delivered(h, 30000)) continue;
    try {
      ContainerResult r = close(h);
      delivered += r.state == ContainerResult::PENDING && r.time == 42;
    } catch (const std::exception&) {
    }
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(delivered, 200);
}

}  // namespace
}  // namespace tarn
