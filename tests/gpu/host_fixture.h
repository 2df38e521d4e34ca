// A host for the pass-through checks under a scratch root: proc/modules,
// the nvidia_drm modeset parameter and PCI devices with IOMMU groups in a
// sys/ tree, and a scripted nvidia-smi first on the PATH.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "gpu/checks/host_paths.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace gpu_test {

class HostFixture {
 public:
  HostFixture() {
    if (!dir_.path.empty()) rig::sh("mkdir -p '" + dir_.path + "/proc' '" + dir_.path + "/sys' '" + dir_.path + "/bin'");
  }
  bool ok() const { return !dir_.path.empty(); }
  const std::string& path() const { return dir_.path; }
  tarn::HostPaths paths() const { return tarn::HostPaths{dir_.path}; }

  void set_modules(const char* text) {
    if (text)
      rig::write_file(dir_.path + "/proc/modules", text);
    else
      ::unlink((dir_.path + "/proc/modules").c_str());
  }
  // nullptr: no nvidia_drm module loaded.
  void set_modeset(const char* value) {
    const std::string d = dir_.path + "/sys/module/nvidia_drm/parameters";
    rig::sh("rm -rf '" + dir_.path + "/sys/module'");
    if (!value) return;
    rig::sh("mkdir -p '" + d + "'");
    rig::write_file(d + "/modeset", value);
  }
  void reset_pci() { rig::sh("rm -rf '" + dir_.path + "/sys/bus' '" + dir_.path + "/sys/kernel'"); }
  // A PCI function; `group` "" leaves it without an IOMMU group, `driver`
  // "" unbound.
  void add_pci(const std::string& addr, const std::string& vendor, const std::string& cls, const std::string& driver,
               const std::string& group) {
    const std::string dev = dir_.path + "/sys/bus/pci/devices/" + addr;
    rig::sh("mkdir -p '" + dev + "'");
    rig::write_file(dev + "/vendor", vendor + "\n");
    rig::write_file(dev + "/class", cls + "\n");
    if (!driver.empty()) rig::sh("ln -s '../../../../bus/pci/drivers/" + driver + "' '" + dev + "/driver'");
    if (group.empty()) return;
    const std::string g = dir_.path + "/sys/kernel/iommu_groups/" + group;
    rig::sh("mkdir -p '" + g + "/devices' && ln -sfn '" + dev + "' '" + g + "/devices/" + addr + "' && ln -sfn '" + g +
            "' '" + dev + "/iommu_group'");
  }

 private:
  rig::TempDir dir_{"gpuhost"};
};

// The nvidia-smi stand-in (tests/standins/nvidia_smi.py) as "nvidia-smi" in
// `bin`, first on the PATH while this lives, with its scenario file beside it.
class NvidiaSmiStandin {
 public:
  explicit NvidiaSmiStandin(const std::string& bin) : bin_(bin) {
    rig::sh("mkdir -p '" + bin_ + "' && ln -sfn '" + std::string(OSTRID_SOURCE_DIR) +
            "/tests/standins/nvidia_smi.py' '" + bin_ + "/nvidia-smi'");
    const char* old = ::getenv("PATH");
    old_path_ = old ? old : "";
    ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
    save();
  }
  ~NvidiaSmiStandin() { ::setenv("PATH", old_path_.c_str(), 1); }
  NvidiaSmiStandin(const NvidiaSmiStandin&) = delete;
  NvidiaSmiStandin& operator=(const NvidiaSmiStandin&) = delete;

  // One GPU of the scenario's list.
  static nlohmann::json gpu(const std::string& uuid, const std::string& bus_id, const nlohmann::json& minor) {
    return {{"uuid", uuid}, {"bus_id", bus_id}, {"minor", minor}};
  }
  void set_gpus(const std::vector<nlohmann::json>& gpus) {
    scenario_["gpus"] = nlohmann::json(gpus);
    save();
  }
  // What the stand-in does for exactly these arguments (joined by blanks):
  // prints `text` and exits with `code`, or hangs.
  void answer(const std::string& args, const std::string& text, int code) {
    scenario_["commands"][args] = {{"mode", "exit"}, {"message", text}, {"exit_code", code}};
    save();
  }
  void hang(const std::string& args) {
    scenario_["commands"][args] = {{"mode", "hang"}};
    save();
  }
  // A host without nvidia-smi.
  void remove() { ::unlink((bin_ + "/nvidia-smi").c_str()); }
  // The argument lists of every call so far, one per line.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::string text = rig::read_file(bin_ + "/nvidia_smi_calls.log");
    size_t pos = 0, nl;
    while ((nl = text.find('\n', pos)) != std::string::npos) {
      std::string joined;
      for (const auto& a : nlohmann::json::parse(text.substr(pos, nl - pos)))
        joined += (joined.empty() ? "" : " ") + a.get<std::string>();
      out.push_back(joined);
      pos = nl + 1;
    }
    return out;
  }

 private:
  void save() { rig::write_file(bin_ + "/nvidia_smi.json", scenario_.dump()); }
  std::string bin_;
  std::string old_path_;
  nlohmann::json scenario_ = {{"gpus", nlohmann::json::array()}};
};

}  // namespace gpu_test
