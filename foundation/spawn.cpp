#include "foundation/spawn.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

extern char** environ;

namespace tarn {

namespace {

bool valid_env_name(const std::string& name) {
  return !name.empty() && name.find('=') == std::string::npos;
}

// The child of a program start shares the caller's memory until exec
// (CLONE_VM | CLONE_VFORK), so from there to exec it uses system calls only,
// not the library's wrappers: a sanitizer's wrapper of sigaction, dup2 or
// _exit would change the caller's bookkeeping, not a copy of it.
#define TARN_CHILD_CODE __attribute__((no_sanitize("address", "thread")))

struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

TARN_CHILD_CODE long sys_sigaction(int sig, const KernelSigaction* act, KernelSigaction* old) noexcept {
  return ::syscall(SYS_rt_sigaction, sig, act, old, sizeof(uint64_t));
}

TARN_CHILD_CODE void default_sigchld() noexcept {
  KernelSigaction sa{};
  sa.handler = SIG_DFL;
  sys_sigaction(SIGCHLD, &sa, nullptr);
}

// A handler of the caller's must not run on the shared memory before exec:
// handled signals go back to the default (exec resets them anyway); ignored
// ones stay ignored, as across exec.
TARN_CHILD_CODE void default_handlers() noexcept {
  for (int sig = 1; sig < 65; ++sig) {
    KernelSigaction sa{};
    if (sys_sigaction(sig, nullptr, &sa) != 0) continue;
    if (sa.handler == SIG_DFL || sa.handler == SIG_IGN) continue;
    KernelSigaction dfl{};
    dfl.handler = SIG_DFL;
    sys_sigaction(sig, &dfl, nullptr);
  }
}

TARN_CHILD_CODE [[noreturn]] void child_exit(int code) noexcept {
  for (;;) ::syscall(SYS_exit_group, code);
}

TARN_CHILD_CODE bool write_int(int fd, int32_t v) noexcept {
  long n;
  do {
    n = ::syscall(SYS_write, fd, &v, sizeof v);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<long>(sizeof v);
}

TARN_CHILD_CODE int dup_above_2(int fd) noexcept {
  return static_cast<int>(::syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 3));
}

// A program gets its three streams and nothing else of the caller's: a file
// some library or another thread opened without close-on-exec (a log the
// logging library rotated, a stream) must not stay open, or locked, for as
// long as the program runs. Marked, not closed, so a failed exec can still
// report through its pipe.
TARN_CHILD_CODE void nothing_above_2_survives_exec() noexcept {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  struct rlimit rl;
  long top = ::syscall(SYS_getrlimit, RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                 ? static_cast<long>(rl.rlim_cur)
                 : 65536;
  for (long fd = 3; fd < top; ++fd) ::syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
}

// Everything from here to exec is async-signal-safe and allocates nothing.
TARN_CHILD_CODE [[noreturn]] void run_child(const ExecImage& image, const SpawnOptions& opts,
                                            const sigset_t* restore_mask) noexcept {
  default_handlers();
  default_sigchld();
  if (restore_mask) ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, restore_mask, nullptr, sizeof(uint64_t));
  if (opts.own_process_group) ::syscall(SYS_setpgid, 0, 0);
  // Copy the sources above 2 first, so that moving one stream cannot clobber
  // the source of another (a pipe end may itself be 0, 1 or 2).
  const int src[3] = {opts.stdin_fd, opts.stdout_fd, opts.stderr_fd};
  int moved[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (src[i] < 0) continue;
    moved[i] = dup_above_2(src[i]);
    if (moved[i] < 0) {
      write_error_line("dup2", errno);
      child_exit(1);
    }
  }
  int report = opts.exec_error_fd >= 0 ? dup_above_2(opts.exec_error_fd) : -1;
  for (int i = 0; i < 3; ++i) {
    if (moved[i] < 0) continue;
    if (::syscall(SYS_dup2, moved[i], i) < 0) {
      write_error_line("dup2", errno);
      child_exit(1);
    }
  }
  nothing_above_2_survives_exec();
  image.exec();
  int err = errno;
  if (report >= 0) write_int(report, err);
  child_exit(opts.on_exec_failure ? opts.on_exec_failure(err) : 1);
}

struct CloneChild {
  const ExecImage* image;
  const SpawnOptions* opts;
  sigset_t caller_mask;
};

TARN_CHILD_CODE int clone_main(void* arg) {
  auto* c = static_cast<CloneChild*>(arg);
  run_child(*c->image, *c->opts, &c->caller_mask);
}

constexpr size_t kChildStack = 256 * 1024;

using CloneFn = int (*)(int (*)(void*), void*, int, void*, ...);

// The C library's own clone. A thread sanitizer runtime wraps clone as if it
// were fork and resets its bookkeeping in the child, which here shares our
// memory, so its view of the caller's locks would be lost; the library's
// entry point is what posix_spawn uses as well.
CloneFn libc_clone() {
  static const CloneFn fn = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    void* sym = libc ? ::dlsym(libc, "clone") : nullptr;
    return sym ? reinterpret_cast<CloneFn>(sym) : static_cast<CloneFn>(::clone);
  }();
  return fn;
}

// Child stacks are kept for the next start instead of being unmapped: each
// munmap of memory the child touched interrupts every CPU that ran one of
// our threads to flush its TLB, and a fresh mapping faults its pages in
// again. A stack is free again once the clone returns (the child has then
// executed or ended). Lock-free slots, so a process forked while another
// thread holds a stack can still start programs; a stack beyond the slots
// is unmapped as before.
std::atomic<void*> g_spare_stacks[64];

void* take_child_stack() {
  for (auto& slot : g_spare_stacks) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (void* s = slot.exchange(nullptr, std::memory_order_acquire)) return s;
  }
  void* s = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  return s == MAP_FAILED ? nullptr : s;
}

