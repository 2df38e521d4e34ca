// Whole-file reads and writes, the SHA-256 of a file, path tests, file-system
// space and the host port range parser. Stateless; failures come back as the
// empty text, false, -1 or (-1, -1). Only hash_file throws. Every descriptor
// is opened close-on-exec, so none leaks into a child forked meanwhile.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "foundation/strutil.h"

// The whole content of the file; the empty text when it cannot be opened or
// read. Logs nothing.
std::string file_to_string(const std::string& path);

// Writes `text` under an fcntl write lock on the whole file: opens `path` for
// writing (creating it with `mode` when missing), takes the lock (waiting for
// it when `wait`, else one try), then empties the file and writes the text in
// one write. A writer that is refused the lock leaves the file as it was.
// True only when the lock was taken, every byte written and the lock released.
// Never logs.
bool locking_string_to_file(const std::string& text, const std::string& path, bool wait,
                            unsigned mode);

// SHA-256 of the file's bytes, 64 lower-case hexadecimal characters. Streams
// the file. Throws std::runtime_error("Unable to open file: " + path) or
// ("Failed to initialize SHA256 context"), or ("Unable to read file: " + path)
// when a read fails part way (a directory, an I/O error).
std::string hash_file(const std::string& path);

// Bytes of the file system holding `path`: block size times free blocks
// (including those reserved for root), or times all blocks; -1 on failure.
int64_t GetAvailableSpace(const char* path);
int64_t GetTotalSpace(const char* path);

// The host port range file's text "FIRST-LAST" (trailing newline allowed) as
// (FIRST, LAST); (-1, -1) unless the text is exactly two pieces around one
// "-". The numbers are read like strtol and not range-checked. Logs
// "host_port_range: {} {} " at info on `log`.
template <class L>
std::pair<int, int> load_host_port_range(const std::string& text, const L& log) {
  std::pair<int, int> range(-1, -1);
  auto pieces = split(text, "-");
  if (pieces.size() == 2) {
    range.first = static_cast<int>(std::strtol(pieces[0].c_str(), nullptr, 10));
    range.second = static_cast<int>(std::strtol(pieces[1].c_str(), nullptr, 10));
  }
  log->info("host_port_range: {} {} ", range.first, range.second);
  return range;
}

namespace tarn {

// SHA-256 of `bytes`, 64 lower-case hexadecimal characters. Throws
// std::runtime_error("Failed to compute SHA256") when OpenSSL refuses.
std::string sha256_hex(const std::string& bytes);

// At most `cap` bytes of a regular file, opened without following a link
// and without blocking on a FIFO (what another party may have put there
// never stalls or redirects the read); nothing when it cannot be opened or
// is no regular file.
std::optional<std::string> read_small_file(const std::string& path, size_t cap);

// realpath(3): the path with no link, "." or ".." left, or "" when it does
// not resolve.
std::string resolved_path(const std::string& path);

// Like ::file_to_string, but logs "failed to open infile  {}" at warn whenever
// the result is empty (so an existing empty file is reported too).
std::string file_to_string(const std::string& path);

// Replaces the file's content with `text` (created with 0666 less the umask,
// or truncated). False, with the warning "failed to open outfile {}", when it
// cannot be opened; true once it is open, even if the write falls short.
bool string_to_file(const std::string& text, const std::string& path);

namespace filedetail {
// string_to_file without the warning.
bool write_file(const std::string& text, const std::string& path);
}  // namespace filedetail

// stat succeeds (links followed) / and it is a directory.
bool path_exists(const char* path);
bool is_directory(const char* path);
// The directory opens and holds nothing besides "." and ".."; false for a
// missing path or a plain file.
bool is_empty_directory(const char* path);

}  // namespace tarn
