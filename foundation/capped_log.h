// A log file of bounded size that others may append to at the same time: the
// newest records in PATH, the ones before them in PATH.1, each file at most a
// given size, so whatever a writer streams into it the two together stay
// within twice that. No lock: each record is one write in append mode, and a
// full file moves aside by rename.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace tarn {

// The file that holds the records before those of `path`: path + ".1".
std::string older_log(const std::string& path);

// Appends `record` to `path` with one write, so records of concurrent writers
// never mix inside one. When the record would take a non-empty file past
// `limit` bytes, the file first becomes older_log(path) (replacing the one
// there) and the record starts a new one. A record longer than `limit` keeps
// its last `limit` bytes. A new file gets `mode`, an old one is given it; a
// link, a FIFO or anything but a regular file at `path` is not written
// through. False when nothing was written.
bool append_capped(const std::string& path, const std::string& record, std::size_t limit, mode_t mode);

// The end of what older_log(path) and `path` hold together, at most `most`
// bytes, beginning at the start of a line (a line the window begins inside
// is left out). Reads at most most + 1 bytes; a file that is missing, a link
// or not a regular file counts as empty.
std::string read_log_tail(const std::string& path, std::size_t most);

}  // namespace tarn
