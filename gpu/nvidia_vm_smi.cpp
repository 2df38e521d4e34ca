/*
 * Runs the NVIDIA layer on a host whose GPUs may be passed through to VMs, adding guest nvidia-smi
 * runs over libvirt to the plain layer. get_num_gpus and the report pass both list running domains
 * through the link, run the guest command on all of them at once under a deadline, then free each
 * domain handle; guest output is decoded and size-checked by guest_output_. The report pass runs
 * on a worker thread that holds a shared pointer to the layer, refreshes the instance list without
 * holding layer_mutex_ across docker, converts each guest's output to JSON with the install path's
 * script, checks and merges it, and stores the report, mapping and live VM list.
 */
#include "gpu/nvidia_vm_smi.h"

#include <libvirt/virterror.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "foundation/exec.h"
#include "foundation/fileutil.h"
#include "foundation/json_limited.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/store.h"
#include "foundation/store_keys.h"
#include "foundation/strutil.h"
#include "foundation/bounded_run.h"
#include "gpu/checks/nvidia_ids.h"
#include "gpu/checks/nvidia_vm_checks.h"
#include "gpu/nvidia_vm_report.h"

namespace tarn {

namespace {

using json = nlohmann::json;

// Nesting bound handed to parse_json_limited for each converted guest report.
constexpr int kMaxJsonDepth = 64;
constexpr size_t kLoggedGuestText = 4096;

// Log tag carrying the thread id, so the worker's lines can be told apart from other threads'.
std::string thread_tag(const char* what) {
  std::ostringstream s;
  s << what << "-" << std::this_thread::get_id() << ":";
  return s.str();
}

// Renter text in a log line: the start of it only.
std::string clip(const std::string& text) {
  // E.g. a 10000-byte text logs its first 4096 bytes, then "... (10000 bytes)".
  if (text.size() <= kLoggedGuestText) return text;
  return text.substr(0, kLoggedGuestText) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::map<std::string, int> mapping_or_empty(std::optional<std::map<std::string, int>> m) {
  return m ? *m : std::map<std::string, int>();
}

std::string config_uri(const std::map<std::string, std::string>& cfg) {
  auto it = cfg.find("libvirt_uri");
  // An absent or empty libvirt_uri falls back to the default URI.
  if (it == cfg.end() || it->second.empty()) return HypervisorLink::default_uri;
  return it->second;
}

}  // namespace

// uuid_idx_copy_ is read from the store once here; link_ is built from vm_'s agent and library
// names, and no connection is opened until init.
Nvidia_VM_smi::Nvidia_VM_smi(const std::map<std::string, std::string>& args, NvidiaSeams seams, VmSeams vm)
    : Nvidia_smi(args, std::move(seams)),
      uuid_idx_copy_(mapping_or_empty(get_uuid_idx_mapping())),
      uri_(config_uri(args)),
      vm_(std::move(vm)),
      link_(uri_, vm_.agent, load_libvirt(vm_.libvirt_library, vm_.libvirt_qemu_library)) {
  // Without a docker seam olist_ keeps its default.
  if (vm_.docker) olist_ = OstridList(vm_.docker);
}

// The last reference may be dropped by the worker itself at self.reset(), running this destructor
// on that thread, where joining its own thread would fail; so the worker is detached instead.
Nvidia_VM_smi::~Nvidia_VM_smi() {
  link_.close();
  if (worker_.joinable()) {
    get_deflog()->warn("Detaching thread at destruction...");
    worker_.detach();
  }
}

// ---- start-up and count --------------------------------------------------

int Nvidia_VM_smi::init(OstridList& list) {
  // The base init runs first; a failed hypervisor connect does not change its result.
  const int r = Nvidia_smi::init(list);
  link_.connect_to_hypervisor(uri_);
  return r;
}

std::map<std::string, std::string> Nvidia_VM_smi::running_vm_devices_() const {
  std::vector<Container> conts;
  {
    std::lock_guard<ForkSafeMutex> lock(layer_mutex_);
    // Copied under the lock, mapped outside it; a VM without NVIDIA_VISIBLE_DEVICES maps to the
    // empty text, which holds no GPU.
    conts = olist_.cur_vm_running();
  }
  std::map<std::string, std::string> out;
  for (const auto& c : conts) {
    auto it = c.env_.find("NVIDIA_VISIBLE_DEVICES");
    out[c.name_] = it == c.env_.end() ? std::string() : it->second;
  }
  return out;
}

std::optional<std::string> Nvidia_VM_smi::guest_output_(const std::string& who, const std::string& vm,
                                                        const std::string& out_data) const {
  // decode_base64 gives empty text for malformed input, so empty from non-empty input means
  // rejection, while empty input passes as empty output.
  std::string decoded = tarn::decode_base64(out_data);
  if (decoded.empty() && !out_data.empty()) {
    get_deflog()->error("{} VM {} left out: its output is not base64", who, vm);
    return std::nullopt;
  }
  // The bound is on the decoded size, not on the base64 text.
  if (decoded.size() > kMaxGuestOutput) {
    get_deflog()->error("{} VM {} left out: its output of {} bytes is over {} bytes", who, vm, decoded.size(),
                        kMaxGuestOutput);
    return std::nullopt;
  }
  return decoded;
}

int Nvidia_VM_smi::get_num_gpus() {
  auto log = get_deflog();
  // In CDI mode a readable stored bus-id list is the whole count; guests are not asked.
  if (cdi_) {
    if (auto ids = read_from_store(store_keys::kPciBusIds, deserialize_bus_id_array)) {
      log->info("get_num_gpus: using pci_bus_id array; found {} nvidia gpus", ids->size());
      return static_cast<int>(ids->size());
    }
  }
  int n = Nvidia_smi::get_num_gpus();
  log->debug("get_num_gpus: getting num gpus, including VMs");
  // Set at the first count and never moved: once it passes, later counts make no guest calls and
  // each domain gives the empty result.
  if (!count_deadline_) count_deadline_ = guest_clock::now() + vm_.count_guest_time;
  if (!link_.connect_to_hypervisor(uri_)) {
    log->error("get_num_gpus: Could not connect to hypervisor!");
  } else {
    auto domains = link_.running_domains();
    log->debug("get_num_gpus: found {} domains.", domains ? static_cast<int>(domains->size()) : -1);
    // Logs and counts any listing error, which may in turn force the link's reconnect.
    link_.log_vir_error("get_num_gpus (0):");
    const auto vms = running_vm_devices_();
    std::vector<GuestDomain> listed = domains ? std::move(*domains) : std::vector<GuestDomain>();
    std::vector<virDomainPtr> handles;
    for (const auto& d : listed) handles.push_back(d.handle);
    // Three seconds per agent call and at most 20 status queries, all cut to the count deadline;
    // answers come back in the domains' order.
    const auto answers =
        link_.execute_on_domains(handles, guest_run_command(), 3, vm_.poll_ms, 20, *count_deadline_);
    for (size_t i = 0; i < listed.size(); ++i) {
      auto& d = listed[i];
      const auto& [code, out] = answers[i];
      // Code -1 means no exit code was had and a positive code is the guest command's own failure;
      // neither adds GPUs.
      if (code < 0) {
        log->error("get_num_gpus: could not read smi info from VM, got value: {}", code);
        log->error("get_num_gpus: attempting to decode output.second: {} ", clip(tarn::decode_base64(out)));
      } else if (code > 0) {
        log->error("get_num_gpus: received error output from VM: {}", clip(tarn::decode_base64(out)));
      } else if (auto decoded = guest_output_("get_num_gpus:", d.name, out)) {
        // A guest counts at most the GPUs its running VM instance holds: e.g. a guest seeing 4
        // whose instance holds "0,1" adds 2, and a domain that is no running VM instance adds 0.
        const int seen = std::max(0, get_num_gpus_from_smi_xml(*decoded));
        auto it = vms.find(d.name);
        const int held = it == vms.end() ? 0 : visible_device_count(it->second);
        if (seen > held)
          log->warn("get_num_gpus: VM {} reports {} GPUs but its running VM instance holds {}; counting {}", d.name,
                    seen, held, held);
        n += std::min(seen, held);
      }
      // Each handle is freed here exactly once, whatever the answer.
      link_.free_domain(d.handle);
      link_.log_vir_error("get_num_gpus (1):");
    }
    log->info("found {} nvidia gpus (including VMs).", n);
  }
  // The size of the stored mapping is a floor for the count.
  if (auto mapping = get_uuid_idx_mapping()) {
    log->info("found {} nvidia gpus in uuid_idx_mapping", mapping->size());
    n = std::max(n, static_cast<int>(mapping->size()));
  }
  return n;
}

// ---- readiness -------------------------------------------------------------

int Nvidia_VM_smi::can_vm() {
  get_deflog()->debug("Nvidia_VM_smi: checking whether we can launch vms with gpus ()");
  auto it = cfg_.find("block_vm_create");
  // 3 when VM creation is blocked by config, 2 when the module or modeset check fails, else 0.
  if (it != cfg_.end() && it->second == "t") return 3;
  bool ok = false;
  std::ifstream modules(vm_.host.proc_modules());
  if (!modules.is_open()) {
    get_deflog()->warn("VM Nvidia use count error: cannot open /proc/modules");
  } else {
    ok = nvidia_vm::check_modules(modules);
  }
  if (ok) ok = nvidia_vm::drm_modeset_check(vm_.host);
  return ok ? 0 : 2;
}

bool Nvidia_VM_smi::gpus_ready(const std::vector<int>& idxs, bool check_procs) {
  auto log = get_deflog();
  // Indexes that cannot be mapped to ids mean not ready.
  auto ids = cdi_ ? map_idxs_to_pci_bus_ids(idxs) : map_idxs_to_uuids(idxs);
  if (!ids) return false;

  BoundedOptions opts;
  opts.limit = vm_.check_limit;
  opts.env = cmd_env_;
  opts.merge_stderr = true;
  std::vector<std::string> listed;
  if (cdi_) {
    auto r = run_bounded({"nvidia-smi", "--query-gpu=pci.bus_id", "--format=csv,noheader"}, opts);
    if (!r.ok()) {
      log->warn("'nvidia-smi --query-gpu=pci.bus_id --format=csv,noheader' non-zero return ({}), {}", r.status,
                r.output);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto parsed = deserialize_bus_id_array(r.output);
    if (!parsed) {
      log->warn("'nvidia-smi --query-gpu=pci.bus_id --format=csv,noheader' parse error on output: {}", r.output);
      return false;
    }
    listed = *parsed;
  } else {
    auto r = run_bounded({"nvidia-smi", "-L"}, opts);
    if (!r.ok()) {
      log->warn("nvidia-smi -L non-zero return: {}{}", r.status, r.output);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    listed = parse_nvidia_list(r.output);
  }
  // Every requested GPU must appear in nvidia-smi's listing; the first one absent fails the check.
  for (const auto& id : *ids) {
    if (std::find(listed.begin(), listed.end(), id) == listed.end()) {
      log->warn("GPU: {} has not been rebound; cannot launch VM", id);
      return false;
    }
  }
  if (!check_procs) return true;
  // Nothing else of each GPU's IOMMU group may stay with a host driver.
  return nvidia_vm::process_check(*ids, false) && nvidia_vm::iommu_group_check(*ids, vm_.host);
}

int Nvidia_VM_smi::get_real_gpu_index(int idx) {
  auto log = get_deflog();
  log->debug("get_real_gpu_index: getting real index of gpu at mapped index {}", idx);
  BoundedOptions opts;
  opts.limit = vm_.check_limit;
  opts.env = smi_env_();
  opts.merge_stderr = false;
  // The row of a UUID in this query's output is taken as the real index.
  auto r = run_bounded({"nvidia-smi", "--query-gpu=uuid", "--format=noheader,csv"}, opts);
  const std::vector<std::string> lines = r.ok() ? split(r.output, "\n") : std::vector<std::string>();
  std::string uuid;
  // Reverse lookup in the mapping copy; when several UUIDs share the index, the last in key order
  // wins.
  for (const auto& [u, i] : uuid_idx_copy_)
    if (i == idx) uuid = u;
  if (!uuid.empty()) {
    auto it = std::find(lines.begin(), lines.end(), uuid);
    if (it != lines.end()) {
      const int pos = static_cast<int>(it - lines.begin());
      log->debug("get_real_gpu_index: found index {}", pos);
      return pos;
    }
  }
  // Reached when no UUID has this index, nvidia-smi failed, or its output does not list the UUID.
  log->warn(
      "get_real_gpu_index: gpu with mapped_index {} could not be found in index mappings, returning mapped_index",
      idx);
  return idx;
}

// This layer has no link info: both calls return 1 and report nothing changed.
int Nvidia_VM_smi::make_gpu_smi_link_info() { return 1; }

int Nvidia_VM_smi::get_gpu_smi_link_info(std::vector<json>& /*items*/, bool& changed) {
  changed = false;
  return 1;
}

// ---- the report worker -------------------------------------------------------

int Nvidia_VM_smi::make_gpu_smi_json() {
  // One pass at a time: a call while one runs returns at once, and the result is 1 in every case.
  if (pass_running_.load()) {
    get_deflog()->debug("make_gpu_smi_json: a report pass is still running; none started");
    return 1;
  }
  // weak_from_this only locks when the layer is owned by a shared_ptr; without one no pass can
  // hold the layer.
  auto self = weak_from_this().lock();
  if (!self) {
    get_deflog()->error("make_gpu_smi_json: the layer is not held by a shared pointer; no report pass started");
    return 1;
  }
  // A finished earlier worker is detached before its thread object is replaced, since assigning to
  // a joinable std::thread terminates the process.
  if (worker_.joinable()) worker_.detach();
  pass_running_ = true;
  try {
    // The pass holds the layer: dropped meanwhile, it ends with the pass.
    worker_ = std::thread([self, done = passes_finished_]() mutable {
      self->report_pass_();
      // Cleared before the layer is released, so the next call may start a pass as soon as this
      // one is done.
      self->pass_running_ = false;
      self.reset();
      ++*done;
    });
  } catch (const std::exception& e) {
    pass_running_ = false;
    get_deflog()->error("make_gpu_smi_json: cannot start the report pass: {}", e.what());
  }
  return 1;
}

void Nvidia_VM_smi::report_pass_() {
  // Taken at the start; guest calls are further cut by report_guest_time.
  const auto pass_deadline = guest_clock::now() + vm_.report_pass_time;
  const std::string tag = thread_tag("make_gpu_smi_json");
  auto log = get_deflog();
  auto ip = cfg_.find("installpath");
  const std::string installpath = ip == cfg_.end() ? std::string() : ip->second;
  try {
    // The layer's instance list and used GPUs, refreshed without holding the
    // layer mutex across docker.
    OstridList list = [this] {
      std::lock_guard<ForkSafeMutex> lock(layer_mutex_);
      return olist_;
    }();
    // List() runs on the copy outside the lock, and the result then replaces olist_.
    list.List();
    assign_and_update_used_gpus(list.conts);
    {
      std::lock_guard<ForkSafeMutex> lock(layer_mutex_);
      olist_ = list;
    }

    link_.reset_last_error();
    log->debug("make_gpu_smi_json: getting host data");
    json host;
    // The host report is fetched only when the layer counts more GPUs than are in use; otherwise
    // host stays null.
    if (num_gpus_ > static_cast<int>(used_gpus_copy().size())) host = get_host_gpu_smi_json();

    if (!link_.connect_to_hypervisor(uri_)) {
      log->error("{} Could not connect to hypervisor!", tag);
      // Without a connection only the host report is written, null when it was not fetched.
      if (!write_gpu_report_file(host, false)) log->warn("{} could not write nvidia_smi.json!", tag);
      return;
    }

    log->debug("{} getting vm data", tag);
    auto domains = link_.running_domains();
    link_.log_vir_error(tag + " (0)");
    log->debug("{} found {} vms, executing guest commands...", tag,
               domains ? static_cast<int>(domains->size()) : -1);
    std::vector<std::string> running;
    std::vector<json> vms;
    std::vector<GuestDomain> listed = domains ? std::move(*domains) : std::vector<GuestDomain>();
    std::vector<virDomainPtr> handles;
    for (const auto& d : listed) handles.push_back(d.handle);
    // Every guest at once, none past its own time or the pass's.
    const auto guest_deadline = std::min(guest_clock::now() + vm_.report_guest_time, pass_deadline);
    const auto answers =
        link_.execute_on_domains(handles, guest_run_command(), 20, vm_.poll_ms, 20, guest_deadline);
    for (size_t i = 0; i < listed.size(); ++i) {
      auto& d = listed[i];
      try {
        // Domains in state 1 go into the live list whether or not their guest answered.
        if (d.state == 1) running.push_back(d.name);
        link_.log_vir_error(tag + " (1)");
        const auto& [code, out] = answers[i];
        if (code < 0) {
          log->error("{} could not read smi info from VM, got value: {}", tag, code);
          log->error("{} attempting to decode output.second: {} ", tag, clip(tarn::decode_base64(out)));
          log->warn("{} VM {} gave no GPU report; its GPUs are missing from this pass", tag, clip(d.name));
        } else if (code > 0) {
          log->error("{} received error output from VM: {}", tag, clip(tarn::decode_base64(out)));
        } else if (auto decoded = guest_output_(tag, d.name, out)) {
          std::cout << decoded->size() << std::endl;
          // installpath is joined without a separator, so it must end in "/" for the script path
          // to resolve.
          const std::string script = installpath + "otxt_tojson.py";
          const char* argv[] = {script.c_str(), "-c", "nvidia_smi2", nullptr};
          const std::string converted = pipe_exec(script.c_str(), argv, *decoded, get_deflog());
          log->debug("{} received {} ", tag, clip(converted));
          // A parse failure throws and is caught below, losing this VM's report alone.
          json r = parse_json_limited(converted, kMaxJsonDepth);
          const std::string fault = guest_report_fault(r);
          if (!fault.empty()) {
            log->error("{} report of VM {} dropped: {}", tag, d.name, fault);
          } else {
            // Set only after the check, from the domain name, replacing any container_id the guest
            // sent.
            r["container_id"] = d.name;
            vms.push_back(std::move(r));
          }
        }
      } catch (const std::exception& e) {
        log->error("{} Exception caught: {}", tag, e.what());
      } catch (...) {
        log->error("{} Unknown exception caught", tag);
      }
      // Freed after an exception too; nulling the handle keeps it from being used again.
      link_.free_domain(d.handle);
      d.handle = nullptr;
      link_.log_vir_error(tag + " (3)");
    }
    log->debug("{} done executing guest commands, merging data", tag);

    VmMergeInput in;
    in.tag = tag;
    in.cdi = cdi_;
    in.host = std::move(host);
    in.vms = std::move(vms);
    try {
      // Read before the new report is written, as a source of driver and CUDA versions.
      in.old_report = json::parse(::file_to_string(kGpuReportFile));
    } catch (const std::exception& e) {
      log->error("{} parse_error while loading old nvidia-smi; may fail to find driver version: {}", tag, e.what());
    }
    // A fresh docker listing, separate from the one above: its running VM runners bound what each
    // VM report may claim.
    OstridList fresh(vm_.docker);
    for (const auto& c : fresh.cur_running()) {
      auto it = c.env_.find("NVIDIA_VISIBLE_DEVICES");
      const std::string devices = it == c.env_.end() ? std::string() : it->second;
      in.running[c.name_] = devices;
      if (OstridList::is_vm(c)) in.running_vms[c.name_] = devices;
    }
    if (cdi_) in.stored_bus_ids = read_from_store(store_keys::kPciBusIds, deserialize_bus_id_array);
    in.mapping_copy = uuid_idx_copy_;
    in.stored_mapping = [this] { return get_uuid_idx_mapping(); };
    // Taken from the list refreshed at the start of the pass.
    in.vm_gpus = list.count_vm_gpus();

    VmMergeOutput merged = merge_vm_reports(in);
    // Stored only when the merge yields a mapping, i.e. UUID mode with a non-empty mapping.
    if (merged.mapping)
      write_to_store(store_keys::kUuidIdxMapping, *merged.mapping, serialize_uuid_idx_mapping,
                     deserialize_uuid_idx_mapping, std::nullopt, false);
    if (!write_gpu_report_file(merged.report, false)) log->warn("{} could not write nvidia_smi.json!", tag);

    std::vector<std::string> live;
    for (const auto& name : running) {
      // Only names that pass is_instance_name go into the live_vms store entry.
      if (is_instance_name(name))
        live.push_back(name);
      else
        log->warn("{} rejected instance name {}: running domain not listed in live_vms", tag, clip(name));
    }
    write_to_store(store_keys::kLiveVms, live, serialize_string_array, deserialize_string_array, std::nullopt, false);
  } catch (const std::exception& e) {
    log->error("{} exception : {}", tag, e.what());
  } catch (...) {
    log->error("{} exception(unknown): ", tag);
  }
}

}  // namespace tarn
