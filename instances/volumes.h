// Volume, network and host-name requests that an instance carries in its
// environment ("-v SRC:DST", "-n NAME", "-h" with the name as value), the GPU
// indexes of an instance, and the registry test of image names.
//
// The extractions take the entries they accept out of the environment so they
// never reach docker as variables. A host directory may only be attached when
// it is a tarn_fuse quota mount or an empty directory directly under the
// daemon's own mount root; anything else a renter names is refused.
//
// Docker resolves a bind source again, following links, at every start. So a
// source must be one no instance can rewrite: no directory above it may be
// one an instance can bind (a quota mount, or a directory under the mount
// root), and the start step checks every bind source again (bind_sources,
// bind_source_refusal) before docker resolves it. The entry of a VM instance
// under the mount root (its name) is where its disk is mounted for copies,
// so it is never a source, and a source that has become a mount point since
// (a disk mounted there) is not bound again. A directory under the mount root
// belongs to the one instance that binds it first.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "instances/OstridList.h"
#include "instances/records.h"

namespace tarn {

// Where host directories that may be bind-mounted live, and where the kernel's
// mount table is read. Tests point both at their own files.
struct VolumePolicy {
  std::string mnt_root = "/var/lib/tarnix_ostrid/data/mnt";
  std::string mounts_file = "/proc/self/mounts";
  // At creation: the host directories that other instances bind now, as
  // docker lists them (bound_by_instances), or nothing when they could not be
  // read. Asked only for a directory under the mount root that passes every
  // other rule; empty: not asked (the check at start, which does not claim).
  std::function<std::optional<std::set<std::string>>()> others_bind;
};

// The policy of a host whose state root is `state_root` (the daemon's
// OSTRID_STATE_ROOT): its mount root is state_root/data/mnt.
VolumePolicy volume_policy_under(const std::string& state_root);

// Longest "-v" source taken: no host path is longer.
inline constexpr std::size_t kMaxVolumeSource = 4096;

// True when "V." and digits stand in `source` between word boundaries, as
// "\bV\.[0-9]+\b" finds them (so "/mnt/V.5" counts, "xV.3" and "V.3a" do
// not). One pass over the text, whatever its length.
bool is_volume_name(const std::string& source);

// Why the host directory `source` may not be bound into an instance, or
// nothing when it may. It must be its own resolved path (no link, "." or
// ".." on the way), exactly a tarn_fuse mount point (the topmost mount
// there) or a directory directly under the mount root that is neither
// named as an instance nor a mount point of any other kind, and lie below
// neither a quota mount nor a directory under the mount root: an instance
// that binds such a directory could swap the path for a link between two
// starts. When `creating`, a directory under the mount root must also be
// empty and bound by no other instance (policy.others_bind).
std::optional<std::string> bind_source_refusal(const std::string& source, const VolumePolicy& policy,
                                               bool creating);

// The host paths that one element of docker's inspect output binds (its
// "Mounts" of type "bind"). Throws the library's error on another shape.
std::vector<std::string> bind_sources(const nlohmann::json& inspected);

// The host directories that the instances docker holds bind (bind_sources of
// each, as docker lists them and resolved), or nothing when docker's listing
// or inspection failed. `run` runs docker (run_docker_query when empty).
std::optional<std::set<std::string>> bound_by_instances(const ArgvRunner& run = {});

// bound_by_instances asked once, at the first call, whose answer every later
// call gives: for VolumePolicy::others_bind.
std::function<std::optional<std::set<std::string>>()> bound_by_instances_once(ArgvRunner run = {});

// The host directories of the anonymous volumes of one element of docker's
// inspect output: its "Mounts" of type "volume" whose name is no volume name
// ("V." and digits), that is the volumes docker made for the image's VOLUME
// lines. Throws the library's error on another shape.
std::vector<std::string> anonymous_volume_dirs(const nlohmann::json& inspected);

// Source -> mount point of the accepted "-v" requests, whose keys leave `env`.
// A host-path source is returned resolved (no symbolic links). Rejected
// requests are logged and stay in `env`.
std::map<std::string, std::string> extract_volumes_from_env(
    std::map<std::string, std::string>& env, const VolumePolicy& policy = {});

// Absolute, only [A-Za-z0-9./_], no "." or ".." piece, pieces of at most 256
// characters, at most 4096 in all, and not "/" alone.
bool is_valid_mount(std::string mount);

// True when `path` may be bound at creation: exactly a "fuse.tarn_fuse" mount
// point, or else an empty directory directly under policy.mnt_root (see
// bind_source_refusal).
bool is_mount_tarn_fuse(const std::string& path, const VolumePolicy& policy = {});

// True for "u-", digits, "-" and letters or digits, the whole text.
bool is_network_name(const std::string& name);

// Names of the "-n" requests that are network names (is_network_name); every
// "-n" key leaves `env`, valid or not.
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
