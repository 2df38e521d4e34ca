// The copy sessions a rewrite of copy access must end before it replaces
// the files: those that could still reach an instance their key no longer
// reaches.
//
// A session starts its sandbox only while it holds the gate of the sessions
// (shared), and records the sandbox's first process in its host slot before
// it lets the gate go (copy_session_script.h). A rewrite that holds the gate
// whole therefore knows every sandbox started from the files it is about to
// replace, and no new one starts until it lets go. Both run in the daemon's
// main process, on its main thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/private_files.h"

namespace tarn {

// The gate of the copy sessions whose slots are in `slots_dir`, held whole
// until destroyed: first its turnstile, so that no session takes the gate
// anew, then the gate, once the sessions that were starting let it go; both
// within `wait`, or not at all.
class CopySessionGate {
 public:
  CopySessionGate(const std::string& slots_dir, std::chrono::milliseconds wait);
  bool held() const { return gate_ && gate_->held(); }
  // Why the gate is not held, for a log line; empty when it is.
  std::string why_not_held() const;

 private:
  std::string dir_;
  FileLock turnstile_;
  std::optional<FileLock> gate_;
};

// For a key id: nothing when its sessions may go on whatever they serve (no
// instance stopped carrying the key), else the writable directories of the
// instances that carry it now (none when it is served no more).
using SessionReach = std::function<std::optional<std::vector<std::string>>(const std::string& key_id)>;

// Ends every copy session recorded in the host slots 1 ... `host_slots` of
// `slots_dir` (the process it records checked by its start time and boot,
// and signalled through a pidfd taken before that check) whose key
// `reach_of` names directories for, unless every process of its sandbox
// below the first has chrooted into one of them (compared by device and
// inode): SIGKILL to the sandbox's first process, which takes every process
// of the sandbox with it, and a wait (bounded by `wait`) until they are all
// gone. Returns how many it ended.
int end_sessions_beyond(const std::string& slots_dir, int host_slots, const SessionReach& reach_of,
                        std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace tarn
