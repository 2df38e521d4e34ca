/*
 * Runs one program under a deadline. Its output comes through a close-on-exec pipe, and the
 * program leads its own process group. run_bounded reads until the output ends or the deadline
 * passes, and keeps at most max_output bytes. After that, the same deadline bounds the wait on the
 * child's status descriptor. On a time-out, end_group sends SIGTERM to the group, allows 200 ms,
 * and sends SIGKILL before collecting the status.
 */
#include "foundation/bounded_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/spawn.h"

namespace tarn {

namespace {

using clock_type = std::chrono::steady_clock;

// Exit code of a child whose exec failed, after it writes the reason: 127, as BoundedResult
// documents.
int exec_failed(int err) {
  write_error_line("execvp", err);
  return 127;
}

// Milliseconds left for poll: 0 once the deadline has passed, and at most 1000000 so the count
// fits an int.
int millis_left(clock_type::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Waits until `fd` is readable or the deadline passes; false on the latter.
bool wait_readable(int fd, clock_type::time_point deadline) {
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int ms = millis_left(deadline);
    int rc = ::poll(&p, 1, ms);
    if (rc > 0) return true;
    if (rc == 0) return false;
    // Any poll error other than an interruption is reported like a passed deadline.
    if (errno != EINTR) return false;
  }
}

// The group > 1 checks keep kill from reaching every process (-1) or the caller's own group (0)
// when no child pid is known.
void end_group(WatchedChild& child) {
  const pid_t group = child.pid();
  if (group > 1) ::kill(-group, SIGTERM);
  auto grace = clock_type::now() + std::chrono::milliseconds(200);
  if (!(wait_readable(child.status_fd(), grace) && child.collect(false))) {
    if (group > 1) ::kill(-group, SIGKILL);
    child.collect(true);
  }
}

}  // namespace

BoundedResult run_bounded(const std::vector<std::string>& argv, const BoundedOptions& opts) {
  BoundedResult r;
  int p[2] = {-1, -1};
  if (!opts.discard_output && ::pipe2(p, O_CLOEXEC) < 0) return r;
  ExecImage image(argv, opts.env);
  const bool null_err = opts.discard_output || (!opts.merge_stderr && opts.discard_stderr);
  const int null_fd = null_err ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  SpawnOptions so;
  so.stdout_fd = opts.discard_output ? null_fd : p[1];
  so.stderr_fd = opts.merge_stderr && !opts.discard_output ? p[1] : null_fd;
  so.own_process_group = true;
  so.on_exec_failure = exec_failed;
  WatchedChild child;
  const bool started = (!opts.discard_output || null_fd >= 0) && child.start(image, so);
  if (null_fd >= 0) ::close(null_fd);
  // The parent's write end must close, or the read loop would never see end of output.
  if (p[1] >= 0) ::close(p[1]);
  if (!started) {
    if (p[0] >= 0) ::close(p[0]);
    return r;
  }
  r.started = true;
  const auto deadline = clock_type::now() + opts.limit;

  char buf[4096];
  // With discard_output there is no pipe, so the read loop is skipped.
  bool eof = p[0] < 0;
  while (!eof) {
    if (!wait_readable(p[0], deadline)) {
      r.timed_out = true;
      break;
    }
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) {
      eof = true;
      break;
    }
    // Reading goes on past the cap so the writer never blocks. With max_output 10, 8 bytes kept
    // and 5 read, 2 bytes are appended and truncated is set.
    size_t room = opts.max_output > r.output.size() ? opts.max_output - r.output.size() : 0;
    size_t take = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
    r.output.append(buf, take);
    if (take < static_cast<size_t>(n)) r.truncated = true;
  }
  if (p[0] >= 0) ::close(p[0]);

  // The output may end before the program does (it closed its streams).
  if (!r.timed_out && !(wait_readable(child.status_fd(), deadline) && child.collect(false)))
    r.timed_out = !child.done();
  if (r.timed_out) {
    end_group(child);
    r.status = 124;
  } else {
    r.status = child.exit_code();
  }
  return r;
}

}  // namespace tarn
