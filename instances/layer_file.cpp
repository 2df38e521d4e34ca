/*
 * Reads one small regular file beneath a base directory without following a link, as a chain of
 * descriptors. Each directory is opened relative to the one before it, and the last name is opened
 * with O_PATH, which reads no content. That descriptor is checked for file type and size, then
 * reopened through /proc/self/fd for reading. The read is bounded by a deadline and by the size
 * cap.
 */
#include "instances/layer_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tarn {

LayerRead read_layer_file(const std::string& base, const std::vector<std::string>& components, std::size_t cap,
                          int timeout_ms, std::string& text, std::string& why) {
  text.clear();
  if (components.empty()) {
    why = "no file named";
    return LayerRead::rejected;
  }
  int dfd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    // Any error other than a missing base is reported as rejected.
    why = std::string("writable path: ") + std::strerror(errno);
    return errno == ENOENT ? LayerRead::missing : LayerRead::rejected;
  }
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    const std::string& comp = components[i];
    int nfd = ::openat(dfd, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno is saved before close(), which may overwrite it.
    int err = errno;
    ::close(dfd);
    if (nfd < 0) {
      why = comp + ": " + std::strerror(err);
      return err == ENOENT ? LayerRead::missing : LayerRead::rejected;
    }
    dfd = nfd;
  }
  const std::string& name = components.back();
  // O_PATH does not open the file for I/O, so a FIFO or device named here cannot block or act
  // before fstat has seen its type.
  int pfd = ::openat(dfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  int err = errno;
  ::close(dfd);
  if (pfd < 0) {
    why = name + ": " + std::strerror(err);
    return err == ENOENT ? LayerRead::missing : LayerRead::rejected;
  }
  struct stat st;
  // A link opened with O_PATH and O_NOFOLLOW is the link itself, so it fails S_ISREG here.
  if (::fstat(pfd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(pfd);
    why = name + " is not a regular file";
    return LayerRead::rejected;
  }
  if (static_cast<size_t>(st.st_size) > cap) {
    ::close(pfd);
    why = name + " holds " + std::to_string(st.st_size) + " bytes";
    return LayerRead::rejected;
  }
  // Reopening the O_PATH descriptor opens exactly the inode checked above.
  std::string self = "/proc/self/fd/" + std::to_string(pfd);
  // O_NONBLOCK keeps the open from waiting. The inode and device comparison below rejects anything
  // other than the file stat'ed above.
  int fd = ::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  ::close(pfd);
  struct stat st2;
  if (fd < 0 || ::fstat(fd, &st2) != 0 || !S_ISREG(st2.st_mode) || st2.st_ino != st.st_ino ||
      st2.st_dev != st.st_dev) {
    if (fd >= 0) ::close(fd);
    why = name + " changed while opened";
    return LayerRead::rejected;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  for (;;) {
    // The deadline is only checked between reads; one blocking read() is not interrupted by it.
    if (std::chrono::steady_clock::now() > deadline) {
      why = name + " read timed out";
      break;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = name + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) {
      ::close(fd);
      return LayerRead::ok;
    }
    text.append(buf, static_cast<size_t>(n));
    // The file may grow after fstat. With cap 4096, reading past 4096 bytes stops here.
    if (text.size() > cap) {
      why = name + " grew past the size limit";
      break;
    }
  }
  ::close(fd);
  // Every failure after the file was opened leaves `text` empty, even when some data was already
  // read.
  text.clear();
  return LayerRead::rejected;
}

}  // namespace tarn
