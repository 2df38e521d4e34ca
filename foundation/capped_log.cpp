#include "foundation/capped_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "foundation/private_files.h"

namespace tarn {
namespace {

// A regular file reached without following a link, or -1; its size in *size.
int open_regular(const std::string& path, int flags, mode_t mode, uint64_t* size) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

bool same_file(int fd, const std::string& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Appends up to n bytes of fd from offset `from` to out (fewer when the file
// shrank meanwhile).
void read_range(int fd, uint64_t from, std::size_t n, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + at + got, n - got, static_cast<off_t>(from + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(at + got);
}

}  // namespace

std::string older_log(const std::string& path) { return path + ".1"; }

bool append_capped(const std::string& path, const std::string& record, std::size_t limit, mode_t mode) {
  const std::string kept = record.size() > limit ? record.substr(record.size() - limit) : std::string();
  const std::string& text = record.size() > limit ? kept : record;
  // A second full file in a row means other writers filled the new one
  // meanwhile: the record then goes in anyway, so no writer loops.
  for (int attempt = 0;; ++attempt) {
    uint64_t size = 0;
    int fd = open_regular(path, O_WRONLY | O_APPEND | O_CREAT, mode, &size);
    if (fd < 0) return false;
    keep_mode(fd, mode);
    if (attempt < 2 && size > 0 && size + text.size() > limit) {
      // Only the file this writer found full moves aside: another writer may
      // have moved it already and started the next one.
      if (same_file(fd, path)) ::rename(path.c_str(), older_log(path).c_str());
      ::close(fd);
      continue;
    }
    const bool ok = write_all(fd, text);
    ::close(fd);
    return ok;
  }
}

std::string read_log_tail(const std::string& path, std::size_t most) {
  uint64_t old_size = 0, cur_size = 0;
  const int old_fd = open_regular(older_log(path), O_RDONLY, 0, &old_size);
  const int cur_fd = open_regular(path, O_RDONLY, 0, &cur_size);
  if (old_fd < 0) old_size = 0;
  if (cur_fd < 0) cur_size = 0;
  const uint64_t total = old_size + cur_size;
  const bool cut = total > most;
  // One byte before the window tells whether it begins at a line's start.
  const std::size_t want = cut ? most + 1 : static_cast<std::size_t>(total);
  const std::size_t from_cur = static_cast<std::size_t>(std::min<uint64_t>(want, cur_size));
  const std::size_t from_old = want - from_cur;
  std::string text;
  text.reserve(want);
  if (from_old > 0) read_range(old_fd, old_size - from_old, from_old, text);
  if (from_cur > 0) read_range(cur_fd, cur_size - from_cur, from_cur, text);
  if (old_fd >= 0) ::close(old_fd);
  if (cur_fd >= 0) ::close(cur_fd);
  if (cut && !text.empty()) {
    const bool line_start = text[0] == '\n';
    text.erase(0, 1);
    if (!line_start) {
      const std::size_t nl = text.find('\n');
      text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
    }
  }
  return text;
}

}  // namespace tarn
