// Directories and files of a test's own: a scratch directory removed with
// its holder, a working-directory switch undone with its holder, both at
// once, and whole-file reads and writes without the daemon's own file layer.
#pragma once

#include <string>

namespace rig {

// A fresh directory under the rig's scratch root (see temp_dir), removed
// with everything in it when the holder goes. `path` is empty when none
// could be made; it is the real path (no symbolic link in it), so tests may
// compare it with paths the daemon resolves.
class TempDir {
 public:
  explicit TempDir(const std::string& tag);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path;
};

// Makes `dir` the process's working directory until the holder goes, then
// returns to the one before. ok() is false when the switch failed.
class WorkingDir {
 public:
  explicit WorkingDir(const std::string& dir);
  ~WorkingDir();
  WorkingDir(const WorkingDir&) = delete;
  WorkingDir& operator=(const WorkingDir&) = delete;

  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

// A fresh scratch directory (TempDir) that is the working directory until
// the holder goes: for code that keeps its files in the working directory.
class InTempDir {
 public:
  explicit InTempDir(const std::string& tag) : dir_(tag), cwd_(dir_.path) {}

  bool ok() const { return !dir_.path.empty() && cwd_.ok(); }
  const std::string& path() const { return dir_.path; }

 private:
  TempDir dir_;
  WorkingDir cwd_;
};

// A tmpfs of `size` (mount's size= text, e.g. "8k") mounted at `dir` (made
// 0700 when missing) until the holder goes; root only. `mounted` tells
// whether the mount succeeded.
class SmallFs {
 public:
  SmallFs(const std::string& dir, const std::string& size);
  ~SmallFs();
  SmallFs(const SmallFs&) = delete;
  SmallFs& operator=(const SmallFs&) = delete;

  // Takes every free block with the file `name`.
  void fill(const std::string& name) const;

  std::string dir;
  bool mounted = false;
};

// The file's bytes, "" when it cannot be read.
std::string read_file(const std::string& path);

// Replaces the file's content with `text`, byte for byte.
void write_file(const std::string& path, const std::string& text);

}  // namespace rig
