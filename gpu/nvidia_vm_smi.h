// The GPU layer of hosts whose NVIDIA GPUs are partly passed to QEMU/KVM
// virtual machines under libvirt (the VM runner instances). A GPU inside a
// running VM is invisible to the host's nvidia-smi, so the layer asks each
// running VM's nvidia-smi through the QEMU guest agent and merges those
// reports with the host's (gpu/nvidia_vm_report.h). Everything else is the
// NVIDIA host layer's.
//
// Threads: the main thread calls init, get_num_gpus and make_gpu_smi_json;
// make_gpu_smi_json starts one report pass on a thread of its own and
// returns at once, and starts none while a pass runs. The guests of a count
// or a pass are asked side by side, one thread per VM, each bounded. A pass holds the layer
// (shared ownership), so a layer dropped mid-pass lives until the pass ends.
// The libvirt connection and its error count live in the link, under its
// own fork-safe lock; the layer's instance list and used_gpus change only
// under the layer mutex, which no slow call holds. Forked creation children
// call can_vm and gpus_ready, which take no lock held at the fork.
//
// Guest answers are renter input: a VM whose answer is not what nvidia-smi
// and the guest agent give is left out, never trusted further.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gpu/Nvidia_smi.h"
#include "gpu/checks/host_paths.h"
#include "gpu/hypervisor_link.h"

namespace tarn {

// Where the VM layer reaches outside itself beyond the host layer's seams.
struct VmSeams {
  HostPaths host;                  // /proc/modules and /sys
  HypervisorLink::agent_f agent;   // guest-agent calls; empty: libvirt's
  ArgvRunner docker;               // docker listings of the layer; empty: docker
  int poll_ms = 2000;              // pause between guest status queries
  // nvidia-smi runs of gpus_ready and get_real_gpu_index.
  std::chrono::milliseconds check_limit{30000};
  // The libvirt libraries, loaded when the layer is made.
  std::string libvirt_library = kLibvirtLibrary;
  std::string libvirt_qemu_library = kLibvirtQemuLibrary;
  // Guest queries of the start-up GPU count (every count of the layer's
  // life): asked side by side, all ended by one deadline this long after
  // the first count turned to the VMs.
  std::chrono::milliseconds count_guest_time{30000};
  // Guest queries of one report pass, asked side by side: each VM's at most
  // this long, and all of them ended this long after the pass began.
  std::chrono::milliseconds report_guest_time{40000};
  std::chrono::milliseconds report_pass_time{60000};
};

class Nvidia_VM_smi : public Nvidia_smi, public std::enable_shared_from_this<Nvidia_VM_smi> {
 public:
  // The hypervisor is the configuration's `libvirt_uri` ("qemu:///system"
  // when absent or empty). No connection is opened here.
  explicit Nvidia_VM_smi(const std::map<std::string, std::string>& args, NvidiaSeams seams = NvidiaSeams(),
                         VmSeams vm = VmSeams());
  ~Nvidia_VM_smi();
  Nvidia_VM_smi(const Nvidia_VM_smi&) = delete;
  Nvidia_VM_smi& operator=(const Nvidia_VM_smi&) = delete;

  int init(OstridList& list) override;
  // Host GPUs plus, per running VM, what its nvidia-smi counts, at most as
  // many as its VM runner instance was given. The guests of every count
  // share one deadline (VmSeams::count_guest_time): a VM that has not
  // answered by then adds nothing.
  int get_num_gpus() override;
  // Starts a report pass and returns 1 at once; while one runs, starts none.
  int make_gpu_smi_json() override;
  int make_gpu_smi_link_info() override;
  int get_gpu_smi_link_info(std::vector<nlohmann::json>& items, bool& changed) override;
  bool gpus_ready(const std::vector<int>& idxs, bool check_procs) override;
  int get_real_gpu_index(int idx) override;
  int can_vm() override;

  int connect_to_hypervisor(const std::string& uri) { return link_.connect_to_hypervisor(uri); }
  void log_vir_error(const std::string& prefix) { link_.log_vir_error(prefix); }
  HypervisorLink::guest_result execute_command_on_domain(virDomainPtr domain, const std::string& command, int timeout,
                                                         int poll_ms, int queries) {
    return link_.execute_command_on_domain(domain, command, timeout, poll_ms, queries);
  }
  static std::string decode_base64(const std::string& text) { return tarn::decode_base64(text); }

  const std::string& uri() const { return uri_; }
  HypervisorLink& link() { return link_; }
  // Report passes that have ended, each counted once its thread let go of
  // the layer (tests wait for them).
  int passes_finished() const { return passes_finished_->load(); }
  bool pass_running() const { return pass_running_.load(); }

 private:
  // One report pass: host report, guest reports, merge, report file and
  // `live_vms`. Never throws.
  void report_pass_();
  // Running VM runner instances of the layer's list: name -> their
  // NVIDIA_VISIBLE_DEVICES.
  std::map<std::string, std::string> running_vm_devices_() const;
  // A guest's decoded nvidia-smi output, or no value (logged) when it is
  // not valid base64 or too long.
  std::optional<std::string> guest_output_(const std::string& who, const std::string& vm,
                                           const std::string& out_data) const;

  const std::map<std::string, int> uuid_idx_copy_;  // fixed at construction
  const std::string uri_;
  VmSeams vm_;
  HypervisorLink link_;
  // Fixed by the first count; main thread only.
  std::optional<guest_clock::time_point> count_deadline_;
  std::thread worker_;  // main thread only
  std::atomic<bool> pass_running_{false};
  std::shared_ptr<std::atomic<int>> passes_finished_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tarn
