// /proc stat texts, and the end of a whole session: every process in it,
// those that lead process groups of their own included, every descendant
// that left it for a session of its own, and nothing of another session.
#include "foundation/proc_stat.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch.h"

namespace {

TEST(ProcStat, ParsesTheKernelsShape) {
  // The command name may hold blanks and parentheses.
  const std::string text =
      "4242 (a) (b c)) S 17 4242 4200 34816 4242 4194560 1 0 0 0 3 4 0 0 20 0 1 0 987654 10000 200 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  auto s = tarn::parse_proc_stat(text);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pid, 4242);
  EXPECT_EQ(s->state, 'S');
  EXPECT_EQ(s->ppid, 17);
  EXPECT_EQ(s->pgrp, 4242);
  EXPECT_EQ(s->session, 4200);
  EXPECT_EQ(s->start_ticks, 987654u);
  for (const std::string bad : {"", "4242 (a S 1 2 3", "x (a) S 1 2 3 4", "4242 (a) S 17 4242 4200 1 2 3"})
    EXPECT_FALSE(tarn::parse_proc_stat(bad)) << bad;

  auto self = tarn::read_proc_stat(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_EQ(self->session, ::getsid(0));
  EXPECT_EQ(self->pgrp, ::getpgrp());
  EXPECT_FALSE(tarn::read_proc_stat(0));
}

// The pids of the living processes whose stat `pick` accepts.
std::vector<pid_t> living_where(const std::function<bool(const tarn::ProcStat&)>& pick) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
    if (p <= 1) continue;
    auto s = tarn::read_proc_stat(p);
    if (s && s->state != 'Z' && pick(*s)) out.push_back(p);
  }
  ::closedir(d);
  return out;
}

std::vector<pid_t> members(pid_t sid) {
  return living_where([sid](const tarn::ProcStat& s) { return s.session == sid; });
}

std::vector<pid_t> children_of(pid_t parent) {
  return living_where([parent](const tarn::ProcStat& s) { return s.ppid == parent; });
}

// A child that leads a new session and runs `script` in a shell.
pid_t session_with_groups(const char* script) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

bool await(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(ProcStat, BootIdIsTheKernels) {
  std::string text = rig::read_file("/proc/sys/kernel/random/boot_id");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(tarn::boot_id() + "\n", text);
  EXPECT_EQ(tarn::boot_id().size(), 36u);
}

TEST(EndSession, EveryProcessOfTheSessionAndNoOther) {
  // Two background programs that each lead a process group of their own.
  const char* own_group = "python3 -c 'import os, time; os.setpgid(0, 0); time.sleep(1000)'";
  const pid_t leader =
      session_with_groups((std::string(own_group) + " & " + own_group + " & wait").c_str());
  const pid_t other = session_with_groups("exec sleep 1000");
  ASSERT_GT(leader, 0);
  ASSERT_GT(other, 0);
  auto groups = [&] {
    int n = 0;
    for (pid_t p : members(leader)) {
      auto s = tarn::read_proc_stat(p);
      if (s && s->pgrp == p && p != leader) ++n;
    }
    return n;
  };
  ASSERT_TRUE(await([&] { return members(leader).size() == 3 && groups() == 2 && !members(other).empty(); }))
      << "the session did not form";

  // A leader that no longer holds the number: nothing is signalled.
  EXPECT_EQ(tarn::end_session(leader, "/proc", 0, [] { return false; }), 0);
  EXPECT_EQ(members(leader).size(), 3u) << "a process was signalled though the leader let go of the number";
  // One that lets go of it during the walk: the walk stops there.
  int asked = 0;
  EXPECT_EQ(tarn::end_session(leader, "/proc", leader, [&] { return ++asked == 1; }), 1);
  EXPECT_TRUE(await([&] { return members(leader).size() == 2; }));
  EXPECT_EQ(asked, 2);

  EXPECT_EQ(tarn::end_session(leader), 2);
  EXPECT_TRUE(await([&] { return members(leader).empty(); }));
  EXPECT_EQ(members(other).size(), 1u) << "a process of another session was ended";

  // Neither the caller's own session nor init's.
  EXPECT_EQ(tarn::end_session(::getsid(0)), 0);
  EXPECT_EQ(tarn::end_session(1), 0);
  EXPECT_EQ(tarn::end_session(0), 0);

  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ::waitpid(leader, nullptr, 0);
}

TEST(EndSession, DescendantsThatLeftTheSessionGoTooAndTheSpareStays) {
  // The leader reaps orphans, as a command manager's child does: a program
  // of a session of its own, a daemon whose parent is gone (also in a
  // session of its own), and one plain member.
  const pid_t leader = ::fork();
  if (leader == 0) {
    ::setsid();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::execl("/bin/sh", "sh", "-c", "setsid sleep 1000 & (setsid sleep 1000 &); sleep 1000 & exec sleep 1000",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(leader, 0);
  const pid_t other = session_with_groups("exec sleep 1000");
  auto own_sessions = [&] {
    int n = 0;
    for (pid_t p : children_of(leader)) {
      auto s = tarn::read_proc_stat(p);
      if (s && s->session == p) ++n;
    }
    return n;
  };
  ASSERT_TRUE(await([&] { return children_of(leader).size() == 3 && own_sessions() == 2; }))
      << "the processes did not form";

  EXPECT_EQ(tarn::end_session(leader, "/proc", leader), 3);
  EXPECT_TRUE(await([&] { return children_of(leader).empty(); }));
  EXPECT_EQ(::kill(leader, 0), 0) << "the spared leader was ended";
  EXPECT_EQ(members(leader), std::vector<pid_t>{leader});
  EXPECT_EQ(members(other).size(), 1u) << "a process of another session was ended";
  for (pid_t p : children_of(leader)) ::kill(p, SIGKILL);  // what a failure left
  EXPECT_EQ(tarn::end_session(leader), 1);

  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ::waitpid(leader, nullptr, 0);
}

}  // namespace
