// A QEMU guest agent per libvirt domain, for a machine without VMs: each
// domain (by name) answers from a script of replies, one per call (the last
// repeats); calls are counted; `hold` makes every call wait until `release`,
// so a test can catch a report pass in the middle of a guest call. A
// `silent()` reply is an agent that does not answer: the call takes the
// whole time it was given, then fails, as libvirt's does. The largest time
// given and the most calls in flight at once are kept.
// Thread-safe: the layer asks its guests side by side, on threads of its own.
#pragma once

#include <libvirt/libvirt.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gpu/hypervisor_link.h"

namespace gpu_test {

inline std::string base64(const std::string& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += "=";
  }
  return out;
}

// What nvidia-smi -x -q prints inside a VM with these GPUs (UUID, temperature).
inline std::string guest_smi_xml(const std::vector<std::pair<std::string, int>>& gpus) {
  std::string x = "<?xml version=\"1.0\" ?>\n<nvidia_smi_log>\n<driver_version>580.95.05</driver_version>\n"
                  "<cuda_version>13.0</cuda_version>\n<attached_gpus>" +
                  std::to_string(gpus.size()) + "</attached_gpus>\n";
  for (size_t i = 0; i < gpus.size(); ++i) {
    x += "<gpu id=\"00000000:0" + std::to_string(i + 1) + ":00.0\"><product_name>NVIDIA A100</product_name><uuid>" +
         gpus[i].first + "</uuid><minor_number>" + std::to_string(i) +
         "</minor_number><fb_memory_usage><total>40960 MiB</total><used>1024 MiB</used><free>39936 MiB</free>"
         "</fb_memory_usage><utilization><gpu_util>7 %</gpu_util></utilization><temperature><gpu_temp>" +
         std::to_string(gpus[i].second) + " C</gpu_temp></temperature></gpu>\n";
  }
  return x + "</nvidia_smi_log>\n";
}

class GuestAgentStandin {
 public:
  using reply = std::optional<std::string>;

  static std::string started(int pid) { return "{\"return\": {\"pid\": " + std::to_string(pid) + "}}"; }
  static std::string running() { return R"({"return": {"exited": false}})"; }
  static std::string exited(int code, const std::string& out_data) {
    return "{\"return\": {\"exited\": true, \"exitcode\": " + std::to_string(code) + ", \"out-data\": \"" + out_data +
           "\"}}";
  }
  // A guest whose nvidia-smi prints `text` and exits 0.
  static std::vector<reply> printing(const std::string& text) { return {started(7), exited(0, base64(text))}; }
  // No answer within the call's time.
  static std::string silent() { return "(silent)"; }

  // Sets the domain's replies and starts its count afresh.
  void script(const std::string& domain, std::vector<reply> replies) {
    std::lock_guard<std::mutex> lock(mu_);
    scripts_[domain] = std::move(replies);
    calls_[domain] = 0;
  }
  int calls(const std::string& domain) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = calls_.find(domain);
    return it == calls_.end() ? 0 : it->second;
  }
  // Forgets the largest time and the most calls in flight.
  void reset_peaks() {
    std::lock_guard<std::mutex> lock(mu_);
    max_timeout_ = 0;
    max_in_flight_ = 0;
  }
  int max_timeout() const {
    std::lock_guard<std::mutex> lock(mu_);
    return max_timeout_;
  }
  int max_in_flight() const {
    std::lock_guard<std::mutex> lock(mu_);
    return max_in_flight_;
  }
  int total_calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& [d, c] : calls_) n += c;
    return n;
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits until a call is waiting in `hold`; false after `limit`.
  bool wait_stalled(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return waiting_ > 0; });
  }

  tarn::HypervisorLink::agent_f fn() {
    return [this](virDomainPtr domain, const std::string&, int timeout_s) -> reply {
      const char* n = domain ? virDomainGetName(domain) : nullptr;
      const std::string name = n ? n : "";
      std::unique_lock<std::mutex> lock(mu_);
      max_timeout_ = std::max(max_timeout_, timeout_s);
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
      if (held_) {
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return !held_; });
        --waiting_;
      }
      const int call = calls_[name]++;
      reply r;
      auto it = scripts_.find(name);
      if (it != scripts_.end() && !it->second.empty())
        r = it->second[std::min(static_cast<size_t>(call), it->second.size() - 1)];
      if (r && *r == silent()) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::seconds(std::max(timeout_s, 0)));
        lock.lock();
        r.reset();
      }
      --in_flight_;
      return r;
    };
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<reply>> scripts_;
  std::map<std::string, int> calls_;
  bool held_ = false;
  int waiting_ = 0;
  int max_timeout_ = 0;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
};

// A libvirt test-driver node of domains (name, libvirt state: 1 running,
// 3 paused, 5 shut off), for test:///<path>.
inline std::string libvirt_node(const std::vector<std::pair<std::string, int>>& domains) {
  std::string x = "<node xmlns:test='http://libvirt.org/schemas/domain/test/1.0'>";
  for (const auto& [name, state] : domains)
    x += "<domain type='test'><name>" + name +
         "</name><memory>1024</memory><os><type>hvm</type></os><test:runstate>" + std::to_string(state) +
         "</test:runstate></domain>";
  return x + "</node>";
}

}  // namespace gpu_test
