// One shell command ("sh -c COMMAND") with its standard output and standard
// error on two pipes, an optional time limit, and the real exit status.
//
// The owner either streams the output to two callbacks while the command runs
// (output), or only waits for the exit code (wait; the output is read and
// dropped, so a chatty command never blocks on a full pipe). Exit codes: the
// command's exit status, 128 plus the signal number when it was killed, 124
// when the time limit struck, -1 when no status could be had. The status is
// real even in a process that ignores SIGCHLD (see foundation/spawn.h).
//
// The command leads its own process group; a time-out sends SIGTERM to the
// whole group, then SIGKILL 100 ms later to whatever is left, so grandchildren
// of the shell end too. Standard input is the caller's. Command text and
// output in log lines are masked (foundation/redact.h).
//
// The second form runs an argument vector without a shell, with a text of the
// caller's on its standard input (written while the output is read, then
// closed; never logged): the way to hand a program a secret.
//
// An object belongs to the thread that made it and lives on its stack.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/spawn.h"

namespace tarn {

class SubprocessUnsafe {
 public:
  // A piece of output and the time (seconds since the epoch, system clock) of
  // the last piece either callback accepted during this output call, 0.0 at
  // first. Returns true when it accepted (passed on) the piece. The shape of
  // the per-instance output stream.
  using callback_t = std::function<bool(const std::string& piece, double last_accepted)>;

  struct Pipe {
    int read_fd = -1;
    int write_fd = -1;
    // Closes each open end and marks it -1.
    void close();
  };

  // Starts the command; a time limit of 0 or less means none. Throws
  // std::runtime_error("pipe() failed") or ("fork() failed").
  SubprocessUnsafe(std::string command, std::chrono::milliseconds timeout);
  // `argv` (argv[0] searched on the PATH) without a shell, `input` on its
  // standard input, `env` set over the inherited environment. A program that
  // cannot be started ends with 127 and "execvp: REASON" on its standard
  // error. Throws like the shell form.
  SubprocessUnsafe(const std::vector<std::string>& argv, std::string input,
                   std::chrono::milliseconds timeout,
                   const std::map<std::string, std::string>& env = {});
  // Waits for the command when its exit code is not known yet.
  ~SubprocessUnsafe();
  SubprocessUnsafe(const SubprocessUnsafe&) = delete;
  SubprocessUnsafe& operator=(const SubprocessUnsafe&) = delete;

  // The exit code; waits for it (draining both pipes) when not known yet.
  int wait();
  // Streams both outputs to the callbacks until both pipes reach end of file,
  // then returns wait(). Each piece is one read of at most 1023 bytes, less
  // the start of a character the read ended inside, which leads the next
  // piece instead (the bytes of a character that never completes end the
  // output as they are). Empty at once, calling nothing, when the exit code is
  // already known; 124 when the time limit strikes. A piece a callback refused
  // is offered once more with 0.0 at the end (the last refused one per stream).
  // An exception of a callback passes to the caller.
  std::optional<int> output(callback_t on_stdout, callback_t on_stderr);
  // wait() / output() with every exception caught and logged.
  void waitn();
  bool outputn(callback_t on_stdout, callback_t on_stderr);

  // One read of at most 1023 bytes; empty at end of file, on error, when
  // nothing is there (non-blocking) or when the exit code is known.
  std::optional<std::string> read_from_pipe(int fd, bool blocking);
  std::optional<std::string> read_stdout(bool blocking);
  std::optional<std::string> read_stderr(bool blocking);

  // SIGTERM to the command's process group, SIGKILL 100 ms later when any of
  // it is left.
  void terminate_process();
  bool is_timeout_exceeded() const;
  // Closes every open pipe end.
  void cleanup();

  pid_t pid() const { return pid_; }
  const std::string& command() const { return command_; }

 private:
  enum class ReadResult { data, again, closed };
  void start_(const ExecImage& image, bool with_input);
  // Writes what the pipe takes of the input; closes it when all is written
  // or the program stopped reading.
  void feed_input_();
  // One read of at most `most` bytes (and at most 1023).
  ReadResult read_piece_(int& fd, std::string& piece, size_t most);
  // Milliseconds left before the time limit, or nullopt without one.
  std::optional<long long> remaining_ms_() const;
  int time_out_();
  int record_exit_code_(int code);

  std::string command_;
  pid_t pid_ = -1;
  Pipe stdout_pipe_;
  Pipe stderr_pipe_;
  Pipe stdin_pipe_;
  std::string input_;
  size_t input_sent_ = 0;
  std::optional<int> exit_code_;
  std::chrono::milliseconds timeout_;
  std::chrono::steady_clock::time_point start_time_;
  WatchedChild child_;
};

}  // namespace tarn
