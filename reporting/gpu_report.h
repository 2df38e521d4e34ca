// Reading the GPU report file (nvidia_smi.json, written by the GPU layer)
// into the daemon's last report and its per-GPU figures.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>

namespace tarn {

// The per-GPU figures the instance statistics average.
struct GpuFigures {
  std::set<int>& idxs;
  std::map<int, float>& util;
  std::map<int, float>& temp;
  std::map<int, float>& mem;
};

// Takes the report `text` into `last` and `figures`. A text that does not
// parse, or parses to anything but an object, throws and changes nothing, so
// the previous report stays the one sent. "uuid_idx_mapping" is removed;
// GPUs missing from a figure keep their old value.
void take_gpu_report(const std::string& text, nlohmann::json& last, GpuFigures figures);

}  // namespace tarn
