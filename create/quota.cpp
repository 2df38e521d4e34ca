/*
 * Sets an XFS project quota on the directory that holds an instance's path. The name, size and
 * directory are checked first, then whether the data root lies on XFS mounted with project quotas
 * (statfs plus mountinfo). Under an flock on the projects file, it reuses the instance's project
 * id or draws a free one, and appends "ID:DIR" to the projects file and, for a new id, "name:ID"
 * to projid. xfs_quota then runs "project -s", and "limit" only after that succeeded.
 */
#include "create/quota.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <sstream>

#include "foundation/fileutil.h"
#include "foundation/log.h"
#include "foundation/names.h"

namespace tarn {

namespace {

constexpr long kXfsMagic = 0x58465342;  // "XFSB"

// Mount points in mountinfo escape blanks and a few other bytes as \ooo.
std::string unescape_octal(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash followed by a digit takes the next three characters as octal, so "\040" becomes
    // a blank.
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool under(const std::string& path, const std::string& mount_point) {
  // "/" holds every path. Otherwise the path must equal the mount point or continue with '/', so
  // "/data2" is not under "/data".
  if (mount_point == "/") return true;
  return path == mount_point ||
         (path.size() > mount_point.size() && path.compare(0, mount_point.size(), mount_point) == 0 &&
          path[mount_point.size()] == '/');
}

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Appends one line; the caller holds the lock.
bool append_line(const std::string& path, const std::string& line) {
  // One write in append mode; a short write reports false.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  std::string text = line + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// The flock on the projects file, held for the lifetime of the object.
struct ProjectsLock {
  int fd = -1;
  explicit ProjectsLock(const std::string& path) {
    // O_CREAT lets the lock be taken before any projects file exists. The blocking LOCK_EX waits
    // for other setups; on failure fd is -1, and the caller checks for that.
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~ProjectsLock() {
    if (fd >= 0) ::close(fd);
  }
};

uint32_t random_u32() {
  std::random_device rd;
  return static_cast<uint32_t>(rd());
}

// A projects line starts with "ID:" and a projid line ends with ":ID". For id 12, "12:/d" matches
// and "123:/d" does not, because of the colon.
bool id_in_use(uint32_t id, const std::string& projects_text, const std::string& projid_text) {
  const std::string ids = std::to_string(id);
  for (const auto& l : lines_of(projects_text))
    if (l.compare(0, ids.size() + 1, ids + ":") == 0) return true;
  for (const auto& l : lines_of(projid_text)) {
    auto colon = l.rfind(':');
    if (colon != std::string::npos && l.substr(colon + 1) == ids) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> data_root_quota_error(const std::string& root, const std::string& mountinfo) {
  char real[PATH_MAX];
  // realpath resolves links, so statfs and the mount lookup see the real location.
  if (!::realpath(root.c_str(), real))
    return "cannot resolve " + root + ": " + std::strerror(errno);
  struct statfs sf {};
  if (::statfs(real, &sf) != 0) return "cannot examine " + root + ": " + std::strerror(errno);
  if (static_cast<long>(sf.f_type) != kXfsMagic) return root + " is not on an XFS file system";
  // An empty mountinfo argument means the live table of this process is read.
  std::string info = mountinfo.empty() ? ::file_to_string("/proc/self/mountinfo") : mountinfo;
  std::string best_point, best_opts;
  bool found = false;
  for (const auto& line : lines_of(info)) {
    std::istringstream in(line);
    std::vector<std::string> f;
    std::string w;
    while (in >> w) f.push_back(w);
    size_t dash = 0;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // Field 4 is the mount point. After the "-" separator come the fs type, the source and the
    // super options, so dash+3 holds the options; lines that are too short, or have no separator,
    // are skipped.
    if (f.size() < 5 || dash + 3 >= f.size()) continue;
    std::string point = unescape_octal(f[4]);
    // Later mounts shadow earlier ones at the same point: >= keeps the last.
    if (under(real, point) && (!found || point.size() >= best_point.size())) {
      found = true;
      best_point = point;
      best_opts = f[dash + 3];
    }
  }
  if (!found) return "no mount found for " + root;
  std::istringstream opts(best_opts);
  std::string opt;
  // The super options are split at commas; either "prjquota" or "pquota" is accepted.
  while (std::getline(opts, opt, ','))
    if (opt == "prjquota" || opt == "pquota") return std::nullopt;
  return root + " (mounted at " + best_point + ") has no project quota (options " + best_opts + ")";
}

bool is_quota_size(const std::string& lower_size) {
  // Digits with an optional unit: "10g" passes, while "10G" passes only after lowercasing and
  // "1.5g" fails.
  static const std::regex re("^[0-9]+[kmgt]?$");
  return std::regex_match(lower_size, re);
}

// The last valid line for the name wins: "web:42" gives 42. Lines with non-digits, more than 10
// digits, 0, or a value above 32 bits are skipped; the length check keeps stoull from overflowing.
std::optional<uint32_t> project_id_of(const std::string& projid_text, const std::string& name) {
  std::optional<uint32_t> id;
  for (const auto& l : lines_of(projid_text)) {
    auto colon = l.rfind(':');
    if (colon == std::string::npos || l.substr(0, colon) != name) continue;
    const std::string num = l.substr(colon + 1);
    if (num.empty() || num.size() > 10 || num.find_first_not_of("0123456789") != std::string::npos) continue;
    unsigned long long v = std::stoull(num);
    if (v == 0 || v > 0xffffffffULL) continue;
    id = static_cast<uint32_t>(v);
  }
  return id;
}

bool setup_xfs_project_quota(const std::string& name, const std::string& path, const std::string& size,
                             const XfsQuotaSetup& setup) {
  auto log = get_deflog();
  const std::string S = boost::algorithm::to_lower_copy(size);
  std::string D = path;
  auto slash = path.rfind('/');
  // D is the directory holding path: "/data/mnt/x" gives "/data/mnt". A path right under "/", or
  // one without a slash, stays as it is.
  if (slash != std::string::npos && slash != 0) D = path.substr(0, slash);

  if (!is_instance_name(name)) {
    log->error("XFS quota: rejected instance name {}", name);
    return false;
  }
  if (!is_quota_size(S)) {
    log->error("XFS quota: rejected size {} for {}", size, name);
    return false;
  }
  // The files are line-oriented, and xfs_quota reads "ID:DIR".
  if (D.empty() || D[0] != '/' || D.find_first_of(":\n\r") != std::string::npos) {
    log->error("XFS quota: rejected directory {} for {}", D, name);
    return false;
  }
  // A check_root hook replaces the statfs and mountinfo check.
  auto root_error = setup.check_root ? setup.check_root(setup.data_root) : data_root_quota_error(setup.data_root);
  if (root_error) {
    log->error("XFS quota: {}: no quota for {} (needs an XFS data root mounted with prjquota)", *root_error, name);
    return false;
  }

  uint32_t P = 0;
  {
    // The lock covers the reads, the id choice and both appends, so two setups cannot take the
    // same id. It is released before xfs_quota runs.
    ProjectsLock lock(setup.projects);
    if (lock.fd < 0) {
      log->error("XFS quota: cannot lock {}: {}", setup.projects, std::strerror(errno));
      return false;
    }
    const std::string projects_text = ::file_to_string(setup.projects);
    const std::string projid_text = ::file_to_string(setup.projid);
    auto known = project_id_of(projid_text, name);
    if (known) {
      P = *known;
    } else {
      auto draw = setup.random ? setup.random : random_u32;
      // After 64 draws that are all in use, the setup fails with P still 0.
      for (int tries = 0; tries < 64; ++tries) {
        uint32_t v = draw();
        // Maps each draw into 1..0xffffffff: v+1, except that the maximum becomes 1. So 0, the
        // sign of "none chosen", is never drawn.
        uint32_t candidate = v == 0xffffffffu ? 1u : v + 1u;
        if (!id_in_use(candidate, projects_text, projid_text)) {
          P = candidate;
          break;
        }
      }
      if (P == 0) {
        log->error("XFS quota: no free project id for {}", name);
        return false;
      }
    }
    const std::string entry = std::to_string(P) + ":" + D;
    for (const auto& l : lines_of(projects_text)) {
      // An identical entry that already exists returns false, and xfs_quota is not run.
      if (l == entry) {
        log->info("XFS quota: {} already in /etc/projects, skipping", D);
        return false;
      }
    }
    log->info("XFS quota: setting up proj_id={}, name={}, path={}, size={}", P, name, D, S);
    if (!append_line(setup.projects, entry)) {
      log->error("XFS quota: cannot append to {}: {}", setup.projects, std::strerror(errno));
      return false;
    }
    // A reused id already has its projid line, so only a new id is written there.
    if (!known && !append_line(setup.projid, name + ":" + std::to_string(P))) {
      log->error("XFS quota: cannot append to {}: {}", setup.projid, std::strerror(errno));
      return false;
    }
  }

  std::vector<std::string> base = setup.xfs_quota;
  if (setup.projects != "/etc/projects" || setup.projid != "/etc/projid") {
    // The -D and -P options are added only when the files are not the system paths.
    base.insert(base.end(), {"-D", setup.projects, "-P", setup.projid});
  }
  // The default runner bounds each xfs_quota call to 120 seconds.
  auto run = setup.run ? setup.run : ArgvRunner([](const std::vector<std::string>& argv) {
    return run_argv_bounded(argv, std::chrono::milliseconds(120000));
  });
  auto xq = [&](const std::string& command) {
    std::vector<std::string> argv = base;
    // -x enables expert commands and -c passes the command; the last argument names the file
    // system of the data root.
    argv.insert(argv.end(), {"-x", "-c", command, setup.data_root});
    return run(argv);
  };
  ExecOut r = xq("project -s " + name);
  // Soft and hard block limits are both set to S; a failure of either command returns false.
  if (r.status == 0) r = xq("limit -p bsoft=" + S + " bhard=" + S + " " + name);
  if (r.status != 0) {
    log->warn("XFS quota: setting the limit for {} failed (status {}): {}", name, r.status, r.out + r.err);
    return false;
  }
  log->info("XFS quota: set successfully for {}", name);
  return true;
}

}  // namespace tarn
