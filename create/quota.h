// XFS project quota of an instance's writable directory on the docker disk.
//
// A project is a line "ID:DIR" in /etc/projects and a line "NAME:ID" in
// /etc/projid; xfs_quota then marks the directory tree as the project and
// sets its block limits. Both files are checked and appended under one lock
// (an flock on the projects file), so parallel starts neither interleave
// lines nor register a directory twice. A name that is already in the
// projid file keeps its id: a recycled instance name then limits its new
// directory instead of the old, gone one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "instances/OstridList.h"

namespace tarn {

// Where the quota set-up reads, writes and runs; the defaults are the host's.
struct XfsQuotaSetup {
  std::string projects = "/etc/projects";
  std::string projid = "/etc/projid";
  // The file system that holds the writable directories.
  std::string data_root = "/var/lib/docker";
  // How xfs_quota is run; project and limit commands are appended. When the
  // project files are not the defaults, "-D projects -P projid" go first.
  std::vector<std::string> xfs_quota = {"sudo", "xfs_quota"};
  // Error text when data_root cannot carry project quotas, nothing when it
  // can. Default: data_root_quota_error.
  std::function<std::optional<std::string>(const std::string& root)> check_root;
  // Draws a project id candidate. Default: the system's random device.
  std::function<uint32_t()> random;
  // Runs xfs_quota. Default: a bounded runner.
  ArgvRunner run;
};

// Why `root` cannot carry project quotas (not XFS, or mounted without
// project quota), or nothing. `mountinfo` is the text of
// /proc/self/mountinfo (read when empty).
std::optional<std::string> data_root_quota_error(const std::string& root, const std::string& mountinfo = "");

// True when the size is digits with at most one unit letter k, m, g or t.
bool is_quota_size(const std::string& lower_size);

// Registers the directory that holds `path` as the project of instance
// `name` and limits it to `size` (e.g. "50G"). True when the limit was set;
// false after one clear log line (bad input, a data root without project
// quota, a file that could not be written, a failing xfs_quota) or when the
// directory was registered already.
bool setup_xfs_project_quota(const std::string& name, const std::string& path, const std::string& size,
                             const XfsQuotaSetup& setup = {});

// The project id of `name` in projid text, if it has one.
std::optional<uint32_t> project_id_of(const std::string& projid_text, const std::string& name);

}  // namespace tarn
