// A number the command manager holds names its own child and nothing else.
// The daemon ignores SIGCHLD, so a child that exits is reaped at once and its
// number may go to any later process, and a session keeps the number of the
// leader that made it after that leader has gone. Each case runs as pid 1 of
// a private pid namespace, where ns_last_pid offers the number of a dropped
// instance's ended child to the process the case names: another child of the
// daemon, or the leader of a daemonized job (on the host, or in a nested pid
// namespace as in a container) that has left its session behind. A record
// of an earlier run's creation counts in its own boot only. In every case
// the dropped work's own processes end and no other process is touched.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "create/creation_images.h"
#include "foundation/private_files.h"
#include "foundation/proc_stat.h"
#include "sync/ContainerAsyncMgr.h"
#include "tests/support/pid_namespace.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"
#include "tests/sync/async_support.h"

namespace tarn {
namespace {

using namespace asynctest;

int pidfd_of(pid_t pid) { return pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1; }

// Whether any process of `fds` ends within `ms`.
bool any_ends_within(const std::vector<int>& fds, int ms) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  return ::poll(p.data(), p.size(), ms) > 0;
}

// The pid this namespace's /proc knows the caller by (in a nested namespace
// getpid() gives the nested one).
pid_t outer_pid() {
  char buf[32] = {};
  const ssize_t n = ::readlink("/proc/self", buf, sizeof buf - 1);
  return n > 0 ? static_cast<pid_t>(std::atoi(buf)) : -1;
}

// A child of `parent`, waited for (bounded); -1 when none came.
pid_t child_process_of(pid_t parent) {
  pid_t found = -1;
  await_true([&] {
    DIR* d = ::opendir("/proc");
    while (dirent* e = d ? ::readdir(d) : nullptr)
      if (auto s = read_proc_stat(static_cast<pid_t>(std::atoi(e->d_name))); s && s->ppid == parent) found = s->pid;
    if (d) ::closedir(d);
    return found > 0;
  });
  return found;
}

// Waits (bounded) until the leader of `member`'s session has gone; the
// member, or -1.
pid_t once_leader_gone(pid_t member) {
  auto st = read_proc_stat(member);
  if (!st || !await_true([&] { return ::kill(st->session, 0) != 0; })) return -1;
  return member;
}

// Writes the pid of one process that stays to `out`, then pauses for ever.
[[noreturn]] void report_and_stay(int out) {
  const pid_t self = outer_pid();
  if (::write(out, &self, sizeof self) != static_cast<ssize_t>(sizeof self)) ::_exit(1);
  for (;;) ::pause();
}

// A job that daemonized: a leader that made a session, left a member in it
// and exited. Returns the member, whose session id is the leader's number.
pid_t leaderless_session() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  const pid_t leader = ::fork();
  if (leader == 0) {
    ::setsid();
    if (::fork() == 0) report_and_stay(p[1]);
    ::_exit(0);
  }
  ::close(p[1]);
  pid_t member = -1;
  if (::read(p[0], &member, sizeof member) != static_cast<ssize_t>(sizeof member)) member = -1;
  ::close(p[0]);
  return once_leader_gone(member);
}

// A pid namespace nested in this one, as a container's: its init waits for
// a byte on the returned pipe, then runs a job that daemonizes inside and
// reports the member it left (by the number this namespace knows it by).
struct Nested {
  int order = -1;   // write end: one byte starts the job
  int answer = -1;  // read end: the member's pid
};
Nested nested_namespace() {
  int order[2], answer[2];
  if (::pipe2(order, O_CLOEXEC) != 0 || ::pipe2(answer, O_CLOEXEC) != 0) return {};
  const pid_t maker = ::fork();
  if (maker == 0) {
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(1);
    if (::fork() == 0) {
      // The nested init: it reaps what its jobs leave, as a container's does.
      ::signal(SIGCHLD, SIG_IGN);
      char byte = 0;
      if (::read(order[0], &byte, 1) != 1) ::_exit(1);
      const pid_t leader = ::fork();
      if (leader == 0) {
        ::setsid();
        if (::fork() == 0) report_and_stay(answer[1]);
        ::_exit(0);
      }
      for (;;) ::pause();
    }
    ::_exit(0);
  }
  ::close(order[0]);
  ::close(answer[1]);
  return {order[1], answer[0]};
}

// A session leader of this namespace with one member: (leader, member).
std::pair<pid_t, pid_t> session_with_member() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {-1, -1};
  const pid_t leader = ::fork();
  if (leader == 0) {
    ::setsid();
    if (::fork() == 0) report_and_stay(p[1]);
    for (;;) ::pause();
  }
  ::close(p[1]);
  pid_t member = -1;
  if (::read(p[0], &member, sizeof member) != static_cast<ssize_t>(sizeof member)) member = -1;
  ::close(p[0]);
  return {leader, member};
}

// A step that starts a program in its session and never ends.
ContainerResult creating_for_ever(ContainerResult) {
  if (::fork() == 0)
    for (;;) ::pause();
  for (;;) ::pause();
}

enum class Taker { daemon_child, gone_leader, gone_leader_nested, record_of_this_boot, record_of_another_boot };

