// Checks that decide whether an instance may start now: its GPUs are ready,
// a container binds no host directory an instance could have redirected, and
// a VM instance finds enough free host memory for its reservation and is not
// mounted on the host for copying.
//
// They run in the forked child of a start command. Every refusal is a reason
// (a message and whether the machine should lose its VM verification) that
// the creation context turns into a start failure with a long, slowly growing
// retry schedule; nothing here throws out of pre_start_refusal.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "foundation/exec.h"
#include "instances/OstridList.h"
#include "instances/records.h"
#include "instances/volumes.h"

namespace tarn {

class Device_smi;

// The available memory in MB from the text of "free -m" (the column headed
// "available" of the memory line); nothing, with a warning naming `name`,
// when the text does not have that shape.
std::optional<int> parse_mem_free(std::string name, std::string free_output);

// Nothing when a VM's memory reservation (label
// "tarn.vm.memory_reservation", MB) fits in the available memory, or when
// the label is missing; else (line for the instance's output stream, failure
// message). A label that is no number raises std::invalid_argument or
// std::out_of_range.
std::optional<std::pair<std::string, std::string>> oom_check(const Container& c, std::string free_output);

// Where the mount check looks and what it runs; the defaults are the host's.
struct MountCheck {
  // One entry per instance name; an entry on another device than this
  // directory is a mount.
  std::string mnt_dir = "/var/lib/tarnix_ostrid/data/mnt/";
  // Process table searched for the host's own qemu-nbd and rsync processes
  // naming the instance (instance_processes).
  std::string proc_root = "/proc";
  // The unmount task handler, run with two JSON arguments.
  std::vector<std::string> unmount_argv = {"sudo", "python3",
                                           "/var/lib/tarnix_ostrid/task_handlers/copy_direct.py"};
  std::chrono::milliseconds unmount_bound{120000};
  // Directory of the per-instance lock held while an unmount runs.
  std::string lock_dir = "/var/lib/tarnix_ostrid/data/";
};

// The mount check of a host whose state root is `state_root` (the daemon's
// OSTRID_STATE_ROOT): its mount directory, unmount handler and lock
// directory lie beneath it, as the volume policy's mount root does.
MountCheck mount_check_under(const std::string& state_root);

// The mount check's answers. `busy`: another start of the same instance is
// unmounting it right now.
enum class MountState { unmounted, mounted, busy };

// Mount check of instance `name` (a checked instance name). With
// try_unmount, a mount that no rsync uses is unmounted once (under the
// instance's unmount lock) and examined again.
MountState mount_state(const std::string& name, bool try_unmount, const MountCheck& mc = {},
                       const ArgvRunner& run = {});

// Why instance `name` may not start with the host directories it binds, or
// nothing. Docker resolves a bind source again, following links, at every
// start: each one that docker inspect shows is checked again against
// `policy` (bind_source_refusal) right before. `run` runs docker inspect.
std::optional<std::string> bind_refusal(const std::string& name, const VolumePolicy& policy,
                                        const ArgvRunner& run = {});

// Why the instance may not start now, or nothing when it may. `gpu` may be
// null (no GPU layer: GPUs count as ready). `stream` is the instance's
// output stream. `run` runs docker inspect, "free -m" and the unmount
// handler (bounded runners by default). A container's bind sources are
// checked against `volumes` (bind_refusal); a VM runner's binds are the
// daemon's own. Never throws: an exception becomes a refusal with its text.
struct PreStartRefusal {
  std::string message;
  bool should_vm_deverify = false;
};
std::optional<PreStartRefusal> pre_start_refusal(const Container& c, Device_smi* gpu, const stream_fn& stream,
                                                 const MountCheck& mc = {}, const ArgvRunner& run = {},
                                                 const VolumePolicy& volumes = {});

}  // namespace tarn
