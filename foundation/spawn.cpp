#include "foundation/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

extern char** environ;

namespace tarn {

namespace {

bool valid_env_name(const std::string& name) {
  return !name.empty() && name.find('=') == std::string::npos;
}

void default_sigchld() noexcept {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGCHLD, &sa, nullptr);
}

bool write_int(int fd, int32_t v) noexcept {
  ssize_t n;
  do {
    n = ::write(fd, &v, sizeof v);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof v);
}

// Everything from here to exec is async-signal-safe: the child of a threaded
// process may only make system calls.
[[noreturn]] void run_child(const ExecImage& image, const SpawnOptions& opts,
                            const sigset_t* restore_mask) noexcept {
  default_sigchld();
  if (restore_mask) ::pthread_sigmask(SIG_SETMASK, restore_mask, nullptr);
  if (opts.own_process_group) ::setpgid(0, 0);
  // Copy the sources above 2 first, so that moving one stream cannot clobber
  // the source of another (a pipe end may itself be 0, 1 or 2).
  const int src[3] = {opts.stdin_fd, opts.stdout_fd, opts.stderr_fd};
  int moved[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (src[i] < 0) continue;
    moved[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) {
      write_error_line("dup2", errno);
      ::_exit(1);
    }
  }
  int report = opts.exec_error_fd >= 0 ? ::fcntl(opts.exec_error_fd, F_DUPFD_CLOEXEC, 3) : -1;
  for (int i = 0; i < 3; ++i) {
    if (moved[i] < 0) continue;
    if (::dup2(moved[i], i) < 0) {
      write_error_line("dup2", errno);
      ::_exit(1);
    }
  }
  image.exec();
  int err = errno;
  if (report >= 0) write_int(report, err);
  ::_exit(opts.on_exec_failure ? opts.on_exec_failure(err) : 1);
}

// The watcher needs only its status pipe; keeping copies of other
// descriptors would hold other commands' pipes open as long as this command
// runs.
void close_all_but(int keep) noexcept {
  unsigned k = static_cast<unsigned>(keep);
  bool ok = true;
  if (k > 3) ok = ::close_range(3, k - 1, 0) == 0;
  if (ok) ok = ::close_range(k + 1, ~0U, 0) == 0;
  if (ok) return;
  struct rlimit rl;
  long top = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                 ? static_cast<long>(rl.rlim_cur)
                 : 65536;
  for (long fd = 3; fd < top; ++fd)
    if (fd != keep) ::close(static_cast<int>(fd));
}

// Blocking read of one int; false on end of file or error.
bool read_int(int fd, int32_t& v) {
  size_t got = 0;
  auto* p = reinterpret_cast<char*>(&v);
  while (got < sizeof v) {
    ssize_t n = ::read(fd, p + got, sizeof v - got);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        struct pollfd pfd = {fd, POLLIN, 0};
        ::poll(&pfd, 1, -1);
        continue;
      }
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

void reap(pid_t pid, int flags) {
  if (pid <= 0) return;
  while (::waitpid(pid, nullptr, flags) < 0 && errno == EINTR) {
  }
}

}  // namespace

ExecImage::ExecImage(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env_add)
    : prog_(argv.empty() ? std::string() : argv[0]), args_(argv) {
  init_(env_add);
}

ExecImage::ExecImage(const std::string& program, const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env_add)
    : prog_(program), args_(argv) {
  init_(env_add);
}

void ExecImage::init_(const std::map<std::string, std::string>& env_add) {
  for (auto& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (const auto& kv : env_add)
    if (valid_env_name(kv.first)) own_env_ = true;
  if (!own_env_) return;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    auto it = env_add.find(name);
    if (it != env_add.end() && valid_env_name(it->first)) continue;
    env_.emplace_back(entry);
  }
  for (const auto& kv : env_add)
    if (valid_env_name(kv.first)) env_.push_back(kv.first + "=" + kv.second);
  for (auto& s : env_) envp_.push_back(s.data());
  envp_.push_back(nullptr);
}

void ExecImage::exec() const noexcept {
  if (prog_.empty()) {
    errno = ENOENT;
    return;
  }
  // execvp searches the PATH of `environ`, so an added PATH takes effect.
  if (own_env_) environ = const_cast<char**>(envp_.data());
  ::execvp(prog_.c_str(), argv_.data());
}

pid_t spawn_program(const ExecImage& image, const SpawnOptions& opts) {
  pid_t pid = ::fork();
  if (pid == 0) run_child(image, opts, nullptr);
  return pid;
}

int exit_code_of(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

void write_error_line(const char* label, int err) noexcept {
  const char* reason = ::strerrordesc_np(err);
  if (!reason) reason = "Unknown error";
  char line[512];
  size_t n = 0;
  auto put = [&](const char* s) {
    while (*s && n < sizeof line - 1) line[n++] = *s++;
  };
  put(label);
  put(": ");
  put(reason);
  put("\n");
  ssize_t w = ::write(2, line, n);
  (void)w;
}

SigpipeGuard::SigpipeGuard() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
}

SigpipeGuard::~SigpipeGuard() {
  if (!was_pending_) {
    struct timespec zero = {0, 0};
    while (::sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

WatchedChild::~WatchedChild() {
  if (status_fd_ >= 0) {
    // Not collected: the watcher finds the pipe closed when it reports, and
    // exits; reap it if it already has.
    ::close(status_fd_);
    reap(watcher_, WNOHANG);
  }
}

bool WatchedChild::start(const ExecImage& image, const SpawnOptions& opts, bool* fork_failed) {
  if (fork_failed) *fork_failed = false;
  int sp[2];
  if (::pipe2(sp, O_CLOEXEC) < 0) return false;
  pid_t w = ::fork();
  if (w < 0) {
    int e = errno;
    ::close(sp[0]);
    ::close(sp[1]);
    errno = e;
    if (fork_failed) *fork_failed = true;
    return false;
  }
  if (w == 0) {
    // Watcher: immune to the signals meant for the caller (it must outlive its
    // program to report), with the default SIGCHLD so waitpid works.
    default_sigchld();
    sigset_t all, orig;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &orig);
    ::close(sp[0]);
    // _Fork: no atfork handlers, which the copy of another thread's state in
    // this process must not run.
    pid_t b = ::_Fork();
    if (b == 0) {
      ::close(sp[1]);
      run_child(image, opts, &orig);
    }
    if (b < 0) {
      write_int(sp[1], -errno);
      ::_exit(0);
    }
    // Set here as well as in the program, so the group exists before the
    // caller learns the pid and may signal it.
    if (opts.own_process_group) ::setpgid(b, b);
    close_all_but(sp[1]);
    write_int(sp[1], b);
    int st = 0;
    while (::waitpid(b, &st, 0) < 0) {
      if (errno != EINTR) ::_exit(0);  // no status: the caller reads end of file
    }
    write_int(sp[1], st);
    ::_exit(0);
  }
  ::close(sp[1]);
  int32_t b = 0;
  if (!read_int(sp[0], b) || b <= 0) {
    ::close(sp[0]);
    reap(w, 0);
    errno = b < 0 ? -b : ECHILD;
    if (fork_failed) *fork_failed = true;
    return false;
  }
  ::fcntl(sp[0], F_SETFL, ::fcntl(sp[0], F_GETFL) | O_NONBLOCK);
  pid_ = b;
  watcher_ = w;
  status_fd_ = sp[0];
  return true;
}

bool WatchedChild::collect(bool block) {
  if (code_) return true;
  if (status_fd_ < 0) return false;
  int32_t st = 0;
  size_t got = 0;
  for (;;) {
    ssize_t n = ::read(status_fd_, reinterpret_cast<char*>(&st) + got, sizeof st - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      if (got == sizeof st) {
        finish_(st);
        return true;
      }
      continue;
    }
    if (n == 0) {
      finish_(std::nullopt);
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // The watcher writes the status in one piece; a partial one only
      // happens mid-write, so wait for the rest.
      if (!block && got == 0) return false;
      struct pollfd pfd = {status_fd_, POLLIN, 0};
      ::poll(&pfd, 1, -1);
      continue;
    }
    finish_(std::nullopt);
    return true;
  }
}

void WatchedChild::finish_(std::optional<int> wait_status) {
  code_ = wait_status ? exit_code_of(*wait_status) : -1;
  ::close(status_fd_);
  status_fd_ = -1;
  // The watcher exits right after it reports.
  reap(watcher_, 0);
  watcher_ = -1;
}

}  // namespace tarn
