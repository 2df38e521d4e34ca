// A scripted ROCm SMI library for the AMD layer: per-GPU values, a set of
// calls that fail, and a count of calls.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gpu/amd_smi.h"

namespace amd_test {

// Defaults for one scripted GPU. Every query answers from these fields unless the call's name is
// in fails.
struct FakeGpu {
  uint32_t minor = 128;
  uint16_t id = 0x738c;
  uint16_t rev = 1;
  // Sizes are in bytes: 32 GiB total, 8 GiB used.
  uint64_t total = 32ull << 30;
  uint64_t used = 8ull << 30;
  // Each pair is a PCIe transfer rate in transfers per second and its lane count, copied in order
  // into the bandwidth struct.
  std::vector<std::pair<uint64_t, uint32_t>> rates{{2500000000ull, 16}, {16000000000ull, 16}};
  // SYS clock frequencies in Hz, reported as the supported list.
  std::vector<uint64_t> freqs{500000000ull, 1700000000ull};
  uint64_t power = 150000000;  // microwatts
  uint64_t cap = 300000000;
  int64_t temp = 45000;        // millidegrees
  uint32_t busy = 30;
  // Names of the calls that fail for this GPU ("minor", "id", "memory_total" ...).
  std::set<std::string> fails;
};

// Implements every RocmSmiApi query from the gpus list. A failing call returns
// RSMI_STATUS_NOT_SUPPORTED and leaves the output untouched. The public fields are meant to be set
// by the test between or after queries.
class FakeRocmSmi : public tarn::RocmSmiApi {
 public:
  // Returned by init, so a test can make layer construction fail.
  rsmi_status_t init_status = RSMI_STATUS_SUCCESS;
  std::vector<FakeGpu> gpus;
  std::string version = "6.3.6";
  bool version_fails = false;
  // Keyed by (source, destination) GPU index. The value is the maximum bandwidth.
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> links;  // absent pair: the call fails
  // Per-call-name counts, raised by init and by every per-GPU query through failing().
  std::map<std::string, int> calls;

