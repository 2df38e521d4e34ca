/*
 * Screens the volume, network and host-name requests that an instance's environment carries, and
 * returns the entries it accepts. A volume request must pass is_valid_mount for its mount point. A
 * host path must also pass bind_source_refusal, which reads the mount table, walks the directories
 * above the path, and consults the mount root and, at creation, the directories other instances
 * bind. bound_by_instances gathers those binds from docker's inspect output through bind_sources,
 * and bound_by_instances_once keeps its first answer. The volume and network extractions erase the
 * keys they handle only after a pass that threw nothing.
 */
#include "instances/volumes.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

#include "foundation/fileutil.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/strutil.h"

namespace tarn {

using namespace std::string_view_literals;

namespace {

// Matches "-v " anywhere in the key, not only at its start; the extraction then drops the key's
// first three characters.
bool is_volume_request(const std::string& key) { return key.find("-v ") != std::string::npos; }
bool is_network_request(const std::string& key) { return key.find("-n ") != std::string::npos; }

// "-h" alone or "-h " and more: a variable whose name merely contains "-h"
// (data-home) is an ordinary variable.
bool is_host_key(const std::string& key) { return key == "-h" || key.rfind("-h ", 0) == 0; }

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }
bool is_alnum(char ch) { return is_digit(ch) || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool is_word_char(char ch) { return is_alnum(ch) || ch == '_'; }

// A request's text in a log line: escaped, and a long one cut short.
std::string shown(const std::string& text) {
  // A 200-character text shows as its first 96 characters, escaped, followed by "... (200
  // characters)"; the count is of the raw text.
  if (text.size() <= 96) return escape_controls(text);
  return escape_controls(text.substr(0, 96)) + "... (" + std::to_string(text.size()) + " characters)";
}

// Docker reads --mount as comma-separated key=value pairs: either character in
// a value would add options of the renter's choosing.
bool carries_mount_options(const std::string& v) {
  return v.find_first_of(",=") != std::string::npos;
}

// Mount points in the mount table escape blanks, tabs, newlines and
// backslashes as three octal digits.
std::string unescape_mount_field(const std::string& f) {
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    // Only a backslash followed by three octal digits is decoded, and the first digit must be 0 to
    // 3 so the value fits a byte: "a\040b" gives "a b" (4*8 = 32, a blank). Any other backslash is
    // copied as it stands.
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

// What the mount table says: every tarn_fuse mount point, and the type of
// the topmost mount at each point (a later line mounts over an earlier one).
// An unreadable table lists nothing.
struct MountTable {
  std::set<std::string> quota;
  std::map<std::string, std::string> top;
};
// Lines with fewer than three fields are skipped. Each line overwrites top[point], so the last
// line for a point wins. A point stays in quota even after a later mount of another type covers
// it, which is why the exact-point test reads top.
MountTable read_mount_table(const std::string& mounts_file) {
  MountTable out;
  std::ifstream in(mounts_file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string dev, mnt, type;
    if (!(ls >> dev >> mnt >> type)) continue;
    const std::string point = unescape_mount_field(mnt);
    if (type == "fuse.tarn_fuse") out.quota.insert(point);
    out.top[point] = type;
  }
  return out;
}

// True when `path` lies on another device than the directory that holds it:
// a mount point the table may not show (another mount namespace's view).
bool on_own_device(const std::string& path) {
  // "/" and a path without a slash never count. lstat keeps a final link from being followed, and
  // a failed stat on either side answers false.
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || path == "/") return false;
  const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  struct stat here {}, up {};
  if (::lstat(path.c_str(), &here) != 0 || ::stat(parent.c_str(), &up) != 0) return false;
  return here.st_dev != up.st_dev;
}

// The directories above an absolute path, nearest first ("/a/b/c" gives
// "/a/b", "/a" and "/").
std::vector<std::string> ancestors(std::string path) {
  std::vector<std::string> out;
  while (path.size() > 1) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) break;
    path = slash == 0 ? std::string("/") : path.substr(0, slash);
    out.push_back(path);
  }
  return out;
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
  // A text made only of slashes, such as "/" or "//", passes every test above; this one refuses
  // it.
  return mount.find_first_not_of('/') != std::string::npos;
}