void give_child_stack(void* stack) {
#if defined(__SANITIZE_ADDRESS__)
  // Code the child ran (an exec failure handler) may have left the stack
  // poisoned; the next child must start on clean memory.
  __asan_unpoison_memory_region(stack, kChildStack);
#endif
  for (auto& slot : g_spare_stacks) {
    void* expected = nullptr;
    if (slot.compare_exchange_strong(expected, stack, std::memory_order_release, std::memory_order_relaxed)) return;
  }
  ::munmap(stack, kChildStack);
}

// Starts a program without copying the caller's address space. A fork of
// the daemon copies the page tables of all its memory and interrupts every
// one of its threads to flush their TLBs, which cost it more than the
// commands it ran; here the calling thread only waits until the exec.
// `exit_signal` is what the kernel sends the caller when the program ends;
// with `pidfd` the program's pidfd is stored there.
pid_t start_program(const ExecImage& image, const SpawnOptions& opts, int exit_signal, int* pidfd) {
  void* stack = take_child_stack();
  if (!stack) return -1;
  CloneChild c{&image, &opts, {}};
  // No signal may reach the child before it has put the caller's handlers
  // aside; it restores this mask itself.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &c.caller_mask);
  int flags = CLONE_VM | CLONE_VFORK | exit_signal;
  if (pidfd) flags |= CLONE_PIDFD;
  pid_t pid = libc_clone()(clone_main, static_cast<char*>(stack) + kChildStack, flags, &c, pidfd);
  int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &c.caller_mask, nullptr);
  give_child_stack(stack);
  errno = err;
  return pid;
}

// The exit record the kernel keeps with a pidfd once its process has been
// reaped, whoever reaped it (the kernel itself when SIGCHLD is ignored).
struct PidfdInfo {
  uint64_t mask;
  uint64_t cgroupid;
  uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  int32_t exit_code;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
constexpr uint64_t kPidfdInfoExit = 8;

std::optional<int> pidfd_exit_status(int pidfd) {
  PidfdInfo info{};
  info.mask = kPidfdInfoExit;
  if (::ioctl(pidfd, kPidfdGetInfo, &info) != 0 || !(info.mask & kPidfdInfoExit)) return std::nullopt;
  return info.exit_code;
}

// The wait status of the ended program behind `pidfd`, reaping it when it is
// still a zombie of ours (SIGCHLD not ignored). No value while it runs.
std::optional<int> pidfd_status(int pidfd) {
  siginfo_t si;
  std::memset(&si, 0, sizeof si);
  int r;
  do {
    r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &si, WEXITED | WNOHANG | __WALL);
  } while (r < 0 && errno == EINTR);
  if (r == 0 && si.si_pid != 0) {
    if (si.si_code == CLD_EXITED) return W_EXITCODE(si.si_status, 0);
    return si.si_status | (si.si_code == CLD_DUMPED ? WCOREFLAG : 0);
  }
  return pidfd_exit_status(pidfd);
}

