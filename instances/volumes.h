// Volume, network and host-name requests that an instance carries in its
// environment ("-v SRC:DST", "-n NAME", "-h" with the name as value), the GPU
// indexes of an instance, and the registry test of image names.
//
// The extractions take the entries they accept out of the environment so they
// never reach docker as variables. A host directory may only be attached when
// it is a tarn_fuse quota mount or an empty directory under the daemon's own
// mount root; anything else a renter names is refused.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "instances/records.h"

namespace tarn {

// Where host directories that may be bind-mounted live, and where the kernel's
// mount table is read. Tests point both at their own files.
struct VolumePolicy {
  std::string mnt_root = "/var/lib/tarnix_ostrid/data/mnt";
  std::string mounts_file = "/proc/self/mounts";
};

// Source -> mount point of the accepted "-v" requests, whose keys leave `env`.
// A host-path source is returned resolved (no symbolic links). Rejected
// requests are logged and stay in `env`.
std::map<std::string, std::string> extract_volumes_from_env(
    std::map<std::string, std::string>& env, const VolumePolicy& policy = {});

// Absolute, only [A-Za-z0-9./_], no "." or ".." piece, pieces of at most 256
// characters, at most 4096 in all, and not "/" alone.
bool is_valid_mount(std::string mount);

// True when `path` is exactly a "fuse.tarn_fuse" mount point, or else an empty
// directory strictly below policy.mnt_root. `path` should be resolved already.
bool is_mount_tarn_fuse(const std::string& path, const VolumePolicy& policy = {});

// Names of the "-n" requests that match the network name pattern as a whole;
// every "-n" key leaves `env`, valid or not.
std::vector<std::string> extract_networks_from_env(std::map<std::string, std::string>& env);

// {"--hostname", NAME} from the last host-name entry in key order, or nothing.
std::vector<std::string> extract_host_from_env(const std::map<std::string, std::string>& env);

// Removes every host-name entry.
void erase_host(std::map<std::string, std::string>& env);

// The integers of the instance's NVIDIA_VISIBLE_DEVICES ("0,1" -> {0, 1}; a
// missing entry or UUIDs read as {0}).
std::set<int> get_gpu_idxs(const Container& c);

// True when the image name begins with a registry host ("host:port/" or a
// dotted host).
bool IsCustomDockerRepo(const std::string& name);

}  // namespace tarn
