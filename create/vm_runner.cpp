/*
 * Builds a VM runner container's environment defaults and its docker create call: vm_env_defaults
 * fills env first, then vm_create_call turns that env, the container record and the runner input
 * into an argv whose part after the image goes to the runner's entry program.
 */
#include "create/vm_runner.h"

#include "create/create_steps.h"
#include "foundation/strutil.h"

namespace tarn {

void vm_env_defaults(const Container& c, std::map<std::string, std::string>& env, const std::string& api_key) {
  // Overwrites PUBLIC_KEY even when it is already set; it also runs before the SSH_PUBLIC_KEY
  // default below, so a key that comes only from c.SSHpubkey_ gives no PUBLIC_KEY.
  if (auto it = env.find("SSH_PUBLIC_KEY"); it != env.end()) env["PUBLIC_KEY"] = it->second;
  const std::string& name = c.name_;
  mapdefault(env, "TARN_CONTAINERLABEL", name);
  // The name without its first two characters; empty for a name of two characters or fewer.
  mapdefault(env, "CONTAINER_ID", name.size() > 2 ? name.substr(2) : std::string());
  mapdefault(env, "CONTAINER_LABEL", name);
  mapdefault(env, "CONTAINER_API_KEY", api_key);
  mapdefault(env, "SSH_PUBLIC_KEY", c.SSHpubkey_);
}

DockerCall vm_create_call(const Container& c, const std::map<std::string, std::string>& env,
                          const VmRunnerInput& in) {
  DockerCall call;
  std::vector<std::string>& A = call.argv;
  A = {"docker", "create"};
  A.insert(A.end(), in.device_args.begin(), in.device_args.end());
  // The reservation is 90% of the share, truncated: mem_mb 16000 at frac 0.5 gives 7200.
  A.insert(A.end(), {"--label", "tarn.vm.wait_ssh=y", "--label", "tarn.vm.is_vm=y", "--label",
                     "tarn.vm.memory_reservation=" + std::to_string(static_cast<int>(in.mem_mb * in.frac * 0.9))});
  A.insert(A.end(), in.port_labels.begin(), in.port_labels.end());
  A.insert(A.end(), {"-v", "/var/run/libvirt/libvirt-sock:/var/run/libvirt/libvirt-sock", "-v", "/root/images_volume",
                     "-v", "/var/lib/docker/volumes:/root/volumes_mount", "-v", in.log_dir + ":/root/logs_mount",
                     "--device", "/dev/kvm", "--init", "--name", c.name_});
  InstanceEnv ienv = instance_env(c.name_, env, RequestKeys::vm_runner);
  A.insert(A.end(), ienv.args.begin(), ienv.args.end());
  // The values travel beside the argv, in the child environment and the env file, not on the
  // command line.
  call.env = std::move(ienv.child_env);
  call.input = std::move(ienv.env_file);
  A.push_back("--stop-timeout=-1");
  const auto image_part = checked_image_args(c.base_image_, in.image_id);
  A.insert(A.end(), image_part.begin(), image_part.end());
  // From here on the runner's entry program reads the arguments. It runs as
  // root with the host's libvirt socket and docker's volumes: it gets only
  // what the container's own environment took (the request keys of the
  // volumes, networks and host name it attaches among them), never a
  // refused name.
  for (const auto& k : ienv.accepted) A.insert(A.end(), {"--env", k + "=" + env.at(k)});
  A.insert(A.end(), {"--img-dir=/root/images/", "--img-mount=/root/images_volume/",
                     "--volumes-mount=/root/volumes_mount/", "--docker-volumes-dir=/var/lib/docker/volumes/"});
  A.insert(A.end(), in.runner_ports.begin(), in.runner_ports.end());
  // Each is truncated to int: mem_mb 16000 at frac 0.5 gives --mem 6400, and cpus 8 at frac 0.5
  // gives 3.84, so --cpus 3.
  A.insert(A.end(), {"--drive", "file=ubuntu.img,type=qcow2,device=disk,resize=" + std::to_string(c.storage_size_),
                     "--mem", std::to_string(static_cast<int>(in.mem_mb * 0.8 * in.frac)), "--cpus",
                     std::to_string(static_cast<int>(in.cpus * 0.96 * in.frac)), "--label", c.name_, "--ssh-user",
                     "root", "--onstart", "/root/onstart.sh"});
  return call;
}

}  // namespace tarn
