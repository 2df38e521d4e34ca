// A VM instance: the runner container that starts the VM with the
// instance's GPUs.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "create/DockerContext.h"
#include "create/OstridCreate.h"
#include "create/create_steps.h"
#include "create/ports.h"
#include "create/vm_runner.h"
#include "daemon/startup.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "gpu/Device_smi.h"

namespace tarn {

namespace {

bool make_dir(const std::string& path, std::string& error) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  error = "mkdir " + path + ": " + std::strerror(errno);
  return false;
}

}  // namespace

ContainerResult OstridCreate::docker_create_vm(ContainerResult prev, Container c, const Resources& r, double ctime,
                                               std::map<std::string, std::string> env, double frac, double mem_mb,
                                               const std::vector<int>& gpu_idxs) const {
  auto log = get_deflog();
  const std::string& name = c.name_;
  const std::string& image = c.base_image_;
  log->info("{} docker_create_vm   img: {}  ctime: {} env[{}] storage_size: {}", name, image, ctime, env.size(),
            c.storage_size_);
  stream_f stream = get_stream_f_(name);
  // The last error piece of the commands: the message of most failures.
  auto error = std::make_shared<std::string>();
  auto fail = [&](CFailureType kind, const std::string& message) {
    return fail_next_(name, message, prev, kind, false, 3, 50, 1);
  };
  std::optional<DockerContext> ctx;
  try {
    ctx.emplace(c, stream);
  } catch (const std::exception& e) {
    stream(e.what(), 0);
    return fail(CLoginFailure, *error);
  }
  if (!is_instance_name(name)) return fail(CBuildFailure, "rejected instance name " + name);
  log->info("!{} docker_create_vm creating logging dir", name);
  const std::string root = state_root_from_env();
  const std::string log_dir = root + "/data/" + name;
  if (!make_dir(root + "/data", *error) || !make_dir(log_dir, *error)) {
    log->info("{} docker_create_vm: could not create directory!", name);
    return fail(CBuildFailure, *error);
  }
  // The runner image is named by the controller: checked before any pull.
  if (!is_valid_image(image) || !is_image_reference(image)) {
    log->warn("{} docker_build() 1 invalid image! {}", name, image);
    return fail(CBuildFailure, "docker_build() invalid image! " + image);
  }
  PullOutcome pull = pull_image(*ctx, image, stream);
  *error = pull.last_stderr;
  if (pull.status != 0) {
    log->info("{} docker_build() 1 pull error {}", name, image);
    return fail(CBuildFailure, *error);
  }
  // The runner gets the host's libvirt socket and docker's volumes: it is the
  // image the pull fetched, by its id, whatever its tag names later.
  std::string why;
  const auto id = checked_image_id(*ctx, name, image, pull.digest, &why);
  if (!id) {
    log->warn("{} docker_create_vm: {}", name, why);
    stream("Error: " + why + "\n", 0);
    return fail(CBuildFailure, "Error: " + why);
  }
  log->info("!{} docker_create_vm   mapping env variables.", name);
  vm_env_defaults(c, env, get_api_key(c));
  // The VM always gets a host port for its guest port 22.
  c.image_runtype_ += " ssh_direc";

  VmRunnerInput in;
  in.image_id = *id;
  in.frac = frac;
  in.mem_mb = mem_mb;
  in.cpus = r.cpus_;
  in.log_dir = log_dir;
  std::optional<std::vector<std::string>> devices;
  if (gpu_) devices = gpu_->device_args(gpu_idxs);
  if (!devices) return fail(CCreateFailure, "Error: Internal error.");
  in.device_args = *devices;

  {
    // Held from the port draw until docker create has ended.
    FileLock ports_lock = host_port_lock(root);
    if (!ports_lock.held()) return fail(CCreateFailure, "host port lock not taken");
    try {
      log->info("!{} docker_create_vm  extract ports ", name);
      portreqlist_t tcp = extract_ports_from_env(env, "tcp") + extract_ports_from_env(env, "");
      portreqlist_t udp = extract_ports_from_env(env, "udp");
      erase_ports(env);
      log->info("!{} docker_create_vm  get port args ", name);
      const std::vector<Container> listed = current_instances(r);
      Container checked = c;
      checked.base_image_ = *id;  // the image's EXPOSE ports, read by its id
      auto [labels, runner] = get_vm_port_args(checked, with_current(r, listed), env, tcp, udp);
      in.port_labels = std::move(labels);
      in.runner_ports = std::move(runner);
    } catch (const std::exception& e) {
      // A needed port without a host port names itself.
      log->warn("!{} docker create_vm unable to map ports: {}", name, e.what());
      stream(std::string("Error: unable to map ports: ") + e.what(), 0);
      return fail(CCreateFailure, e.what());
    } catch (...) {
      log->warn("!{} docker create_vm unable to map ports ", name);
      stream("Error: unable to map ports", 0);
      return fail(CCreateFailure, *error);
    }
    log->info("!{} docker_create_vm  get port args done ", name);
    log->info("!{} docker_create_vm  validating env ", name);
    CreateRun run = run_create(name, vm_create_call(c, env, in), stream);
    if (run.name_taken) return ContainerResult::pending(ctime);
    if (run.status != 0) {
      write_client_error(c);
      log->warn("!{} docker_create_vm non-zero return! ctime: {}  create returned: ", name, ctime);
      log->warn("{}\nexit code: {}", run.output, run.status);
      return fail(CCreateFailure, *error);
    }
  }
  stream("Successfully loaded " + image, 0);
  log->info("!{} docker_create_vm   ctime: {} return true done", name, ctime);
  copy_onstart(c);
  return ContainerResult::done();
}

}  // namespace tarn
