// The creation driver: one target instance of the controller becomes a
// container or a VM runner container, through the variant its image and run
// type ask for.
#include <chrono>
#include <cstdio>
#include <exception>
#include <variant>

#include "create/Create_plan.h"
#include "create/OstridCreate.h"
#include "create/create_steps.h"
#include "create/creation_images.h"
#include "create/half_made.h"
#include "daemon/startup.h"
#include "foundation/fileutil.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/private_files.h"
#include "gpu/Device_smi.h"

namespace tarn {

namespace {

// Seconds since the Unix epoch from the system clock, with a fraction. It is taken once as ctime,
// which is logged and stamps the pending result when the instance already exists.
double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One fixed refusal text for a nonzero answer of can_vm.
struct VmRefusal {
  const char* text;  // streamed with a line end, reported without
};

// Codes 1 to 3 map to function-local statics, so the returned pointer stays valid after the call;
// any other code gives nullptr, which Create turns into a failure.
const VmRefusal* vm_refusal(int code) {
  static const VmRefusal unsupported{"Error: machine does not support VMs."};
  static const VmRefusal changed{"Error: Unexpected configuration change; cannot assign GPUs to VMs."};
  static const VmRefusal incompatible{
      "Error: Machine incompatible with VMs after host change. Please destroy the instance and find a new machine."};
  switch (code) {
    case 1:
      return &unsupported;
    case 2:
      return &changed;
    case 3:
      return &incompatible;
    default:
      return nullptr;
  }
}

}  // namespace

// The steps run in a fixed order: name and image checks, cleanup of dead attempts, the existence
// check, secrets, the template gate, the GPU list and share, then one of three variants. An
// exception such as std::invalid_argument from take_gpu_list is caught below and becomes a
// CCreateFailure carrying its text.
ContainerResult OstridCreate::Create(ContainerResult prev, Container c, const Resources& r,
                                     std::string web_base) const {
  auto log = get_deflog();
  const double ctime = wall_seconds();
  const std::string name = c.name_;
  // The usual creation failure: CCreateFailure, no VM deverify, 3 retries, delay 50 and multiplier
  // 1, so the delay does not grow from retry to retry.
  auto fail = [&](const std::string& message) {
    return fail_next_(name, message, prev, CCreateFailure, false, 3, 50, 1);
  };
  std::fputs("Beginning Ostrid::Create", stderr);
  log->info("{} docker_Create   img: {}  {}  ctime: {}", name, c.base_image_, c.image_runtype_, ctime);
  try {
    // The name and the image reach docker commands and paths: nothing runs
    // for a record that fails either check.
    if (!is_instance_name(name)) {
      log->error("docker_Create: rejected instance name {}", name);
      return fail("rejected instance name " + name);
    }
    if (!is_image_reference(c.base_image_)) {
      log->error("!{} docker_Create: rejected image reference {}", name, c.base_image_);
      return fail("Error: invalid image reference " + c.base_image_);
    }
    // What killed attempts of this instance left (credentials, build files).
    remove_dead_attempt_dirs("configs", name);
    remove_dead_attempt_dirs(state_root_from_env() + "/docker_tmp", name);

    // Docker's answer has three values; unknown fails the attempt so that a later retry decides,
    // instead of acting on a guess.
    switch (instance_existence(name)) {
      case Existence::exists:
        // An attempt killed between its docker create and its copy of
        // /.launch left a container that never becomes usable: it goes, and
        // this attempt makes it whole.
        if (!left_half_made(name)) {
          log->warn("!{} docker_Create already created, exiting.", name);
          return ContainerResult::pending(ctime);
        }
        log->warn("!{} docker_Create: removing the container a creation that no longer runs left without /.launch",
                  name);
        if (!remove_instance_container(name)) return fail("Error: could not remove the unfinished instance");
        break;
      case Existence::unknown:
        log->error("!{} docker_Create: docker did not tell whether the instance exists", name);
        return fail("Error: docker did not answer");
      case Existence::missing:
        break;
    }

    // Display managers stop for desktop images or when the configuration holds disallow_display;
    // the VM path below stops them whatever the image.
    if (c.base_image_.find("glx-desktop") != std::string::npos || conf_.count("disallow_display")) {
      log->info("!{} docker_Create   img: {}  {}  ctime: {} gdm stop", name, c.base_image_, c.image_runtype_, ctime);
      stop_display_managers();
    }
    // For non-VM images the run word picks the variant: "args" creates from the base image, while
    // "ssh" and "jupyter" create from the derived image gen_imgn.
    const std::string word = run_word(c.image_runtype_);
    const std::string gen_imgn = derived_image_name(c.base_image_, c.image_runtype_);
    log->info("!{} docker_Create   img: {}  gen_imgn: {}  host_port_range: {}-{}  runtype: {} {}  ngpu: {}", name,
              c.base_image_, gen_imgn, r.port_first_, r.port_last_, c.image_runtype_, word, r.gpus_);
    // A copy: fetched secrets and the GPU rewrite change env and never c.env_, though
    // merge_secrets may still set c's image login and onstart script.
    std::map<std::string, std::string> env = c.env_;

    log->info("!{} calling webserver to get secrets", name);
    stream_f stream = get_stream_f_(name);
    auto secrets = fetch_instance_secrets_(c, stream, web_base);
    // A fetch error brings its own retry schedule and deverify flag, and counts as a CStartFailure
    // rather than a creation failure.
    if (auto* err = std::get_if<SecretsFetchError>(&secrets))
      return fail_next_(name, err->message, prev, CStartFailure, err->should_vm_deverify, err->retries, err->delay,
                        err->multiplier);
    merge_secrets(c, env, std::get<SecretsFetchData>(secrets));

    // The template id is read from the file .NAME_template_id in the working directory. An empty
    // text means no gate; a mismatch postpones creation through the usual failure schedule.
    if (auto wait = template_gate(name, ::file_to_string("." + name + "_template_id"), env)) {
      log->info(*wait);
      return fail("Waiting for template update");
    }

    const std::vector<int> gpu_idxs = take_gpu_list(env);
    if (auto why = gpu_list_refusal(gpu_idxs, r.gpus_)) {
      log->error("!{} docker_Create: GPU list refused: {}", name, *why);
      return fail(*why);
    }
    const HostShare share = host_share(static_cast<int>(gpu_idxs.size()), r.gpus_, r.memory_);

    const bool vm = is_vm_runner_image(c.base_image_, vm_runner_registry(conf_));
    // Kept from the image passes until docker create has ended.
    std::vector<std::string> images{c.base_image_};
    // Only the injection variant builds gen_imgn, so only it keeps that image as well; the VM
    // runner and "args" keep just the base image.
    if (!vm && word != "args") images.push_back(gen_imgn);
    // in_use lives until the try block ends, which covers the variant call that runs docker
    // create.
    CreationImages in_use(creation_images_dir(state_root_from_env()), name, images);

    if (!vm) {
      if (word == "args")
        return docker_create_simple(prev, c, r, ctime, env, share.frac, share.shm_base, share.reservation_mb,
                                    share.memory_mb, gpu_idxs);
      return docker_create_injection(prev, c, r, gen_imgn, ctime, env, share.frac, share.shm_base,
                                     share.reservation_mb, share.memory_mb, gpu_idxs);
    }

    stop_display_managers();
    // VM creation needs the GPU layer to ask whether the host can run VMs.
    if (!gpu_) return fail("");
    const int can = gpu_->can_vm();
    // 0 means the host can; the VM variant takes the raw host memory in MiB instead of the
    // container memory figures.
    if (can == 0) return docker_create_vm(prev, c, r, ctime, env, share.frac, share.mem_mb, gpu_idxs);
    const VmRefusal* refusal = vm_refusal(can);
    if (!refusal) return fail("");
    // The refusal reaches the instance's stream on every attempt, and the failure carries
    // should_vm_deverify true, which fail_next_ posts once no retries are left.
    stream(std::string(refusal->text) + (can == 1 ? " \n" : "\n"), 0);
    return fail_next_(name, refusal->text, prev, CCreateFailure, true, 3, 50, 1);
  } catch (const std::exception& e) {
    log->error("[1126] Create exception : {}", e.what());
    return fail(e.what());
  } catch (...) {
    log->error(std::string("[1127] Create exception(unknown): "));
    return fail("unknown");
  }
}

}  // namespace tarn
