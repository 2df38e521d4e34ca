// The "docker create" argument list of a VM runner container: labels that
// mark it as a VM, the GPU devices, host mounts for libvirt, docker volumes
// and logs, the container environment, the runner image, and after it the
// arguments that the runner's own entry program reads (the environment once
// more, image and volume directories, forwarded ports, disk, memory, CPUs,
// SSH user and onstart script).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "create/instance_env.h"
#include "instances/records.h"

namespace tarn {

struct VmRunnerInput {
  // The runner image's id as its pull was checked (create_steps.h); the
  // create names the image by it and labels the instance with c's image.
  std::string image_id;
  std::vector<std::string> device_args;
  std::vector<std::string> port_labels;   // "--label", "ostrid.vm.port.H=G/tcp" pairs
  std::vector<std::string> runner_ports;  // "--tcp=..." then "--udp=..."
  double frac = 1;
  double mem_mb = 0;
  int cpus = 1;
  // Host directory of the VM's logs.
  std::string log_dir;
};

// Pure: the whole command, "docker" first. The runner container's own
// environment goes as "--env NAME" with the values beside the arguments
// (create/instance_env.h); the runner's copy after the image is its entry
// program's interface and stays "--env NAME=VALUE": that copy is visible on
// the command line. It holds exactly the entries the container's own
// environment accepted, in ascending name order: the request keys of a
// volume, network or host name in their checked shapes among them
// (RequestKeys::vm_runner); a refused name reaches neither.
DockerCall vm_create_call(const Container& c, const std::map<std::string, std::string>& env,
                          const VmRunnerInput& in);

// The environment defaults a runner gets (PUBLIC_KEY from SSH_PUBLIC_KEY,
// TARN_CONTAINERLABEL, CONTAINER_ID, CONTAINER_LABEL, CONTAINER_API_KEY,
// SSH_PUBLIC_KEY), each only when absent.
void vm_env_defaults(const Container& c, std::map<std::string, std::string>& env, const std::string& api_key);

}  // namespace tarn
