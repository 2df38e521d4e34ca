#include "create/create_steps.h"

#include <exception>
#include <stdexcept>

#include "create/rsync.h"
#include "daemon/startup.h"
#include "foundation/log.h"
#include "foundation/run_streamed.h"

namespace tarn {

Existence instance_existence(const std::string& name, const ArgvRunner& run) {
  const std::vector<std::string> argv{"docker", "inspect", "--type", "container", name};
  ExecOut r = run ? run(argv) : run_docker_query(argv);
  if (r.status == 0) return Existence::exists;
  if (r.status > 0 && r.status != 124 && (r.err.find("No such") != std::string::npos ||
                                          r.out.find("No such") != std::string::npos))
    return Existence::missing;
  return Existence::unknown;
}

bool is_name_conflict(const std::string& out) {
  return out.find("Conflict.") != std::string::npos && out.find("is already in use") != std::string::npos;
}

PullOutcome pull_image(const DockerContext& ctx, const std::string& image, const stream_fn& stream) {
  StreamedRun run = run_streamed(ctx.docker_args({"pull", image}), "", stream, std::chrono::milliseconds(0));
  return {run.status, run.last_stderr};
}

ExecOut run_docker_call(const DockerCall& call, std::chrono::milliseconds bound) {
  return run_argv_bounded(call.argv, bound, call.env, call.input);
}

CreateRun run_create(const std::string& name, const DockerCall& call, const stream_fn& stream,
                     const DockerCallRunner& run) {
  ExecOut r = run ? run(call) : run_docker_call(call, kCreateBound);
  CreateRun out{r.status, r.out + r.err, false};
  if (stream) stream(out.output, 0);
  if (out.status != 0 && is_name_conflict(out.output)) {
    out.name_taken = true;
    get_deflog()->warn("!{} docker_Create already created, exiting.", name);
  }
  return out;
}

std::vector<Container> current_instances(const Resources& r, const ArgvRunner& run) {
  // The listing's own answer: an instance removed between the listing and
  // its inspection fails one docker call, yet the listing stands.
  OstridList now(run);
  if (now.listed) return now.conts;
  get_deflog()->warn("docker listing failed, using the listing of the last diff");
  return r.cur_conts_ ? *r.cur_conts_ : std::vector<Container>();
}

Resources with_current(const Resources& r, const std::vector<Container>& listed) {
  Resources here = r;
  here.cur_conts_ = &listed;
  return here;
}

std::optional<std::vector<Container>> with_new_instance(std::vector<Container> listed, const std::string& name,
                                                        const ArgvRunner& run) {
  auto log = get_deflog();
  const std::vector<std::string> argv{"docker", "inspect", "--type", "container", name};
  ExecOut out = run ? run(argv) : run_docker_query(argv);
  if (out.status != 0) {
    log->warn("!{} docker inspect of the new instance failed, exit {}", name, out.status);
    return std::nullopt;
  }
  try {
    auto parsed = nlohmann::json::parse(out.out);
    if (!parsed.is_array() || parsed.size() != 1 || !parsed[0].is_object())
      throw std::runtime_error("not one inspect object");
    const auto& obj = parsed[0];
    Container c = obj.get<Container>();
    if (c.name_ != name) throw std::runtime_error("record of another name");
    c.writeable_path_ = OstridList::get_container_writeable_path(obj, run ? run : ArgvRunner(run_docker_query));
    // No image labels at hand: the VM runner labels are dropped, as they
    // are for an image that carries them; this creation set none.
    OstridList::keep_daemon_labels(c, obj);
    std::erase_if(listed, [&](const Container& o) { return o.name_ == name; });
    listed.push_back(std::move(c));
    return listed;
  } catch (const std::exception& e) {
    log->warn("!{} docker inspect of the new instance unreadable: {}", name, e.what());
    return std::nullopt;
  }
}

void refresh_copy_access(const Resources& r, const std::vector<Container>& listed, const std::string& name) {
  const std::string root = state_root_from_env();
  auto now = with_new_instance(listed, name);
  update_rsync(r.targ_conts_ ? *r.targ_conts_ : std::vector<Container>(), now ? *now : current_instances(r),
               root + "/.ssh/authorized_keys", root + "/data/");
}

void stop_display_managers(const ArgvRunner& run) {
  for (const char* service : {"lightdm", "gdm"}) {
    const std::vector<std::string> argv{"sudo", "service", service, "stop"};
    if (run)
      run(argv);
    else
      run_argv_bounded(argv, std::chrono::seconds(60));
  }
}

}  // namespace tarn
