// The daemon's single view of the host's GPUs.
//
// A layer is always made with std::make_shared of its concrete class and held
// as std::shared_ptr<Device_smi>, so the control block destroys the concrete
// object; the destructor is protected and not virtual, and the thirteen
// virtual operations keep their slot order. The layer is shared without locks
// between the main thread, the bandwidth-test threads and, for the VM layer,
// its report worker; forked children work on their own copies.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/exec.h"
#include "foundation/log.h"
#include "instances/OstridList.h"
#include "instances/records.h"

namespace tarn {

class Device_smi {
 public:
  // Slot 1: prepares the GPUs and returns (and keeps) their number.
  virtual int init(OstridList& list) = 0;
  // Slot 2: GPUs the layer sees, 0 when none; callable before init.
  virtual int get_num_gpus() = 0;
  // Slot 3: writes, or starts writing, nvidia_smi.json; non-zero on success.
  virtual int make_gpu_smi_json() = 0;
  // Slot 4: refreshes the link figures.
  virtual int make_gpu_smi_link_info() = 0;
  // Slot 5: appends one item per GPU with links; `changed` tells whether the
  // figures differ from the previous call.
  virtual int get_gpu_smi_link_info(std::vector<nlohmann::json>& items, bool& changed) = 0;
  // Slot 6: docker arguments that give an instance these host GPUs; no value
  // when they cannot be formed.
  virtual std::optional<std::vector<std::string>> device_args(const std::vector<int>& gpu_idxs) = 0;
  // Slot 7: whether these GPUs may be handed to an instance now.
  virtual bool gpus_ready(const std::vector<int>& /*gpu_idxs*/, bool /*check_procs*/) { return true; }
  // Slot 8: one bandwidth test of a host GPU; no value when none ran.
  virtual std::optional<nlohmann::json> bandwidth_test_json(int gpu_idx);
  // Slot 9: the device number the test program is given for a host index.
  virtual int get_real_gpu_index(int gpu_idx) { return gpu_idx; }
  // Slot 10: 0 VMs possible, 1 not supported, 2 checks failed, 3 blocked.
  virtual int can_vm() { return 1; }
  // Slot 11.
  virtual bool enable_persistence_mode() { return true; }
  // Slot 12: fills every record's gpu_idxs_; returns a one-line summary.
  virtual std::string assign_cont_gpus(std::vector<Container>& conts) = 0;
  // Slot 13: assign_cont_gpus, then used_gpus from the running records.
  virtual void assign_and_update_used_gpus(std::vector<Container>& conts);

  // Docker command prefix of the bandwidth test, ending in a blank.
  std::optional<std::string> bandwidth_executable(int gpu_idx);

  std::map<std::string, std::string> cfg_;
  int num_gpus_ = 0;
  std::string bw_image_;
  OstridList olist_;
  std::set<int> used_gpus;

 protected:
  // Lists docker's instances at once (the instance list's constructor).
  Device_smi(const std::map<std::string, std::string>& cfg, std::string bw_image)
      : cfg_(cfg), bw_image_(std::move(bw_image)) {}
  Device_smi(const Device_smi&) = default;
  ~Device_smi() = default;
};

inline std::optional<std::string> Device_smi::bandwidth_executable(int gpu_idx) {
  std::vector<std::string> args{"docker", "run", "--rm"};
  auto dev = device_args({gpu_idx});
  if (!dev) return std::nullopt;
  args.insert(args.end(), dev->begin(), dev->end());
  args.push_back(bw_image_);
  std::string text;
  for (const auto& a : args) text += a + " ";
  return text;
}

inline std::optional<nlohmann::json> Device_smi::bandwidth_test_json(int gpu_idx) {
  auto it = cfg_.find("installpath");
  std::string installpath = it == cfg_.end() ? std::string() : it->second;
  if (used_gpus.count(gpu_idx)) return std::nullopt;
  auto prefix = bandwidth_executable(gpu_idx);
  if (!prefix) return std::nullopt;
  std::string cmd = *prefix + " --csv --device=" + std::to_string(get_real_gpu_index(gpu_idx)) +
                    " --memory=pinned --mode=range --start=1073741824 --end=1073741824 --increment=1" +
                    " | " + installpath + "otxt_tojson.py -c bandwidthTest2 2>&1";
  auto j = nlohmann::json::parse(tarn::cexec(cmd, false));
  j["gpu_idx"] = gpu_idx;
  return j;
}

inline void Device_smi::assign_and_update_used_gpus(std::vector<Container>& conts) {
  if (cfg_.count("skip_nv")) {
    get_deflog()->info("skipping gpu checks");
    return;
  }
  auto t0 = std::chrono::system_clock::now();
  used_gpus.clear();
  std::string summary = assign_cont_gpus(conts);
  for (const auto& c : conts)
    if (c.status_ == "running") used_gpus.insert(c.gpu_idxs_.begin(), c.gpu_idxs_.end());
  std::string used;
  for (int g : used_gpus) used += (used.empty() ? "" : ",") + std::to_string(g);
  get_deflog()->info("assign_and_update_used_gpus() used_gpus: {}", used);
  double elap = std::chrono::duration<double>(std::chrono::system_clock::now() - t0).count();
  get_deflog()->info("assign_and_update_used_gpus() elap:{}  gpus: {}", elap, summary);
}

}  // namespace tarn
