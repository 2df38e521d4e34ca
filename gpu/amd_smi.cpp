/*
 * Loads the ROCm SMI library's calls by name once per process, wraps them behind RocmSmiApi, and
 * builds the AMD GPU layer on that interface. The constructor initialises the library and records
 * each GPU's render-node minor and library index in gpus_. device_args, link info and the report
 * all read gpus_ by position, so a report position is also the index device_args accepts.
 * make_gpu_smi_json goes through report_, which calls gpu_insert_ once per GPU to fill both its
 * "inserts" element and the per-GPU metric maps, then adds the driver version and a version looked
 * up in rocm_info.json under installpath. After construction, a failed query gives a null field, 0
 * or no value instead of an exception.
 */
#include "gpu/amd_smi.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "foundation/fileutil.h"
#include "foundation/log.h"
#include "foundation/strutil.h"
#include "gpu/loaded_library.h"
#include "instances/host_images.h"

namespace tarn {

namespace {

// The library's calls, bound once per library name. The revision query is
// missing from older releases (Debian 12's 5.2): its absence is a failed
// query, not a library that cannot be used.
struct RocmSmiCalls {
  decltype(&rsmi_init) init = nullptr;
  decltype(&rsmi_num_monitor_devices) num_monitor_devices = nullptr;
  decltype(&rsmi_dev_drm_render_minor_get) drm_render_minor_get = nullptr;
  decltype(&rsmi_dev_id_get) id_get = nullptr;
  // Stays null when the library lacks the symbol; LoadedRocmSmi::dev_revision_get checks for that
  // before calling.
  rsmi_status_t (*revision_get)(uint32_t, uint16_t*) = nullptr;
  decltype(&rsmi_dev_memory_total_get) memory_total_get = nullptr;
  decltype(&rsmi_dev_memory_usage_get) memory_usage_get = nullptr;
  decltype(&rsmi_dev_pci_bandwidth_get) pci_bandwidth_get = nullptr;
  decltype(&rsmi_dev_gpu_clk_freq_get) gpu_clk_freq_get = nullptr;
  decltype(&rsmi_dev_power_ave_get) power_ave_get = nullptr;
  decltype(&rsmi_dev_power_cap_get) power_cap_get = nullptr;
  decltype(&rsmi_dev_temp_metric_get) temp_metric_get = nullptr;
  decltype(&rsmi_dev_busy_percent_get) busy_percent_get = nullptr;
  decltype(&rsmi_version_str_get) version_str_get = nullptr;
  decltype(&rsmi_minmax_bandwidth_get) minmax_bandwidth_get = nullptr;
};

// Binds every symbol; the revision bind passes false so that its absence does not count against
// lib.complete(). Any other missing symbol makes the whole table null.
std::unique_ptr<RocmSmiCalls> open_rocm_smi(const std::string& library) {
  LoadedLibrary lib(library, "rocm-smi");
  auto c = std::make_unique<RocmSmiCalls>();
  lib.bind("rsmi_init", c->init);
  lib.bind("rsmi_num_monitor_devices", c->num_monitor_devices);
  lib.bind("rsmi_dev_drm_render_minor_get", c->drm_render_minor_get);
  lib.bind("rsmi_dev_id_get", c->id_get);
  lib.bind("rsmi_dev_revision_get", c->revision_get, false);
  lib.bind("rsmi_dev_memory_total_get", c->memory_total_get);
  lib.bind("rsmi_dev_memory_usage_get", c->memory_usage_get);
  lib.bind("rsmi_dev_pci_bandwidth_get", c->pci_bandwidth_get);
  lib.bind("rsmi_dev_gpu_clk_freq_get", c->gpu_clk_freq_get);
  lib.bind("rsmi_dev_power_ave_get", c->power_ave_get);
  lib.bind("rsmi_dev_power_cap_get", c->power_cap_get);
  lib.bind("rsmi_dev_temp_metric_get", c->temp_metric_get);
  lib.bind("rsmi_dev_busy_percent_get", c->busy_percent_get);
  lib.bind("rsmi_version_str_get", c->version_str_get);
  lib.bind("rsmi_minmax_bandwidth_get", c->minmax_bandwidth_get);
  if (!lib.complete()) return nullptr;
  return c;
}

// Forwards each virtual straight to the bound pointer. c_ is not owned: it points at the
// per-process table kept by once_per_process.
class LoadedRocmSmi : public RocmSmiApi {
 public:
  explicit LoadedRocmSmi(const RocmSmiCalls* c) : c_(c) {}
  rsmi_status_t init(uint64_t flags) override { return c_->init(flags); }
  rsmi_status_t num_monitor_devices(uint32_t* n) override { return c_->num_monitor_devices(n); }
  rsmi_status_t dev_drm_render_minor_get(uint32_t dv, uint32_t* minor) override {
    return c_->drm_render_minor_get(dv, minor);
  }
  rsmi_status_t dev_id_get(uint32_t dv, uint16_t* id) override { return c_->id_get(dv, id); }
  rsmi_status_t dev_revision_get(uint32_t dv, uint16_t* rev) override {
    // A library without the revision query answers NOT_SUPPORTED, so gpu_insert_ writes a null
    // product_name.
    if (!c_->revision_get) return RSMI_STATUS_NOT_SUPPORTED;
    return c_->revision_get(dv, rev);
  }
  rsmi_status_t dev_memory_total_get(uint32_t dv, rsmi_memory_type_t type, uint64_t* total) override {
    return c_->memory_total_get(dv, type, total);
  }
  rsmi_status_t dev_memory_usage_get(uint32_t dv, rsmi_memory_type_t type, uint64_t* used) override {
    return c_->memory_usage_get(dv, type, used);
  }
  rsmi_status_t dev_pci_bandwidth_get(uint32_t dv, rsmi_pcie_bandwidth_t* bw) override {
    return c_->pci_bandwidth_get(dv, bw);
  }
  rsmi_status_t dev_gpu_clk_freq_get(uint32_t dv, rsmi_clk_type_t type, rsmi_frequencies_t* f) override {
    return c_->gpu_clk_freq_get(dv, type, f);
  }
  rsmi_status_t dev_power_ave_get(uint32_t dv, uint32_t sensor, uint64_t* power) override {
    return c_->power_ave_get(dv, sensor, power);
  }
  rsmi_status_t dev_power_cap_get(uint32_t dv, uint32_t sensor, uint64_t* cap) override {
    return c_->power_cap_get(dv, sensor, cap);
  }
  rsmi_status_t dev_temp_metric_get(uint32_t dv, uint32_t sensor, rsmi_temperature_metric_t metric,
                                    int64_t* temp) override {
    return c_->temp_metric_get(dv, sensor, metric, temp);
  }
  rsmi_status_t dev_busy_percent_get(uint32_t dv, uint32_t* busy) override { return c_->busy_percent_get(dv, busy); }
  rsmi_status_t version_str_get(rsmi_sw_component_t component, char* buf, uint32_t len) override {
    return c_->version_str_get(component, buf, len);
  }
  rsmi_status_t minmax_bandwidth_get(uint32_t src, uint32_t dst, uint64_t* min_bw, uint64_t* max_bw) override {
    return c_->minmax_bandwidth_get(src, dst, min_bw, max_bw);
  }

