/*
 * Holds the steps the creation variants share: an existence check, a pull that keeps its output
 * tail for the digest, pinning and recording the pulled image id, the bounded create that
 * recognises a name conflict, a fresh instance listing, and stopping the display managers. Callers
 * pull, check the id, then list and create under the port lock, appending checked_image_args last.
 * Several functions take an optional runner; when it is empty they call docker themselves, which
 * lets tests replace docker.
 */
#include "create/create_steps.h"

#include "create/creation_images.h"
#include "create/half_made.h"
#include "daemon/startup.h"
#include "foundation/log.h"
#include "foundation/proc_stat.h"
#include "foundation/run_streamed.h"

namespace tarn {

namespace {

// Bytes of a pull's output kept for its digest line.
constexpr size_t kPullTail = 4096;

}  // namespace

Existence instance_existence(const std::string& name, const ArgvRunner& run) {
  const std::vector<std::string> argv{"docker", "inspect", "--type", "container", name};
  // With an empty runner the query goes to docker directly.
  ExecOut r = run ? run(argv) : run_docker_query(argv);
  if (r.status == 0) return Existence::exists;
  // Only a positive status other than 124 whose output contains "No such" means missing. Example:
  // status 1 with "Error: No such object" gives missing; status 1 with other text gives unknown.
  if (r.status > 0 && r.status != 124 && (r.err.find("No such") != std::string::npos ||
                                          r.out.find("No such") != std::string::npos))
    return Existence::missing;
  return Existence::unknown;
}

bool is_name_conflict(const std::string& out) {
  // Both phrases must appear in the output.
  return out.find("Conflict.") != std::string::npos && out.find("is already in use") != std::string::npos;
}

std::vector<std::string> creation_label_args() {
  auto self = read_proc_stat(::getpid());
  // An unreadable stat, a start time of 0 or an empty value all give no label at all.
  const std::string value = self && self->start_ticks != 0 ? creation_label_value(self->pid, self->start_ticks) : "";
  if (value.empty()) return {};
  return {"--label", std::string(kCreationLabel) + "=" + value};
}

PullOutcome pull_image(const DockerContext& ctx, const std::string& image, const stream_fn& stream) {
  // The digest line comes last but one: a bounded tail of the output holds it.
  std::string tail;
  // Example: a 4000-byte tail plus a 200-byte piece is 4200 bytes, so the first 104 are dropped.
  // The wrapper passes on the stream's answer, or true when there is no stream.
  stream_fn keep_tail = [&tail, &stream](const std::string& piece, double t) {
    tail += piece;
    if (tail.size() > kPullTail) tail.erase(0, tail.size() - kPullTail);
    return stream ? stream(piece, t) : true;
  };
  StreamedRun run = run_streamed(ctx.docker_args({"pull", image}), "", keep_tail, std::chrono::milliseconds(0));
  // The digest is parsed only after a successful pull; otherwise it is empty.
  return {run.status, run.last_stderr, run.status == 0 ? pull_digest(tail) : std::string()};
}

std::optional<std::string> checked_image_id(const DockerContext& ctx, const std::string& name, const std::string& ref,
                                            const std::string& digest, std::string* why, const ArgvRunner& run) {
  auto id = pulled_image_id(ctx.docker_args({}), ref, digest, why, run);
  // The id is recorded only when the check succeeds.
  if (id) add_creation_image_id(creation_images_dir(state_root_from_env()), name, *id);
  return id;
}

std::vector<std::string> checked_image_args(const std::string& requested, const std::string& id) {
  return {"--label", std::string(kRequestedImageLabel) + "=" + requested, "--pull=never", id};
}

ExecOut run_docker_call(const DockerCall& call, std::chrono::milliseconds bound) {
  return run_argv_bounded(call.argv, bound, call.env, call.input);
}

CreateRun run_create(const std::string& name, const DockerCall& call, const stream_fn& stream,
                     const DockerCallRunner& run) {
  // Without a runner, the create is bounded by kCreateBound (10 minutes).
  ExecOut r = run ? run(call) : run_docker_call(call, kCreateBound);
  CreateRun out{r.status, r.out + r.err, false};
  if (stream) stream(out.output, 0);
  // The conflict is tested only when docker failed.
  if (out.status != 0 && is_name_conflict(out.output)) {
    out.name_taken = true;
    get_deflog()->warn("!{} docker_Create already created, exiting.", name);
  }
  return out;
}

std::vector<Container> current_instances(const Resources& r, const ArgvRunner& run) {
  // The listing's own answer: an instance removed between the listing and
  // its inspection fails one docker call, yet the listing stands; one docker
  // cannot inspect keeps its record of the diff's listing.
  OstridList now(run, r.cur_conts_ ? *r.cur_conts_ : std::vector<Container>());
  if (now.listed) return now.conts;
  get_deflog()->warn("docker listing failed, using the listing of the last diff");
  // If the listing fails, the diff's own list is used, or an empty list when there is none.
  return r.cur_conts_ ? *r.cur_conts_ : std::vector<Container>();
}

Resources with_current(const Resources& r, const std::vector<Container>& listed) {
  Resources here = r;
  // The returned copy points at the caller's vector, which must outlive it.
  here.cur_conts_ = &listed;
  return here;
}

void stop_display_managers(const ArgvRunner& run) {
  // Both services are stopped in turn even if the first fails, since results are ignored.
  for (const char* service : {"lightdm", "gdm"}) {
    const std::vector<std::string> argv{"sudo", "service", service, "stop"};
    if (run)
      run(argv);
    else
      run_argv_bounded(argv, std::chrono::seconds(60));
  }
}

}  // namespace tarn
