// Run type "args": the instance is created from its own image.
#include <exception>

#include "create/DockerContext.h"
#include "create/OstridCreate.h"
#include "create/create_steps.h"
#include "create/ports.h"
#include "create/volume_quota.h"
#include "daemon/startup.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/strutil.h"

namespace tarn {

// Makes the instance in one pass, in this order: docker context, image check, pull, pinning to the
// pulled id, volume check, environment, then docker create under the host port lock. Every failure
// returns through fail_next_ with the same trailing arguments; only the failure kind differs
// (login, build or create). A create refused because the name is taken returns pending(ctime)
// rather than a failure.
ContainerResult OstridCreate::docker_create_simple(ContainerResult prev, Container c, const Resources& r,
                                                   double ctime, std::map<std::string, std::string> env,
                                                   double frac, int shm_base, int reservation_mb, int memory_mb,
                                                   const std::vector<int>& gpu_idxs) const {
  auto log = get_deflog();
  const std::string& name = c.name_;
  const std::string& image = c.base_image_;
  try {
    log->info("{} docker_create_simple   img: {}  ctime: {} env[{}] storage_size: {}", name, image, ctime,
              env.size(), c.storage_size_);
    stream_f stream = get_stream_f_(name);
    std::optional<DockerContext> ctx;
    try {
      // Building the context from the container can throw; that is reported as a login failure,
      // and its message is streamed first.
      ctx.emplace(c, stream);
    } catch (const std::exception& e) {
      stream(e.what(), 0);
      return fail_next_(name, e.what(), prev, CLoginFailure, false, 3, 50, 1);
    }
    log->info("{} docker_create_simple pull {}", name, image);
    // Both checks run before the pull, since the reference goes straight into docker's argument
    // list.
    if (!is_valid_image(image) || !is_image_reference(image)) {
      log->warn("{} docker_build() 1 invalid image! {}", name, image);
      return fail_next_(name, "docker_build() invalid image! " + image, prev, CBuildFailure, false, 3, 50, 1);
    }
    PullOutcome pull = pull_image(*ctx, image, stream);
    if (pull.status != 0) {
      log->info("{} docker_build() 1 pull error {}", name, image);
      return fail_next_(name, pull.last_stderr, prev, CBuildFailure, false, 3, 50, 1);
    }
    // From here on the image is the one the pull fetched, by its id: a tag
    // given to another image meanwhile changes nothing.
    std::string why;
    // The id is matched against the digest the pull reported and recorded in this creation's
    // images file, so the image passes keep it until the create is done.
    const auto id = checked_image_id(*ctx, name, image, pull.digest, &why);
    if (!id) {
      log->warn("{} docker_create_simple: {}", name, why);
      stream("Error: " + why + "\n", 0);
      return fail_next_(name, "Error: " + why, prev, CBuildFailure, false, 3, 50, 1);
    }
    // `checked` is a copy: `image` still refers to c's requested reference, which the label in
    // checked_image_args and the messages use.
    Container checked = c;
    checked.base_image_ = *id;  // the port draw reads the image's EXPOSE ports
    if (auto refused = image_volumes_refusal(name, *id, c.storage_size_, conf_)) {
      stream(*refused, 0);
      return fail_next_(name, *refused, prev, CCreateFailure, false, 3, 50, 1);
    }
    log->info("!{} docker_create_simple   mapping env variables.", name);
    // `env` is this call's own copy. Example: {"SSH_PUBLIC_KEY": "k"} also gets PUBLIC_KEY = "k",
    // replacing any PUBLIC_KEY already there.
    if (auto it = env.find("SSH_PUBLIC_KEY"); it != env.end()) env["PUBLIC_KEY"] = it->second;

    {
      // Held from the port draw until docker create has ended, so creations
      // side by side see each other's ports.
      FileLock ports_lock = host_port_lock(state_root_from_env());
      if (!ports_lock.held())
        return fail_next_(name, "host port lock not taken", prev, CCreateFailure, false, 3, 50, 1);
      // This listing is taken after the lock, so it includes instances that earlier creations made
      // under the same lock. with_current points at `listed`, which must outlive the
      // docker_create_ call.
      const std::vector<Container> listed = current_instances(r);
      auto [result, call] = docker_create_(prev, *ctx, checked, with_current(r, listed), env, frac, shm_base,
                                           reservation_mb, memory_mb, gpu_idxs);
      // Any result that is not DONE from building the call (for example a port draw failure) is
      // passed back unchanged.
      if (result.state != ContainerResult::DONE) return result;
      auto& A = call.argv;
      // Docker reads everything after the image as the command. So the entrypoint option must come
      // first, then the label, --pull=never and the id, and the instance's own image arguments
      // last.
      if (!c.onstart_init_.empty()) A.insert(A.end(), {"--entrypoint", c.onstart_init_});
      const auto image_part = checked_image_args(image, *id);
      A.insert(A.end(), image_part.begin(), image_part.end());
      A.insert(A.end(), c.image_args_.begin(), c.image_args_.end());
      CreateRun run = run_create(name, call, stream);
      if (run.name_taken) return ContainerResult::pending(ctime);
      if (run.status != 0) {
        // The client error is written before the failure result is built.
        write_client_error(c);
        log->warn("!{} docker_create_simple non-zero return! ctime: {}  create returned: ", name, ctime);
        log->warn("{}\nexit status: {}", run.output, run.status);
        return fail_next_(name, run.output, prev, CCreateFailure, false, 3, 50, 1);
      }
      stream("Successfully loaded " + image, 0);
      log->info("!{} docker_create_simple   ctime: {} return true done", name, ctime);
    }
    // The port lock is released when its block ends, before done is returned.
    return ContainerResult::done();
  } catch (const std::exception& e) {
    log->error("[925] docker_create_simple exception : {}", e.what());
    return fail_next_(name, e.what(), prev, CCreateFailure, false, 3, 50, 1);
  } catch (...) {
    log->error(std::string("[926] docker_create_simple exception(unknown): "));
    return fail_next_(name, "unknown", prev, CCreateFailure, false, 3, 50, 1);
  }
}

}  // namespace tarn
