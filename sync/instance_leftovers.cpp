/*
 * Lists the diagnostic, data and configuration directories and maps each entry name to the
 * instance it belongs to, using one owner parser per directory. Entries whose owner is not in the
 * keep set are removed. Files are unlinked one by one. Attempt directories are grouped by instance
 * and handed to remove_dead_attempt_dirs once per name. Entries that yield no instance name are
 * never touched, and removed paths are logged only after all three places are done.
 */
#include "sync/instance_leftovers.h"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string_view>

#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/private_files.h"

namespace tarn {

namespace {

// The instance a diagnostic file belongs to, when it is one of its steps'.
std::optional<std::string> diag_owner(const std::string& file) {
  // Tried in this order. A prefix that matches but leaves something that is not an instance name
  // does not end the search, so "forward_port_w_NAME", which also starts with "forward_port_", can
  // still reach its own prefix further on.
  static constexpr std::array<std::string_view, 6> kPrefixes{"start_lock_",    "launch_script_",  "forward_port_",
                                                              "forward_id_w_", "forward_host_w_", "forward_port_w_"};
  for (auto prefix : kPrefixes)
    if (file.starts_with(prefix) && is_instance_name(std::string_view(file).substr(prefix.size())))
      return file.substr(prefix.size());
  return std::nullopt;
}

std::optional<std::string> lock_owner(const std::string& file) {
  static constexpr std::string_view kSuffix = ".unmount.lock";
  if (!file.starts_with(".") || !file.ends_with(kSuffix)) return std::nullopt;
  // Strips the leading dot and the suffix: ".web1.unmount.lock" (18 characters) gives substr(1, 18
  // - 1 - 13) = "web1".
  const std::string name = file.substr(1, file.size() - 1 - kSuffix.size());
  return is_instance_name(name) ? std::optional<std::string>(name) : std::nullopt;
}

// "NAME-<pid>-<hex>": the instance before the last two parts.
std::optional<std::string> attempt_owner(const std::string& dir) {
  const size_t b = dir.rfind('-');
  if (b == std::string::npos || b == 0) return std::nullopt;
  // For "web1-123-ab12cd34", b is the dash before "ab12cd34" and a is the one before "123",
  // leaving "web1". A name with dashes of its own keeps them, since only the last two parts are
  // split off.
  const size_t a = dir.rfind('-', b - 1);
  if (a == std::string::npos) return std::nullopt;
  const std::string name = dir.substr(0, a);
  return is_instance_name(name) ? std::optional<std::string>(name) : std::nullopt;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A missing or unreadable directory reads as empty, so nothing in it is removed.
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::vector<std::string> remove_instance_leftovers(const InstanceFilePlaces& at, const std::set<std::string>& keep) {
  std::vector<std::string> removed;
  auto unlink_unkept = [&](const std::string& dir, std::optional<std::string> (*owner)(const std::string&)) {
    // An unset place is skipped. A failed unlink is neither retried nor reported.
    if (dir.empty()) return;
    for (const auto& n : entries(dir)) {
      auto name = owner(n);
      if (!name || keep.count(*name)) continue;
      const std::string path = dir + "/" + n;
      if (::unlink(path.c_str()) == 0) removed.push_back(path);
    }
  };
  unlink_unkept(at.diag_dir, diag_owner);
  unlink_unkept(at.data_dir, lock_owner);
  if (!at.configs_dir.empty()) {
    // A set, so an instance with several attempt directories is passed on only once.
    std::set<std::string> gone;
    for (const auto& n : entries(at.configs_dir))
      if (auto name = attempt_owner(n); name && !keep.count(*name)) gone.insert(*name);
    for (const auto& name : gone)
      for (auto& path : remove_dead_attempt_dirs(at.configs_dir, name)) removed.push_back(std::move(path));
  }
  for (const auto& path : removed) get_deflog()->info("removed what a gone instance left: {}", path);
  return removed;
}

}  // namespace tarn
