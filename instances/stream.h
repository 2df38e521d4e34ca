// The per-instance output stream: takes a piece of output and the time
// (seconds since the epoch) of the caller's last accepted piece, or 0; true
// when it also forwarded the piece to the controller. Made by the daemon for
// one instance name; the command runners take it as their output callback.
#pragma once

#include "foundation/exec.h"

namespace tarn {

using stream_f = stream_fn;

}  // namespace tarn
