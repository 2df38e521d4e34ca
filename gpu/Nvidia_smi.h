// The GPU layer of hosts whose NVIDIA GPUs go to docker instances through
// NVIDIA's container runtime. It talks to the GPUs only through nvidia-smi and
// a few system commands, each run from an argument vector with a deadline:
// a hung nvidia-smi gives "unknown", never "no GPUs".
//
// Host GPU indexes are fixed by the UUID-to-index mapping frozen in the value
// store (`uuid-idx-mapping`) or, in CDI mode, by the boot-order PCI bus ids
// (`pci_bus_ids`). Every UUID and index read from the store, the report file
// or a report is checked (gpu/checks/nvidia_ids.h) before it is used.
//
// Threads: the main thread calls everything; bandwidth threads call
// device_args and bandwidth_test_json; the UUID cache and used_gpus are taken
// under the layer mutex. Forked creation children use their own copy.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gpu/Device_smi.h"
#include "gpu/checks/nvidia_ids.h"

namespace tarn {

// Where the host layer reaches outside itself; tests replace them.
struct NvidiaSeams {
  std::string docker_config = "/etc/docker/daemon.json";
  std::string shim = "/var/lib/tarnix_ostrid/latest/ostrid_docker_shim";
  std::chrono::milliseconds count_limit{60000};        // nvidia-smi -x -q for the count
  std::chrono::milliseconds report_limit{10000};       // the GPU report's nvidia-smi
  std::chrono::milliseconds nvlink_limit{10000};       // nvidia-smi nvlink -s
  std::chrono::milliseconds init_limit{60000};         // each start-up step, mv and restart
  std::chrono::milliseconds docker_info_limit{60000};  // docker info, also after the restart
  std::chrono::milliseconds probe_limit{5000};         // docker exec NAME nvidia-smi -L
  double probe_backoff = 600;                          // seconds a hung probe's id is skipped
  // Seconds on a monotonic clock, for the probe back-off; empty: steady clock.
  std::function<double()> now;
};

// The shim path under a state root.
inline std::string shim_path(const std::string& state_root) {
  return state_root + "/latest/ostrid_docker_shim";
}

// NVLink figures of one GPU.
struct nvlink {
  std::string uuid;                      // always "GPUID"
  std::vector<std::string> link_speeds;  // as printed, or "0"
  std::vector<float> speeds;             // filled by get_gpu_smi_link_info
};

// nvidia-smi nvlink -s by GPU: a line holding "GPU" opens the next GPU, a
// four-word line adds its third word (or "0" when that is not wholly a
// number). Link lines before the first GPU line go to entry -1.
std::map<int, nvlink> parse_nvlink(std::string text);

// The report's (bus id, minor number) pairs, in report order; no value (and
// an error line) without "pci_and_minor_no_info" or with a malformed element.
std::optional<std::vector<std::pair<std::string, int>>> get_bus_and_node_from_smi_json(nlohmann::json report);

// Store codec of `uuid-idx-mapping`: a compact JSON object, keys ascending.
std::optional<std::string> serialize_uuid_idx_mapping(std::map<std::string, int> mapping);
// Only entries whose key is a GPU UUID and whose value an integer index
// 0..1023 are kept (others dropped with an error line); none left: no value.
std::optional<std::map<std::string, int>> deserialize_uuid_idx_mapping(std::string text);
// The same check on a JSON object of a report; `where` names it in log lines.
std::optional<std::map<std::string, int>> checked_uuid_idx_mapping(const nlohmann::json& obj, const char* where);

// The built-in report of the test mode `mock_smi` (two GPUs), as JSON text.
const std::string& mock_gpu_report_text();

class Nvidia_smi : public Device_smi {
 public:
  explicit Nvidia_smi(const std::map<std::string, std::string>& args, NvidiaSeams seams = NvidiaSeams());
  Nvidia_smi(const Nvidia_smi&) = default;
  ~Nvidia_smi() = default;

  int init(OstridList& list) override;
  // Throws std::runtime_error when nvidia-smi does not answer in time: the
  // count is unknown then, which is not 0.
  int get_num_gpus() override;
  int make_gpu_smi_json() override;
  int make_gpu_smi_link_info() override;
  int get_gpu_smi_link_info(std::vector<nlohmann::json>& items, bool& changed) override;
  std::optional<std::vector<std::string>> device_args(const std::vector<int>& gpu_idxs) override;
  std::optional<nlohmann::json> bandwidth_test_json(int gpu_idx) override;
  bool enable_persistence_mode() override;
  std::string assign_cont_gpus(std::vector<Container>& conts) override;

  void cdi_init(bool record_bus_ids);
  int get_num_gpus_from_smi_xml(const std::string& text);
  nlohmann::json get_host_gpu_smi_json();
  bool freeze_uuid_idx_mapping();
  std::optional<std::map<std::string, int>> get_uuid_idx_mapping();
  std::optional<std::vector<std::string>> map_idxs_to_uuids(const std::vector<int>& idxs);
  std::optional<std::vector<std::string>> map_idxs_to_pci_bus_ids(const std::vector<int>& idxs);

  // The UUID cache, filled once from get_uuid_idx_mapping (a copy).
  std::map<std::string, int> uuid_cache();

  std::string last_nvlink_text_;
  bool cdi_ = false;  // written only by init
  NvidiaSeams seams_;
  // Process id of the last report child (tests wait for it); -1 none.
  pid_t last_report_child_ = -1;

 protected:
  // Environment of the nvidia-smi runs: the locale, then cmd_env_.
  std::map<std::string, std::string> smi_env_() const;
  // Indexes of the GPUs visible inside a running instance, from nvidia-smi
  // -L run in it; no value when the probe failed, hung or is held back.
  std::optional<std::string> probe_instance_(const Container& c, const std::map<std::string, int>& cache);
  // The CDI switch of docker's "nvidia" runtime; throws on any failure.
  void switch_runtime_();
  double now_() const;

  std::map<std::string, int> uuid_idx_cache_;      // under layer_mutex_
  std::map<std::string, double> probe_held_until_;  // container id -> time
};

}  // namespace tarn
