// Where the pass-through readiness checks read the host's own state. The
// daemon takes it from its seams, gpu_vm_probe from OSTRID_PROBE_ROOT; tests
// point it at a directory holding proc/modules and sys/.
#pragma once

#include <string>

namespace tarn {

struct HostPaths {
  // Empty: the real host ("/proc/modules", "/sys").
  std::string root;

  std::string proc_modules() const { return root + "/proc/modules"; }
  std::string sys() const { return root + "/sys"; }
};

}  // namespace tarn
