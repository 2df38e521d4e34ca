#include "create/volume_quota.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/fileutil.h"
#include "foundation/log.h"
#include "foundation/strutil.h"

namespace tarn {

namespace {

std::string errno_text() { return std::strerror(errno); }

// A renter's mount points in a message: escaped, and only the first few.
std::string listed(const std::vector<std::string>& points) {
  std::string out;
  const size_t shown = std::min<size_t>(points.size(), 3);
  for (size_t i = 0; i < shown; ++i) {
    const std::string& p = points[i];
    out += (i ? ", " : "") + escape_controls(p.size() > 96 ? p.substr(0, 96) + "..." : p);
  }
  if (points.size() > shown) out += " and " + std::to_string(points.size() - shown) + " more";
  return out;
}

// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  void reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// One name of a renter's tree, looked at without opening it: `name` in
// `dirfd` with O_PATH | O_NOFOLLOW (no link is followed, and a device or FIFO
// is not opened) and fstat of that descriptor. Nothing (errno set) when it
// cannot be had.
struct Looked {
  Fd path;
  struct stat st {};
};
bool look_at(int dirfd, const std::string& name, Looked& out) {
  out.path.reset(::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  return out.path.fd >= 0 && ::fstat(out.path.fd, &out.st) == 0;
}

// Opens what `l` looked at, only when it is a regular file or a directory,
// through its descriptor (/proc/self/fd/N: the inode that was checked, not
// whatever the name holds by now); -1 for any other type, or when what was
// opened is not that inode.
int open_looked(const Looked& l) {
  int flags = O_RDONLY | O_CLOEXEC;
  if (S_ISDIR(l.st.st_mode))
    flags |= O_DIRECTORY;
  else if (S_ISREG(l.st.st_mode))
    flags |= O_NONBLOCK | O_NOCTTY;
  else
    return -1;
  Fd fd(::open(("/proc/self/fd/" + std::to_string(l.path.fd)).c_str(), flags));
  struct stat st {};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || st.st_dev != l.st.st_dev || st.st_ino != l.st.st_ino ||
      (st.st_mode & S_IFMT) != (l.st.st_mode & S_IFMT))
    return -1;
  return fd.release();
}

// A directory or regular file by name, opened as above; -1 otherwise.
int open_checked(int dirfd, const std::string& name, struct stat* st = nullptr) {
  Looked l;
  if (!look_at(dirfd, name, l)) return -1;
  if (st) *st = l.st;
  return open_looked(l);
}

bool set_project(int fd, uint32_t id, bool inherit) {
  struct fsxattr fa {};
  if (::ioctl(fd, FS_IOC_FSGETXATTR, &fa) != 0) return false;
  const uint32_t flags = inherit ? (fa.fsx_xflags | FS_XFLAG_PROJINHERIT) : fa.fsx_xflags;
  if (fa.fsx_projid == id && flags == fa.fsx_xflags) return true;
  fa.fsx_projid = id;
  fa.fsx_xflags = flags;
  return ::ioctl(fd, FS_IOC_FSSETXATTR, &fa) == 0;
}

// The names in the open directory `fd` (without "." and ".."); false when it
// cannot be read. `fd` stays open.
bool names_in(int fd, std::vector<std::string>& out) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return false;
  }
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.emplace_back(e->d_name);
  }
  const bool ok = errno == 0;
  ::closedir(d);
  return ok;
}

}  // namespace

std::optional<std::vector<std::string>> image_volumes(const std::string& image, const ArgvRunner& run) {
  const std::vector<std::string> argv{"docker", "image", "inspect", "--format", "{{json .Config.Volumes}}", "--",
                                      image};
  ExecOut r = run ? run(argv) : run_docker_query(argv);
  if (r.status != 0) {
    get_deflog()->error("docker image inspect {} failed, exit {}: {}", escape_controls(image), r.status,
                        escape_controls(r.err.substr(0, 200)));
    return std::nullopt;
  }
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (j.is_discarded() || !(j.is_null() || j.is_object())) {
    get_deflog()->error("docker image inspect {}: volumes unreadable", escape_controls(image));
    return std::nullopt;
  }
  std::vector<std::string> out;
  if (j.is_object())
    for (const auto& [point, ignored] : j.items()) out.push_back(point);
  return out;
}

std::optional<std::string> volumes_quota_error(const XfsQuotaSetup& setup) {
  const std::string volumes = setup.data_root + "/volumes";
  struct stat root {}, vol {};
  if (::stat(setup.data_root.c_str(), &root) != 0) return "cannot examine " + setup.data_root + ": " + errno_text();
  if (::stat(volumes.c_str(), &vol) != 0) return "cannot examine " + volumes + ": " + errno_text();
  if (root.st_dev != vol.st_dev) return volumes + " is on another file system than " + setup.data_root;
  return setup.check_root ? setup.check_root(volumes) : data_root_quota_error(volumes);
}

std::optional<std::string> image_volumes_refusal(const std::string& name, const std::string& image, int storage_size,
                                                 const std::map<std::string, std::string>& cfg,
                                                 const XfsQuotaSetup& setup, const ArgvRunner& run) {
  if (storage_size <= 0 || cfg.count("skip_xfs")) return std::nullopt;
  auto points = image_volumes(image, run);
  if (!points) return "Error: cannot read the volumes that the image declares";
  if (points->empty()) return std::nullopt;
  auto why = volumes_quota_error(setup);
  if (!why) return std::nullopt;
  get_deflog()->warn("!{} image volumes cannot be held to {} GB: {}", name, storage_size, *why);
  return "Error: the image declares volumes (" + listed(*points) + ") that cannot be held to the instance's size of " +
         std::to_string(storage_size) + " GB on this host: " + *why;
}

