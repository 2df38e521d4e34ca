// Starting programs for the command runners.
//
// A program starts in a child that shares the caller's memory until it
// executes the program (vfork style): the daemon's address space is never
// copied, which a fork of a large threaded process makes costly. Every child
// restores the default SIGCHLD disposition before it executes the program,
// and the caller prepares argument and environment arrays beforehand, so the
// child allocates nothing and makes only system calls before exec.
//
// The daemon ignores SIGCHLD, so the kernel reaps its children and waitpid
// cannot give their status. WatchedChild is the one way the runners still get
// a real exit status: the kernel files the exit status of a reaped process
// with its pidfd (Linux 6.15 on), which WatchedChild reads; on an older kernel
// the program runs under a small watcher process (forked, with the default
// SIGCHLD) that waits for it and writes its wait status into a pipe.
// The same code runs whatever the caller's disposition is, and nothing here
// changes the caller's own disposition, so waitpid(WNOHANG) answers on the
// caller's other children stay as they were.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

// Argument vector and environment of one program, built in the parent.
// `env_add` entries are set in the child over the inherited environment;
// entries whose name is empty or holds "=" are skipped. An empty argument
// vector fails at exec time with ENOENT.
class ExecImage {
 public:
  ExecImage(const std::vector<std::string>& argv,
            const std::map<std::string, std::string>& env_add = {});
  // `program` is searched on the PATH and run with `argv` as given.
  ExecImage(const std::string& program, const std::vector<std::string>& argv,
            const std::map<std::string, std::string>& env_add = {});
  ExecImage(const ExecImage&) = delete;
  ExecImage& operator=(const ExecImage&) = delete;

  // Runs in the child: executes the program, searching the PATH (the added
  // PATH when one was given), running a file without an interpreter line
  // under /bin/sh. Returns only on failure, with errno set.
  void exec() const noexcept;

 private:
  void init_(const std::map<std::string, std::string>& env_add);

  std::string prog_;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  std::vector<std::string> env_;
  std::vector<char*> envp_;
  // The shell's argument vector for a file without an interpreter line; the
  // child sets the file's slot.
  mutable std::vector<char*> sh_argv_;
  std::string path_;
  bool has_path_ = false;
  bool own_env_ = false;
};

// What the child does before exec. A descriptor that is not -1 is moved onto
// standard input, output or error (one descriptor may serve two streams).
struct SpawnOptions {
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The program leads a new process group, so a time-out can end the whole
  // command, grandchildren included.
  bool own_process_group = false;
  // When not -1 (a close-on-exec pipe's write end), a child whose exec fails
  // writes its errno there as an int, so the caller learns of it.
  int exec_error_fd = -1;
  // Called in the child when exec fails, with its errno; returns the exit
  // status. Must not allocate when used with WatchedChild. Null: status 1.
  int (*on_exec_failure)(int err) = nullptr;
};

// Starts a child that executes `image` and ends with SIGCHLD like a forked
// one; the caller waits for it (or not). Returns the child's pid, or -1 with
// errno set when it cannot be started.
pid_t spawn_program(const ExecImage& image, const SpawnOptions& opts);

// The exit code the runners report for a wait status: the exit status, 128
// plus the signal number of a killed program, -1 for anything else.
int exit_code_of(int wait_status);

// Writes "<label>: <reason>\n" to standard error without stdio or locks, the
// way perror would. Safe in a forked child.
void write_error_line(const char* label, int err) noexcept;

// Writes to a pipe whose reader may be gone must not end the process with
// SIGPIPE: while a guard lives the signal is blocked in this thread, and a
// pending one that a write raised is taken back when it goes.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t set_, old_;
  bool was_pending_ = false;
};

// Writes what the non-blocking pipe `fd` takes of text from `sent` on,
// advancing `sent`; closes the pipe (fd becomes -1) once all is written or
// its reader is gone. Returns at once when the pipe is full.
void feed_pipe(int& fd, const std::string& text, size_t& sent);

// Whether WatchedChild reads exit statuses from pidfds (else: watchers).
bool exit_status_from_pidfd();
// Tests: run every WatchedChild under a watcher, as on an older kernel.
void use_status_watcher(bool on);

// A program whose exit status can be had even when the caller ignores
// SIGCHLD. Owned by one thread; not copyable.
class WatchedChild {
 public:
  WatchedChild() = default;
  ~WatchedChild();
  WatchedChild(const WatchedChild&) = delete;
  WatchedChild& operator=(const WatchedChild&) = delete;

  // Starts the program. On failure returns false with errno set and
  // `fork_failed` telling a failed start from a failed pipe; nothing is left
  // running then.
  bool start(const ExecImage& image, const SpawnOptions& opts, bool* fork_failed = nullptr);

  // The program's process id (with own_process_group also its group id).
  pid_t pid() const { return pid_; }
  // Becomes readable once the program has ended (its pidfd, or the
  // watcher's pipe); -1 after the status was collected.
  int status_fd() const { return status_fd_; }

  // Takes the status when it has arrived (blocking: waits for it). True once
  // the exit code is known.
  bool collect(bool block);
  bool done() const { return code_.has_value(); }
  // The exit code (exit_code_of); -1 when the watcher vanished without one.
  int exit_code() const { return code_.value_or(-1); }

 private:
  void finish_(std::optional<int> wait_status);

  pid_t pid_ = -1;
  pid_t watcher_ = -1;  // -1: status from the pidfd
  int status_fd_ = -1;
  std::optional<int> code_;
};

}  // namespace tarn