TARN_CHILD_CODE int probe_main(void*) { child_exit(7); }

// Whether this kernel keeps exit records with pidfds: a child that shares
// our memory and only exits, then its record. Asked once.
bool exit_records_kept() {
  static std::atomic<int> known{0};  // 0 not asked, 1 yes, 2 no
  int k = known.load();
  if (k != 0) return k == 1;
  bool yes = false;
  void* stack = ::mmap(nullptr, 16384, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack != MAP_FAILED) {
    int pidfd = -1;
    // No exit signal and no exec: it stays for waitid whatever SIGCHLD's disposition.
    pid_t pid = libc_clone()(probe_main, static_cast<char*>(stack) + 16384, CLONE_VM | CLONE_VFORK | CLONE_PIDFD,
                             nullptr, &pidfd);
    if (pid > 0) {
      siginfo_t si;
      while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &si, WEXITED | __WALL) < 0 && errno == EINTR) {
      }
      auto st = pidfd_exit_status(pidfd);
      yes = st && WIFEXITED(*st) && WEXITSTATUS(*st) == 7;
      ::close(pidfd);
    }
    ::munmap(stack, 16384);
  }
  known.store(yes ? 1 : 2);
  return yes;
}

std::atomic<int> g_force_watcher{0};

// Programs whose WatchedChild went away before they ended (pidfd + 1, 0 for
// a free slot): a caller that does not ignore SIGCHLD would keep them as
// zombies, so each start reaps the ended ones. Lock-free, so a process
// forked while another thread starts a program can still start its own.
std::atomic<int> g_abandoned[64];

void reap_abandoned() {
  for (auto& slot : g_abandoned) {
    if (slot.load(std::memory_order_relaxed) == 0) continue;
    int v = slot.exchange(0);
    if (v == 0) continue;
    struct pollfd pfd = {v - 1, POLLIN, 0};
    if (::poll(&pfd, 1, 0) == 1) {
      pidfd_status(v - 1);
      ::close(v - 1);
      continue;
    }
    bool kept = false;
    for (auto& other : g_abandoned) {
      int empty = 0;
      if (other.compare_exchange_strong(empty, v)) {
        kept = true;
        break;
      }
    }
    if (!kept) ::close(v - 1);
  }
}

