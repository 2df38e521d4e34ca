/*
 * Pure planning steps that Create applies to one instance record in turn. The run word and the
 * derived image tag name the image to build, and the runner test picks the VM path. Fetched
 * secrets are merged while the GPU keys stay the record's, and the template gate may postpone the
 * attempt. The GPU list is read, checked and turned into the instance's share of host memory.
 * Nothing here runs docker or reads files; only merge_secrets and take_gpu_list change their
 * arguments, and take_gpu_list throws on a malformed list.
 */
#include "create/Create_plan.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "foundation/log.h"
#include "foundation/strutil.h"
#include "instances/host_images.h"

namespace tarn {

// Jupyter is tested last, so it wins whenever both words appear: "ssh_jupyter" gives "jupyter",
// and a run type with neither word gives "args".
std::string run_word(const std::string& runtype) {
  std::string w = "args";
  if (runtype.find("ssh") != std::string::npos) w = "ssh";
  if (runtype.find("jupyter") != std::string::npos) w = "jupyter";
  return w;
}

std::string derived_image_name(const std::string& image, const std::string& runtype) {
  std::string s = image;
  std::replace(s.begin(), s.end(), ':', '_');
  std::replace(s.begin(), s.end(), '@', '_');
  // Example: "Repo/App:1.0" with run type "ssh" gives "repo/app_1.0/ssh".
  return string_to_lower(s + "/" + run_word(runtype));
}

bool is_vm_runner_image(const std::string& image, const std::string& registry) {
  // A registry with a port, such as "host:5000", makes the reference split into three pieces, so
  // it never matches.
  auto pieces = split(image, ":");
  return pieces.size() == 2 && pieces[0] == registry + "/" + std::string(kVmRunnerRepository) &&
         pieces[1].find('/') == std::string::npos;
}

std::string vm_runner_registry(const std::map<std::string, std::string>& cfg) {
  auto it = cfg.find("vm_runner_registry");
  return it != cfg.end() && !it->second.empty() ? it->second : DEFAULT_VM_RUNNER_REGISTRY;
}

void merge_secrets(Container& c, std::map<std::string, std::string>& env, const SecretsFetchData& d) {
  if (!d.image_login.empty()) c.image_login_ = d.image_login;
  if (!d.onstart.empty()) c.onstart_init_ = d.onstart;
  for (const auto& [k, v] : d.env) {
    if (k == "NVIDIA_VISIBLE_DEVICES" || k == "NV_GPU" || k == "TARN_DEVICE_IDXS") {
      get_deflog()->warn("!{} fetched environment names the GPUs ({}): ignored", c.name_, k);
      continue;
    }
    env[k] = v;
  }
}

std::optional<std::string> template_gate(const std::string& name, const std::string& t,
                                         const std::map<std::string, std::string>& env) {
  if (t.empty()) return std::nullopt;
  auto it = env.find("template_id");
  if (it == env.end())
    return "!" + name + " docker_Create template id mismatch on recycle. No template id in env, delaying create";
  if (it->second == t) return std::nullopt;
  return "!" + name + " docker_Create template id mismatch on recycle. Got " + t + " Expected " + it->second +
         ", delaying create";
}

std::vector<int> take_gpu_list(std::map<std::string, std::string>& env) {
  // NV_GPU, when present, replaces NVIDIA_VISIBLE_DEVICES before the list is read.
  if (auto it = env.find("NV_GPU"); it != env.end()) env["NVIDIA_VISIBLE_DEVICES"] = it->second;
  auto it = env.find("NVIDIA_VISIBLE_DEVICES");
  const std::string D = it == env.end() ? std::string() : it->second;
  std::vector<int> idxs;
  for (const auto& piece : split(D, ",")) {
    // Read whole, so that what the checks see is what the runner reads
    // ("0x1" is no GPU 0).
    size_t used = 0;
    // Example: "0x1" is read as 0 with used 1, short of its length 3, so it throws; std::stoi
    // itself throws for a piece with no number or one outside int range.
    idxs.push_back(std::stoi(piece, &used));
    if (used != piece.size()) throw std::invalid_argument("the GPU list holds an entry that is not an index");
  }
  // The list as it was read, never the text it came as.
  env["TARN_DEVICE_IDXS"] = to_string(idxs);
  env.erase("NVIDIA_VISIBLE_DEVICES");
  return idxs;
}

std::optional<std::string> gpu_list_refusal(const std::vector<int>& idxs, int host_gpus) {
  std::set<int> seen;
  for (int i : idxs) {
    // On the host means 0 <= i < host_gpus; a host_gpus of 0 or less skips the upper bound.
    if (i < 0 || (host_gpus > 0 && i >= host_gpus))
      return "Error: GPU index " + std::to_string(i) + " is not on this host (" + std::to_string(host_gpus) +
             " GPUs)";
    // Named twice, one GPU would count twice in the instance's share of the
    // host's memory and CPUs.
    if (!seen.insert(i).second) return "Error: GPU index " + std::to_string(i) + " is named twice in the GPU list";
  }
  return std::nullopt;
}

HostShare host_share(int ngpu, int host_gpus, uint64_t host_memory_bytes) {
  HostShare s;
  // Example: 2 of 8 GPUs on a 64 GiB host give frac 0.25, mem_mb 65536, shm_base 16384 and
  // reservation_mb 15564. memory_mb is 31457, since it scales by the square root of frac (0.5)
  // rather than frac.
  s.frac = host_gpus > 0 ? std::min(static_cast<double>(ngpu) / host_gpus, 1.0) : 1.0;
  s.mem_mb = static_cast<double>(host_memory_bytes >> 20);
  s.shm_base = static_cast<int>(s.frac * s.mem_mb);
  s.reservation_mb = static_cast<int>(0.95 * s.mem_mb * s.frac);
  const float root = std::pow(static_cast<float>(s.frac), 0.5f);
  s.memory_mb = static_cast<int>(0.96 * s.mem_mb * root);
  return s;
}

}  // namespace tarn
