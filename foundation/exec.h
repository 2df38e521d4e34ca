// The command runners besides SubprocessUnsafe:
//
//   runner                 runs                      reads              waits  result
//   cexec_ / cexec /       shell command ("/bin/sh   standard output    yes    the output
//     tarn::cexec            -c")
//   acexec / tarn::acexec  shell command in a forked standard output,   no     -
//                            child running cexec_      logged by it
//   tarn::execvp_checked_  argument vector (no       stdout and stderr  yes    exit code, output
//                            shell), env additions     on one pipe
//   execvp_                the same                  the same           yes    the output
//   pipe_exec              argument vector with a    standard output    yes    the output
//                            text on standard input
//   aexec_prog             argument vector, env      nothing            no     -
//                            additions
//
// None of them quotes or checks what it is given: shell text must be built
// from checked names or through tarn::shell_quote (foundation/quote.h). The
// synchronous runners cexec_ and tarn::execvp_checked_ have a time limit only
// inside a tarn::ScopedRunLimit of the calling thread (SubprocessUnsafe has
// its own).
//
// Every child restores the default SIGCHLD before exec, and every pipe is
// close-on-exec except the ends a child puts on its standard streams. Only
// tarn::execvp_checked_ reports an exit status, and it is the real one even
// in a process that ignores SIGCHLD (foundation/spawn.h). Commands, outputs
// and arguments in log lines and printed lines are masked
// (foundation/redact.h).
//
// Logger holders (L): deflog_t (the default handle) or
// debug_logger<deflog_t>; a holder that is not set writes no lines.
// Callbacks (F): tarn::stream_fn, the shape of the per-instance output stream
// (a piece and the time of the last accepted piece, or 0.0; true when
// accepted), or null_ft for none. An empty std::function counts as none.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/link_fd.h"
#include "foundation/log.h"
#include "foundation/redact.h"

// No output callback.
struct null_ft {};

namespace tarn {

using stream_fn = std::function<bool(const std::string&, double)>;

namespace execdetail {

// Runs "/bin/sh -c command" with its standard output on a pipe and hands the
// output back in the pieces fgets would give (one line with its newline, or
// 1023 bytes of a longer one, less the start of a character those bytes end
// inside, each cut at its first NUL byte).
// The limit of the innermost ScopedRunLimit of this thread in this process;
// none (0) in a forked child.
std::chrono::milliseconds run_limit();

class ShellReader {
 public:
  ShellReader() = default;
  ~ShellReader();
  ShellReader(const ShellReader&) = delete;
  ShellReader& operator=(const ShellReader&) = delete;
  // False when the pipe or the fork failed.
  bool open(const char* command);
  // The next piece; false at end of output.
  bool next(std::string& piece);
  // Closes the pipe and waits for the shell.
  void close();

