/*
 * Runs a program from an argument vector in its own process group, gathering standard output and
 * error through pipes and feeding any input, all under one deadline and one output bound.
 * run_docker_query is this call with the docker query bounds. A single poll loop drains both
 * output pipes until both close or a bound is passed. The child is then waited for under the same
 * deadline. On time-out or overflow its whole group gets SIGTERM, then SIGKILL.
 */
#include "instances/docker_query.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/log.h"
#include "foundation/spawn.h"

namespace tarn {

ExecOut run_docker_query(const std::vector<std::string>& argv) {
  return run_argv_bounded(argv, kDockerQueryBound);
}

ExecOut run_argv_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds bound,
                         const std::map<std::string, std::string>& env, const std::string& input,
                         size_t max_output) {
  ExecOut res;
  // in_p stays {-1, -1} without input, so its closes are skipped and poll ignores its slot.
  int out_p[2], err_p[2], in_p[2] = {-1, -1};
  if (::pipe2(out_p, O_CLOEXEC) != 0) return res;
  if (::pipe2(err_p, O_CLOEXEC) != 0) {
    ::close(out_p[0]);
    ::close(out_p[1]);
    return res;
  }
  if (!input.empty() && ::pipe2(in_p, O_CLOEXEC) != 0) {
    for (int fd : {out_p[0], out_p[1], err_p[0], err_p[1]}) ::close(fd);
    return res;
  }
  int devnull = input.empty() ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  ExecImage image(argv, env);
  SpawnOptions opts;
  opts.stdin_fd = input.empty() ? devnull : in_p[0];
  opts.stdout_fd = out_p[1];
  opts.stderr_fd = err_p[1];
  opts.own_process_group = true;
  WatchedChild child;
  bool started = child.start(image, opts);
  // errno is saved before the closes can change it, for the start-failure message. The parent also
  // drops its copies of the child's write ends; otherwise the reads below would never see end of
  // file.
  int start_err = errno;
  ::close(out_p[1]);
  ::close(err_p[1]);
  if (devnull >= 0) ::close(devnull);
  if (in_p[0] >= 0) ::close(in_p[0]);
  int in_fd = in_p[1];
  if (!started) {
    ::close(out_p[0]);
    ::close(err_p[0]);
    if (in_fd >= 0) ::close(in_fd);
    res.err = std::string("cannot start ") + (argv.empty() ? "" : argv[0]) + ": " + std::strerror(start_err);
    return res;
  }
  // A non-blocking input pipe keeps a child that does not read its input from stalling the loop.
  if (in_fd >= 0) ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  size_t fed = 0;
  feed_pipe(in_fd, input, fed);
  auto deadline = std::chrono::steady_clock::now() + bound;
  int fds[2] = {out_p[0], err_p[0]};
  std::string* sinks[2] = {&res.out, &res.err};
  bool timed_out = false, too_big = false;
  while (fds[0] >= 0 || fds[1] >= 0) {
    // Poll waits at most 1000 ms, so the deadline is checked at least once a second.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    struct pollfd pfd[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    int pr = ::poll(pfd, 3, static_cast<int>(std::min<long long>(left, 1000)));
    // EINTR goes round again. Any other poll error ends reading and moves on to waiting for the
    // child.
    if (pr < 0 && errno != EINTR) break;
    if (in_fd >= 0 && (pfd[2].revents & (POLLOUT | POLLERR | POLLHUP))) feed_pipe(in_fd, input, fed);
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !(pfd[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of file or a read error closes that stream. The loop ends once both are closed.
      if (n <= 0) {
        ::close(fds[i]);
        fds[i] = -1;
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(n));
      // Both streams count together: 40 MiB of output plus 25 MiB of errors passes the 64 MiB
      // default.
      if (res.out.size() + res.err.size() > max_output) too_big = true;
    }
    if (too_big) break;
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  if (in_fd >= 0) ::close(in_fd);
  // A program that closed its outputs may still run: the same bound applies.
  while (!timed_out && !too_big && !child.collect(false)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    struct pollfd pfd = {child.status_fd(), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
  // The negative pid signals the whole process group, so programs the child started end too. It
  // gets 100 ms between SIGTERM and SIGKILL.
  if (timed_out || too_big) {
    ::kill(-child.pid(), SIGTERM);
    ::usleep(100000);
    ::kill(-child.pid(), SIGKILL);
    child.collect(true);
    get_deflog()->warn("{} {}: {}", argv.empty() ? "" : argv[0], argv.size() > 1 ? argv[1] : "",
                       timed_out ? "timed out" : "output too large");
    res.status = timed_out ? 124 : -1;
    res.too_large = too_big;
    return res;
  }
  res.status = child.exit_code();
  return res;
}

}  // namespace tarn
