// The daemon: one object, built once by start-up, holding every piece of
// state the daemon keeps between passes of its main loop. Its member
// functions live in the folders of the subsystems that own them (daemon/,
// instances/, sync/, reporting/).
//
// Threads: the main thread runs the loop, the timer jobs and the handlers
// posted to the strand. Worker threads send through `send` under the stream
// mutex. Forked children inherit the whole object and reach the controller
// only through the child end of the socket pair.
#pragma once

#include <sys/sysinfo.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "create/rsync.h"
#include "daemon/NetStream.h"
#include "daemon/machine_id.h"
#include "gpu/Device_smi.h"
#include "gpu/checks/host_paths.h"
#include "instances/OstridList.h"
#include "instances/records.h"
#include "instances/stream.h"
#include "reporting/TaskManager.h"
#include "reporting/stats.h"
#include "sync/ContainerAsyncMgr.h"
#include "sync/create_seam.h"
#include "sync/images.h"
#include "sync/unfinished.h"

namespace tarn {

using conf_t = std::map<std::string, std::string>;

// One entry of the polling timer table.
struct option {
  std::string name;
  std::function<bool()> pcmd_;
  double last_run = 0;
  double elapsed = 0;
  double mindur = 0;
  double maxdur = 0;
  double factor1 = 1.0;
  double run_count = 1.0;
  double factor2 = 1.0;
  bool last_ok = true;
};

// How the three GPU layers are built. Each factory takes a copy of the
// configuration map as it stands at that moment of the choice.
struct GpuLayerFactories {
  using factory_f = std::function<std::shared_ptr<Device_smi>(const conf_t&)>;
  factory_f nvidia;     // a null result counts as a layer that sees no GPU
  factory_f nvidia_vm;  // a null result counts as a layer that sees no GPU
  factory_f amd;        // may throw when the host has no AMD GPU

  // The layers this build has: the NVIDIA host layer (its runtime shim under
  // `state_root`), the NVIDIA VM layer (the same shim; /proc/modules and
  // /sys under `host`; the hypervisor of `libvirt_uri`) and tarn::AMD_smi
  // (throws "Error initializing rocm-smi." on a host without AMD GPUs).
  static GpuLayerFactories builtin(const std::string& state_root = "/var/lib/tarnix_ostrid",
                                   const HostPaths& host = HostPaths());
};

// The GPU-layer choice on `conf` (which it may change: block_vm_create).
// Throws std::runtime_error("No GPUs detected") when automatic detection
// finds nothing.
std::shared_ptr<Device_smi> choose_gpu_layer(conf_t& conf, const GpuLayerFactories& layers,
                                             const std::function<bool()>& any_vms,
                                             const std::function<bool()>& iommu_ok);

// The dmidecode sanity check: empty when the output looks like a real
// machine's, else the output itself as the error text.
std::string dmidecode_check(const std::string& output);

// Whether `url` may be the web API's base address: https://..., or http:// to
// a loopback host (127.0.0.0/8, localhost, [::1]).
bool webserver_url_acceptable(const std::string& url);

// Short, non-reversible tag of a secret for log lines.
std::string key_fingerprint(const std::string& secret);

// Where the daemon keeps its files, and the outside pieces a test replaces.
struct OstridSeams {
  std::string state_root = "/var/lib/tarnix_ostrid";
  std::string work_dir;  // empty: the process's working directory
  // Where the GPU readiness checks read /proc/modules and /sys.
  HostPaths host;
  GpuLayerFactories gpu = GpuLayerFactories::builtin();
  std::function<bool()> iommu_ok;  // empty: run enable_vms.py validate
  // Pause between the tries of a synchronous send; empty: sleep.
  std::function<void(double seconds)> sleep;
  // Time limit of one write on the controller link.
  std::chrono::milliseconds link_write_limit = NetStream::kWriteLimit;
  // Clock of the main loop (seconds since the epoch); empty: the system clock.
  std::function<double()> now;
  // Reads the machine id file; empty: the file system.
  machine_id_reader read_machine_id;
  // Creates one instance in a Create task's child; empty: the creation driver.
  create_instance_f create;
};

// The bytes of one read from the controller link. They are only looked at
// after a read wrote them, so they are left uninitialised: the pages of the
// 4 MiB buffer stay unmapped until traffic reaches them (zeroed at start,
// they were the largest part of the idle daemon's own memory).
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t n) : bytes_(new char[n]), size_(n) {}
  char* data() { return bytes_.get(); }
  const char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};

