// Helpers for the tests of the command runners: the SIGCHLD disposition a
// test runs under, zombie and descriptor checks, and a capture of log lines.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"

namespace runner_test {

enum class Sigchld { Default, Ignored };

inline const char* name_of(Sigchld d) { return d == Sigchld::Default ? "SigchldDefault" : "SigchldIgnored"; }
inline void PrintTo(Sigchld d, std::ostream* os) { *os << name_of(d); }

// Puts SIGCHLD into the wanted disposition for one test (the daemon ignores
// it from start-up on; its instance and task children restore the default).
class ScopedSigchld {
 public:
  explicit ScopedSigchld(Sigchld d) {
    struct sigaction sa {};
    sa.sa_handler = d == Sigchld::Ignored ? SIG_IGN : SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGCHLD, &sa, &old_);
  }
  ~ScopedSigchld() {
    reap_all();
    ::sigaction(SIGCHLD, &old_, nullptr);
  }
  // Collects whatever a fire-and-forget runner left, so the next test starts
  // without zombies.
  static void reap_all() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

 private:
  struct sigaction old_ {};
};

// True when a child of this process has ended without being reaped (the
// check reaps it).
inline bool zombie_left() { return ::waitpid(-1, nullptr, WNOHANG) > 0; }

// Descriptors of this process that a child may inherit (no close-on-exec),
// besides 0, 1 and 2.
std::set<int> inheritable_fds();

// The descriptors that "ls -l /proc/self/fd" shows, without the one ls uses
// to read that directory.
std::set<int> fds_listed_by_ls(const std::string& ls_output);

// Bits of the "SigIgn:" mask in a /proc/PID/status text.
unsigned long long ignored_signals(const std::string& status_text);

// Waits (bounded) until `done` holds; the bound only stops a broken runner
// from hanging the test program, and is generous for a loaded machine.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

// True when the process is gone or a zombie (it can run no more).
bool process_ended(pid_t pid);

// The processes of process group `pgid` that can still run (not zombies).
std::vector<pid_t> live_group_members(pid_t pgid);

std::string read_file(const std::string& path);

// Every line the default log handle writes while this object lives, at trace
// and above (the loggers' own levels are lowered for the time).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const { return out_.str(); }
  size_t count(const std::string& needle) const;

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> saved_;
};

}  // namespace runner_test
