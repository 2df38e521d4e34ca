/*
 * Reads, makes and durably writes the host's id file. load_machine_id keeps the text a reader
 * returns when it is 64 characters or longer, and writes a new id only when the reader reports
 * kMissing and the parent directory exists. write_machine_id fills a temporary file beside the
 * target, syncs it and renames it over. Any other outcome goes through fatal, which logs and
 * throws MachineIdError.
 */
#include "daemon/machine_id.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/log.h"
#include "foundation/private_files.h"

namespace tarn {
namespace {

std::string errno_text(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

// Examples: "/var/x/id" gives "/var/x", "/id" gives "/", and "id" gives ".", the current
// directory.
std::string dir_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

[[noreturn]] void fatal(const std::string& why) {
  get_deflog()->error("FATAL: machine id: {}", why);
  throw MachineIdError("machine id: " + why);
}

}  // namespace

MachineIdRead read_machine_id_file(const std::string& path) {
  MachineIdRead r;
  // status starts as kFailed, so an open failure other than ENOENT returns kFailed with error
  // filled in.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      r.status = MachineIdRead::kMissing;
    } else {
      r.error = errno_text("cannot open", path, errno);
    }
    return r;
  }
  char buf[4096];
  // Reads to end of file, retrying on EINTR; the text is kept byte for byte, so a trailing newline
  // counts toward the 64-character check.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.error = errno_text("cannot read", path, errno);
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    r.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  r.status = MachineIdRead::kOk;
  return r;
}

std::string new_machine_id() { return random_hex(32); }

void write_machine_id(const std::string& id, const std::string& path, const std::function<void()>& before_rename) {
  // The temporary name sits in the same directory as the target, so the rename stays within one
  // file system.
  const std::string tmp = path + ".tmp";
  // Readable by root only: the id is the web API key.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fatal(errno_text("cannot create", tmp, errno));
  ::fchmod(fd, 0600);
  if (!write_all(fd, id) || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    fatal(errno_text("cannot write", tmp, err));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    fatal(errno_text("cannot write", tmp, err));
  }
  if (before_rename) before_rename();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    fatal(errno_text("cannot rename to", path, err));
  }
  // Syncing the directory makes the rename itself survive a crash, not only the file's contents.
  const std::string dir = dir_of(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || ::fsync(dfd) != 0) {
    const int err = errno;
    if (dfd >= 0) ::close(dfd);
    fatal(errno_text("cannot sync directory", dir, err));
  }
  ::close(dfd);
}

std::string load_machine_id(const std::string& path, const machine_id_reader& read) {
  if (path.empty()) return new_machine_id();
  const MachineIdRead r = read(path);
  switch (r.status) {
    case MachineIdRead::kOk:
      if (r.text.size() < 64)
        fatal("file " + path + " holds " + std::to_string(r.text.size()) +
              " characters, fewer than 64; not replacing it (restore it, or remove it for a new identity)");
      return r.text;
    case MachineIdRead::kMissing: {
      const std::string dir = dir_of(path);
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        fatal("directory " + dir + " of " + path + " is missing; not making a new id");
      std::string id = new_machine_id();
      write_machine_id(id, path);
      return id;
    }
    case MachineIdRead::kFailed:
      break;
  }
  fatal(r.error + "; not replacing it");
}

}  // namespace tarn
