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
};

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
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return std::nullopt;
  struct fsxattr fa {};
  if (::ioctl(fd.fd, FS_IOC_FSGETXATTR, &fa) != 0) return std::nullopt;
  return fa.fsx_projid;
}

std::optional<std::string> put_tree_in_project(const std::string& dir, uint32_t id) {
  // The walk goes back up through "..", checked against the directory it
  // came from, so it holds one directory open at any depth.
  struct Level {
    dev_t dev;
    ino_t ino;
    std::vector<std::string> names;
  };
  Fd cur(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (cur.fd < 0 || ::fstat(cur.fd, &st) != 0) return "cannot open " + dir + ": " + errno_text();
  const dev_t dev = st.st_dev;
  std::vector<Level> stack(1, Level{st.st_dev, st.st_ino, {}});
  if (!names_in(cur.fd, stack.back().names)) return "cannot read " + dir + ": " + errno_text();
  size_t files = 0;
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.names.empty()) {
      stack.pop_back();
      if (stack.empty()) break;
      Fd up(::openat(cur.fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (up.fd < 0 || ::fstat(up.fd, &st) != 0 || st.st_dev != stack.back().dev || st.st_ino != stack.back().ino)
        return "the tree of " + dir + " changed during the walk";
      cur.reset(up.fd);
      up.fd = -1;
      continue;
    }
    const std::string name = std::move(top.names.back());
    top.names.pop_back();
    if (::fstatat(cur.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return "cannot examine an entry of " + dir + ": " + errno_text();
    }
    if (st.st_dev != dev) continue;
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(cur.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat sst {};
      if (sub.fd < 0 || ::fstat(sub.fd, &sst) != 0 || sst.st_ino != st.st_ino || sst.st_dev != dev)
        return "the tree of " + dir + " changed during the walk";
      if (!set_project(sub.fd, id, true))
        return "cannot set the project of a directory in " + dir + ": " + errno_text();
      Level next{sst.st_dev, sst.st_ino, {}};
      if (!names_in(sub.fd, next.names)) return "cannot read a directory in " + dir + ": " + errno_text();
      stack.push_back(std::move(next));
      cur.reset(sub.fd);
      sub.fd = -1;
    } else if (S_ISREG(st.st_mode)) {
      Fd f(::openat(cur.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (f.fd < 0 || !set_project(f.fd, id, false))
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
    Fd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct fsxattr fa {};
    if (top.fd >= 0 && ::ioctl(top.fd, FS_IOC_FSGETXATTR, &fa) == 0 && fa.fsx_projid == *id &&
        (fa.fsx_xflags & FS_XFLAG_PROJINHERIT))
      continue;
    if (auto why = put_tree_in_project(dir, *id)) return *why;
  }
  return std::nullopt;
}

}  // namespace tarn
