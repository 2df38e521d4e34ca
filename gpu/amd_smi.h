// The GPU layer of AMD hosts, through the ROCm SMI library.
//
// The library is reached through RocmSmiApi, one virtual per library call
// used, so tests can hand the layer a scripted library; the real one is
// librocm_smi64, loaded with dlopen when the layer is made (a daemon whose
// GPU layer is not the AMD one never maps it), initialised once per process
// and never shut down.
// The GPU list is fixed at construction; device_args only reads it, so it is
// safe in forked creation children and on bandwidth threads. Everything else
// runs on the daemon's main thread.
#pragma once

#include <rocm_smi/rocm_smi.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gpu/Device_smi.h"

namespace tarn {

// The ROCm SMI calls the AMD layer makes, with the library's own signatures.
class RocmSmiApi {
 public:
  virtual ~RocmSmiApi() = default;
  virtual rsmi_status_t init(uint64_t flags) = 0;
  virtual rsmi_status_t num_monitor_devices(uint32_t* n) = 0;
  virtual rsmi_status_t dev_drm_render_minor_get(uint32_t dv, uint32_t* minor) = 0;
  virtual rsmi_status_t dev_id_get(uint32_t dv, uint16_t* id) = 0;
  virtual rsmi_status_t dev_revision_get(uint32_t dv, uint16_t* rev) = 0;
  virtual rsmi_status_t dev_memory_total_get(uint32_t dv, rsmi_memory_type_t type, uint64_t* total) = 0;
  virtual rsmi_status_t dev_memory_usage_get(uint32_t dv, rsmi_memory_type_t type, uint64_t* used) = 0;
  virtual rsmi_status_t dev_pci_bandwidth_get(uint32_t dv, rsmi_pcie_bandwidth_t* bw) = 0;
  virtual rsmi_status_t dev_gpu_clk_freq_get(uint32_t dv, rsmi_clk_type_t type, rsmi_frequencies_t* f) = 0;
  virtual rsmi_status_t dev_power_ave_get(uint32_t dv, uint32_t sensor, uint64_t* power) = 0;
  virtual rsmi_status_t dev_power_cap_get(uint32_t dv, uint32_t sensor, uint64_t* cap) = 0;
  virtual rsmi_status_t dev_temp_metric_get(uint32_t dv, uint32_t sensor, rsmi_temperature_metric_t metric,
                                            int64_t* temp) = 0;
  virtual rsmi_status_t dev_busy_percent_get(uint32_t dv, uint32_t* busy) = 0;
  virtual rsmi_status_t version_str_get(rsmi_sw_component_t component, char* buf, uint32_t len) = 0;
  virtual rsmi_status_t minmax_bandwidth_get(uint32_t src, uint32_t dst, uint64_t* min_bw, uint64_t* max_bw) = 0;

  // The library of this name, loaded once per process; null, logged, when
  // it or one of its calls (but the revision query, which older releases
  // lack) cannot be loaded.
  static std::shared_ptr<RocmSmiApi> load(const std::string& library);
  // Debian's library.
  static std::shared_ptr<RocmSmiApi> real();
};

// Debian's ROCm SMI library, by its SONAME.
inline constexpr const char* kRocmSmiLibrary = "librocm_smi64.so.1";

// Splits `text` at every `sep` and reads each piece like strtol in base 10
// (leading blanks skipped, stops at the first non-digit, no digits: 0).
template <class T>
T from_string(const std::string& text, const std::string& sep);
template <>
std::vector<int> from_string<std::vector<int>>(const std::string& text, const std::string& sep);

class AMD_smi : public Device_smi {
 public:
  // Initialises the library; throws std::runtime_error("Error initializing
  // rocm-smi.") when it cannot, or when there is none (`api` null).
  explicit AMD_smi(const std::map<std::string, std::string>& args,
                   std::shared_ptr<RocmSmiApi> api = RocmSmiApi::real());
  ~AMD_smi() = default;

  int init(OstridList& list) override;
  int get_num_gpus() override;
  // Builds the report and writes nvidia_smi.json (waiting for its lock). A
  // query that fails, or a PCIe rate of no known generation, gives a null
  // field: the report is always written.
  int make_gpu_smi_json() override;
  int make_gpu_smi_link_info() override { return 1; }
  int get_gpu_smi_link_info(std::vector<nlohmann::json>& out, bool& changed) override;
  // No value for an index outside the GPU list or a GPU whose render node
  // is unknown: a guessed node could hand the instance another GPU.
  std::optional<std::vector<std::string>> device_args(const std::vector<int>& gpu_idxs) override;
  bool enable_persistence_mode() override;
  std::string assign_cont_gpus(std::vector<Container>& conts) override;

  // Render-node minor (-1: not read) and library index of each GPU.
  const std::vector<std::pair<int, int>>& gpus() const { return gpus_; }

 private:
  nlohmann::json report_() const;
  nlohmann::json gpu_insert_(int pos, int dv, nlohmann::json& report) const;

  std::shared_ptr<RocmSmiApi> api_;
  std::vector<std::pair<int, int>> gpus_;
  std::vector<nlohmann::json> last_links_;
};

}  // namespace tarn