// Only the mount root follows the state root. mounts_file keeps its default and others_bind stays
// empty, so this policy alone never asks about other instances' binds.
VolumePolicy volume_policy_under(const std::string& state_root) {
  VolumePolicy p;
  p.mnt_root = state_root + "/data/mnt";
  return p;
}

bool is_volume_name(const std::string& source) {
  // Each "V." is tried in turn, searching from one past the last one found. In "xV.3 V.7" the
  // first is preceded by a word character and skipped; the second has digits and ends the text, so
  // the answer is true.
  for (auto at = source.find("V."); at != std::string::npos; at = source.find("V.", at + 1)) {
    if (at > 0 && is_word_char(source[at - 1])) continue;
    std::size_t end = at + 2;
    while (end < source.size() && is_digit(source[end])) ++end;
    // No digits after the dot, or a letter, digit or underscore right after them, leaves this
    // occurrence unmatched.
    if (end == at + 2 || (end < source.size() && is_word_char(source[end]))) continue;
    return true;
  }
  return false;
}

std::optional<std::string> bind_source_refusal(const std::string& source, const VolumePolicy& policy,
                                               bool creating) {
  // The source must already be canonical: a caller passing an unresolved path is refused even when
  // its target would pass.
  const std::string real = resolved_path(source);
  if (real.empty()) return "it does not resolve";
  if (real != source) return "it is not its own resolved path (" + real + ")";
  const MountTable table = read_mount_table(policy.mounts_file);
  for (const auto& up : ancestors(real))
    if (table.quota.count(up)) return "it lies inside the quota mount " + up + ", which an instance may bind";
  const std::string root = resolved_path(policy.mnt_root);
  // The trailing "/" keeps a sibling such as "mnt2" beside "mnt" from counting as below the root.
  // The root itself is excluded by the length test, and an unresolvable mount root leaves
  // below_root false.
  const std::string prefix = root.empty() || root.back() == '/' ? root : root + "/";
  const bool below_root = !root.empty() && real.size() > prefix.size() && real.compare(0, prefix.size(), prefix) == 0;
  if (below_root) {
    // Any further slash means a nested path. With root "/s/data/mnt", the path "/s/data/mnt/a/b"
    // is refused and the message names "/s/data/mnt/a".
    auto slash = real.find('/', prefix.size());
    if (slash != std::string::npos)
      return "it lies inside " + real.substr(0, slash) + ", which an instance may bind";
    // A VM instance's disk is mounted at its entry for copies: a renter who
    // names the entry while it is empty would read that disk after the next
    // mount.
    const std::string entry = real.substr(prefix.size());
    if (is_instance_name(entry)) return "it is the entry of instance " + entry + ", where its disk is mounted";
  }
  // This runs before the mount-root test, so an exact tarn_fuse mount point is accepted wherever
  // it lies, while any other topmost mount type is refused.
  if (auto top = table.top.find(real); top != table.top.end()) {
    if (top->second == "fuse.tarn_fuse") return std::nullopt;
    return "it is a mount point (" + escape_controls(top->second) + "), not a quota mount";
  }
  if (on_own_device(real)) return "it is a mount point, not a quota mount";
  if (creating) get_deflog()->warn("checking if mountpoint {} is empty directory...", real);
  // From here on, only a plain entry directly under the mount root can pass. When not creating,
  // neither emptiness nor other instances' binds is checked.
  if (!below_root) return "it is neither a quota mount nor a directory directly under " + policy.mnt_root;
  if (!is_directory(real.c_str())) return "it is not a directory";
  if (creating && !is_empty_directory(real.c_str())) return "it is not empty";
  if (creating && policy.others_bind) {
    // others_bind is asked only after every other rule has passed, and a failed listing refuses
    // rather than allows.
    auto taken = policy.others_bind();
    if (!taken) return "the directories other instances bind could not be read";
    if (taken->count(real)) return "another instance binds it";
  }
  return std::nullopt;
}

bool is_mount_tarn_fuse(const std::string& path, const VolumePolicy& policy) {
  const std::string real = resolved_path(path);
  // Passing the resolved path satisfies the canonical-path rule by construction. An unresolvable
  // path answers false, and creating=true makes others_bind count.
  return !real.empty() && !bind_source_refusal(real, policy, true);
}

