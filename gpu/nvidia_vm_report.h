// The merge of the VM layer's GPU report: the host's own report and one
// report per running VM (what its nvidia-smi printed inside the guest,
// converted by the text-to-JSON script), renumbered to host-wide GPU
// indexes.
//
// Pure: no command, no file, no store; the report worker gathers the input
// and writes the output. Guest reports are renter input: each is checked
// (guest_report_fault) before it is merged, and a report whose merge fails
// is left out whole, logged with its VM's name, while the host's data and
// the other VMs still go in. A VM's report speaks only for the GPUs its VM
// runner instance holds: by UUID, the UUIDs of its NVIDIA_VISIBLE_DEVICES
// under the index the host's mapping gives them (any other entry is left
// out, and a guest never adds a UUID to the mapping); in CDI mode, the
// indexes of its NVIDIA_VISIBLE_DEVICES.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

// Bounds of what a guest may hand the worker: its decoded nvidia-smi output
// and any text inside a per-GPU entry or a version.
inline constexpr std::size_t kMaxGuestOutput = std::size_t(4) << 20;
inline constexpr std::size_t kMaxGuestText = 256;

// Why a converted guest report may not be merged, or the empty text: it must
// be an object whose "gpu_temp", "gpu_util" and "vmem_usage" (when present)
// are objects of numbers, whose "inserts" (when present) is an array of
// objects each with an integer "idx" and only plain values (strings of at
// most kMaxGuestText characters), whose "uuid_idx_mapping" (when present)
// maps GPU UUIDs to indexes 0..1023, and whose versions are short strings.
std::string guest_report_fault(const nlohmann::json& report);

// Entries of an NVIDIA_VISIBLE_DEVICES value: its pieces between ",", empty
// ones too; an absent or empty value has none.
int visible_device_count(const std::string& value);

struct VmMergeInput {
  std::string tag;  // first placeholder of every log line
  bool cdi = false;
  nlohmann::json host;  // the host's report, null when not fetched
  // Checked guest reports in collection order, each with "container_id"
  // (the domain name).
  std::vector<nlohmann::json> vms;
  nlohmann::json old_report;  // the previous report file, null if unreadable
  // Running instances: name -> NVIDIA_VISIBLE_DEVICES ("" without one).
  std::map<std::string, std::string> running;
  // The running ones among them that are VM runners.
  std::map<std::string, std::string> running_vms;
  // CDI mode: the stored boot-order bus ids (`pci_bus_ids`).
  std::optional<std::vector<std::string>> stored_bus_ids;
  // UUID mode: the layer's mapping copy, then the stored mapping (asked
  // only when needed; also for GPU identifiers in CDI mode).
  std::map<std::string, int> mapping_copy;
  std::function<std::optional<std::map<std::string, int>>()> stored_mapping;
  // GPUs held by running VM instances (count_vm_gpus of the layer's list).
  int vm_gpus = 0;
};

struct VmMergeOutput {
  nlohmann::json report;  // what goes into nvidia_smi.json
  // UUID mode: the mapping after the merge, to be stored under
  // `uuid-idx-mapping` (no value in CDI mode or when it is empty).
  std::optional<std::map<std::string, int>> mapping;
  int expected_total = 0;
};

VmMergeOutput merge_vm_reports(const VmMergeInput& in);

}  // namespace tarn
