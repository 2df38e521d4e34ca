/*
 * Read-only checks that run before NVIDIA GPUs are handed to a virtual machine. check_modules
 * walks the dependency tree parsed from /proc/modules text, starting at nvidia. drm_modeset_check
 * and process_check ask the host through run_check_command, and process_check first maps each id
 * to its /dev/nvidia<minor> node. iommu_group_check resolves ids to sysfs addresses and inspects
 * every member of each group under the HostPaths root. The checks share no state and can be called
 * in any order.
 */
#include "gpu/checks/nvidia_vm_checks.h"

#include <dirent.h>
#include <unistd.h>

#include <boost/algorithm/string/trim.hpp>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "foundation/log.h"
#include "foundation/strutil.h"
#include "foundation/bounded_run.h"
#include "gpu/checks/nvidia_ids.h"

namespace tarn::nvidia_vm {

namespace {

// The walk passes through these modules whatever their use count and only follows their users; any
// other module it reaches must have a count of 0.
const std::set<std::string> allowed_modules = {"nvidia", "nvidia_uvm", "nvidia_modeset", "nvidia_drm"};

// Every command of the checks: no shell, 30 s on the whole process group,
// standard error with standard output as the tools print them together.
BoundedResult run_check_command(const std::vector<std::string>& argv) {
  BoundedOptions how;
  how.limit = std::chrono::seconds(30);
  how.merge_stderr = true;
  return run_bounded(argv, how);
}

// A whole decimal number (leading blanks allowed, as stoi would read it,
// trailing text ignored); no value when no digit starts it or it overflows.
std::optional<int> leading_int(const std::string& text) {
  const char* p = text.c_str();
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(p, &end, 10);
  // end == p means no digit was read, and the INT range test matters where long is wider than int.
  // E.g. "2 " gives 2, "-" and "N/A" give no value, and "12abc" gives 12.
  if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX) return std::nullopt;
  return static_cast<int>(v);
}

std::string read_small_file(const std::string& path) {
  std::ifstream f(path);
  std::string text;
  // Only the first line is read. A missing file leaves `text` empty, which matches no vendor or
  // class value in iommu_group_check.
  std::getline(f, text);
  boost::algorithm::trim(text);
  return text;
}

// The last path piece a symbolic link points to; empty when `path` is no link.
std::string link_target_name(const std::string& path) {
  char buf[4096];
  // readlink does not end the buffer with a zero, so the returned length builds the string. E.g. a
  // target "../../../kernel/iommu_groups/12" gives "12".
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  std::string target(buf, static_cast<size_t>(n));
  auto slash = target.find_last_of('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

std::optional<std::vector<std::string>> list_dir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

// "0000:3b:00.1" -> "0000:3b:00" (domain, bus and device: the slot).
std::string slot_of(const std::string& addr) {
  auto dot = addr.rfind('.');
  return dot == std::string::npos ? addr : addr.substr(0, dot);
}

// The PCI bus id of a checkable GPU id: the id itself, or what nvidia-smi
// answers for a UUID.
std::optional<std::string> bus_id_of(const std::string& id) {
  if (is_pci_bus_id(id)) return id;
  if (!is_checkable_gpu_id(id)) {
    get_deflog()->warn("VM Nvidia IOMMU check error: refusing GPU identifier {}", id);
    return std::nullopt;
  }
  auto r = run_check_command({"nvidia-smi", "-i", id, "--query-gpu=pci.bus_id", "--format=csv,noheader"});
  std::string out = r.output;
  boost::algorithm::trim(out);
  if (!r.ok() || !is_pci_bus_id(out)) {
    get_deflog()->warn("VM Nvidia IOMMU check error: no PCI bus id for {} (exit code: {}): {}", id, r.status, out);
    return std::nullopt;
  }
  return out;
}

}  // namespace

module_tree make_module_tree(std::istream& s) {
  module_tree tree;
  std::string line;
  while (std::getline(s, line)) {
    auto f = split(line, ' ');
    if (f.size() < 4) continue;  // the kernel never writes one; nothing to learn from it
    // Fields are name, size, use count and users; a count that is not a number becomes -1. E.g.
    // "nvidia 100 2 nvidia_uvm,nvidia_modeset, Live 0x0" gives count 2 and two users, and the
    // empty piece after the trailing comma is dropped.
    int count = leading_int(f[2]).value_or(-1);
    std::vector<std::string> users;
    std::string field = f[3];
    boost::algorithm::trim(field);
    if (field != "-") {
      for (auto piece : split(field, ',')) {
        boost::algorithm::trim(piece);
        if (!piece.empty()) users.push_back(piece);
      }
    }
    std::string name = f[0];
    boost::algorithm::trim(name);
    tree[name] = {count, std::move(users)};
  }
  return tree;
}

bool check_modules(std::istream& s) {
  module_tree tree = make_module_tree(s);
  // Depth-first walk from nvidia over users; `queued` keeps a module from being pushed twice, so
  // cycles end. E.g. if nvidia is used by nvidia_uvm and foo, and foo has count 1, nvidia_uvm is
  // followed and foo fails the check. If nvidia is absent, the walk ends at once and passes.
  std::vector<std::string> stack{"nvidia"};
  std::set<std::string> queued;
  while (!stack.empty()) {
    std::string name = stack.back();
    stack.pop_back();
    auto it = tree.find(name);
    if (allowed_modules.count(name)) {
      if (it == tree.end()) continue;
      for (const auto& user : it->second.second)
        if (queued.insert(user).second) stack.push_back(user);
      continue;
    }
    // A user that is missing from the tree counts as 0. The -1 kept for a count that is not a
    // number is non-zero, so it fails.
    int count = it == tree.end() ? 0 : it->second.first;
    if (count != 0) {
      get_deflog()->warn("VM Nvidia use count failure: module '{}' in use; canceling VM launch.", name);
      return false;
    }
  }
  return true;
}

bool drm_modeset_check(const HostPaths& host) {
  const std::string path = host.sys() + "/module/nvidia_drm/parameters/modeset";
  auto r = run_check_command({"sudo", "cat", path});
  if (!r.ok()) {
    get_deflog()->warn("VM Nvidia use count: unable to read /sys/module/nvidia_drm/parameters/modeset");
    return false;
  }
  std::string v = r.output;
  boost::algorithm::trim(v);
  if (v == "N") return true;
  get_deflog()->warn("VM Nvidia use count failure: nvidia_drm.modeset is enabled.");
  return false;
}

bool is_checkable_gpu_id(const std::string& text) { return is_gpu_uuid(text) || is_pci_bus_id(text); }

std::string sysfs_pci_address(const std::string& bus_id) {
  // nvidia-smi writes an 8-digit domain and sysfs a 4-digit one, so a 16-character id loses its
  // first four characters. Any other length is only lower-cased, e.g. "0000:3B:00.0" becomes
  // "0000:3b:00.0".
  std::string addr = bus_id.size() == 16 ? bus_id.substr(4) : bus_id;
  for (auto& c : addr) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return addr;
}

std::optional<int> get_minor_number_from_id(std::string id) {
  if (!is_checkable_gpu_id(id)) {
    get_deflog()->warn("VM Nvidia use count error: refusing GPU identifier {}", id);
    get_deflog()->warn("VM Nvidia use count error: unable to map GPU minor number from index.");
    return std::nullopt;
  }
  auto r = run_check_command({"nvidia-smi", "-i", id, "-q"});
  if (r.ok()) {
    for (const auto& line : split(r.output, '\n')) {
      auto pieces = split(line, ':');
      // "Minor Number : 0" splits into exactly two pieces. Lines with more colons, such as one
      // holding a bus id value, are skipped.
      if (pieces.size() != 2) continue;
      std::string key = pieces[0];
      boost::algorithm::trim(key);
      if (key != "Minor Number") continue;
      auto minor = leading_int(pieces[1]);
      if (minor) return minor;
      break;  // the first such line decides; "N/A" gives nothing
    }
  }
  get_deflog()->warn("`nvidia-smi -i {} -q` (exit code: {}) end out of output, failed to find minor number: \n{}", id,
                     r.status, r.output);
  get_deflog()->warn("VM Nvidia use count error: unable to map GPU minor number from index.");
  return std::nullopt;
}

std::optional<std::vector<VerboseFuserLine>> parse_verbose_fuser_output(std::string text) {
  std::vector<VerboseFuserLine> lines;
  std::istringstream in(text);
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    // The first line is fuser's column header and is never parsed.
    if (header) {
      header = false;
      continue;
    }
    // Runs of white space are one separator; a leading run gives an empty
    // first field (the file-name column of continuation lines).
    std::vector<std::string> f;
    std::string cur;
    bool in_word = false;
    // The first line of each file starts with the file name, and continuation lines start with
    // blanks, so both give the same columns: user f[1], pid f[2], access f[3], command f[4]. E.g.
    // "  nobody 42 F.... x" gives {"", "nobody", "42", "F....", "x"}.
    for (char c : line) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        if (in_word || f.empty()) {
          f.push_back(cur);
          cur.clear();
        }
        in_word = false;
      } else {
        cur += c;
        in_word = true;
      }
    }
    if (in_word) f.push_back(cur);
    if (f.size() < 5) return std::nullopt;
    auto pid = leading_int(f[2]);
    // Digits only, so a sign or trailing text in the pid column refuses the whole output even
    // though leading_int would accept it.
    if (!pid || f[2].find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    lines.push_back({f[1], *pid, f[3], f[4]});
  }
  return lines;
}