struct Case {
  const char* what;
  Taker taker;
};

// One case, run as the namespace's init; failures go to `out`, one a line.
void run_case(const Case& c, const std::string& creating, int out) {
  auto fail = [out](const std::string& what) { write_all(out, what + "\n"); };
  IgnoreSigchld disposition;
  ContainerAsyncMgr mgr;
  std::vector<Container> current, targets;
  std::vector<int> bystanders;

  if (c.taker == Taker::record_of_this_boot || c.taker == Taker::record_of_another_boot) {
    // A session that a record under the state root names, as a creation of
    // an earlier run records itself.
    const auto [leader, member] = session_with_member();
    auto st = read_proc_stat(leader);
    if (!st || member <= 0) return fail("the recorded session did not form");
    std::string boot = boot_id();
    if (c.taker == Taker::record_of_another_boot) boot[0] = boot[0] == '0' ? '1' : '0';
    rig::write_file(creating + "/C.3-" + std::to_string(leader) + "-" + std::to_string(st->start_ticks),
                    "boot " + boot + "\n");
    const std::vector<int> fds = {pidfd_of(leader), pidfd_of(member)};
    mgr.end_earlier_creations(creating, current, targets);
    if (c.taker == Taker::record_of_this_boot) {
      for (int fd : fds)
        if (!any_ends_within({fd}, 20000)) fail("a creation recorded in this boot was not ended");
    } else if (any_ends_within(fds, 500)) {
      fail("a process named by a record of another boot was ended");
    }
    return;
  }

  Nested nested;
  if (c.taker == Taker::gone_leader_nested) {
    nested = nested_namespace();
    if (nested.order < 0) return fail("no nested namespace");
  }
  // C.1's start step ends at once; its entry stays until C.1 leaves both
  // lists.
  Task start;
  start.name_ = "C.1";
  start.cmd_ = Command::Start;
  start.step_ = [](ContainerResult) { return ContainerResult::done(); };
  mgr.create_task(start);
  const ContainerAsyncPtr ended = handle_of(mgr, "C.1", Command::Start);
  if (!ended || !await_delivered(ended)) return fail("C.1's start gave no result");
  const pid_t number = ended->pid;
  const int own = pidfd_of(number);
  // A child that exits is reaped at once; give its number the time to be
  // free.
  // (kill() fails a moment before the kernel frees the number.)
  await_true([&] { return ::kill(number, 0) != 0; }, 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  rig::offer_number(number);

  switch (c.taker) {
    case Taker::daemon_child: {
      Task create;
      create.name_ = "C.2";
      create.cmd_ = Command::Create;
      create.step_ = creating_for_ever;
      mgr.create_task(create);
      targets.push_back(Container());
      targets.back().name_ = "C.2";
      const pid_t child = child_of(mgr, "C.2", Command::Create);
      const pid_t program = child > 0 ? child_process_of(child) : -1;
      if (program <= 0) return fail("C.2's creation started no program");
      bystanders = {pidfd_of(child), pidfd_of(program)};
      break;
    }
    case Taker::gone_leader:
      bystanders = {pidfd_of(leaderless_session())};
      break;
    case Taker::gone_leader_nested: {
      pid_t member = -1;
      if (::write(nested.order, "g", 1) != 1 ||
          ::read(nested.answer, &member, sizeof member) != static_cast<ssize_t>(sizeof member))
        return fail("the nested job did not start");
      bystanders = {pidfd_of(once_leader_gone(member))};
      break;
    }
    default:
      break;
  }
  for (int fd : bystanders)
    if (fd < 0) return fail("a bystander is gone before the pass");

  // C.1 leaves both lists.
  mgr.garbage_collect(current, targets);
  if (own >= 0 && !any_ends_within({own}, 20000)) fail("the dropped instance's child still runs");
  if (any_ends_within(bystanders, 500)) fail("a process that took over or kept the dropped child's number was ended");
}

TEST(ChildNumbers, OnlyTheDroppedWorkIsTouchedWhoeverHoldsItsNumber) {
  if (::geteuid() != 0) {
    if (rig::required()) FAIL() << "pid namespaces need root";
    GTEST_SKIP() << "pid namespaces need root";
  }
  ASSERT_FALSE(boot_id().empty());
  const std::vector<Case> cases = {
      {"another live child of the daemon took the number", Taker::daemon_child},
      {"a daemonized job's session has the number, its leader gone", Taker::gone_leader},
      {"the same in a nested pid namespace, as in a container", Taker::gone_leader_nested},
      {"a creation recorded in this boot still ends", Taker::record_of_this_boot},
      {"a record of another boot names a live session", Taker::record_of_another_boot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig::TempDir dir("child-numbers");
    const std::string creating = dir.path + "/creating";
    ASSERT_EQ(::mkdir(creating.c_str(), 0700), 0);
    auto failures = rig::in_pid_namespace([&](int out) { run_case(c, creating, out); });
    if (!failures) {
      if (rig::required()) FAIL() << "no private pid namespace";
      GTEST_SKIP() << "no private pid namespace";
    }
    EXPECT_EQ(*failures, "");
  }
}

}  // namespace
}  // namespace tarn
