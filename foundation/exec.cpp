#include "foundation/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <ctime>

#include "foundation/spawn.h"
#include "foundation/strutil.h"

namespace tarn {

namespace {

void reap(pid_t pid) {
  if (pid <= 0) return;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The run limit of this thread, and the process that set it: a forked child
// has a copy of the thread's variables but must not inherit the limit.
thread_local long long t_limit_ms = 0;
thread_local int t_limit_pid = 0;

// Waits until `fd` is readable (or at its end); false when the deadline came
// first.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // let the read report it
  }
}

void kill_group(pid_t pid, const std::string& what) {
  if (pid <= 0) return;
  get_deflog()->error("time limit reached: killing the process group of: {}", tarn::redact(what));
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

// Reads to end of file, or until `deadline` when `limited`; true when the
// deadline came first.
bool read_nul_cut_until(int fd, size_t chunk, std::string& out, bool limited,
                        std::chrono::steady_clock::time_point deadline) {
  char buf[4096];
  if (chunk > sizeof buf) chunk = sizeof buf;
  for (;;) {
    if (limited && !wait_readable(fd, deadline)) return true;
    ssize_t n = ::read(fd, buf, chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("read");
      break;
    }
    out.append(buf, ::strnlen(buf, static_cast<size_t>(n)));
  }
  return false;
}

// Reads to end of file in pieces of at most `chunk` bytes, each cut at its
// first NUL byte. A read error ends the output early (reported like perror).
std::string read_nul_cut(int fd, size_t chunk) {
  std::string out;
  read_nul_cut_until(fd, chunk, out, false, {});
  return out;
}

int execvp_failed(int err) {
  write_error_line("execvp", err);
  return 1;
}

int aexec_prog_failed(int err) {
  write_error_line("child process execve failed", err);
  static const char msg[] = "child process execve failed!\naexec_prog result: -1 \n";
  ssize_t w = ::write(1, msg, sizeof msg - 1);
  (void)w;
  return 1;
}

int shell_failed(int) { return 127; }

int pipe_exec_failed(int err) { return err; }

}  // namespace

namespace execdetail {

ShellReader::~ShellReader() { close(); }

bool ShellReader::open(const char* command) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) return false;
  ExecImage image({"/bin/sh", "-c", command});
  SpawnOptions opts;
  opts.stdout_fd = p[1];
  opts.on_exec_failure = shell_failed;
  const auto limit = run_limit();
  limited_ = limit.count() > 0;
  if (limited_) {
    opts.own_process_group = true;
    deadline_ = std::chrono::steady_clock::now() + limit;
    command_ = command;
  }
  pid_t pid = spawn_program(image, opts);
  // Set here as well as in the child, so the group exists before a kill.
  if (limited_ && pid > 0) ::setpgid(pid, pid);
  ::close(p[1]);
  if (pid < 0) {
    ::close(p[0]);
    return false;
  }
  fd_ = p[0];
  pid_ = pid;
  return true;
}

bool ShellReader::fill_() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char tmp[65536];
  for (;;) {
    if (limited_ && !wait_readable(fd_, deadline_)) {
      kill_group(pid_, command_);
      eof_ = true;
      return false;
    }
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n > 0) {
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    eof_ = true;
    return false;
  }
}

bool ShellReader::next(std::string& piece) {
  constexpr size_t kMax = 1023;
  if (fd_ < 0) return false;
  for (;;) {
    size_t avail = buf_.size() - pos_;
    size_t nl = buf_.find('\n', pos_);
    size_t take = 0;
    if (nl != std::string::npos && nl - pos_ < kMax)
      take = nl - pos_ + 1;
    else if (avail >= kMax)
      // Never inside a character: its start leads the next piece.
      take = std::max<size_t>(utf8_whole_prefix(std::string_view(buf_.data() + pos_, kMax)), 1);
    else if (eof_)
      take = avail;
    else {
      fill_();
      continue;
    }
    if (take == 0) return false;
    const char* start = buf_.data() + pos_;
    piece.assign(start, ::strnlen(start, take));
    pos_ += take;
    return true;
  }
}

void ShellReader::close() {
  close_fd(fd_);
  reap(pid_);
  pid_ = -1;
}

