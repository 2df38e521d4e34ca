// Run types "ssh" and "jupyter": the container is created from the derived
// image with the setup layer, then gets its launch script and forwarding
// files.
#include <exception>
#include <optional>

#include "create/DockerContext.h"
#include "create/OstridCreate.h"
#include "create/create_args.h"
#include "create/create_steps.h"
#include "create/creation_images.h"
#include "create/half_made.h"
#include "create/ports.h"
#include "daemon/startup.h"
#include "foundation/log.h"
#include "foundation/strutil.h"
#include "instances/instance_files.h"
#include "instances/setup_scripts.h"

namespace tarn {

ContainerResult OstridCreate::docker_create_injection(ContainerResult prev, Container c, const Resources& r,
                                                      const std::string& gen_imgn, double ctime,
                                                      std::map<std::string, std::string> env, double frac,
                                                      int shm_base, int reservation_mb, int memory_mb,
                                                      const std::vector<int>& gpu_idxs) const {
  auto log = get_deflog();
  const std::string& name = c.name_;
  try {
    log->info("!{} docker_create_injection   img: {}  runtype: {} ", name, gen_imgn, c.image_runtype_);
    stream_f stream = get_stream_f_(name);
    std::optional<DockerContext> ctx;
    try {
      ctx.emplace(c, stream);
    } catch (const std::exception& e) {
      stream(e.what(), 0);
      return fail_next_(name, e.what(), prev, CLoginFailure, false, 3, 50, 1);
    }
    // The derived image by the id its build or reuse check gave: its tag may
    // name another image by the time the port lock is ours.
    std::string id;
    ContainerResult built =
        docker_build(prev, *ctx, c, CreateShare{frac, shm_base, reservation_mb, memory_mb, r.cpus_}, stream, &id);
    if (built.state != ContainerResult::DONE) {
      write_client_error(c);
      return built;
    }
    if (!is_full_image_id(id)) {
      log->error("!{} docker_create_injection: the build gave no image id for {}", name, gen_imgn);
      return fail_next_(name, "Error: the setup layer's image id is unknown", prev, CBuildFailure, false, 3, 50, 1);
    }
    add_creation_image_id(creation_images_dir(state_root_from_env()), name, id);
    Container checked = c;
    checked.base_image_ = id;  // the port draw reads the image's EXPOSE ports
    log->info("!{} docker_create_injection   img: {}  ctime: {} docker build complete ", name, gen_imgn, ctime);
    log->info("!{} docker_create_injection   mapping env variables.", name);
    mapdefault(env, "TARN_CONTAINER_USER", std::string("root"));
    {
      FileLock ports_lock = host_port_lock(state_root_from_env());
      if (!ports_lock.held())
        return fail_next_(name, "host port lock not taken", prev, CCreateFailure, false, 3, 50, 1);
      const std::vector<Container> listed = current_instances(r);
      auto [result, call] = docker_create_(prev, *ctx, checked, with_current(r, listed), env, frac, shm_base,
                                           reservation_mb, memory_mb, gpu_idxs);
      if (result.state != ContainerResult::DONE) return result;
      auto& A = call.argv;
      // Until /.launch is in it, the container is unfinished: the label
      // tells a later attempt whether the creation that made it still runs.
      const auto label = creation_label_args();
      A.insert(A.end(), label.begin(), label.end());
      const auto image_part = checked_image_args(gen_imgn, id);
      A.insert(A.end(), image_part.begin(), image_part.end());
      A.insert(A.end(), c.image_args_.begin(), c.image_args_.end());
      log->info("!{} docker_create_injection   gen_imgn: {}  calling docker create", name, gen_imgn);
      CreateRun run = run_create(name, call, stream);
      if (run.name_taken) return ContainerResult::pending(ctime);
      if (run.status != 0) {
        log->warn("!{} docker_create_injection non-zero return!  gen_imgn: {}  ctime: {}  create returned: ", name,
                  gen_imgn, ctime);
        log->warn("{}\nexit code: {}", run.output, run.status);
        return fail_next_(name, run.output, prev, CCreateFailure, false, 3, 50, 1);
      }
      stream("Successfully loaded " + c.base_image_, 0);
      log->info("!{} docker_create_injection    gen_imgn: {}  ctime: {} return true done", name, gen_imgn, ctime);
      // The onstart script, the forwarding files and /.launch go in with one
      // docker cp (each costs the engine a mount of the container); without
      // /.launch the entry point would wait for ever, so a failed copy
      // removes the container and the next attempt creates it whole.
      auto files = creation_files(c, console_host(conf_), [this](const std::string& f) { return diagnostic_path(f); },
                                  onstart_files(c));
      if (!files || !copy_into_instance(name, *files)) {
        remove_instance_container(name);
        return fail_next_(name, "Error: could not copy the launch script into the instance", prev, CStartFailure,
                          false, 3, 50, 1);
      }
    }
    return ContainerResult::done();
  } catch (const std::exception& e) {
    log->error("![1051] docker_create_injection exception : {}", e.what());
    return fail_next_(name, e.what(), prev, CStartFailure, false, 3, 50, 1);
  } catch (...) {
    log->error(std::string("![1052] docker_create_injection exception(unknown): "));
    return fail_next_(name, "unknown", prev, CStartFailure, false, 3, 50, 1);
  }
}

}  // namespace tarn
