// The "docker create" argument list of an instance container: GPU devices,
// ports, volumes, networks, host name, environment, storage size and the
// resource limits of the instance's share of the host.
//
// The list is run without a shell. It is complete or it is not made: any
// section that fails (a missing volume, no GPU device arguments, an
// exception) gives a failure message and no list, so docker never creates an
// unnamed or unlimited container. Pure apart from the volume listing, which
// goes through the given runner.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "instances/OstridList.h"
#include "instances/ports.h"
#include "instances/records.h"
#include "instances/volumes.h"

namespace tarn {

using env_t = std::map<std::string, std::string>;

// The instance's sizes, computed by the creation driver from its GPU share.
struct CreateShare {
  double frac = 1;         // share of the host's GPUs, at most 1
  int shm_base = 0;        // frac x host RAM, MiB
  int reservation_mb = 0;  // 0.95 x host RAM x frac, MiB
  int memory_mb = 0;       // 0.96 x host RAM x sqrt(frac), MiB
  int cpus = 1;            // CPUs of the host
};

// What the list is made of besides the instance and its environment.
struct CreateArgsInput {
  // "--config=configs/<name>" when the attempt has its own docker
  // configuration directory, else "".
  std::string config_arg;
  // The GPU layer's device arguments; nothing when it has none for these GPUs.
  std::optional<std::vector<std::string>> device_args;
  // Port arguments for the tcp and udp requests (writes the TARN_*_PORT_
  // entries into env).
  std::function<std::vector<std::string>(env_t& env, const portreqlist_t& tcp, const portreqlist_t& udp)> port_args;
  // The per-instance API key (CONTAINER_API_KEY default).
  std::string api_key;
  // Configuration map of the daemon (skip_xfs).
  std::map<std::string, std::string> cfg;
  VolumePolicy volumes;
  // Runs the volume listing; run_docker_query when empty.
  ArgvRunner run;
};

struct CreateArgs {
  // Set when the list could not be made; argv is empty then.
  std::optional<std::string> error;
  std::vector<std::string> argv;
  // The environment values of the "--env NAME" arguments, for the docker
  // program's own environment, and the env file for its standard input
  // (create/instance_env.h).
  std::map<std::string, std::string> child_env;
  std::string env_file;
};

// Step by step: environment defaults, "docker [--config=...] create", device,
// port, volume, network and host-name arguments, "--env NAME" pairs (values
// in child_env and env_file, never in the list), storage, limits, name, stop
// time-out and user. The caller appends the image part.
CreateArgs docker_create_args(const Container& c, env_t env, const CreateShare& share, const CreateArgsInput& in);

// The limit arguments: --shm-size, --cpu-shares, --cpus, --pids-limit,
// --memory, --memory-swap, --memory-reservation.
std::vector<std::string> limit_args(const CreateShare& share);

// The storage arguments: the instance's size for its writable layer, none
// without a size or where the operator turned size limits off (skip_xfs).
std::vector<std::string> storage_args(const Container& c, const std::map<std::string, std::string>& cfg);

// Names of the existing "V.<n>" volumes; nothing when docker did not answer
// or a line of its listing does not parse.
std::optional<std::set<std::string>> list_volumes(const ArgvRunner& run = {});

// MD5(SSH key text) + MD5(instance name) in lower-case hexadecimal, 64
// characters: the key an instance gets in CONTAINER_API_KEY.
std::string api_key_of(const std::string& ssh_key, const std::string& name);

}  // namespace tarn