 private:
  const RocmSmiCalls* c_;
};

// PCI Express generation of a transfer rate; 0 when it is none of them.
int pci_gen_of(uint64_t rate) {
  // Exact matches only: 8000000000 gives 3, while a rate such as 7999999999 gives 0, which
  // gpu_insert_ logs and reports as a null pci_gen.
  switch (rate) {
    case 2500000000ull: return 1;
    case 5000000000ull: return 2;
    case 8000000000ull: return 3;
    case 16000000000ull: return 4;
    case 32000000000ull: return 5;
    default: return 0;
  }
}

// A missing key gives an empty string, so in report_ a config without installpath makes the lookup
// path plain "rocm_info.json".
std::string cfg_value(const std::map<std::string, std::string>& cfg, const std::string& key) {
  auto it = cfg.find(key);
  return it == cfg.end() ? std::string() : it->second;
}

}  // namespace

// once_per_process is keyed by library name, so open_rocm_smi runs once per name and a failed open
// stays null. Each call wraps the same shared call table in a new LoadedRocmSmi.
std::shared_ptr<RocmSmiApi> RocmSmiApi::load(const std::string& library) {
  const RocmSmiCalls* c = once_per_process<RocmSmiCalls>(library, [&] { return open_rocm_smi(library); });
  if (!c) return nullptr;
  return std::make_shared<LoadedRocmSmi>(c);
}

std::shared_ptr<RocmSmiApi> RocmSmiApi::real() { return load(kRocmSmiLibrary); }

// Pieces are read one by one: "0, 2,x" splits into "0", " 2" and "x", which give {0, 2, 0}.
template <>
std::vector<int> from_string<std::vector<int>>(const std::string& text, const std::string& sep) {
  std::vector<int> out;
  for (const auto& piece : split(text, sep))
    out.push_back(static_cast<int>(std::strtol(piece.c_str(), nullptr, 10)));
  return out;
}

// Throws when there is no api or init fails. A failed device count leaves the list empty rather
// than throwing. A failed minor query stores -1, which device_args later refuses. Position i in
// gpus_ always holds library index i.
AMD_smi::AMD_smi(const std::map<std::string, std::string>& args, std::shared_ptr<RocmSmiApi> api)
    : Device_smi(args, kBandwidthTestImageAmd), api_(std::move(api)) {
  get_deflog()->info("Initializing rocm-smi.");
  if (!api_ || api_->init(0) != RSMI_STATUS_SUCCESS) throw std::runtime_error("Error initializing rocm-smi.");
  uint32_t n = 0;
  if (api_->num_monitor_devices(&n) != RSMI_STATUS_SUCCESS) n = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t minor = 0;
    int recorded = -1;
    if (api_->dev_drm_render_minor_get(i, &minor) != RSMI_STATUS_SUCCESS)
      get_deflog()->error("Error response from rocm-smi: unable to gpu render node.");
    else
      recorded = static_cast<int>(minor);
    get_deflog()->info("Added: gpu @ idx {} and renderD {}", i, recorded);
    gpus_.emplace_back(recorded, static_cast<int>(i));
  }
}