std::vector<std::string> bind_sources(const nlohmann::json& inspected) {
  std::set<std::string> out;
  // at() throws when a mount lacks "Type" or the source key, and that error reaches the caller.
  auto typed = [&out](const nlohmann::json& mounts, const char* source_key) {
    if (mounts.is_null()) return;
    for (const auto& m : mounts)
      if (m.at("Type").get<std::string>() == "bind") out.insert(m.at(source_key).get<std::string>());
  };
  // Docker's own view, and what the create call asked for (--mount, then -v).
  if (inspected.contains("Mounts")) typed(inspected.at("Mounts"), "Source");
  if (inspected.contains("HostConfig")) {
    const auto& host = inspected.at("HostConfig");
    if (host.contains("Mounts")) typed(host.at("Mounts"), "Source");
    if (host.contains("Binds") && !host.at("Binds").is_null())
      for (const auto& b : host.at("Binds")) {
        // A Binds entry reads "SRC:DST[:OPTS]": the source is the text before the first colon, or
        // the whole text when there is none.
        const std::string text = b.get<std::string>();
        // A named volume's source is a name; a host path begins with "/".
        if (!text.empty() && text[0] == '/') out.insert(text.substr(0, text.find(':')));
      }
  }
  // The set merges a source listed by more than one of the three views, and the vector comes out
  // sorted.
  return {out.begin(), out.end()};
}

std::optional<std::set<std::string>> bound_by_instances(const ArgvRunner& run) {
  auto ids = OstridList::list_instance_ids("bound_by_instances", run);
  if (!ids) return std::nullopt;
  bool ok = true;
  // Ids are inspected ten per docker call; a failed batch or a non-array answer fails the whole
  // listing.
  const nlohmann::json objects = docker_inspect_batched_array(*ids, 10, {}, &ok, run);
  if (!ok || !objects.is_array()) return std::nullopt;
  std::set<std::string> out;
  // A malformed element fails the whole answer rather than being skipped.
  try {
    for (const auto& o : objects)
      for (const auto& source : bind_sources(o)) {
        out.insert(source);
        // Compared by where it really is: an older bind may name a link.
        if (std::string real = resolved_path(source); !real.empty()) out.insert(real);
      }
  } catch (const std::exception& e) {
    get_deflog()->error("bound_by_instances: docker's mounts unreadable: {}", e.what());
    return std::nullopt;
  }
  return out;
}

std::function<std::optional<std::set<std::string>>()> bound_by_instances_once(ArgvRunner run) {
  // The outer optional records whether the question was asked and the inner one holds its answer.
  // A failure (nullopt) is therefore kept too and never retried, and copies of the returned
  // function share this one cache.
  auto answer = std::make_shared<std::optional<std::optional<std::set<std::string>>>>();
  return [answer, run = std::move(run)]() {
    if (!*answer) *answer = bound_by_instances(run);
    return **answer;
  };
}

std::vector<std::string> anonymous_volume_dirs(const nlohmann::json& inspected) {
  std::vector<std::string> out;
  if (!inspected.contains("Mounts") || inspected.at("Mounts").is_null()) return out;
  for (const auto& m : inspected.at("Mounts")) {
    if (m.at("Type").get<std::string>() != "volume") continue;
    const std::string name = m.contains("Name") ? m.at("Name").get<std::string>() : std::string();
    // A volume without a "Name" key counts as anonymous; a volume named like "V.12" is skipped.
    if (is_volume_name(name)) continue;
    const std::string source = m.at("Source").get<std::string>();
    if (!source.empty() && source[0] == '/') out.push_back(source);
  }
  return out;
}

