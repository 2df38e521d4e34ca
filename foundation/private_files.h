// Files and directories that hold secrets or that other programs read while
// they change: random names from the kernel, per-attempt private directories
// that a killed attempt does not leave behind for good, removal without
// following links, and whole-file replacement by rename.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

// `bytes` random bytes from getrandom as lower-case hexadecimal (2 per byte).
// Throws std::system_error when the kernel refuses.
std::string random_hex(size_t bytes);

// `n` bytes as lower-case hexadecimal, 2 characters per byte.
std::string hex_of(const unsigned char* bytes, size_t n);

// Writes all of `text` to `fd`, retrying short and interrupted writes. False
// on the first failed write.
bool write_all(int fd, const std::string& text);

// Gives the open file or directory `fd` the permission bits `mode` when it
// has others. A change of mode marks the inode changed, so a file that has
// them already is left untouched.
void keep_mode(int fd, mode_t mode);

// Removes `path` and everything below it without following a symbolic link
// anywhere (a link is removed, never its target). True when nothing is left;
// a missing path counts as removed.
bool remove_tree(const std::string& path);

// A private directory of one attempt: `parent`/<stem>-<pid>-<8 hex>, made with
// mode 0700 (`parent` is made 0700 when missing). Before making it, removes
// the directories of the same stem whose process no longer runs, so what a
// killed attempt left (credentials, build files) goes with the next attempt.
// Empty when `stem` is not a single path component or the directory cannot
// be made.
std::optional<std::string> make_attempt_dir(const std::string& parent, const std::string& stem);

// Whether a process of this id runs (ids 0 and 1 never count): whether what
// an attempt named after its process left may still be in use.
bool process_runs(long pid);

// Removes the parent/<stem>-<pid>-<hex> directories whose process no longer
// runs: what killed attempts of `stem` left. Returns the paths removed.
std::vector<std::string> remove_dead_attempt_dirs(const std::string& parent, const std::string& stem);

// Replaces `path` whole: writes `text` to a new file beside it (mode `mode`,
// owner the caller), flushes it to disk and renames it over `path`, so a
// reader sees the old or the new content, never a part. False when a step
// failed (the temporary file is then removed).
bool replace_file(const std::string& path, const std::string& text, mode_t mode);

// replace_file, unless `path` already is a regular file (not a link) of the
// caller's with exactly this mode and content, which is then left untouched:
// rewriting files that did not change costs a disk flush each.
enum class FileUpdate { unchanged, replaced, failed };
FileUpdate update_file(const std::string& path, const std::string& text, mode_t mode);

// Several files replaced whole together: each new text goes to a temporary
// file beside its path (unchanged files as update_file leaves them), and
// commit() flushes each of them to disk (fsync; their write-out started
// together, so the file system's journal commits serve many at once), then
// renames them over their paths in the order they were staged and flushes
// each directory it changed. Only the batch's own files and directories are
// flushed, never the whole file system: a commit does not wait for others'
// unwritten data. As with replace_file, a file is renamed only once its
// content is on disk, so a crash leaves it old or new, never part.
// Temporaries of a batch that is not committed are removed. Files a batch
// removes go after every new text is in place, and only when every one is:
// a batch that could not write all it meant to never takes away what the
// old files still serve.
class FileBatch {
 public:
  FileBatch() = default;
  ~FileBatch();
  FileBatch(const FileBatch&) = delete;
  FileBatch& operator=(const FileBatch&) = delete;

  // `replaced` when a new text was staged; `failed` when its temporary file
  // could not be written (the path keeps its content).
  FileUpdate stage(const std::string& path, const std::string& text, mode_t mode);
  // Removes `path` (a link itself, never its target) at commit, after the
  // renames.
  void remove(const std::string& path);
  // Renames what was staged, then removes what was asked. Gives the paths
  // that kept their old content because the flush or their rename failed,
  // and those that stayed although their removal was asked (a missing one
  // counts as removed).
  std::vector<std::string> commit();

 private:
  struct Staged {
    std::string path, tmp;
  };
  std::vector<Staged> staged_;
  std::vector<std::string> removals_;
  bool stage_failed_ = false;
};

// An flock on `path` (created 0600 when missing), taken within `wait` or not
// at all; released when the holder goes.
class FileLock {
 public:
  FileLock(const std::string& path, std::chrono::milliseconds wait);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock(FileLock&& other) noexcept : fd_(other.fd_), open_errno_(other.open_errno_) { other.fd_ = -1; }

  bool held() const { return fd_ >= 0; }
  // Why the lock is not held, for a log line; empty when it is.
  std::string why_not_held(const std::string& path) const;

 private:
  int fd_ = -1;
  // Why the lock file could not be opened (an errno value), or 0: a lock
  // that is not held with 0 here was held by someone else for the whole wait.
  int open_errno_ = 0;
};

}  // namespace tarn