int AMD_smi::init(OstridList&) {
  // Caches the count in num_gpus_ for the base class; an unreadable count is cached as 0.
  num_gpus_ = get_num_gpus();
  return num_gpus_;
}

int AMD_smi::get_num_gpus() {
  uint32_t n = 0;
  // A failed count reads as 0 GPUs, not as an error.
  if (api_->num_monitor_devices(&n) != RSMI_STATUS_SUCCESS) return 0;
  return static_cast<int>(n);
}

bool AMD_smi::enable_persistence_mode() {
  get_deflog()->info("skipping persistence mode on AMD system...");
  return true;
}

// /dev/kfd always comes first, and empty gpu_idxs give only that. With gpus_ {{128,0},{129,1}},
// idxs {1} give "--device=/dev/kfd" and "--device=/dev/dri/renderD129".
std::optional<std::vector<std::string>> AMD_smi::device_args(const std::vector<int>& gpu_idxs) {
  std::vector<std::string> args{"--device=/dev/kfd"};
  for (int idx : gpu_idxs) {
    if (idx < 0 || static_cast<size_t>(idx) >= gpus_.size()) {
      get_deflog()->error("AMD device_args: GPU index {} is not on this host ({} GPUs)", idx, gpus_.size());
      return std::nullopt;
    }
    int minor = gpus_[static_cast<size_t>(idx)].first;
    if (minor < 0) {
      get_deflog()->error("AMD device_args: render node of GPU {} is unknown", idx);
      return std::nullopt;
    }
    args.push_back("--device=/dev/dri/renderD" + std::to_string(minor));
  }
  return args;
}

std::string AMD_smi::assign_cont_gpus(std::vector<Container>& conts) {
  std::string summary;
  for (auto& c : conts) {
    // TARN_DEVICE_IDXS wins over NVIDIA_VISIBLE_DEVICES. With neither present, the container's
    // gpu_idxs_ are left as they were but still appear in the summary.
    auto it = c.env_.find("TARN_DEVICE_IDXS");
    if (it == c.env_.end()) it = c.env_.find("NVIDIA_VISIBLE_DEVICES");
    if (it != c.env_.end()) {
      auto idxs = from_string<std::vector<int>>(it->second, ",");
      c.gpu_idxs_.assign(idxs.begin(), idxs.end());
    }
    std::vector<int> shown(c.gpu_idxs_.begin(), c.gpu_idxs_.end());
    summary += c.name_ + " " + to_string(shown) + " ";
  }
  return summary;
}