class Ostrid {
 public:
  Ostrid(const conf_t& conf, bool update_scripts, OstridSeams seams = OstridSeams());
  ~Ostrid();
  Ostrid(const Ostrid&) = delete;
  Ostrid& operator=(const Ostrid&) = delete;

  // Object, start-up checks.
  std::shared_ptr<Device_smi> detect_device_smi_and_get();
  bool any_vms();
  bool iommu_ok();
  std::string init();
  std::string diagnostic_path(const std::string& name) const;
  std::pair<int, int> container_port_range() const;
  void set_p2p_key(std::string privkey, std::string pubkey);

  // Main loop.
  int run_loop();
  int inner_loop(std::vector<option>& table, double& lmsgtime, int diff_row, int conlist_row,
                 int imglist_row, int phone_row);
  void init_polling_timer_table(std::string docker_drive, std::vector<option>& table, int& rsync_row,
                                int& diff_row, int& conlist_row, int& imglist_row, int& phone_row);

  // Controller discovery and connection.
  bool phone_home();
  bool try_cached_controller(const std::string& path);
  bool discover_controller_from_api();
  bool attempt_controller_connection(const std::string& host, int port);
  void _attempt_controller_connection(const std::string& host, int port, bool use_tls);
  void handle_connection_success(const std::string& path);
  void handle_connection_failure(const std::string& path);

  // Reading and dispatch.
  bool handle_message(const std::string& text);
  void on_read(const asio::error_code& ec, std::size_t n);
  // Each returns the bytes of application data it read (0: nothing yet, or
  // the link ended).
  std::size_t sync_read(std::shared_ptr<NetStream>& stream, int count);
  std::size_t sync_read(std::shared_ptr<NetStream::tcp::socket> sock, int count);
  std::size_t sync_read(std::shared_ptr<NetStream::tls_stream> tls, int count);
  void server_dispatched_cmd(std::vector<std::string> cmd);
  void extra_trace(const std::string& step);

  // Sending.
  bool send(const std::string& type, const std::string& text);
  // The envelope of `msg`; bytes that are not UTF-8 go out as U+FFFD.
  bool sendmsg(const std::string& type, const nlohmann::json& msg);
  bool send_auth();
  bool send_something(const std::string& cmd, bool async, bool as_json, std::string type);
  bool send_something_thru_helper(const std::string& cmd, bool async, bool as_json, const std::string& type,
                                  const std::string& prefix);

  // Per-instance output stream, web API.
  stream_f get_stream_f(const std::string& name);
  bool send_to_webserver(const std::string& method, const nlohmann::json& body, const std::string& path);
  void SendContainerFailure(const std::string& name, const std::string& message, const std::string& failure_type,
                            bool should_vm_deverify);

  // Instance listing and report.
  bool docker_inspect_and_update_all();
  bool SendConList2();

  // Instance sync.
  bool diff_conts();
  bool diff_imgs();
  bool DestroyImg(const std::string& id);
  bool update_image_cache(double now);
  bool ImgList2(const std::string* inspect_text);
  void update_images_(std::vector<sptr<Image>>& images);
  bool launch_rsync_sshd();
  // Rewrites copy access when the listing or the targets changed since the
  // last rewrite, serving the containers whose creation has finished.
  void refresh_copy_access();
  std::vector<Container> overrideSSH(std::vector<Container> targets);
  void load_target(std::string path);
  void garbage_collect_container_gpu_idxs(const std::vector<Container>& current);
  void garbage_collect_instance_logs(const std::vector<Container>& current, const std::vector<Container>& targets);

