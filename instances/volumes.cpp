#include "instances/volumes.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string_view>

#include "foundation/fileutil.h"
#include "foundation/strutil.h"
#include "foundation/log.h"

namespace tarn {

using namespace std::string_view_literals;

namespace {

bool is_volume_request(const std::string& key) { return key.find("-v ") != std::string::npos; }
bool is_network_request(const std::string& key) { return key.find("-n ") != std::string::npos; }

// "-h" alone or "-h " and more: a variable whose name merely contains "-h"
// (data-home) is an ordinary variable.
bool is_host_key(const std::string& key) { return key == "-h" || key.rfind("-h ", 0) == 0; }

bool is_volume_name(const std::string& source) {
  static const std::regex re(R"(\bV\.[0-9]+\b)", std::regex::ECMAScript);
  return std::regex_search(source, re);
}

// Docker reads --mount as comma-separated key=value pairs: either character in
// a value would add options of the renter's choosing.
bool carries_mount_options(const std::string& v) {
  return v.find_first_of(",=") != std::string::npos;
}

// realpath(3), or "" when the path does not resolve.
std::string resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::string();
  return std::string(buf);
}

// Mount points in the mount table escape blanks, tabs, newlines and
// backslashes as three octal digits.
std::string unescape_mount_field(const std::string& f) {
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size() && f[i + 1] >= '0' && f[i + 1] <= '3' &&
        f[i + 2] >= '0' && f[i + 2] <= '7' &&
        f[i + 3] >= '0' && f[i + 3] <= '7') {
      out.push_back(static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(f[i]);
    }
  }
  return out;
}

bool listed_as_tarn_fuse(const std::string& path, const std::string& mounts_file) {
  std::ifstream in(mounts_file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string dev, mnt, type;
    if (!(ls >> dev >> mnt >> type)) continue;
    if (type == "fuse.tarn_fuse" && unescape_mount_field(mnt) == path) return true;
  }
  return false;
}

bool strictly_below(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  std::string prefix = root.back() == '/' ? root : root + "/";
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool is_valid_mount(std::string mount) {
  static const std::string allowed =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789./_";
  if (mount.size() > 4096) return false;
  if (mount.empty() || mount[0] != '/') return false;
  if (mount.find_first_not_of(allowed) != std::string::npos) return false;
  for (const auto& piece : split(mount, "/"))
    if (piece.size() > 256 || piece == "." || piece == "..") return false;
  return mount.find_first_not_of('/') != std::string::npos;
}

bool is_mount_tarn_fuse(const std::string& path, const VolumePolicy& policy) {
  const std::string real = resolve(path);
  if (!real.empty() && listed_as_tarn_fuse(real, policy.mounts_file)) return true;
  get_deflog()->warn("checking if mountpoint {} is empty directory...", path);
  if (real.empty() || !strictly_below(real, resolve(policy.mnt_root))) return false;
  return is_directory(real.c_str()) && is_empty_directory(real.c_str());
}

std::map<std::string, std::string> extract_volumes_from_env(std::map<std::string, std::string>& env,
                                                            const VolumePolicy& policy) {
  std::map<std::string, std::string> result;
  std::vector<std::string> noted;
  try {
    for (const auto& [key, value] : env) {
      if (!is_volume_request(key)) continue;
      auto pieces = split(key.substr(3), ":");
      get_deflog()->info("! volume request: {}  {} ", key, pieces.size());
      if (pieces.size() != 2) continue;
      const std::string& source = pieces[0];
      const std::string& mount = pieces[1];
      if (carries_mount_options(source)) {
        get_deflog()->warn("Invalid volume name: {}", source);
        continue;
      }
      if (!is_valid_mount(mount)) {
        get_deflog()->warn("Invalid container mount: {}", mount);
        continue;
      }
      if (is_volume_name(source)) {
        auto it = result.find(source);
        if (it != result.end()) {
          get_deflog()->warn("Duplicate volume mount: {} has mountpoints {} and {}", source,
                             it->second, mount);
          continue;
        }
        result[source] = mount;
        noted.push_back(key);
        continue;
      }
      // A host directory: judged by where it really is, not by the name given.
      const std::string real = resolve(source);
      if (real.empty() || carries_mount_options(real) || !is_mount_tarn_fuse(real, policy)) {
        get_deflog()->warn("Invalid volume name: {}", source);
        continue;
      }
      result[real] = mount;
      noted.push_back(key);
    }
  } catch (const std::exception& e) {
    get_deflog()->error("extract_volumes_from_env exception : {}", e.what());
    return result;
  } catch (...) {
    get_deflog()->error("extract_volumes_from_env exception (unknown)  "sv);
    return result;
  }
  for (const auto& k : noted) env.erase(k);
  get_deflog()->info("! extract_volumes_from_env   erased volumes env"sv);
  return result;
}

std::vector<std::string> extract_networks_from_env(std::map<std::string, std::string>& env) {
  static const std::regex re(R"(u-\d+-[a-zA-Z0-9]+)", std::regex::ECMAScript);
  std::vector<std::string> result;
  std::vector<std::string> noted;
  try {
    for (const auto& [key, value] : env) {
      if (!is_network_request(key)) continue;
      std::string name = key.substr(3);
      get_deflog()->info("! network request: {} ", key);
      if (std::regex_match(name, re))
        result.push_back(name);
      else
        get_deflog()->warn("Invalid network name: {}", name);
      noted.push_back(key);
    }
  } catch (const std::exception& e) {
    get_deflog()->error("extract_networks_from_env exception : {}", e.what());
    return result;
  } catch (...) {
    get_deflog()->error("extract_networks_from_env exception (unknown)  "sv);
    return result;
  }
  for (const auto& k : noted) env.erase(k);
  get_deflog()->info("! extract_networks_from_env   erased networks env"sv);
  return result;
}

std::vector<std::string> extract_host_from_env(const std::map<std::string, std::string>& env) {
  std::string host;
  try {
    for (const auto& [key, value] : env)
      if (is_host_key(key)) host = value;
    get_deflog()->info("! extract_host_from_env hostname {} ", host);
  } catch (const std::exception& e) {
    get_deflog()->error("[316] extract_host_from_env exception : {}", e.what());
  } catch (...) {
    get_deflog()->error("[317] extract_host_from_env exception(unknown): "sv);
  }
  if (host.empty()) return {};
  return {"--hostname", host};
}

void erase_host(std::map<std::string, std::string>& env) {
  std::erase_if(env, [](const auto& kv) { return is_host_key(kv.first); });
}

std::set<int> get_gpu_idxs(const Container& c) {
  auto it = c.env_.find("NVIDIA_VISIBLE_DEVICES");
  const std::string value = it == c.env_.end() ? std::string() : it->second;
  get_deflog()->info("NVIDIA_VISIBLE_DEVICES: "sv);
  std::set<int> result;
  for (const auto& piece : split(value, ",")) {
    long v = std::strtol(piece.c_str(), nullptr, 10);
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    result.insert(static_cast<int>(v));
  }
  return result;
}

bool IsCustomDockerRepo(const std::string& name) {
  auto slash = name.find('/');
  if (slash == std::string::npos) return false;
  return name.substr(0, slash).find_first_of(":.") != std::string::npos;
}

}  // namespace tarn