void abandon(int pidfd) {
  for (auto& slot : g_abandoned) {
    int empty = 0;
    if (slot.compare_exchange_strong(empty, pidfd + 1)) return;
  }
  ::close(pidfd);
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
  sh_argv_.push_back(const_cast<char*>("/bin/sh"));
  sh_argv_.push_back(nullptr);  // the file, set at exec
  for (size_t i = 1; i < args_.size(); ++i) sh_argv_.push_back(args_[i].data());
  sh_argv_.push_back(nullptr);
  auto path = env_add.find("PATH");
  if (path != env_add.end()) {
    has_path_ = true;
    path_ = path->second;
  }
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

namespace {

// execve, and the shell for a file without an interpreter line, as execvp.
TARN_CHILD_CODE void exec_file(const char* file, char* const* argv, char* const* envp, char** sh_argv) noexcept {
  ::syscall(SYS_execve, file, argv, envp);
  if (errno == ENOEXEC) {
    sh_argv[1] = const_cast<char*>(file);
    ::syscall(SYS_execve, "/bin/sh", sh_argv, envp);
    errno = ENOEXEC;
  }
}

}  // namespace

// Runs in a child that shares the caller's memory: the environment goes to
// execve instead of into `environ`, and each candidate of the PATH search is
// built on the child's own stack.
TARN_CHILD_CODE void ExecImage::exec() const noexcept {
  if (prog_.empty()) {
    errno = ENOENT;
    return;
  }
  char* const* envp = own_env_ ? const_cast<char* const*>(envp_.data()) : environ;
  char* const* argv = const_cast<char* const*>(argv_.data());
  char** sh_argv = sh_argv_.data();
  const char* prog = prog_.c_str();
  const size_t plen = prog_.size();
  if (std::memchr(prog, '/', plen)) {
    exec_file(prog, argv, envp, sh_argv);
    return;
  }
  const char* path = has_path_ ? path_.c_str() : ::getenv("PATH");
  if (!path) path = "/bin:/usr/bin";
  char file[PATH_MAX];
  bool denied = false;
  for (const char* dir = path;;) {
    const char* end = dir;
    while (*end && *end != ':') ++end;
    const size_t dlen = static_cast<size_t>(end - dir);
    if (dlen + 1 + plen < sizeof file) {
      // An empty entry is the current directory.
      size_t n = 0;
      for (; n < dlen; ++n) file[n] = dir[n];
      if (n > 0) file[n++] = '/';
      for (size_t i = 0; i <= plen; ++i) file[n + i] = prog[i];
      exec_file(file, argv, envp, sh_argv);
      switch (errno) {
        case EACCES:
          denied = true;
          break;
        case ENOENT:
        case ENOTDIR:
        case ESTALE:
        case ENODEV:
        case ETIMEDOUT:
          break;
        default:
          return;
      }
    }
    if (*end == '\0') break;
    dir = end + 1;
  }
  errno = denied ? EACCES : ENOENT;
}

pid_t spawn_program(const ExecImage& image, const SpawnOptions& opts) {
  return start_program(image, opts, SIGCHLD, nullptr);
}

int exit_code_of(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

TARN_CHILD_CODE void write_error_line(const char* label, int err) noexcept {
  const char* reason = ::strerrordesc_np(err);
  if (!reason) reason = "Unknown error";
  char line[512];
  size_t n = 0;
  for (const char* s : {label, ": ", reason, "\n"})
    while (*s && n < sizeof line - 1) line[n++] = *s++;
  ::syscall(SYS_write, 2, line, n);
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

void feed_pipe(int& fd, const std::string& text, size_t& sent) {
  if (fd < 0) return;
  SigpipeGuard guard;
  while (sent < text.size()) {
    ssize_t w = ::write(fd, text.data() + sent, text.size() - sent);
    if (w > 0) {
      sent += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) return;
    break;  // EPIPE: the program no longer reads
  }
  ::close(fd);
  fd = -1;
}

void use_status_watcher(bool on) { g_force_watcher.store(on ? 1 : 0); }

bool exit_status_from_pidfd() { return !g_force_watcher.load() && exit_records_kept(); }

WatchedChild::~WatchedChild() {
  if (status_fd_ < 0) return;
  if (watcher_ < 0) {
    struct pollfd pfd = {status_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 0) == 1) {
      pidfd_status(status_fd_);
      ::close(status_fd_);
    } else {
      abandon(status_fd_);
    }
    return;
  }
  // Not collected: the watcher finds the pipe closed when it reports, and
  // exits; reap it if it already has.
  ::close(status_fd_);
  reap(watcher_, WNOHANG);
}

bool WatchedChild::start(const ExecImage& image, const SpawnOptions& opts, bool* fork_failed) {
  if (fork_failed) *fork_failed = false;
  if (exit_status_from_pidfd()) {
    reap_abandoned();
    int pidfd = -1;
    pid_t pid = start_program(image, opts, SIGCHLD, &pidfd);
    if (pid < 0) {
      if (fork_failed) *fork_failed = true;
      return false;
    }
    pid_ = pid;
    status_fd_ = pidfd;
    return true;
  }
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
  if (watcher_ < 0) {
    struct pollfd pfd = {status_fd_, POLLIN, 0};
    int r;
    do {
      r = ::poll(&pfd, 1, block ? -1 : 0);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    // The pidfd turns readable as the program ends, a moment before the
    // kernel has reaped it and filed its record.
    std::optional<int> st;
    for (int i = 0; i < 100000 && !(st = pidfd_status(status_fd_)); ++i) ::sched_yield();
    finish_(st);
    return true;
  }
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
  if (watcher_ >= 0) reap(watcher_, 0);
  watcher_ = -1;
}

}  // namespace tarn