// For each GPU, sums the maximum bandwidth to every GPU in the list, itself included. A failed
// pair adds nothing. changed is true when the list differs from the previous call's; the method
// always returns 1.
int AMD_smi::get_gpu_smi_link_info(std::vector<nlohmann::json>& out, bool& changed) {
  out.clear();
  for (size_t g = 0; g < gpus_.size(); ++g) {
    uint64_t sum = 0;
    for (const auto& h : gpus_) {
      uint64_t min_bw = 0, max_bw = 0;
      if (api_->minmax_bandwidth_get(static_cast<uint32_t>(gpus_[g].second), static_cast<uint32_t>(h.second), &min_bw,
                                     &max_bw) == RSMI_STATUS_SUCCESS)
        sum += max_bw;
    }
    out.push_back({{"idx", static_cast<int>(g)}, {"nvlink_bw", sum}});
  }
  changed = out != last_links_;
  last_links_ = out;
  return 1;
}

// One "inserts" element; also fills the report's per-GPU metrics. A query
// that fails leaves its fields null.
nlohmann::json AMD_smi::gpu_insert_(int pos, int dv_int, nlohmann::json& report) const {
  using nlohmann::json;
  // pos is the GPU's report position and dv its library index; key is pos as text, as used in the
  // report's metric maps.
  const uint32_t dv = static_cast<uint32_t>(dv_int);
  const std::string key = std::to_string(pos);
  json ins = json::object();
  ins["idx"] = pos;

  uint16_t id = 0, rev = 0;
  if (api_->dev_id_get(dv, &id) == RSMI_STATUS_SUCCESS && api_->dev_revision_get(dv, &rev) == RSMI_STATUS_SUCCESS) {
    char name[16];
    // Device id in the high 16 bits, revision in the low 16, printed in hex: id 0x73bf with
    // revision 0xc1 gives "73bf00c1", which fits the 16-byte buffer.
    std::snprintf(name, sizeof name, "%x", (static_cast<uint32_t>(id) << 16) | rev);
    ins["product_name"] = name;
  } else {
    ins["product_name"] = nullptr;
  }

  uint64_t total_b = 0, used_b = 0;
  bool have_total = api_->dev_memory_total_get(dv, RSMI_MEM_TYPE_VRAM, &total_b) == RSMI_STATUS_SUCCESS;
  bool have_used = api_->dev_memory_usage_get(dv, RSMI_MEM_TYPE_VRAM, &used_b) == RSMI_STATUS_SUCCESS;
  // Bytes shifted down to MiB: 17179869184 gives 16384. freeram needs both queries to succeed.
  const uint64_t total = total_b >> 20, used = used_b >> 20;
  ins["totalram"] = have_total ? json(total) : json(nullptr);
  ins["freeram"] = have_total && have_used ? json(total - used) : json(nullptr);
  ins["display_active"] = false;

  // The highest supported rate (the last of equals) gives the generation and
  // its lane count the width; a rate outside the table leaves the generation
  // null, like any query that fails.
  rsmi_pcie_bandwidth_t bw;
  std::memset(&bw, 0, sizeof bw);
  ins["pci_gen"] = nullptr;
  ins["pci_width"] = nullptr;
  if (api_->dev_pci_bandwidth_get(dv, &bw) == RSMI_STATUS_SUCCESS) {
    const uint32_t n = std::min<uint32_t>(bw.transfer_rate.num_supported, RSMI_MAX_NUM_FREQUENCIES);
    int best = -1;
    // The >= keeps the last of equal maxima: rates {2.5e9, 8e9, 8e9} pick entry 2, giving
    // generation 3 and the width from lanes[2].
    for (uint32_t i = 0; i < n; ++i)
      if (best < 0 || bw.transfer_rate.frequency[i] >= bw.transfer_rate.frequency[best]) best = static_cast<int>(i);
    if (best >= 0) {
      const uint64_t rate = bw.transfer_rate.frequency[best];
      if (int gen = pci_gen_of(rate))
        ins["pci_gen"] = gen;
      else
        get_deflog()->debug("AMD GPU {}: PCIe rate {} is no known generation; pci_gen is null", pos, rate);
      ins["pci_width"] = bw.lanes[best];
    }
  }

  rsmi_frequencies_t f;
  std::memset(&f, 0, sizeof f);
  if (api_->dev_gpu_clk_freq_get(dv, RSMI_CLK_TYPE_SYS, &f) == RSMI_STATUS_SUCCESS) {
    // num_supported is clamped to the array size. The current clock is not measured: it is 95% of
    // the top frequency, truncated, so a top of 2100000000 gives 2.1 and 1.995. No frequencies
    // give 0 for both.
    const uint32_t n = std::min<uint32_t>(f.num_supported, RSMI_MAX_NUM_FREQUENCIES);
    uint64_t top = 0;
    for (uint32_t i = 0; i < n; ++i) top = std::max(top, f.frequency[i]);
    float maxclock = n ? static_cast<float>(top / 1e9) : 0.0f;
    float curclock = n ? static_cast<float>(static_cast<uint64_t>(0.95 * static_cast<double>(top)) / 1e9) : 0.0f;
    ins["gpu_maxclock"] = maxclock;
    ins["gpu_curclock"] = curclock;
  } else {
    ins["gpu_maxclock"] = nullptr;
    ins["gpu_curclock"] = nullptr;
  }

  uint64_t power = 0, cap = 0;
  // The library value is divided by 1e6, so 150000000 reports 150.0; the temperature below is
  // divided by 1000, so 65000 gives 65.0.
  ins["cur_power"] = api_->dev_power_ave_get(dv, 0, &power) == RSMI_STATUS_SUCCESS
                         ? json(static_cast<float>(power / 1e6))
                         : json(nullptr);
  ins["max_power"] =
      api_->dev_power_cap_get(dv, 0, &cap) == RSMI_STATUS_SUCCESS ? json(static_cast<float>(cap / 1e6)) : json(nullptr);

  int64_t temp = 0;
  json cur_temp = nullptr;
  if (api_->dev_temp_metric_get(dv, RSMI_TEMP_TYPE_EDGE, RSMI_TEMP_CURRENT, &temp) == RSMI_STATUS_SUCCESS)
    cur_temp = static_cast<float>(static_cast<double>(temp) / 1000.0);
  ins["cur_temp"] = cur_temp;
  // A fixed figure, not queried from the library.
  ins["max_temp"] = 95;

  uint32_t busy = 0;
  // The metric maps are keyed by position text ("0", "1"). vmem_usage below is used * 100 / total
  // in MiB, so 4096 of 16384 gives 25.0.
  report["gpu_util"][key] =
      api_->dev_busy_percent_get(dv, &busy) == RSMI_STATUS_SUCCESS ? json(busy) : json(nullptr);
  report["gpu_temp"][key] = cur_temp;
  // A total of 0 gives a non-finite share, which the writer turns into null.
  report["vmem_usage"][key] = have_total && have_used
                                  ? json(static_cast<float>(static_cast<double>(used) * 100.0 / static_cast<double>(total)))
                                  : json(nullptr);
  return ins;
}