std::optional<uint32_t> project_of(const std::string& path) {
  Fd fd(open_checked(AT_FDCWD, path));
  if (fd.fd < 0) return std::nullopt;
  struct fsxattr fa {};
  if (::ioctl(fd.fd, FS_IOC_FSGETXATTR, &fa) != 0) return std::nullopt;
  return fa.fsx_projid;
}

std::optional<std::string> put_tree_in_project(const std::string& dir, uint32_t id, const walk_hook_f& before_open) {
  // The walk goes back up through "..", checked against the directory it
  // came from, so it holds one directory open at any depth. Every name is
  // looked at through an O_PATH descriptor and only a directory or regular
  // file of this file system is then opened, through that descriptor: a name
  // exchanged after the look opens nothing else.
  struct Level {
    dev_t dev;
    ino_t ino;
    std::vector<std::string> names;
  };
  struct stat st {};
  Fd cur(open_checked(AT_FDCWD, dir, &st));
  if (cur.fd < 0 || !S_ISDIR(st.st_mode)) return "cannot open " + dir + ": " + errno_text();
  const dev_t dev = st.st_dev;
  std::vector<Level> stack(1, Level{st.st_dev, st.st_ino, {}});
  if (!names_in(cur.fd, stack.back().names)) return "cannot read " + dir + ": " + errno_text();
  size_t files = 0;
  const std::string changed = "the tree of " + dir + " changed during the walk";
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.names.empty()) {
      stack.pop_back();
      if (stack.empty()) break;
      Fd up(open_checked(cur.fd, "..", &st));
      if (up.fd < 0 || st.st_dev != stack.back().dev || st.st_ino != stack.back().ino) return changed;
      cur.reset(up.release());
      continue;
    }
    const std::string name = std::move(top.names.back());
    top.names.pop_back();
    Looked l;
    if (!look_at(cur.fd, name, l)) {
      if (errno == ENOENT) continue;
      return "cannot examine an entry of " + dir + ": " + errno_text();
    }
    // Links, FIFOs, devices and sockets hold no blocks of their own.
    if (l.st.st_dev != dev || !(S_ISDIR(l.st.st_mode) || S_ISREG(l.st.st_mode))) continue;
    if (before_open) before_open(cur.fd, name);
    Fd opened(open_looked(l));
    if (S_ISDIR(l.st.st_mode)) {
      if (opened.fd < 0) return changed;
      if (!set_project(opened.fd, id, true))
        return "cannot set the project of a directory in " + dir + ": " + errno_text();
      Level next{l.st.st_dev, l.st.st_ino, {}};
      if (!names_in(opened.fd, next.names)) return "cannot read a directory in " + dir + ": " + errno_text();
      stack.push_back(std::move(next));
      cur.reset(opened.release());
    } else {
      if (opened.fd < 0 || !set_project(opened.fd, id, false))
        return "cannot set the project of a file in " + dir + ": " + errno_text();
      ++files;
    }
  }
  // The top directory last: it tells a later start that the whole tree is in.
  if (!set_project(cur.fd, id, true)) return "cannot set the project of " + dir + ": " + errno_text();
  get_deflog()->info("XFS quota: {} in project {} ({} files)", dir, id, files);
  return std::nullopt;
}

std::optional<std::string> hold_volumes_to_layer(const std::string& layer_path,
                                                 const std::vector<std::string>& volume_dirs,
                                                 const XfsQuotaSetup& setup) {
  if (volume_dirs.empty()) return std::nullopt;
  struct stat layer {};
  if (::stat(layer_path.c_str(), &layer) != 0) return "cannot examine the writable layer: " + errno_text();
  if (auto why = setup.check_root ? setup.check_root(setup.data_root) : data_root_quota_error(setup.data_root))
    return *why;
  auto id = project_of(layer_path);
  if (!id) return "cannot read the project of the writable layer: " + errno_text();
  if (*id == 0) return "the writable layer is in no project";
  const std::string root = resolved_path(setup.data_root + "/volumes");
  for (const auto& dir : volume_dirs) {
    // Docker's own path of the volume, which it made: neither a link nor
    // anywhere but under its volumes directory.
    const std::string real = resolved_path(dir);
    if (root.empty() || real != dir || real.compare(0, root.size() + 1, root + "/") != 0)
      return "the volume " + dir + " is not under " + setup.data_root + "/volumes";
    struct stat vol {};
    if (::stat(dir.c_str(), &vol) != 0) return "cannot examine the volume " + dir + ": " + errno_text();
    if (vol.st_dev != layer.st_dev) return "the volume " + dir + " is on another file system than the writable layer";
    Fd top(open_checked(AT_FDCWD, dir));
    struct fsxattr fa {};
    if (top.fd >= 0 && ::ioctl(top.fd, FS_IOC_FSGETXATTR, &fa) == 0 && fa.fsx_projid == *id &&
        (fa.fsx_xflags & FS_XFLAG_PROJINHERIT))
      continue;
    if (auto why = put_tree_in_project(dir, *id)) return *why;
  }
  return std::nullopt;
}

}  // namespace tarn