bool allowed_holder(const VerboseFuserLine& line, bool gpu_tools) {
  if (line.user == "nobody" || line.command == "nvidia-persistenced") return true;
  return gpu_tools && (line.command == "nvidia-smi" || line.command == "bandwidthTest");
}

bool process_check(const std::vector<std::string>& ids, bool gpu_tools) {
  for (const auto& id : ids) {
    auto minor = get_minor_number_from_id(id);
    if (!minor) return false;
    const std::string device = "/dev/nvidia" + std::to_string(*minor);
    auto r = run_check_command({"sudo", "fuser", "-v", device});
    std::string out = r.output;
    boost::algorithm::trim(out);
    // No status (not started, timed out) is no answer: the GPU may be held.
    if ((r.status > 0 && !out.empty()) || !r.started || r.status < 0 || r.timed_out || r.truncated) {
      get_deflog()->warn("VM Nvidia use count error: cannot check processes for {}", device);
      return false;
    }
    auto parsed = parse_verbose_fuser_output(out);
    if (!parsed) {
      get_deflog()->error("VM Nvidia use count check error: bad fuser output {}", out);
      return false;
    }
    for (const auto& p : *parsed) {
      if (allowed_holder(p, gpu_tools)) continue;
      get_deflog()->warn("VM Nvidia use count failure: {} in use by {}:{}.", device, p.pid, p.command);
      return false;
    }
  }
  return true;
}

