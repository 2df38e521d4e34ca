// Whether the host's NVIDIA driver stack can let go of GPUs for virtual
// machines: no foreign module depends on nvidia while in use, nvidia_drm
// mode setting is off, no process but the allowed ones holds the device
// node, and nothing else of a GPU's IOMMU group stays with a host driver.
//
// Each check logs its reason and returns false on the first failure; none
// changes the host. They fail closed: a field that is not a number, a
// command that times out (30 s, whole process group) or cannot run, and an
// identifier that is neither a GPU UUID nor a PCI bus id all fail the check;
// nothing throws. Commands run as argument vectors, never through a shell.
// One thread at a time; no state between calls.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gpu/checks/host_paths.h"

namespace tarn::nvidia_vm {

// Module name -> (reference count, users in listed order). A count that is
// not a number ("-" on kernels without module unloading) is kept as -1,
// which the walk takes as "in use".
using module_tree = std::unordered_map<std::string, std::pair<int, std::vector<std::string>>>;

module_tree make_module_tree(std::istream& s);
// Over the text of /proc/modules; the caller opens the file.
bool check_modules(std::istream& s);
// "sudo cat <sys>/module/nvidia_drm/parameters/modeset" reads "N".
bool drm_modeset_check(const HostPaths& host = {});
// "Minor Number" of `nvidia-smi -i ID -q`; no value for an id that is neither
// a GPU UUID nor a PCI bus id, a failed run or a value that is not a number.
std::optional<int> get_minor_number_from_id(std::string id);

struct VerboseFuserLine {
  std::string user;
  int pid = 0;
  std::string access;
  std::string command;
};

// fuser -v's table after its header line; no value when a line has fewer
// than five fields or a process id that is not a number (fuser's own
// "Cannot stat file ..." complaints are such lines).
std::optional<std::vector<VerboseFuserLine>> parse_verbose_fuser_output(std::string text);

// Whether the process of `line` may hold a GPU's node: user nobody's,
// nvidia-persistenced, and with gpu_tools also nvidia-smi and bandwidthTest.
bool allowed_holder(const VerboseFuserLine& line, bool gpu_tools);

// No process but nvidia-persistenced and user nobody's (and, with gpu_tools,
// nvidia-smi and bandwidthTest) holds /dev/nvidia<minor> of each id.
bool process_check(const std::vector<std::string>& ids, bool gpu_tools);

// Whether `text` may be handed to nvidia-smi -i: a GPU UUID
// ("GPU-" 8-4-4-4-12 lower-case hex) or a PCI bus id ("00000000:3B:00.0").
bool is_checkable_gpu_id(const std::string& text);

// The sysfs name of a PCI bus id: "00000000:3B:00.0" -> "0000:3b:00.0".
std::string sysfs_pci_address(const std::string& bus_id);

// Every GPU of `ids` (UUIDs, whose bus id nvidia-smi gives, or PCI bus ids)
// has an IOMMU group in which each other NVIDIA GPU is among `ids`, and each
// other member that is neither a function of a checked GPU's slot nor a PCI
// bridge is unbound or bound to vfio-pci.
bool iommu_group_check(const std::vector<std::string>& ids, const HostPaths& host = {});

}  // namespace tarn::nvidia_vm
