// Values of the creation label ("<pid>:<start ticks>:<boot id>") for tests:
// of a process that runs, of one that has ended, of another boot.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "foundation/proc_stat.h"

namespace rig {

// The value naming process `pid` (start time from /proc) in boot `boot`;
// "?" when the process is not there.
inline std::string creator_value(pid_t pid, const std::string& boot = tarn::boot_id()) {
  auto st = tarn::read_proc_stat(pid);
  return st ? std::to_string(pid) + ":" + std::to_string(st->start_ticks) + ":" + boot : std::string("?");
}

// A value of this boot whose process has ended (a child forked, named and
// killed here).
inline std::string ended_creator_value() {
  const pid_t p = ::fork();
  if (p == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string value = creator_value(p);
  ::kill(p, SIGKILL);
  ::waitpid(p, nullptr, 0);
  return value;
}

// A boot id that is not this boot's.
inline std::string other_boot_id() {
  std::string b = tarn::boot_id();
  if (!b.empty()) b[0] = b[0] == '0' ? '1' : '0';
  return b;
}

}  // namespace rig
