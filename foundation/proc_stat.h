// What /proc tells of a process (its parent, group, session and start time),
// and the end of every process of a session.
//
// A process id alone may name another process by the time a signal arrives;
// the pair (pid, start time) does not, and a signal sent here goes through a
// pidfd of the process whose stat was checked, so it never reaches a process
// that took over the number meanwhile.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace tarn {

struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  // Clock ticks after boot at which the process started.
  unsigned long long start_ticks = 0;
};

// The fields of one /proc/PID/stat text; nothing when it does not have the
// kernel's shape (the command name may hold blanks and parentheses).
std::optional<ProcStat> parse_proc_stat(const std::string& text);

// proc_root/PID/stat of a process; nothing when there is no such process.
std::optional<ProcStat> read_proc_stat(pid_t pid, const std::string& proc_root = "/proc");

// Whether process `pid` lives (no zombie) with start time `start_ticks`:
// the pair names one process for good.
bool process_is(pid_t pid, unsigned long long start_ticks, const std::string& proc_root = "/proc");

// Kills (SIGKILL) every living process of session `sid`, and every
// descendant of one (a program that made a session of its own stays its
// parent's child), other than the caller and `spare`. It walks the process
// table again until a walk finds none it has not killed yet, so what a
// process started while the walk ran goes too. Refuses (0) a sid of 1 or
// less and the caller's own session. Returns how many processes it killed.
//
// A session's number passes to another process once every member has gone,
// so the caller names the session only while its leader holds the number:
// `leader_holds`, when given, is asked after a process was found and before
// it is signalled, and the walk stops at the first false answer.
int end_session(pid_t sid, const std::string& proc_root = "/proc", pid_t spare = 0,
                const std::function<bool()>& leader_holds = {});

// This boot's id (/proc/sys/kernel/random/boot_id, without its line end);
// "" when it cannot be read. Process numbers and start times name a process
// within one boot only, so records of them on disk carry it.
const std::string& boot_id();

}  // namespace tarn
