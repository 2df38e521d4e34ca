// The per-instance output stream: takes a piece of output and the time
// (seconds since the epoch) of the caller's last accepted piece, or 0; true
// when it also forwarded the piece to the controller. Made by the daemon for
// one instance name; the command runners take it as their output callback.
#pragma once

#include <cstddef>

#include "foundation/exec.h"

namespace tarn {

using stream_f = stream_fn;

// An instance's log, instance_extra_logs/<name>, holds at most this many
// bytes of its newest records, and <name>.1 the ones before them
// (foundation/capped_log.h).
constexpr std::size_t kInstanceLogBytes = std::size_t{16} << 20;
// The most the failure report reads of the end of an instance's log.
constexpr std::size_t kInstanceLogTailBytes = std::size_t{1} << 20;

}  // namespace tarn