nlohmann::json AMD_smi::report_() const {
  using nlohmann::json;
  // "inserts" stays null with no GPUs; the first push_back turns it into an array. driver_version
  // stays null when the version query fails.
  json report = {{"inserts", nullptr}, {"gpu_util", nullptr}, {"gpu_temp", nullptr},
                 {"driver_version", nullptr}, {"cuda_version", nullptr}};
  for (size_t i = 0; i < gpus_.size(); ++i)
    report["inserts"].push_back(gpu_insert_(static_cast<int>(i), gpus_[i].second, report));

  char version[40];
  // Zeroed, and its last byte forced to NUL after the query, so the copy into driver stops inside
  // the buffer even if the library fills it completely.
  std::memset(version, 0, sizeof version);
  std::string driver;
  if (api_->version_str_get(RSMI_SW_COMP_DRIVER, version, sizeof version) == RSMI_STATUS_SUCCESS) {
    version[sizeof version - 1] = '\0';
    driver = version;
    report["driver_version"] = driver;
  }

  float cuda = 0.0f;
  // Driver "6.7.5" looks up key "6.7" in rocm_info.json. A driver with fewer than two dotted
  // parts, any exception (unreadable file, bad JSON, missing key) or a non-numeric value leaves 0.
  try {
    auto pieces = split(driver, '.');
    if (pieces.size() >= 2) {
      auto info = json::parse(tarn::file_to_string(cfg_value(cfg_, "installpath") + "rocm_info.json"));
      const auto& v = info.at(pieces[0] + "." + pieces[1]);
      if (v.is_number()) cuda = v.get<float>();
    }
  } catch (...) {
    cuda = 0.0f;
  }
  char cuda_text[64];
  // Always text with %f: an unknown version gives "0.000000" and 6.2 gives "6.200000".
  std::snprintf(cuda_text, sizeof cuda_text, "%f", static_cast<double>(cuda));
  report["cuda_version"] = cuda_text;
  report["gpu_arch"] = "amd";
  return report;
}

int AMD_smi::make_gpu_smi_json() {
  // Always returns 1: the report is written even when every query failed.
  write_gpu_report_file(report_(), true);
  return 1;
}

}  // namespace tarn
