// The runner behind the daemon's docker and ctr queries: an argument vector
// (no shell), a time bound, a bound on the output kept, and the real exit
// status even where SIGCHLD is ignored.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tarn {

// One program run as an argument vector: exit code (-1 when none could be
// had, 124 on time-out), standard output and, apart, standard error.
struct ExecOut {
  int status = -1;
  std::string out;
  std::string err;
  // The output passed the runner's bound: the program was ended there and
  // `out` and `err` hold what came before (status -1).
  bool too_large = false;
};
using ArgvRunner = std::function<ExecOut(const std::vector<std::string>& argv)>;

// A docker query that takes longer than this is treated as docker not
// answering; the main loop must not hang on a stuck engine.
inline constexpr std::chrono::milliseconds kDockerQueryBound{60000};
// Most output bytes a query keeps by default; far more than any docker
// answer the daemon reads.
inline constexpr size_t kDockerQueryMaxOutput = size_t{64} << 20;

// run_argv_bounded with the query bounds above.
ExecOut run_docker_query(const std::vector<std::string>& argv);
// The same runner with bounds of the caller's: past `bound` the program's
// whole process group ends and the status is 124; past `max_output` bytes of
// output (both streams) it ends too, with too_large set. `env` is set over
// the caller's environment in the program alone; `input` is written to its
// standard input (/dev/null when empty), then closed. Neither the arguments,
// the environment nor the input are logged.
ExecOut run_argv_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds bound,
                         const std::map<std::string, std::string>& env = {}, const std::string& input = {},
                         size_t max_output = kDockerQueryMaxOutput);

}  // namespace tarn
