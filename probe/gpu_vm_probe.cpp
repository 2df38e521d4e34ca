// gpu_vm_probe: exit status 0 when every NVIDIA GPU of this host can be
// handed to a virtual machine now, 1 otherwise. Arguments are ignored. The
// reasons of a failure are the checks' log lines on standard output; a
// passing run prints nothing.
//
// OSTRID_PROBE_ROOT, when set, is a directory holding proc/modules and sys/
// read in place of the host's (for tests).
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/bounded_run.h"
#include "gpu/checks/nvidia_ids.h"
#include "gpu/checks/nvidia_vm_checks.h"

namespace {

int probe() {
  using namespace tarn;
  BoundedOptions how;
  how.limit = std::chrono::seconds(30);
  // The answer is the exit status alone: nothing nvidia-smi (or a failed
  // start of it) prints reaches our streams.
  how.merge_stderr = false;
  how.discard_stderr = true;
  BoundedResult listed = run_bounded({"nvidia-smi", "-L"}, how);
  if (!listed.ok()) return 1;
  std::vector<std::string> uuids = parse_nvidia_list(listed.output);

  HostPaths host;
  if (const char* root = std::getenv("OSTRID_PROBE_ROOT")) host.root = root;

  bool modules_ok = false;
  {
    std::ifstream modules(host.proc_modules());
    if (!modules.is_open())
      get_deflog()->warn("VM Nvidia use count error: cannot open /proc/modules");
    else
      modules_ok = nvidia_vm::check_modules(modules);
  }
  if (!modules_ok) return 1;
  if (!nvidia_vm::drm_modeset_check(host)) return 1;
  if (!nvidia_vm::process_check(uuids, false)) return 1;
  // The whole IOMMU group goes to the VM with the GPU.
  if (!nvidia_vm::iommu_group_check(uuids, host)) return 1;
  return 0;
}

}  // namespace

int main(int, char**) {
  try {
    return probe();
  } catch (const std::exception& e) {
    get_deflog()->error("gpu_vm_probe exception: {}", e.what());
  } catch (...) {
    get_deflog()->error("gpu_vm_probe exception(unknown)");
  }
  return 1;
}
