/*
 * Runs one command in its own process group through a WatchedChild, with non-blocking pipes for
 * standard output and error and, in the argument-vector form, for standard input. The constructors
 * start the command at once. output() polls both read ends and the input end, passing
 * UTF-8-aligned pieces to the callbacks. wait() polls the watcher's status descriptor while
 * draining the pipes. Both compare the time left with the limit and on expiry call time_out_,
 * which kills the group and records 124; once exit_code_ is set, later calls return without
 * reading.
 */
#include "foundation/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "foundation/log.h"
#include "foundation/redact.h"
#include "foundation/strutil.h"

namespace tarn {

namespace {

// Each read, and so each piece, is at most 1023 bytes; output() lowers this by the held partial
// character, so the piece including it stays within the bound.
constexpr size_t kReadSize = 1023;
// poll wakes at least every 100 ms, so the time limit is rechecked even when the command is
// silent.
constexpr int kPollCapMs = 100;
constexpr auto kTermGrace = std::chrono::milliseconds(100);
// After SIGKILL the watcher reports as soon as it is scheduled; the bound
// only keeps a process stuck in the kernel from holding the caller for good,
// and is wide enough for a heavily loaded machine.
constexpr auto kReapAfterKill = std::chrono::seconds(10);

// Wall-clock seconds since the epoch, the unit callbacks receive as last_accepted.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void set_nonblocking(int fd, bool on) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return;
  ::fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

// Signal 0 sent to the negative group id only probes the group; EPERM means a member exists but
// cannot be signalled, so it still counts as alive.
bool group_alive(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

}  // namespace

// Setting -1 after closing makes a second close, such as cleanup after a failed start and again in
// the destructor, skip descriptor numbers that may since belong to something else.
void SubprocessUnsafe::Pipe::close() {
  if (read_fd != -1) ::close(read_fd);
  read_fd = -1;
  if (write_fd != -1) ::close(write_fd);
  write_fd = -1;
}

SubprocessUnsafe::SubprocessUnsafe(std::string command, std::chrono::milliseconds timeout)
    : command_(std::move(command)), timeout_(timeout), start_time_(std::chrono::steady_clock::now()) {
  get_deflog()->info("SubprocessUnsafe cexec_: {}", redact(command_));
  // false creates no stdin pipe, so the shell keeps the caller's standard input.
  start_(ExecImage({"sh", "-c", command_}), false);
}

SubprocessUnsafe::SubprocessUnsafe(const std::vector<std::string>& argv, std::string input,
                                   std::chrono::milliseconds timeout,
                                   const std::map<std::string, std::string>& env)
    : input_(std::move(input)), timeout_(timeout), start_time_(std::chrono::steady_clock::now()) {
  // The blank-joined text serves only the log lines.
  for (const auto& a : argv) command_ += (command_.empty() ? "" : " ") + a;
  get_deflog()->info("SubprocessUnsafe execvp: {}", redact(command_));
  start_(ExecImage(argv, env), true);
}

namespace {
// 127 is the exit code the header gives for a program that cannot be started.
int exec_failed(int err) {
  write_error_line("execvp", err);
  return 127;
}
}  // namespace

void SubprocessUnsafe::start_(const ExecImage& image, bool with_input) {
  int p[2];
  // O_CLOEXEC keeps these ends out of any other program this process starts.
  bool ok = ::pipe2(p, O_CLOEXEC) == 0;
  if (ok) {
    stdout_pipe_ = {p[0], p[1]};
    ok = ::pipe2(p, O_CLOEXEC) == 0;
  }
  if (ok) {
    stderr_pipe_ = {p[0], p[1]};
    if (with_input) {
      ok = ::pipe2(p, O_CLOEXEC) == 0;
      if (ok) stdin_pipe_ = {p[0], p[1]};
    }
  }
  if (!ok) {
    // errno is saved before cleanup, whose close calls may change it.
    int e = errno;
    cleanup();
    get_deflog()->error("Failed to create pipes: {}", std::strerror(e));
    throw std::runtime_error("pipe() failed");
  }
  SpawnOptions opts;
  opts.stdin_fd = stdin_pipe_.read_fd;
  opts.stdout_fd = stdout_pipe_.write_fd;
  opts.stderr_fd = stderr_pipe_.write_fd;
  opts.own_process_group = true;
  if (with_input) opts.on_exec_failure = exec_failed;
  bool fork_failed = false;
  if (!child_.start(image, opts, &fork_failed)) {
    int e = errno;
    cleanup();
    if (!fork_failed) {
      get_deflog()->error("Failed to create pipes: {}", std::strerror(e));
      throw std::runtime_error("pipe() failed");
    }
    get_deflog()->error("Fork failed: {}", std::strerror(e));
    throw std::runtime_error("fork() failed");
  }
  pid_ = child_.pid();
  // The parent closes the child's ends: while it held a write end, the read end would never reach
  // end of file after the command exits.
  for (int* fd : {&stdout_pipe_.write_fd, &stderr_pipe_.write_fd, &stdin_pipe_.read_fd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  set_nonblocking(stdout_pipe_.read_fd, true);
  set_nonblocking(stderr_pipe_.read_fd, true);
  // The input end is non-blocking, so a feed never stalls the loops; the first feed happens here,
  // later ones whenever poll reports it writable.
  if (stdin_pipe_.write_fd >= 0) {
    set_nonblocking(stdin_pipe_.write_fd, true);
    feed_input_();
  }
}

void SubprocessUnsafe::feed_input_() { feed_pipe(stdin_pipe_.write_fd, input_, input_sent_); }

SubprocessUnsafe::~SubprocessUnsafe() {
  // The destructor cannot let an exception out, so one from wait is dropped before the pipes are
  // closed.
  if (!exit_code_) {
    try {
      wait();
    } catch (...) {
    }
  }
  cleanup();
}

std::optional<long long> SubprocessUnsafe::remaining_ms_() const {
  // Example: with a 500 ms limit and 620 ms elapsed this gives -120, which callers treat as
  // expired.
  if (timeout_.count() <= 0) return std::nullopt;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start_time_);
  return static_cast<long long>((timeout_ - elapsed).count());
}

bool SubprocessUnsafe::is_timeout_exceeded() const {
  if (timeout_.count() <= 0) return false;
  return std::chrono::steady_clock::now() - start_time_ > timeout_;
}

SubprocessUnsafe::ReadResult SubprocessUnsafe::read_piece_(int& fd, std::string& piece, size_t most) {
  char buf[kReadSize];
  ssize_t n = ::read(fd, buf, std::min(most, sizeof buf));
  if (n > 0) {
    piece.assign(buf, static_cast<size_t>(n));
    return ReadResult::data;
  }
  // Nothing ready yet, or an interrupted read, leaves the descriptor open for a later poll.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return ReadResult::again;
  if (n < 0) get_deflog()->debug("Read completed or error: {}", std::strerror(errno));
  ::close(fd);
  fd = -1;
  return ReadResult::closed;
}

std::optional<std::string> SubprocessUnsafe::read_from_pipe(int fd, bool blocking) {
  if (fd == -1 || exit_code_) return std::nullopt;
  char buf[kReadSize];
  ssize_t n;
  if (blocking) {
    // The descriptor is blocking only for this read; afterwards it is non-blocking again, as the
    // poll loops need.
    set_nonblocking(fd, false);
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    set_nonblocking(fd, true);
    if (n <= 0) return std::nullopt;
  } else {
    n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (n == 0 || errno != EAGAIN)
        get_deflog()->debug("Read completed or error: {}", std::strerror(n == 0 ? 0 : errno));
      return std::nullopt;
    }
  }
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> SubprocessUnsafe::read_stdout(bool blocking) {
  return read_from_pipe(stdout_pipe_.read_fd, blocking);
}

std::optional<std::string> SubprocessUnsafe::read_stderr(bool blocking) {
  return read_from_pipe(stderr_pipe_.read_fd, blocking);
}

std::optional<int> SubprocessUnsafe::output(callback_t on_stdout, callback_t on_stderr) {
  if (exit_code_) return std::nullopt;
  get_deflog()->info("cexec_({}): streaming output", redact(command_));
  double last_accepted = 0.0;
  // Index 0 is standard output and 1 standard error; which[] maps each pollfd slot back to them,
  // with 2 for standard input.
  int* fds[2] = {&stdout_pipe_.read_fd, &stderr_pipe_.read_fd};
  callback_t* callbacks[2] = {&on_stdout, &on_stderr};
  std::string held[2];
  // The start of a character a read ended inside: it leads the next piece,
  // so that no piece splits a character (pieces become JSON strings).
  std::string partial[2];
  // Until both pipes reach end of file: a command that ends quickly may leave
  // much output behind it, and a closed pipe is simply no longer polled.
  while (*fds[0] >= 0 || *fds[1] >= 0) {
    int wait_ms = kPollCapMs;
    if (auto left = remaining_ms_()) {
      // On expiry output returns 124 straight away, without reading the rest of the pipes.
      if (*left <= 0) return time_out_();
      wait_ms = static_cast<int>(std::min<long long>(*left, kPollCapMs));
    }
    struct pollfd pfd[3];
    int which[3];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (*fds[i] < 0) continue;
      pfd[n] = {*fds[i], POLLIN, 0};
      which[n++] = i;
    }
    if (stdin_pipe_.write_fd >= 0) {
      pfd[n] = {stdin_pipe_.write_fd, POLLOUT, 0};
      which[n++] = 2;
    }
    int rc = ::poll(pfd, n, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      // A poll error other than EINTR ends the streaming; wait() below still collects the exit
      // code.
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (!pfd[k].revents) continue;
      int i = which[k];
      if (i == 2) {
        feed_input_();
        continue;
      }
      std::string piece;
      // Example: with E2 held, at most 1022 bytes are read; reading 82 AC 41 makes E2 82 AC 41,
      // all whole, so partial empties. A read ending in E2 82 instead holds those two bytes back.
      const ReadResult got = read_piece_(*fds[i], piece, kReadSize - partial[i].size());
      if (got == ReadResult::again) continue;
      if (got == ReadResult::data) {
        piece.insert(0, partial[i]);
        const size_t whole = utf8_whole_prefix(piece);
        partial[i] = piece.substr(whole);
        piece.resize(whole);
        // A piece made only of an unfinished character calls nothing and waits for the next read.
        if (piece.empty()) continue;
      } else {
        // The output ended inside a character: those bytes go as they are.
        if (partial[i].empty()) continue;
        piece = std::move(partial[i]);
        partial[i].clear();
      }
      // An accepted piece moves last_accepted to now; a refused one replaces held[i], so only the
      // latest refused piece of each stream is kept.
      if ((*callbacks[i])(piece, last_accepted))
        last_accepted = now_seconds();
      else
        held[i] = std::move(piece);
    }
  }
  for (int i = 0; i < 2; ++i)
    if (!held[i].empty()) (*callbacks[i])(held[i], 0.0);
  return wait();
}

int SubprocessUnsafe::wait() {
  if (exit_code_) return *exit_code_;
  // The loop ends once child_.collect(false) succeeds; between tries it sleeps in poll.
  while (!child_.collect(false)) {
    // Without a limit, -1 makes poll wait until a descriptor is ready.
    int wait_ms = -1;
    if (auto left = remaining_ms_()) {
      if (*left <= 0) return time_out_();
      wait_ms = static_cast<int>(std::min<long long>(*left, kPollCapMs));
    }
    // Output nobody asked for is drained, so the command never blocks on a
    // full pipe while we wait for it.
    struct pollfd pfd[4];
    int* fds[3] = {nullptr, &stdout_pipe_.read_fd, &stderr_pipe_.read_fd};
    nfds_t n = 0;
    // The status descriptor sits in slot 0, and the loop below starts at 1: its readiness only
    // wakes poll, and the next collect takes the status.
    pfd[n++] = {child_.status_fd(), POLLIN, 0};
    int* polled[4] = {nullptr, nullptr, nullptr, nullptr};
    for (int i = 1; i < 3; ++i) {
      if (*fds[i] < 0) continue;
      polled[n] = fds[i];
      pfd[n++] = {*fds[i], POLLIN, 0};
    }
    // The input slot leaves polled[] null, which marks it for feed_input_.
    if (stdin_pipe_.write_fd >= 0) pfd[n++] = {stdin_pipe_.write_fd, POLLOUT, 0};
    int rc = ::poll(pfd, n, wait_ms);
    // A poll time-out or error, EINTR included, just starts the next round, which checks the
    // status and the time limit again.
    if (rc <= 0) continue;
    for (nfds_t k = 1; k < n; ++k) {
      if (!pfd[k].revents) continue;
      if (!polled[k]) {
        feed_input_();
        continue;
      }
      std::string dropped;
      // Drained bytes are dropped; end of file closes the pipe and stops polling it.
      read_piece_(*polled[k], dropped, kReadSize);
    }
  }
  return record_exit_code_(child_.exit_code());
}

int SubprocessUnsafe::record_exit_code_(int code) {
  exit_code_ = code;
  if (code != 0) get_deflog()->warn("'{}' returned exit code {}", redact(command_), code);
  return code;
}

int SubprocessUnsafe::time_out_() {
  terminate_process();
  // Setting the code makes later wait or output calls return at once instead of polling the killed
  // group.
  exit_code_ = 124;
  get_deflog()->warn("'{}' timed out after {} ms", redact(command_),
                     static_cast<long long>(timeout_.count()));
  return 124;
}

void SubprocessUnsafe::terminate_process() {
  if (pid_ < 1) return;
  ::kill(-pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + kTermGrace;
  while (group_alive(pid_) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (group_alive(pid_)) ::kill(-pid_, SIGKILL);
  // Collect the watcher's report so no process is left behind.
  auto report_by = std::chrono::steady_clock::now() + kReapAfterKill;
  // After the kill it waits up to 10 s for the watcher's report, retrying on EINTR with the time
  // left, and stops at the limit or on another poll error.
  while (child_.status_fd() >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(report_by - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd pfd = {child_.status_fd(), POLLIN, 0};
    int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc > 0) {
      child_.collect(true);
      break;
    }
    if (rc == 0 || errno != EINTR) break;
  }
}

void SubprocessUnsafe::cleanup() {
  stdout_pipe_.close();
  stderr_pipe_.close();
  stdin_pipe_.close();
}

void SubprocessUnsafe::waitn() {
  try {
    wait();
  } catch (const std::exception& e) {
    get_deflog()->error("Exception caught waiting for child process: {}", e.what());
  } catch (...) {
    get_deflog()->error(std::string("Exception caught waiting for child process: unknown"));
  }
}

bool SubprocessUnsafe::outputn(callback_t on_stdout, callback_t on_stderr) {
  try {
    // true means output returned, including after a time-out; false only when it threw.
    output(std::move(on_stdout), std::move(on_stderr));
    return true;
  } catch (const std::exception& e) {
    get_deflog()->error("Exception caught getting output for child process: {}", e.what());
  } catch (...) {
    get_deflog()->error(std::string("Exception caught getting output for process: unknown"));
  }
  return false;
}

}  // namespace tarn