std::map<std::string, std::string> extract_volumes_from_env(std::map<std::string, std::string>& env,
                                                            const VolumePolicy& policy) {
  std::map<std::string, std::string> result;
  std::vector<std::string> noted;
  try {
    for (const auto& [key, value] : env) {
      if (!is_volume_request(key)) continue;
      // Drops the first three characters and splits on ":". "-v V.3:/data" gives "V.3" and
      // "/data", while "-v V.3:/data:ro" makes three pieces, so it is skipped and stays in env.
      auto pieces = split(key.substr(3), ":");
      get_deflog()->info("! volume request: {}  {} ", shown(key), pieces.size());
      if (pieces.size() != 2) continue;
      const std::string& source = pieces[0];
      const std::string& mount = pieces[1];
      if (source.size() > kMaxVolumeSource) {
        get_deflog()->warn("Invalid volume name: {}: longer than {} characters", shown(source), kMaxVolumeSource);
        continue;
      }
      if (carries_mount_options(source)) {
        get_deflog()->warn("Invalid volume name: {}", shown(source));
        continue;
      }
      if (!is_valid_mount(mount)) {
        get_deflog()->warn("Invalid container mount: {}", shown(mount));
        continue;
      }
      // A volume name is kept as given and may appear once; the first request in key order wins,
      // and later ones stay in env.
      if (is_volume_name(source)) {
        auto it = result.find(source);
        if (it != result.end()) {
          get_deflog()->warn("Duplicate volume mount: {} has mountpoints {} and {}", shown(source),
                             shown(it->second), shown(mount));
          continue;
        }
        result[source] = mount;
        noted.push_back(key);
        continue;
      }
      // A host directory: judged by where it really is, not by the name given.
      const std::string real = resolved_path(source);
      std::optional<std::string> why;
      if (real.empty())
        why = "it does not resolve";
      else if (carries_mount_options(real))
        why = "a comma or equals sign in its path";
      else
        why = bind_source_refusal(real, policy, true);
      if (why) {
        get_deflog()->warn("Invalid volume name: {}: {}", shown(source), *why);
        continue;
      }
      // Keyed by the resolved path, so the returned source never names a link.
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
  // Keys are erased only after the loop, since erasing inside the range-for over env would
  // invalidate its iterator.
  for (const auto& k : noted) env.erase(k);
  get_deflog()->info("! extract_volumes_from_env   erased volumes env"sv);
  return result;
}

bool is_network_name(const std::string& name) {
  // The name needs "u-", at least one digit, "-", then at least one letter or digit to the end.
  // "u-12-ab3" passes; "u--a", "u-1-" and "u-1-a_b" fail.
  if (name.compare(0, 2, "u-") != 0) return false;
  std::size_t at = 2;
  const std::size_t digits = at;
  while (at < name.size() && is_digit(name[at])) ++at;
  if (at == digits || at >= name.size() || name[at] != '-') return false;
  const std::size_t suffix = ++at;
  while (at < name.size() && is_alnum(name[at])) ++at;
  return at > suffix && at == name.size();
}

std::vector<std::string> extract_networks_from_env(std::map<std::string, std::string>& env) {
  std::vector<std::string> result;
  std::vector<std::string> noted;
  try {
    for (const auto& [key, value] : env) {
      if (!is_network_request(key)) continue;
      std::string name = key.substr(3);
      get_deflog()->info("! network request: {} ", shown(key));
      if (is_network_name(name))
        result.push_back(name);
      else
        get_deflog()->warn("Invalid network name: {}", shown(name));
      // Every "-n" key is noted, so an invalid name leaves env as well; only the log records the
      // refusal.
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
    // The map iterates in key order, so when "-h" and "-h x" are both present, the value of "-h x"
    // wins. env is left as is; erase_host removes the entries.
    for (const auto& [key, value] : env)
      if (is_host_key(key)) host = value;
    get_deflog()->info("! extract_host_from_env hostname {} ", shown(host));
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
    // A piece that begins without a digit or sign, such as a "GPU-..." id, counts as 0, and
    // repeats collapse in the set: "0,1,1" gives {0, 1}.
    long v = std::strtol(piece.c_str(), nullptr, 10);
    // Clamped because long may be wider than int.
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    result.insert(static_cast<int>(v));
  }
  return result;
}

bool IsCustomDockerRepo(const std::string& name) {
  // Only the first path piece is tested. "reg.example:5000/app" and "my.host/app" name registries,
  // while "localhost/app" and "library/ubuntu" do not. A name without "/", such as "ubuntu:22.04",
  // never does.
  auto slash = name.find('/');
  if (slash == std::string::npos) return false;
  return name.substr(0, slash).find_first_of(":.") != std::string::npos;
}

}  // namespace tarn
