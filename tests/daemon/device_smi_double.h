// Test double of the GPU layer: a layer that sees a set number of GPUs and
// records what the daemon asked of it, and factories for the GPU-layer choice
// that record which layer was built with which configuration.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/Ostrid.h"
#include "gpu/Device_smi.h"

namespace tarn::testing {

class DeviceSmiDouble : public Device_smi {
 public:
  DeviceSmiDouble(const conf_t& cfg, std::string kind, int gpus)
      : Device_smi(cfg, "test/bandwidth"), kind(std::move(kind)), gpus(gpus) {}

  int init(OstridList&) override {
    ++init_calls;
    num_gpus_ = gpus;
    return gpus;
  }
  int get_num_gpus() override {
    ++count_calls;
    return gpus;
  }
  int make_gpu_smi_json() override { return 1; }
  int make_gpu_smi_link_info() override { return 1; }
  int get_gpu_smi_link_info(std::vector<nlohmann::json>&, bool& changed) override {
    changed = false;
    return 1;
  }
  std::optional<std::vector<std::string>> device_args(const std::vector<int>&) override { return std::nullopt; }
  std::string assign_cont_gpus(std::vector<Container>&) override { return ""; }

  std::string kind;  // "nvidia", "nvidia_vm" or "amd"
  int gpus;
  int init_calls = 0;
  int count_calls = 0;
};

// What the choice built, in order, and the configuration each layer got.
struct GpuFactoryRecorder {
  int nvidia_gpus = 0;
  int nvidia_vm_gpus = 0;
  int amd_gpus = 0;
  bool amd_throws = false;

  std::vector<std::string> built;
  std::vector<conf_t> confs;

  GpuLayerFactories factories() {
    GpuLayerFactories f;
    f.nvidia = [this](const conf_t& c) { return make("nvidia", c, nvidia_gpus); };
    f.nvidia_vm = [this](const conf_t& c) { return make("nvidia_vm", c, nvidia_vm_gpus); };
    f.amd = [this](const conf_t& c) -> std::shared_ptr<Device_smi> {
      if (amd_throws) {
        built.push_back("amd(threw)");
        confs.push_back(c);
        throw std::runtime_error("rsmi_init failed");
      }
      return make("amd", c, amd_gpus);
    };
    return f;
  }

 private:
  std::shared_ptr<Device_smi> make(const std::string& kind, const conf_t& c, int gpus) {
    built.push_back(kind);
    confs.push_back(c);
    return std::make_shared<DeviceSmiDouble>(c, kind, gpus);
  }
};

inline const DeviceSmiDouble* as_double(const std::shared_ptr<Device_smi>& p) {
  return dynamic_cast<const DeviceSmiDouble*>(p.get());
}

}  // namespace tarn::testing