  // Host reports.
  bool SendConStats2();
  // `run` answers the docker calls (the pass's StatsBatch); empty: each its own.
  void send_cont_stats_async(Container cont, std::string fwd_port, ArgvRunner run = {});
  bool bandwidthTest2(int gpu_idx);
  bool send_sys_info();
  bool send_nvidia_smi();
  bool nvidia_smi_nvlink();
  bool send_nvidia_smi_nvlink(nlohmann::json item);
  bool SendImgList2();
  void VerifySendMachInfo();

  // Seams: a path under the state root (/var/lib/tarnix_ostrid), and a path
  // of the working directory (relative paths resolve against the seam's
  // work_dir when one is set; absolute ones stay).
  std::string state_path(const std::string& rel) const;
  std::string wd_path(const std::string& rel) const;
  // Whether this process made the current stream (or, before any, the
  // daemon itself): only the owner writes to the stream or reconnects.
  bool owns_stream() const;
  // The main loop's clock: the seam's, else the system clock.
  double loop_now() const;

  // Not daemon state: set once by the constructor.
  const OstridSeams seams_;
  const int creator_pid_;

  std::string machine_id_;
  TaskManager task_manager_;
  struct sysinfo sys_info_;
  nlohmann::json gpu_report_;
  bool targets_received_ = false;
  OstridList cur_conts_;
  std::vector<Container> targ_conts_;
  bool img_targets_received_ = false;
  std::vector<sptr<Image>> cur_imgs_;
  std::vector<sptr<Image>> targ_imgs_;
  std::set<std::string> local_img_ids_;
  std::map<std::string, double> img_dates_;
  ImageSync img_sync_;
  CopyAccessRewrites copy_access_;
  conf_t conf_;
  bool update_scripts_;
  std::string local_img_inspect_;
  bool bcontdiff_ = true;
  int32_t conlist_version_ = 0;
  int32_t conlist_sent_version_ = 0;
  int ncpus_ = -1;
  int ngpus_ = 0;
  int64_t docker_free_bytes_ = -1;
  int64_t docker_total_bytes_ = -1;
  std::set<int> gpu_idxs_;
  std::map<int, float> gpu_util_;
  std::map<int, float> gpu_temp_;
  std::map<int, float> gpu_mem_;
  std::map<std::string, float> cont_gpu_util_;
  std::map<std::string, float> cont_gpu_temp_;
  std::map<std::string, float> cont_gpu_mem_;
  std::map<std::string, float> cont_disk_;
  std::map<std::string, std::string> cont_fwd_port_;
  // Statistics workers in flight, shared with each worker thread.
  std::shared_ptr<StatsWorkers> stats_workers_ = std::make_shared<StatsWorkers>();
  double start_time_ = 0;
  double last_contact_ = 0;
  asio::io_context io_service_;
  asio::io_context::strand strand_;
  int sock_parent_ = -1;
  int sock_child_ = -1;
  std::shared_ptr<NetStream> pserver_socket_;
  bool connected_ = false;
  ReadBuffer read_buf_;
  std::string partial_;
  int port_first_ = -1;
  int port_last_ = -1;
  std::string script_path_;
  std::string diag_dir_;
  float timescale_ = 1.0f;
  double last_try_get_controller = 0;
  double get_controller_delay = 8.0;
  int connection_failed_count = 0;
  int trace_level_ = 0;
  std::shared_ptr<Device_smi> gpu_;
  ContainerAsyncMgr async_mgr_;
  UnfinishedContainers unfinished_;
  std::mutex stream_mutex_;
  std::atomic<int> owner_pid_{0};
  std::string webserver_base_;
  // Socket write errors of this daemon; changed under the stream mutex.
  int write_error_count_ = 0;

  static constexpr std::size_t kReadBufSize = 4194304;
  // Tries of a synchronous send before it gives up (pauses of 1+2+...+5 s).
  static constexpr int kSendAttempts = 6;
  static constexpr const char* kDefaultWebserver = "https://api.tarnix.net";
  static constexpr const char* kDefaultDiscoveryBase = "https://discovery.tarnix.net";
};

}  // namespace tarn