std::string pipe_exec_impl(const char* program, const char* const* argv, const std::string& input,
                           const std::function<void(const char*)>& log_error) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) < 0 || ::pipe2(out, O_CLOEXEC) < 0) {
    log_error("pipe_exec: Could not open pipe");
    for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) close_fd(*fd);
    return std::string();
  }
  // `program` is searched on the PATH; argv is its whole argument list,
  // argv[0] included, as execvp takes them.
  std::vector<std::string> args;
  for (const char* const* a = argv; a && *a; ++a) args.emplace_back(*a);
  ExecImage image(program ? program : "", args);
  // The child's exec failure comes back on its own pipe: a line logged by the
  // child would land in its standard output, which is our result pipe.
  int ep[2];
  if (::pipe2(ep, O_CLOEXEC) < 0) {
    log_error("pipe_exec: Could not open pipe");
    for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) close_fd(*fd);
    return std::string();
  }
  SpawnOptions opts;
  opts.stdin_fd = in[0];
  opts.stdout_fd = out[1];
  opts.exec_error_fd = ep[1];
  opts.on_exec_failure = pipe_exec_failed;
  pid_t pid = spawn_program(image, opts);
  ::close(ep[1]);
  if (pid < 0) {
    ::close(ep[0]);
    log_error("pipe_exec: could not fork");
    for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) close_fd(*fd);
    return std::string();
  }
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(ep[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  ::close(ep[0]);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    log_error("pipe_exec: execvp failed");
    for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) close_fd(*fd);
    reap(pid);
    return std::string();
  }
  close_fd(in[0]);
  close_fd(out[1]);
  // Input and output move together, so a program that answers before it has
  // read all its input cannot deadlock against us.
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  std::string result;
  size_t sent = 0;
  bool write_failed = false;
  {
    SigpipeGuard guard;
    if (input.empty()) close_fd(in[1]);
    char buf[4096];
    while (out[0] >= 0) {
      struct pollfd pfd[2];
      nfds_t n = 0;
      pfd[n++] = {out[0], POLLIN, 0};
      if (in[1] >= 0) pfd[n++] = {in[1], POLLOUT, 0};
      if (::poll(pfd, n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 2 && pfd[1].revents) {
        ssize_t w = ::write(in[1], input.data() + sent, input.size() - sent);
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
          write_failed = true;
          break;
        }
        if (w > 0) sent += static_cast<size_t>(w);
        if (sent == input.size()) close_fd(in[1]);
      }
      if (pfd[0].revents) {
        ssize_t r = ::read(out[0], buf, sizeof buf);
        if (r > 0)
          result.append(buf, static_cast<size_t>(r));
        else if (r == 0 || (errno != EINTR && errno != EAGAIN))
          close_fd(out[0]);
      }
    }
    // Output ended before the input was taken: the program stopped reading.
    if (!write_failed && in[1] >= 0) write_failed = true;
  }
  if (write_failed) {
    log_error("pipe_exec: Error writing to input pipe");
    close_fd(in[1]);
    close_fd(out[0]);
    return std::string();
  }
  close_fd(out[0]);
  reap(pid);
  result.resize(::strnlen(result.data(), result.size()));
  return result;
}

}  // namespace execdetail

std::string cexec(const std::string& command, bool verbose) {
  if (verbose) return ::cexec(command, get_deflog(), null_ft{});
  if (command.empty()) return std::string();
  return ::cexec_(command.c_str(), debug_logger<deflog_t>(&get_deflog()), null_ft{});
}

void acexec(const std::string& command) { ::acexec(command, get_deflog(), null_ft{}); }

ScopedRunLimit::ScopedRunLimit(std::chrono::milliseconds limit)
    : saved_ms_(t_limit_ms), saved_pid_(t_limit_pid) {
  t_limit_ms = limit.count();
  t_limit_pid = ::getpid();
}

ScopedRunLimit::~ScopedRunLimit() {
  t_limit_ms = saved_ms_;
  t_limit_pid = saved_pid_;
}

namespace execdetail {
std::chrono::milliseconds run_limit() {
  if (t_limit_ms <= 0 || t_limit_pid != ::getpid()) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(t_limit_ms);
}
}  // namespace execdetail

std::pair<int, std::string> execvp_checked_(const std::vector<std::string>& argv,
                                            const std::map<std::string, std::string>& env) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) {
    std::perror("pipe");
    return {-1, std::string()};
  }
  ExecImage image(argv, env);
  SpawnOptions opts;
  opts.stdout_fd = p[1];
  opts.stderr_fd = p[1];
  opts.on_exec_failure = execvp_failed;
  const auto limit = execdetail::run_limit();
  const bool limited = limit.count() > 0;
  opts.own_process_group = limited;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  WatchedChild child;
  bool fork_failed = false;
  if (!child.start(image, opts, &fork_failed)) {
    int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    errno = e;
    std::perror(fork_failed ? "fork" : "pipe");
    return {-1, std::string()};
  }
  get_deflog()->debug("parent waiting on child {}", child.pid());
  ::close(p[1]);
  std::string out;
  const bool timed_out = read_nul_cut_until(p[0], 127, out, limited, deadline);
  if (timed_out) kill_group(child.pid(), argv.empty() ? std::string() : argv[0]);
  ::close(p[0]);
  child.collect(true);
  return {timed_out ? 124 : child.exit_code(), std::move(out)};
}

}  // namespace tarn

std::string execvp_(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) {
    std::perror("pipe");
    return std::string();
  }
  tarn::ExecImage image(argv, env);
  tarn::SpawnOptions opts;
  opts.stdout_fd = p[1];
  opts.stderr_fd = p[1];
  opts.on_exec_failure = tarn::execvp_failed;
  pid_t pid = tarn::spawn_program(image, opts);
  ::close(p[1]);
  if (pid < 0) {
    std::perror("fork");
    ::close(p[0]);
    return std::string();
  }
  std::string out = tarn::read_nul_cut(p[0], 127);
  ::close(p[0]);
  tarn::reap(pid);
  return out;
}

void aexec_prog(const std::vector<std::string>& argv,
                const std::map<std::string, std::string>& env) {
  std::string line = "aexec_prog: ";
  for (const auto& a : argv) line += a + " ";
  line = tarn::redact(line) + "\n";
  std::fputs(line.c_str(), stdout);
  // Flushed before the fork, so the child's copy of the buffer is empty.
  std::fflush(stdout);
  tarn::ExecImage image(argv, env);
  tarn::SpawnOptions opts;
  opts.on_exec_failure = tarn::aexec_prog_failed;
  tarn::spawn_program(image, opts);
}
