// The decisions of the creation driver, apart from the commands it runs:
// which kind of instance a target is, its derived image name, its GPUs and
// its share of the host, how fetched secrets merge into it, and the
// template gate. Pure functions of their inputs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "create/secrets.h"
#include "instances/records.h"

namespace tarn {

// Registry host of the kvm runner image when the configuration does not
// name one (setting "vm_runner_registry").
inline const std::string DEFAULT_VM_RUNNER_REGISTRY = "docker.io";

// "args", "ssh" or "jupyter" (the last word found in the run type wins).
std::string run_word(const std::string& runtype);

// The image reference with ":" and "@" made "_", then "/" and the run word,
// in lower case: the tag of the image with the setup layer.
std::string derived_image_name(const std::string& image, const std::string& runtype);

// True when the reference is REGISTRY + "/tarnix/kvm:" + a tag without "/"
// (split at ":" into exactly two pieces).
bool is_vm_runner_image(const std::string& image, const std::string& registry);

// The registry of the runner image from the configuration.
std::string vm_runner_registry(const std::map<std::string, std::string>& cfg);

// Fetched secrets into the instance and its environment. The GPU keys
// (NVIDIA_VISIBLE_DEVICES, NV_GPU, TARN_DEVICE_IDXS) of the fetched
// environment are dropped with a warning naming the key: the controller's
// record decides the GPUs. No value is logged.
void merge_secrets(Container& c, std::map<std::string, std::string>& env, const SecretsFetchData& d);

// The template gate: nothing when the creation may go on, else the log line.
std::optional<std::string> template_gate(const std::string& name, const std::string& template_file_text,
                                         const std::map<std::string, std::string>& env);

// The GPU list of the environment: NV_GPU copied to NVIDIA_VISIBLE_DEVICES,
// every piece read as a number (a piece that is not one whole throws
// std::invalid_argument), TARN_DEVICE_IDXS set to the numbers read and
// NVIDIA_VISIBLE_DEVICES removed. Returns the indexes; ngpu is their count.
std::vector<int> take_gpu_list(std::map<std::string, std::string>& env);

// Why the GPU list cannot go to one instance, as the creation's failure
// message: an index named twice, or one the host does not have (negative, or
// not below `host_gpus` when the host counts its GPUs; a host without a GPU
// layer counts none and hands none out). Nothing when it can.
std::optional<std::string> gpu_list_refusal(const std::vector<int>& idxs, int host_gpus);

// The instance's share of the host.
struct HostShare {
  double frac = 1;
  double mem_mb = 0;
  int shm_base = 0;
  int reservation_mb = 0;
  int memory_mb = 0;
};
HostShare host_share(int ngpu, int host_gpus, uint64_t host_memory_bytes);

}  // namespace tarn
