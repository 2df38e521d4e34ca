// One program run with a deadline: outside tools (nvidia-smi, docker exec
// into a renter's instance, sudo steps) can hang, and a hung one must never
// stall the caller or be read as an empty answer.
//
// The program runs from an argument vector (no shell) as the leader of its
// own process group; when the deadline passes the whole group gets SIGTERM,
// then SIGKILL, and the result says so. The exit status is the real one even
// in a process that ignores SIGCHLD (foundation/spawn.h). Safe on any
// thread; allocates before the fork only.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace tarn {

struct BoundedOptions {
  std::chrono::milliseconds limit{10000};
  // Bytes kept of the output; the rest is read and dropped, so a chatty
  // program neither blocks nor grows the caller.
  std::size_t max_output = std::size_t(1) << 20;
  // Standard error into the same pipe (true) or left to the caller's.
  bool merge_stderr = true;
  // Without merge_stderr: standard error (the child's own exec failure
  // message too) goes to /dev/null instead of the caller's.
  bool discard_stderr = false;
  // Standard output and error both to /dev/null, for a program whose output
  // nothing uses: nothing is read or kept.
  bool discard_output = false;
  // Set in the child over the inherited environment.
  std::map<std::string, std::string> env;
};

struct BoundedResult {
  bool started = false;    // false: no pipe or no fork; nothing ran
  bool timed_out = false;  // the deadline ended the process group
  bool truncated = false;  // output longer than max_output
  // Exit code (128 + signal for a killed program, 127 when it could not be
  // executed, 124 after a time-out, -1 when nothing ran).
  int status = -1;
  std::string output;

  bool ok() const { return started && !timed_out && status == 0; }
};

BoundedResult run_bounded(const std::vector<std::string>& argv, const BoundedOptions& opts);

// Seconds of a limit, for log lines and messages.
inline long long seconds_of(std::chrono::milliseconds d) { return (d.count() + 999) / 1000; }

}  // namespace tarn
