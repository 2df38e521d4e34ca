/*
 * Runs curl as an argument vector for bounded HTTPS GET and PUT. https_get reads curl's standard
 * output through a pipe under its own deadline and size cap. It kills curl's process group on
 * overrun, then judges the result by the exit status. https_put hands the body to pipe_exec on
 * standard input.
 */
#include "reporting/https_fetch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/exec.h"
#include "foundation/log.h"
#include "foundation/spawn.h"

namespace tarn {

bool acceptable_https_url(const std::string& url) {
  static const std::string scheme = "https://";
  if (url.size() <= scheme.size() || url.compare(0, scheme.size(), scheme) != 0) return false;
  for (unsigned char ch : url)
    if (ch <= ' ' || ch == 0x7f) return false;
  return true;
}

std::vector<std::string> curl_base_argv(int max_time_seconds) {
  // "=https" in --proto and --proto-redir limits curl to https, including after redirects.
  return {"curl",          "--silent", "--show-error", "--fail", "--proto", "=https", "--proto-redir", "=https",
          "--location",    "--max-redirs", "5", "--connect-timeout", "10", "--max-time",
          std::to_string(max_time_seconds)};
}

std::optional<std::string> https_get(const std::string& url, std::size_t cap, int max_time_seconds,
                                     std::string& why) {
  if (!acceptable_https_url(url)) {
    why = "not an https address";
    return std::nullopt;
  }
  std::vector<std::string> argv = curl_base_argv(max_time_seconds);
  // curl may refuse an oversized body early, and the read loop enforces cap on its own as well.
  argv.insert(argv.end(), {"--max-filesize", std::to_string(cap), url});
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    why = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  ExecImage image(argv);
  SpawnOptions opts;
  opts.stdout_fd = out[1];
  // Its own group lets kill(-pid) below reach curl and anything curl started.
  opts.own_process_group = true;
  WatchedChild child;
  bool started = child.start(image, opts);
  ::close(out[1]);
  if (!started) {
    ::close(out[0]);
    why = std::string("curl could not be started: ") + std::strerror(errno);
    return std::nullopt;
  }
  // curl bounds itself; this is the backstop should it not.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(max_time_seconds + 15);
  std::string body;
  bool over = false, late = false;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // Each poll waits at most one second, so the deadline is rechecked regularly.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error ends the loop, and curl's exit code then decides.
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
    // The body can pass cap by up to one buffer before the loop stops; nothing is returned in that
    // case.
    if (body.size() > cap) {
      over = true;
      break;
    }
  }
  ::close(out[0]);
  if (over || late) ::kill(-child.pid(), SIGKILL);
  // Called after any kill, so curl is reaped on every path.
  child.collect(true);
  if (over) {
    why = "larger than " + std::to_string(cap) + " bytes";
    return std::nullopt;
  }
  if (late) {
    why = "timed out";
    return std::nullopt;
  }
  if (child.exit_code() != 0) {
    why = "curl exit " + std::to_string(child.exit_code());
    return std::nullopt;
  }
  return body;
}

bool https_put(const std::string& url, const std::string& body, int max_time_seconds) {
  if (!acceptable_https_url(url)) {
    get_deflog()->error("task update refused: {} is not an https address", url);
    return false;
  }
  // PUT shares the base vector, so it gets the same protocol limits and time bounds as GET.
  std::vector<std::string> argv = curl_base_argv(max_time_seconds);
  // -X PUT with --data-binary keeps curl's -d content type and the exact bytes.
  argv.insert(argv.end(), {"-X", "PUT", "--data-binary", "@-", url});
  std::vector<const char*> cargv;
  for (const auto& a : argv) cargv.push_back(a.c_str());
  cargv.push_back(nullptr);
  deflog_t& log = get_deflog();
  pipe_exec("curl", cargv.data(), body, log);
  return true;
}

}  // namespace tarn
