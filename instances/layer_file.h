// The one reader of files beneath an instance's writable layer. The layer
// belongs to the renter, and root must not follow anything planted there.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tarn {

enum class LayerRead { ok, missing, rejected };

// Reads `base`/`components...` into `text`: every directory step and the
// file are opened relative to the previous one without following a symbolic
// link; only a regular file of at most `cap` bytes is read (never a FIFO or a
// device), and the read gives up after `timeout_ms`. `missing` when a step
// does not exist; `rejected` (with `why`) for a link, another file type, a
// file too large or a failed read. `text` is empty unless the result is ok.
LayerRead read_layer_file(const std::string& base, const std::vector<std::string>& components, std::size_t cap,
                          int timeout_ms, std::string& text, std::string& why);

}  // namespace tarn
