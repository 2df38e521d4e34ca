// A process table in /proc's shape under a directory of the test's own, as
// far as the scan for an instance's processes reads it: PID/cmdline,
// PID/ns/pid (a link whose text names the namespace, as the kernel's does),
// PID/cgroup, and the same for self/, the caller.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/scratch.h"

namespace rig {

inline const std::string kHostPidNs = "pid:[4026531836]";
inline const std::string kInstancePidNs = "pid:[4026532177]";
inline const std::string kHostCgroup = "0::/system.slice/ostrid.service\n";
// A docker container id, as its cgroup names it.
inline const std::string kContainerId(64, 'e');

class FakeProcTree {
 public:
  // The caller runs in the host's pid namespace and in `own_cgroup`.
  explicit FakeProcTree(std::string dir, const std::string& own_cgroup = kHostCgroup) : root(std::move(dir)) {
    ::mkdir(root.c_str(), 0755);
    entry("self", "", kHostPidNs, own_cgroup);
  }

  // Process `pid` with these arguments, in `pid_ns` and `cgroup`; an empty
  // namespace or cgroup leaves that file out (it cannot be read).
  void process(int pid, const std::vector<std::string>& args, const std::string& pid_ns = kHostPidNs,
               const std::string& cgroup = kHostCgroup) {
    std::string cmdline;
    for (const auto& a : args) cmdline += a + std::string(1, '\0');
    entry(std::to_string(pid), cmdline, pid_ns, cgroup);
  }

  // The same with the raw bytes of its cmdline file.
  void entry(const std::string& pid, const std::string& cmdline, const std::string& pid_ns = kHostPidNs,
             const std::string& cgroup = kHostCgroup) {
    const std::string d = root + "/" + pid;
    ::mkdir(d.c_str(), 0755);
    write_file(d + "/cmdline", cmdline);
    if (!pid_ns.empty()) {
      ::mkdir((d + "/ns").c_str(), 0755);
      ::unlink((d + "/ns/pid").c_str());
      [[maybe_unused]] const int linked = ::symlink(pid_ns.c_str(), (d + "/ns/pid").c_str());
    }
    if (!cgroup.empty()) write_file(d + "/cgroup", cgroup);
  }

  const std::string root;
};

}  // namespace rig
