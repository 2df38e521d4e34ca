// The daemon's single view of the host's GPUs.
//
// A layer is always made with std::make_shared of its concrete class and held
// as std::shared_ptr<Device_smi>, so the control block destroys the concrete
// object; the destructor is protected and not virtual, and the thirteen
// virtual operations keep their slot order. The layer is shared between the
// main thread, the bandwidth-test threads and, for the VM layer, its report
// worker: what more than one of them reads or writes (used_gpus, the NVIDIA
// layers' UUID cache) is guarded by layer_mutex_, which is never held across
// a command. Forked children work on their own copies.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/exec.h"
#include "foundation/log.h"
#include "instances/OstridList.h"
#include "instances/records.h"

namespace tarn {

// A mutex that a forked child can always take: the child of a process in
// which another thread held it at the fork would otherwise wait for ever
// (instance creation children call device_args, can_vm and gpus_ready).
// The first lock in a new process starts from a fresh mutex; the children
// that use it are single-threaded until then.
class ForkSafeMutex {
 public:
  ForkSafeMutex() = default;
  // A copied layer gets a mutex of its own.
  ForkSafeMutex(const ForkSafeMutex&) {}
  ForkSafeMutex& operator=(const ForkSafeMutex&) { return *this; }

  void lock() {
    const pid_t me = ::getpid();
    if (owner_.load(std::memory_order_acquire) != me) {
      new (&m_) std::mutex();
      owner_.store(me, std::memory_order_release);
    }
    m_.lock();
  }
  void unlock() { m_.unlock(); }

 private:
  std::mutex m_;
  std::atomic<pid_t> owner_{::getpid()};
};

// Name of the GPU report file in the working directory.
inline constexpr const char* kGpuReportFile = "nvidia_smi.json";

// The one writer of the GPU report file: the report as compact JSON (no final
// line break; invalid UTF-8 replaced), mode 0644, written under a whole-file
// fcntl write lock and emptied only once the lock is held, so a reader never
// meets an empty file because a writer waits. `wait`: wait for the lock
// (host and AMD writers) or try once and leave the file as it is (VM worker).
// True when the whole text was written.
bool write_gpu_report_file(const nlohmann::json& report, bool wait);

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
  // Slot 8: one bandwidth test of a host GPU; no value when none ran (the
  // GPU was in use before its image's pull or once the pull had ended).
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

  // Docker command prefix of the bandwidth test, ending in a blank, with the
  // image by its name as an operator reads it; the test itself runs the id
  // its pull checked (bandwidth_test_json).
  std::optional<std::string> bandwidth_executable(int gpu_idx);
  // "docker", "run", "--rm" and the device arguments of a host GPU: the
  // start of the bandwidth test's command; no value when device_args gives
  // none.
  std::optional<std::vector<std::string>> bandwidth_argv(int gpu_idx);
  // Pulls the bandwidth test's image and returns the id of the image the
  // pull fetched, within `deadline`. Throws std::runtime_error when the
  // image cannot be pulled or checked: then no test runs.
  std::string pulled_bandwidth_image(std::chrono::steady_clock::time_point deadline) const;

  // A copy of used_gpus, taken under the layer mutex (other threads).
  std::set<int> used_gpus_copy() const;

  std::map<std::string, std::string> cfg_;
  int num_gpus_ = 0;
  std::string bw_image_;
  OstridList olist_;
  // Written only whole, under layer_mutex_.
  std::set<int> used_gpus;
  // Added to the environment of every program the layer runs (tests put
  // their stand-ins first on PATH here).
  std::map<std::string, std::string> cmd_env_;
  // Bound of one bandwidth test, its image's pull included.
  std::chrono::milliseconds bandwidth_limit_{std::chrono::minutes(15)};

  mutable ForkSafeMutex layer_mutex_;

 protected:
  // Lists docker's instances at once (the instance list's constructor).
  Device_smi(const std::map<std::string, std::string>& cfg, std::string bw_image)
      : cfg_(cfg), bw_image_(std::move(bw_image)) {}
  Device_smi(const Device_smi&) = default;
  ~Device_smi() = default;
};

}  // namespace tarn