bool iommu_group_check(const std::vector<std::string>& ids, const HostPaths& host) {
  const std::string devices = host.sys() + "/bus/pci/devices/";
  std::vector<std::string> addrs;
  // Every id is resolved before any sysfs read, so a single unresolvable id fails the check before
  // any group is looked at.
  for (const auto& id : ids) {
    auto bus = bus_id_of(id);
    if (!bus) return false;
    addrs.push_back(sysfs_pci_address(*bus));
  }
  // `checked` holds the requested GPUs themselves. `slots` lets other functions of their slots,
  // such as 0000:3b:00.1 beside 0000:3b:00.0, stay with any driver.
  std::set<std::string> checked(addrs.begin(), addrs.end());
  std::set<std::string> slots;
  for (const auto& a : addrs) slots.insert(slot_of(a));

  for (const auto& addr : addrs) {
    const std::string group_link = devices + addr + "/iommu_group";
    std::string group = link_target_name(group_link);
    auto members = list_dir(group_link + "/devices");
    if (group.empty() || !members) {
      get_deflog()->warn("VM Nvidia IOMMU check failure: GPU {} has no IOMMU group (is the IOMMU off?)", addr);
      return false;
    }
    for (const auto& m : *members) {
      if (checked.count(m)) continue;
      const std::string dir = devices + m;
      const std::string vendor = read_small_file(dir + "/vendor");
      const std::string cls = read_small_file(dir + "/class");
      std::string driver = link_target_name(dir + "/driver");
      // An NVIDIA display-class device (class 0x03...) that was not requested fails before the
      // slot test. So does a second such function in a requested slot, bound or not.
      if (vendor == "0x10de" && cls.rfind("0x03", 0) == 0) {
        get_deflog()->warn("VM Nvidia IOMMU check failure: group {} also holds GPU {} (driver {}), which is not requested",
                           group, m, driver.empty() ? "none" : driver);
        return false;
      }
      // Same-slot functions and PCI-to-PCI bridges (class 0x0604) are exempt; every other member
      // must be unbound or bound to vfio-pci.
      if (slots.count(slot_of(m)) || cls.rfind("0x0604", 0) == 0) continue;
      if (!driver.empty() && driver != "vfio-pci") {
        get_deflog()->warn("VM Nvidia IOMMU check failure: group {} holds device {} bound to driver {}", group, m,
                           driver);
        return false;
      }
    }
  }
  return true;
}

}  // namespace tarn::nvidia_vm