 private:
  bool fill_();
  int fd_ = -1;
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point deadline_{};
  bool limited_ = false;
  std::string command_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

template <class L>
struct is_debug_logger : std::false_type {};
template <class H>
struct is_debug_logger<debug_logger<H>> : std::true_type {};

// The object the messages go to: the pid_logger behind a handle, or the
// debug_logger itself.
template <class L>
decltype(auto) target(const L& log) {
  if constexpr (is_debug_logger<L>::value)
    return (log);
  else
    return (*log);
}

template <class F>
bool has_callback(const F& f) {
  if constexpr (std::is_same_v<F, null_ft>)
    return false;
  else if constexpr (std::is_constructible_v<bool, const F&>)
    return static_cast<bool>(f);
  else
    return true;
}

inline double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace execdetail

}  // namespace tarn

// The core shell runner: logs "cexec_: " and the command at info (when `log`
// is set), runs it and returns its standard output; each piece is also offered
// to `callback`, and the last refused piece once more with 0.0 at the end.
// The exit status is not looked at. Throws std::runtime_error("popen()
// failed!") when the command cannot be started.
template <class L, class F>
std::string cexec_(const char* command, const L& log, const F& callback) {
  using tarn::execdetail::target;
  if (log) target(log).info(std::string("cexec_: ") + tarn::redact(command ? command : ""));
  tarn::execdetail::ShellReader reader;
  if (!command || !reader.open(command)) {
    std::puts("cexec_[137]: popen failed!\n\n!");
    if (log) target(log).error(std::string("popen failed!"));
    throw std::runtime_error("popen() failed!");
  }
  const bool offer = tarn::execdetail::has_callback(callback);
  std::string result;
  std::string piece;
  std::string held;
  double last_accepted = 0.0;
  for (long reads = 0; reads < 100000001L && reader.next(piece); ++reads) {
    result += piece;
    if (!offer) continue;
    if constexpr (!std::is_same_v<F, null_ft>) {
      if (callback(piece, last_accepted))
        last_accepted = tarn::execdetail::now_seconds();
      else
        held = piece;
    }
  }
  if constexpr (!std::is_same_v<F, null_ft>) {
    if (offer && !held.empty()) callback(held, 0.0);
  }
  reader.close();
  return result;
}

// cexec_ for a std::string; the empty command runs nothing. With the default
// handle as holder it also logs the output at trace.
template <class L, class F>
std::string cexec(const std::string& command, const L& log, const F& callback) {
  if (command.empty()) return std::string();
  std::string out = cexec_(command.c_str(), log, callback);
  if constexpr (!tarn::execdetail::is_debug_logger<L>::value) {
    if (log) tarn::execdetail::target(log).trace(tarn::redact(out));
  }
  return out;
}

// Fire and forget: logs "acexec: " and the command, forks and returns true at
// once (also when the fork failed). The child runs cexec_, logs
// "acexec: COMMAND result: OUTPUT" and exits with status 0 through _exit. The
// child is never waited for: where SIGCHLD is ignored the kernel reaps it,
// elsewhere it stays a zombie until the calling process ends.
template <class L, class F>
bool acexec(const std::string& command, const L& log, const F& callback) {
  using tarn::execdetail::target;
  if (log) target(log).info(std::string("acexec: ") + tarn::redact(command));
  pid_t pid = ::fork();
  if (pid != 0) return true;
  // The middle child lives as long as the command: it must not keep the
  // controller link open.
  tarn::close_link_after_fork();
  try {
    std::string out = cexec_(command.c_str(), log, callback);
    if (log) target(log).info(std::string("acexec: ") + tarn::redact(command) + " result: " + tarn::redact(out));
  } catch (const std::exception& e) {
    if (log) target(log).error(std::string("exception : ") + e.what());
  } catch (...) {
    if (log) target(log).error(std::string("exception(unknown): "));
  }
  ::_exit(0);
}

namespace tarn {

// A time limit for the synchronous runners of the calling thread (cexec_,
// tarn::cexec, tarn::execvp_checked_) while the object lives: each program
// then leads a process group of its own, and the whole group is killed
// (SIGKILL) once `limit` has passed since it started; the output read so far
// is the result, and execvp_checked_ answers 124. Meant for the main loop,
// whose timer rows and start-up steps must never wait without a bound. The
// innermost scope holds; a limit of 0 or less means none; a child forked
// meanwhile (acexec's, a command's) runs without it.
class ScopedRunLimit {
 public:
  explicit ScopedRunLimit(std::chrono::milliseconds limit);
  ~ScopedRunLimit();
  ScopedRunLimit(const ScopedRunLimit&) = delete;
  ScopedRunLimit& operator=(const ScopedRunLimit&) = delete;

 private:
  long long saved_ms_;
  int saved_pid_;
};

// Quiet (verbose false): cexec_ through a debug_logger on the default handle,
// which logs the command only. Verbose: cexec with the default handle, which
// also logs the output at trace. The empty command gives the empty text.
std::string cexec(const std::string& command, bool verbose);

// acexec with the default handle and no callback.
void acexec(const std::string& command);

// Runs `argv` (argv[0] searched on the PATH) without a shell, with `env` set
// over the inherited environment, standard output and standard error on one
// pipe. Returns the exit code (exit status; 128 plus the signal number when
// killed; -1 when the pipe or fork failed or no status could be had) and the
// output, each 127-byte read cut at its first NUL byte. A program that cannot
// be started gives 1 and the line "execvp: REASON". Logs "parent waiting on
// child {}" at debug.
std::pair<int, std::string> execvp_checked_(const std::vector<std::string>& argv,
                                            const std::map<std::string, std::string>& env);

}  // namespace tarn

// tarn::execvp_checked_ without the exit code; the empty text when the pipe or
// the fork failed.
std::string execvp_(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env);

// Fire and forget: prints "aexec_prog: " and every argument followed by a
// blank, forks and runs `argv` with `env` without a shell; never waits. When
// the program cannot be started the child prints "child process execve
// failed: REASON", "child process execve failed!" and "aexec_prog result: -1 "
// and exits with 1.
void aexec_prog(const std::vector<std::string>& argv,
                const std::map<std::string, std::string>& env);

namespace tarn::execdetail {
// pipe_exec's work; errors are reported through `log_error`.
std::string pipe_exec_impl(const char* program, const char* const* argv, const std::string& input,
                           const std::function<void(const char*)>& log_error);
}  // namespace tarn::execdetail

// Runs `program` (searched on the PATH) with the null-terminated `argv`, no
// shell; writes `input` to its standard input while reading its standard
// output, then closes the input. Returns the whole output up to its first NUL
// byte once the program has ended. Standard error stays the caller's. The
// empty text after logging "pipe_exec: Could not open pipe", "pipe_exec: could
// not fork" or "pipe_exec: Error writing to input pipe" (the program stopped
// reading) or "pipe_exec: execvp failed" (the program cannot be started) at
// error.
template <class L>
std::string pipe_exec(const char* program, const char* const* argv, const std::string& input,
                      const L& log) {
  return tarn::execdetail::pipe_exec_impl(program, argv, input, [&log](const char* text) {
    if (log) tarn::execdetail::target(log).error(std::string(text));
  });
}
