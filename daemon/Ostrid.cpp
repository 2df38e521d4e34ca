#include "daemon/Ostrid.h"
#include "gpu/Nvidia_smi.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "foundation/exec.h"
#include "foundation/fileutil.h"
#include "foundation/log.h"
#include "foundation/private_files.h"
#include "instances/ports.h"
#include "foundation/quote.h"
#include "foundation/redact.h"
#include "foundation/store.h"
#include "foundation/subprocess.h"
#include "gpu/amd_smi.h"
#include "gpu/nvidia_vm_smi.h"

namespace tarn {
namespace {

std::optional<double> parse_double(const std::string& text) {
  try {
    return std::stod(text);
  } catch (...) {
    return std::nullopt;
  }
}

// A secret file, readable by root only.
bool write_secret_file(const std::string& text, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    get_deflog()->warn("failed to open outfile {}", path);
    return false;
  }
  ::fchmod(fd, 0600);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return true;
}

// Runs a shell command to its end without a time limit.
void run_waited(const std::string& cmd) {
  SubprocessUnsafe p(cmd, std::chrono::milliseconds(0));
  p.wait();
}

}  // namespace

std::string key_fingerprint(const std::string& secret) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(secret.data(), secret.size(), md, &len, EVP_sha256(), nullptr)) return "sha256:?";
  return "sha256:" + hex_of(md, len < 4 ? len : 4);
}

std::string dmidecode_check(const std::string& output) {
  if (output.size() <= 99 || output.find("BIOS Information") == std::string::npos ||
      output.find("Processor Information") == std::string::npos ||
      output.find("Memory Device") == std::string::npos)
    return output;
  return std::string();
}

GpuLayerFactories GpuLayerFactories::builtin(const std::string& state_root, const HostPaths& host) {
  GpuLayerFactories f;
  f.nvidia = [state_root](const conf_t& conf) -> std::shared_ptr<Device_smi> {
    NvidiaSeams seams;
    seams.shim = shim_path(state_root);
    return std::make_shared<Nvidia_smi>(conf, seams);
  };
  f.nvidia_vm = [state_root, host](const conf_t& conf) -> std::shared_ptr<Device_smi> {
    NvidiaSeams seams;
    seams.shim = shim_path(state_root);
    VmSeams vm;
    vm.host = host;
    return std::make_shared<Nvidia_VM_smi>(conf, seams, vm);
  };
  f.amd = [](const conf_t& conf) -> std::shared_ptr<Device_smi> { return std::make_shared<AMD_smi>(conf); };
  return f;
}

std::shared_ptr<Device_smi> choose_gpu_layer(conf_t& conf, const GpuLayerFactories& layers,
                                             const std::function<bool()>& any_vms,
                                             const std::function<bool()>& iommu_ok) {
  if (conf.count("skip_nv")) return nullptr;
  auto build = [&conf](const GpuLayerFactories::factory_f& f) -> std::shared_ptr<Device_smi> {
    return f ? f(conf) : nullptr;
  };
  auto it = conf.find("gpu_type");
  const std::string type = it == conf.end() ? std::string() : it->second;

  if (type == "nvidia") {
    if (any_vms()) {
      get_deflog()->warn("Found VMs on machine! Using VM_smi but blocking VM create...");
      conf["block_vm_create"] = "t";
      return build(layers.nvidia_vm);
    }
    return build(layers.nvidia);
  }
  if (type == "amd") return build(layers.amd);
  if (type == "nvidia_vm") {
    if (iommu_ok()) return build(layers.nvidia_vm);
    get_deflog()->warn("IOMMU Groups incompatible with VMs!");
    if (!any_vms()) {
      get_deflog()->warn("Using base nvidia_smi...");
      return build(layers.nvidia);
    }
    get_deflog()->warn("Using VM_smi but blocking VM create...");
    conf["block_vm_create"] = "t";
    return build(layers.nvidia_vm);
  }

  auto nv = build(layers.nvidia);
  if (nv && nv->get_num_gpus() != 0) return nv;
  std::shared_ptr<Device_smi> amd;
  try {
    amd = build(layers.amd);
  } catch (...) {
    std::cout << "no AMD gpus detected" << std::endl;
  }
  if (amd && amd->get_num_gpus() != 0) return amd;
  throw std::runtime_error("No GPUs detected");
}

Ostrid::Ostrid(const conf_t& conf, bool update_scripts, OstridSeams seams)
    : seams_(std::move(seams)),
      creator_pid_(::getpid()),
      conf_(conf),
      update_scripts_(update_scripts),
      strand_(io_service_),
      read_buf_(kReadBufSize),
      webserver_base_(kDefaultWebserver) {
  // Instance creation and the statistics report draw from rand().
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  std::memset(&sys_info_, 0, sizeof sys_info_);
  script_path_ = conf_["installpath"] + "otxt_tojson.py";

  auto delay = read_from_store<double>(wd_path("get_controller_delay"), parse_double);
  if (delay)
    get_controller_delay = *delay;
  else
    get_deflog()->debug("failed to read get_controller_delay.");
  auto last_try = read_from_store<double>(wd_path("last_try_get_controller"), parse_double);
  if (last_try)
    last_try_get_controller = *last_try;
  else
    get_deflog()->debug("failed to read last_try_get_controller.");

  gpu_ = detect_device_smi_and_get();

  pserver_socket_ = std::make_shared<NetStream>();

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0) {
    sock_parent_ = sv[0];
    sock_child_ = sv[1];
  } else {
    get_deflog()->warn("socketpair failed: {}", std::strerror(errno));
  }

  last_contact_ = loop_now();
  // Until the main loop starts, "metadata" reports the time of construction.
  start_time_ = last_contact_;

  if (seams_.work_dir.empty()) {
    run_waited("mkdir -p instance_extra_logs");
    run_waited("mkdir -p configs");
  } else {
    run_waited("mkdir -p " + shell_quote(wd_path("instance_extra_logs")));
    run_waited("mkdir -p " + shell_quote(wd_path("configs")));
  }
  // The instances' logs are root's alone, also where an earlier release
  // made the directory readable to all.
  ::chmod(wd_path("instance_extra_logs").c_str(), 0700);

  const std::string fn = conf_["machineid_fn"];
  const std::string path = fn.empty() ? fn : wd_path(fn);
  const bool existed = !path.empty() && ::access(path.c_str(), F_OK) == 0;
  machine_id_ = load_machine_id(path, seams_.read_machine_id ? seams_.read_machine_id : read_machine_id_file);
  add_log_secret(machine_id_);
  add_log_secret(machine_id_.substr(0, machine_id_.find_last_not_of(" \t\r\n") + 1));
  if (existed)
    get_deflog()->info("machineid_fn: {} found, previous machine_id: {} ", fn, key_fingerprint(machine_id_));
  else
    get_deflog()->info("machineid_fn: {} not found, generated new machine_id: {} ", fn, key_fingerprint(machine_id_));
}

