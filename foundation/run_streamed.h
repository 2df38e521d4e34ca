// An argument vector (no shell) with a text on its standard input and every
// piece of its output passed on as it arrives: the runner of the commands
// whose progress an instance's owner watches (registry login, pull, build)
// and whose secrets must stay off every command line.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "foundation/exec.h"

namespace tarn {

struct StreamedRun {
  // The exit code as SubprocessUnsafe gives it: the exit status, 128 plus the
  // signal number, 124 after the time limit, 127 when the program cannot be
  // started, -1 when the pipes or the fork could not be made.
  int status = -1;
  // The last piece (at most 1023 bytes) the program wrote to standard error,
  // for the failure message; the runner's own reason when it could not start.
  std::string last_stderr;
};

// Runs `argv` under the watcher of foundation/spawn.h (real status whatever
// the caller does with SIGCHLD; the program leads its own process group, which
// a time-out ends whole). `input` is written to its standard input, then the
// input is closed; it is never logged. Each piece of standard output and
// standard error goes to `stream` (an empty one takes nothing) in the order
// it arrives. A time limit of 0 or less means none. An exception of `stream`
// passes to the caller after the program was ended.
StreamedRun run_streamed(const std::vector<std::string>& argv, const std::string& input,
                         const stream_fn& stream, std::chrono::milliseconds timeout,
                         const std::map<std::string, std::string>& env = {});

}  // namespace tarn
