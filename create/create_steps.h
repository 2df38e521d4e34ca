// Pieces the creation variants share: the exact existence check, the pull of
// the attempt, the bounded create that tells a name another attempt took,
// the fresh listing for ports and copy access, and the display-manager stop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "create/DockerContext.h"
#include "create/OstridCreate.h"
#include "create/instance_env.h"
#include "foundation/exec.h"
#include "instances/OstridList.h"
#include "instances/pulled_image.h"

namespace tarn {

// Whether docker has a container of this name: "docker inspect --type
// container NAME"; only docker's "No such" answer means missing, anything else
// that is not success means docker could not tell.
enum class Existence { exists, missing, unknown };
Existence instance_existence(const std::string& name, const ArgvRunner& run = {});

// True when docker refused a create because the name is taken (another
// attempt of the same instance won the race).
bool is_name_conflict(const std::string& docker_output);

// {"--label", kCreationLabel + "=" + "<pid>:<start ticks>:<boot id>" of this
// process}; empty when /proc does not tell.
std::vector<std::string> creation_label_args();

// "docker [--config=...] pull IMAGE" of the attempt, output streamed.
// `digest`: the manifest digest the pull reported ("sha256:" + hex), or "".
struct PullOutcome {
  int status = -1;
  std::string last_stderr;
  std::string digest;
};
PullOutcome pull_image(const DockerContext& ctx, const std::string& image, const stream_fn& stream);

// pulled_image_id (instances/pulled_image.h) in the attempt's docker
// configuration, right after its pull: a tag moved to another image after
// the pull fails the creation instead of deciding what it runs. The creation
// then names the image by this id alone, and the id goes into the record of
// creation `name`'s images (create/creation_images.h): should the tag move
// before a container holds the image, the image passes still keep it.
std::optional<std::string> checked_image_id(const DockerContext& ctx, const std::string& name, const std::string& ref,
                                            const std::string& digest, std::string* why,
                                            const ArgvRunner& run = {});

// The end of a docker create that names its image by the id it checked:
// the requested name as kRequestedImageLabel (what the instance list shows),
// "--pull=never" and the id.
std::vector<std::string> checked_image_args(const std::string& requested, const std::string& id);

// Time bound of one docker create.
inline constexpr std::chrono::minutes kCreateBound{10};

// Runs one docker command without a shell, with its environment values set
// in that program alone and its input on standard input, bounded; none of
// it is logged (a VM runner's arguments carry its environment).
using DockerCallRunner = std::function<ExecOut(const DockerCall& call)>;
ExecOut run_docker_call(const DockerCall& call, std::chrono::milliseconds bound);

// One docker create of instance `name`, bounded, its output (standard output
// then standard error) passed to `stream`. `name_taken`: docker refused
// because the name is in use, that is another attempt of the instance
// created it first (logged).
struct CreateRun {
  int status = -1;
  std::string output;
  bool name_taken = false;
};
CreateRun run_create(const std::string& name, const DockerCall& call, const stream_fn& stream,
                     const DockerCallRunner& run = {});

// The instances docker holds now (the creations that ran before this one
// under the port lock among them); the list of the diff that forked this
// child when the listing fails. Taken once per creation, under the port lock,
// for the port draw. `run` replaces the docker runner (tests).
std::vector<Container> current_instances(const Resources& r, const ArgvRunner& run = {});

// r with `listed` as its current instances (the port draw reads them).
Resources with_current(const Resources& r, const std::vector<Container>& listed);

// "service lightdm stop" and "service gdm stop" through sudo, each bounded to
// 60 s; results ignored.
void stop_display_managers(const ArgvRunner& run = {});

}  // namespace tarn
