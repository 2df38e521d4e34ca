// Helpers of the command manager tests: the daemon's SIGCHLD disposition,
// waiting for a forked child to end, and steps that tell the test what input
// they were started with.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/proc_stat.h"
#include "instances/ContainerResult.h"
#include "sync/ContainerAsyncMgr.h"
#include "tests/support/ignore_sigchld.h"
#include "tests/support/scratch.h"

namespace tarn::asynctest {

using rig::IgnoreSigchld;

// Waits (bounded) until the manager child of `h` has handed over its result
// or ended without one: its pipe's write end is closed (a child that ended
// its step closes it, and so does its end).
inline bool await_delivered(const ContainerAsyncPtr& h, int ms = 20000) {
  if (!h || h->fd.get() < 0) return false;
  pollfd p{h->fd.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left < 0) return false;
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0 && (p.revents & (POLLHUP | POLLERR))) return true;
    // A result arrived before the end of file: wait for that too.
    if (n > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The handle of the running child of a manager entry; empty when none.
inline ContainerAsyncPtr handle_of(const ContainerAsyncMgr& m, const std::string& name, Command cmd) {
  auto it = m.m_.find({name, cmd});
  if (it == m.m_.end() || !it->second) return nullptr;
  auto* h = std::get_if<ContainerAsyncPtr>(&it->second->outcome_);
  return h ? *h : nullptr;
}

inline bool await_delivered(const ContainerAsyncMgr& m, const std::string& name, Command cmd, int ms = 20000) {
  return await_delivered(handle_of(m, name, cmd), ms);
}

// Waits (bounded) until waitpid with WNOHANG no longer answers 0 for `pid`
// (a plain forked child, not one of the manager's).
inline bool await_ended(pid_t pid, int ms = 20000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Waits (bounded) until `done` answers true.
inline bool await_true(const std::function<bool()>& done, int ms = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// True while a process with this id exists and is not a zombie (a
// grandchild's zombie may wait for a reaper that never comes).
inline bool alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string stat = rig::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close_paren = stat.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= stat.size() || stat[close_paren + 2] != 'Z';
}

// Waits (bounded) until no process `pid` exists.
inline bool await_gone(pid_t pid, int ms = 20000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

// The pid of the running child of a manager entry; -1 when none.
inline pid_t child_of(const ContainerAsyncMgr& m, const std::string& name, Command cmd) {
  auto h = handle_of(m, name, cmd);
  return h ? h->pid : -1;
}

// The living children of `parent` (a manager child waiting to be collected
// is one).
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 1) continue;
    auto s = read_proc_stat(pid);
    if (s && s->ppid == parent && s->state != 'Z' && s->state != 'X') out.push_back(pid);
  }
  if (d) ::closedir(d);
  return out;
}

// How many descriptors this process holds.
inline size_t open_fds() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = d ? ::readdir(d) : nullptr)
    if (e->d_name[0] != '.') ++n;
  if (d) ::closedir(d);
  return n - 1;  // the listing's own
}

// Lowers this process's soft descriptor limit to `soft` while it lives.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(size_t soft) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    struct rlimit low = saved_;
    low.rlim_cur = soft;
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~DescriptorLimit() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_ {};
  bool ok_ = false;
};

// Captures standard error (the manager's lines) until take() or its end, so
// a test that stops early leaves no capture behind for the next.
class StderrCapture {
 public:
  StderrCapture() { ::testing::internal::CaptureStderr(); }
  ~StderrCapture() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

// Fills every hole of this process's descriptor table below its highest
// descriptor (with /dev/null) while it lives, so that a soft limit of top()
// + n leaves exactly n descriptors free.
class FilledDescriptorTable {
 public:
  FilledDescriptorTable() {
    int highest = -1;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return;
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (e->d_name[0] != '.' && fd != own) highest = std::max(highest, fd);
    }
    ::closedir(d);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      if (fd > highest) {
        ::close(fd);
        break;
      }
      filled_.push_back(fd);
    }
    top_ = static_cast<size_t>(highest + 1);
    ok_ = true;
  }
  ~FilledDescriptorTable() {
    for (int fd : filled_) ::close(fd);
  }
  FilledDescriptorTable(const FilledDescriptorTable&) = delete;
  FilledDescriptorTable& operator=(const FilledDescriptorTable&) = delete;
  bool ok() const { return ok_; }
  size_t top() const { return top_; }

 private:
  std::vector<int> filled_;
  size_t top_ = 0;
  bool ok_ = false;
};

// Appends the raw input record to `path` (one write, O_APPEND), so the test
// learns every input a step was started with, in order.
inline void record_input(const std::string& path, const ContainerResult& in) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = ::write(fd, &in, sizeof in);
  (void)n;
  ::close(fd);
}

inline std::vector<ContainerResult> recorded_inputs(const std::string& path) {
  std::string bytes = rig::read_file(path);
  std::vector<ContainerResult> out(bytes.size() / sizeof(ContainerResult));
  if (!out.empty()) std::memcpy(static_cast<void*>(out.data()), bytes.data(), out.size() * sizeof(ContainerResult));
  return out;
}

// Field-for-field comparison of the parts a state defines.
inline bool same_result(const ContainerResult& a, const ContainerResult& b) {
  if (a.state != b.state) return false;
  if (a.state == ContainerResult::PENDING) return a.time == b.time;
  if (a.state == ContainerResult::FAILED)
    return a.failure.type == b.failure.type && a.failure.retries_left == b.failure.retries_left &&
           a.failure.next_retry_time == b.failure.next_retry_time && a.failure.delay == b.failure.delay;
  return true;
}

// Kills a manager child and everything of the session it leads, programs
// that lead groups of their own included, so none outlives the test holding
// its output open (test clean-up; a child that has not made its session yet
// leads nothing).
inline void kill_group(pid_t pid) {
  if (pid <= 1) return;
  end_session(pid);
  ::kill(pid, SIGKILL);
  ::kill(-pid, SIGKILL);
}

}  // namespace tarn::asynctest
