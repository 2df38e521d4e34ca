/*
 * in_pid_namespace forks an outer child that enters new pid and mount namespaces. That child forks
 * the namespace's init, which mounts its own /proc and runs body with the write end of a pipe. The
 * parent collects the pipe's text until EOF or 120 seconds pass. Exit status 2 means the namespace
 * could not be set up, and the caller then gets nullopt.
 */
#include "tests/support/pid_namespace.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "tests/support/scratch.h"

namespace rig {

std::optional<std::string> in_pid_namespace(const std::function<void(int out)>& body) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t outer = ::fork();
  if (outer == 0) {
    ::close(p[0]);
    ::signal(SIGCHLD, SIG_DFL);
    // Making mounts private keeps the new /proc from reaching the caller's mount namespace.
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(2);
    const pid_t init = ::fork();
    if (init == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(2);
      body(p[1]);
      ::_exit(0);
    }
    int st = 0;
    if (init < 0 || ::waitpid(init, &st, 0) != init) ::_exit(3);
    ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 3);
  }
  ::close(p[1]);
  if (outer < 0) {
    ::close(p[0]);
    return std::nullopt;
  }
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd pf{p[0], POLLIN, 0};
    // poll returns 0 when the time left runs out.
    if (left <= 0 || ::poll(&pf, 1, static_cast<int>(left)) == 0) {
      text += "the namespace did not end in time\n";
      ::kill(outer, SIGKILL);
      break;
    }
    char buf[512];
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int st = 0;
  ::waitpid(outer, &st, 0);
  // Status 2 comes only from a failed unshare or mount, so it means the namespace was unavailable
  // rather than that body failed.
  if (WIFEXITED(st) && WEXITSTATUS(st) == 2) return std::nullopt;
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) text += "the namespace's init failed\n";
  return text;
}


// The kernel hands out the number after the one written, so offer_number(100) writes "99" and the
// next fork tends to get 100.
void offer_number(pid_t pid) { write_file("/proc/sys/kernel/ns_last_pid", std::to_string(pid - 1)); }

}  // namespace rig
