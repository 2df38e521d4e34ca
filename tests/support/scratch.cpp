/*
 * Scratch helpers on top of rig::temp_dir: TempDir resolves the fresh directory to its real path
 * and removes the tree on destruction, SmallFs mounts a size-limited tmpfs and detaches it,
 * WorkingDir switches back only when its own switch succeeded, and read_file and write_file move
 * whole files.
 */
#include "tests/support/scratch.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/rig.h"

namespace rig {

TempDir::TempDir(const std::string& tag) : path(temp_dir(tag)) {
  char real[PATH_MAX];
  // When realpath fails, path keeps the text temp_dir returned.
  if (!path.empty() && ::realpath(path.c_str(), real)) path = real;
}

TempDir::~TempDir() {
  if (path.empty()) return;
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; whatever cannot be removed stays.
  std::filesystem::remove_all(path, ec);
}

SmallFs::SmallFs(const std::string& d, const std::string& size) : dir(d) {
  ::mkdir(dir.c_str(), 0700);
  mounted = ::mount("ostrid-test", dir.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
}

SmallFs::~SmallFs() {
  // MNT_DETACH lets the unmount go through even while files under dir are still open.
  if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
}

void SmallFs::fill(const std::string& name) const {
  const int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string block(4096, 'f');
  // Writes until write returns 0 or -1, which on a full tmpfs is ENOSPC.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

WorkingDir::WorkingDir(const std::string& dir) {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return;
  old_ = buf;
  // When getcwd fails, ok_ stays false, so the destructor never changes directory.
  ok_ = !dir.empty() && ::chdir(dir.c_str()) == 0;
}

WorkingDir::~WorkingDir() {
  if (ok_) (void)::chdir(old_.c_str());
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace rig