  rsmi_status_t init(uint64_t) override {
    ++calls["init"];
    return init_status;
  }
  // Never fails, so the device count is always the size of gpus.
  rsmi_status_t num_monitor_devices(uint32_t* n) override {
    *n = static_cast<uint32_t>(gpus.size());
    return RSMI_STATUS_SUCCESS;
  }
  rsmi_status_t dev_drm_render_minor_get(uint32_t dv, uint32_t* minor) override {
    if (failing(dv, "minor")) return RSMI_STATUS_NOT_SUPPORTED;
    *minor = gpus[dv].minor;
    return RSMI_STATUS_SUCCESS;
  }
  rsmi_status_t dev_id_get(uint32_t dv, uint16_t* id) override {
    if (failing(dv, "id")) return RSMI_STATUS_NOT_SUPPORTED;
    *id = gpus[dv].id;
    return RSMI_STATUS_SUCCESS;
  }
  rsmi_status_t dev_revision_get(uint32_t dv, uint16_t* rev) override {
    if (failing(dv, "revision")) return RSMI_STATUS_NOT_SUPPORTED;
    *rev = gpus[dv].rev;
    return RSMI_STATUS_SUCCESS;
  }
  rsmi_status_t dev_memory_total_get(uint32_t dv, rsmi_memory_type_t type, uint64_t* total) override {
    // Only VRAM is answered; any other memory type fails.
    if (type != RSMI_MEM_TYPE_VRAM || failing(dv, "memory_total")) return RSMI_STATUS_NOT_SUPPORTED;
    *total = gpus[dv].total;
    return RSMI_STATUS_SUCCESS;
  }
  rsmi_status_t dev_memory_usage_get(uint32_t dv, rsmi_memory_type_t type, uint64_t* used) override {
    if (type != RSMI_MEM_TYPE_VRAM || failing(dv, "memory_usage")) return RSMI_STATUS_NOT_SUPPORTED;
    *used = gpus[dv].used;
    return RSMI_STATUS_SUCCESS;
  }
  rsmi_status_t dev_pci_bandwidth_get(uint32_t dv, rsmi_pcie_bandwidth_t* bw) override {
    if (failing(dv, "pci")) return RSMI_STATUS_NOT_SUPPORTED;
    bw->transfer_rate.num_supported = static_cast<uint32_t>(gpus[dv].rates.size());
    for (size_t i = 0; i < gpus[dv].rates.size(); ++i) {
      bw->transfer_rate.frequency[i] = gpus[dv].rates[i].first;
      bw->lanes[i] = gpus[dv].rates[i].second;
    }
    return RSMI_STATUS_SUCCESS;
  }
  // Only the SYS clock is answered. The list is copied, but no current-frequency index is set.
  rsmi_status_t dev_gpu_clk_freq_get(uint32_t dv, rsmi_clk_type_t type, rsmi_frequencies_t* f) override {
    if (type != RSMI_CLK_TYPE_SYS || failing(dv, "clock")) return RSMI_STATUS_NOT_SUPPORTED;
    f->num_supported = static_cast<uint32_t>(gpus[dv].freqs.size());
    for (size_t i = 0; i < gpus[dv].freqs.size(); ++i) f->frequency[i] = gpus[dv].freqs[i];
    return RSMI_STATUS_SUCCESS;
  }
  rsmi_status_t dev_power_ave_get(uint32_t dv, uint32_t, uint64_t* power) override {
    if (failing(dv, "power")) return RSMI_STATUS_NOT_SUPPORTED;
    *power = gpus[dv].power;
    return RSMI_STATUS_SUCCESS;
  }
  rsmi_status_t dev_power_cap_get(uint32_t dv, uint32_t, uint64_t* cap) override {
    if (failing(dv, "cap")) return RSMI_STATUS_NOT_SUPPORTED;
    *cap = gpus[dv].cap;
    return RSMI_STATUS_SUCCESS;
  }
  rsmi_status_t dev_temp_metric_get(uint32_t dv, uint32_t sensor, rsmi_temperature_metric_t metric,
                                    int64_t* temp) override {
    // Only the current edge temperature is answered; other sensors or metrics fail.
    if (sensor != RSMI_TEMP_TYPE_EDGE || metric != RSMI_TEMP_CURRENT || failing(dv, "temp"))
      return RSMI_STATUS_NOT_SUPPORTED;
    *temp = gpus[dv].temp;
    return RSMI_STATUS_SUCCESS;
  }
  rsmi_status_t dev_busy_percent_get(uint32_t dv, uint32_t* busy) override {
    if (failing(dv, "busy")) return RSMI_STATUS_NOT_SUPPORTED;
    *busy = gpus[dv].busy;
    return RSMI_STATUS_SUCCESS;
  }
  rsmi_status_t version_str_get(rsmi_sw_component_t component, char* buf, uint32_t len) override {
    if (component != RSMI_SW_COMP_DRIVER || version_fails) return RSMI_STATUS_NOT_SUPPORTED;
    // The library writes at most len bytes and may leave no terminator.
    for (uint32_t i = 0; i < len && i < version.size(); ++i) buf[i] = version[i];
    return RSMI_STATUS_SUCCESS;
  }
  // The minimum is always 1; the maximum comes from links. An unscripted pair fails.
  rsmi_status_t minmax_bandwidth_get(uint32_t src, uint32_t dst, uint64_t* min_bw, uint64_t* max_bw) override {
    auto it = links.find({src, dst});
    if (it == links.end()) return RSMI_STATUS_NOT_SUPPORTED;
    *min_bw = 1;
    *max_bw = it->second;
    return RSMI_STATUS_SUCCESS;
  }

 private:
  // Counts the query before deciding. An index past the end of gpus fails, which keeps gpus[dv] in
  // the callers in range.
  bool failing(uint32_t dv, const std::string& what) {
    ++calls[what];
    return dv >= gpus.size() || gpus[dv].fails.count(what) > 0;
  }
};

}  // namespace amd_test