Ostrid::~Ostrid() {
  // A report's thread may still be inside its write, its line already
  // through: the link goes only once it is free.
  { const std::lock_guard<std::mutex> idle(stream_mutex_); }
  if (sock_parent_ >= 0) ::close(sock_parent_);
  if (sock_child_ >= 0) ::close(sock_child_);
}

std::string Ostrid::state_path(const std::string& rel) const {
  if (seams_.state_root.empty()) return rel;
  if (!rel.empty() && rel[0] == '/') return rel;
  return seams_.state_root + "/" + rel;
}

std::string Ostrid::wd_path(const std::string& rel) const {
  if (seams_.work_dir.empty() || (!rel.empty() && rel[0] == '/')) return rel;
  return seams_.work_dir + "/" + rel;
}

bool Ostrid::owns_stream() const {
  int owner = owner_pid_.load();
  return ::getpid() == (owner != 0 ? owner : creator_pid_);
}

std::shared_ptr<Device_smi> Ostrid::detect_device_smi_and_get() {
  return choose_gpu_layer(
      conf_, seams_.gpu, [this] { return any_vms(); }, [this] { return iommu_ok(); });
}

bool Ostrid::any_vms() {
  for (const auto& c : cur_conts_.conts)
    if (OstridList::is_vm(c)) return true;
  return false;
}

bool Ostrid::iommu_ok() {
  if (seams_.iommu_ok) return seams_.iommu_ok();
  // Through the daemon's own runner: a program it starts gets none of its
  // files.
  const auto [st, out] = tarn::execvp_checked_({"python3", state_path("enable_vms.py"), "validate"}, {});
  std::fputs(out.c_str(), stdout);
  if (st == 0) return true;
  std::perror("validate failed");
  return false;
}

std::string Ostrid::init() {
  diag_dir_ = conf_["installpath"] + "diagnostic-data";
  std::cout << "Diagnostic data will be found in " << diag_dir_ << "\n";
  get_deflog()->info("Diagnostic data will be found in {}  update_scripts: {}", diag_dir_, update_scripts_);
  tarn::cexec("mkdir " + shell_quote(diag_dir_), true);

  if (conf_.count("timescale")) {
    timescale_ = std::stof(conf_["timescale"]);
    std::cout << "Time scale set to " << static_cast<double>(timescale_) << "\n";
  }

  std::string nproc = tarn::cexec("nproc", false);
  ncpus_ = nproc.empty() ? -1 : std::stoi(nproc);
  get_deflog()->info("num cpus: {}", ncpus_);

  get_deflog()->info("Testing nvidia-smi and enable pm ...");
  ngpus_ = gpu_ ? gpu_->init(cur_conts_) : 0;

  if (!conf_.count("skip_nv") && ngpus_ == 0) {
    get_deflog()->error("No gpus found and --skip_nv not set, exiting!");
    std::exit(1);
  }

  if (!conf_.count("skip_dmi")) {
    std::string err = dmidecode_check(tarn::cexec("sudo dmidecode  2>&1", false));
    if (!err.empty()) return err;
  }

  auto range = load_host_port_range(tarn::file_to_string(state_path("host_port_range")), get_deflog());
  port_first_ = range.first;
  port_last_ = range.second;

  if (conf_.count("webserver_url")) {
    // The bodies carry the machine key: https only (a loopback address is a
    // local test's stand-in).
    const std::string& url = conf_["webserver_url"];
    if (url.empty() || webserver_url_acceptable(url)) {
      webserver_base_ = url;
    } else {
      get_deflog()->error("webserver_url {} is not an https address; using {}", url, kDefaultWebserver);
      webserver_base_ = kDefaultWebserver;
    }
  }
  return std::string();
}

std::string Ostrid::diagnostic_path(const std::string& name) const { return diag_dir_ + "/" + name; }

std::pair<int, int> Ostrid::container_port_range() const {
  return tarn::container_port_range(port_first_, port_last_);
}

void Ostrid::set_p2p_key(std::string privkey, std::string pubkey) {
  const std::string dir = conf_["installpath"] + "../.ssh";
  tarn::cexec("mkdir -p " + shell_quote(dir), false);
  // A private key: root only, like every other secret of the daemon.
  write_secret_file(privkey, dir + "/id_rsa");
  tarn::string_to_file(pubkey, dir + "/id_rsa.pub");
}

}  // namespace tarn
