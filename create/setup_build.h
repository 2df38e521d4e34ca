// The setup layer, built the way the instance itself will run: every RUN step
// of the Dockerfile fragment runs in a container created with the instance's
// own limit arguments (memory and swap, CPUs, processes, shared memory),
// which is committed and then removed. The classic builder's RUN containers
// take no process limit, and those of a failed build stay behind; these take
// what docker create gives every instance, on any cgroup layout, and go
// whatever way the build ends.
//
// The derived image is what the builder made of the same fragment: the base
// image's configuration (environment, working directory, labels, ports,
// volumes) with the steps' files, the fragment's USER and its ENTRYPOINT in
// the shell then in effect (the image's SHELL or the fragment's), and no CMD.
//
// A derived image this host already made from the same base image and the
// same fragment is used again without running anything, as the builder's
// cache was: docker's parent records, which only a local commit writes, must
// lead from it to the base image in exactly one commit per step, and its
// commit message must name the fragment.
//
// Runs in the forked creation child.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "create/DockerContext.h"
#include "foundation/exec.h"
#include "instances/OstridList.h"

namespace tarn {

// One instruction of the fragment.
struct SetupStep {
  enum class Kind { user, shell, run, entrypoint };
  Kind kind = Kind::run;
  // The user; the command line of a RUN; the command of the ENTRYPOINT.
  std::string text;
  // The program and arguments of a SHELL.
  std::vector<std::string> shell;
};

// The instructions of a fragment made by get_setup_script (plus its
// ENTRYPOINT): "USER u", "SHELL [json array of strings]", "RUN line",
// "ENTRYPOINT line" (shell form), one per line, blank lines skipped. Nothing
// for any other line, a line continued by a backslash, or a fragment without
// a RUN or without an ENTRYPOINT.
std::optional<std::vector<SetupStep>> parse_setup_steps(const std::string& fragment);

// What the build needs of the pulled base image, read from "docker image
// inspect --format" with kBaseImageFormat: its id, its number of ONBUILD
// instructions, its SHELL (["/bin/sh", "-c"] when it sets none) and the
// mount points of its VOLUME lines. Nothing when the answer does not read
// so, or the SHELL is no list of strings that docker could run.
struct BaseImage {
  std::string id;  // "sha256:" + 64 hexadecimal characters
  std::size_t onbuild = 0;
  std::vector<std::string> shell;
  std::vector<std::string> volumes;  // as the image names them
};
// (The whole configuration: a client may leave out the fields it lacks.)
inline constexpr const char* kBaseImageFormat = "{\"id\":{{json .Id}},\"config\":{{json .Config}}}";
std::optional<BaseImage> read_base_image(const std::string& inspect_output);

// The commit message that names a fragment.
std::string setup_commit_message(const std::string& fragment);

// Whether "docker image history --no-trunc --format '{{json .}}'" of a
// derived image (newest first) shows one this host committed from `base_id`
// in `runs` steps, the newest with the message `message`.
bool is_own_setup_image(const std::string& history_output, const std::string& base_id, std::size_t runs,
                        const std::string& message);
// The id of the image such a history shows first (the image itself), or "".
std::string history_image_id(const std::string& history_output);

// "memory 491m, 0.960000 CPUs, 256 processes, shared memory 1g": the limits
// of a limit_args list, for the owner's messages; and
// the value after `flag` in such a list ("none" when it has none).
std::string limits_text(const std::vector<std::string>& limit_args);
std::string limit_value(const std::vector<std::string>& limit_args, const std::string& flag);

// A mount point as docker reads it (Go's filepath.Clean of an absolute
// path: no empty, "." or ".." components, no trailing "/").
std::string clean_mount_point(const std::string& path);

// The step container's arguments that put each declared volume on a tmpfs of
// `size` (the instance's memory limit, as --memory gives it): docker then
// makes no anonymous volume there, outside every limit, and what a step
// writes there counts against the step's memory (its pages cannot be
// swapped, the steps having no swap). Docker commits no volume's content, so
// the derived image is the same. Nothing, with `why`, for a mount point that
// --tmpfs cannot name (relative, "/", a ":" or a control character in it)
// or without a size.
std::optional<std::vector<std::string>> step_volume_args(const std::vector<std::string>& volumes,
                                                          const std::string& size, std::string& why);

// The label of a step container that names its creation: the creating
// process's id and start time ("<pid>:<start ticks>", foundation/proc_stat.h).
inline constexpr const char* kCreatorLabel = "ostrid.setup.creator";

// Whether the build container `name` (with the value `creator` of its
// creator label, "" without one) is left by a creation that no longer runs:
// its creator is gone, a zombie, or another process that took its id
// (another start time). A container of an older release, without the label,
// counts as left when the process id in its name no longer runs. False for
// a name that is no build container's.
bool setup_container_left(const std::string& name, const std::string& creator,
                          const std::string& proc_root = "/proc");

// Removes (with their anonymous volumes) the build containers that
// creations which no longer run left, killed ones included: their steps go
// on within the instance's limits until then. The instance pass calls it,
// and every build before its first step. `run` lists and removes (docker
// itself when empty); returns the names removed.
std::vector<std::string> remove_left_setup_containers(const ArgvRunner& run = {},
                                                      const std::string& proc_root = "/proc");

struct SetupBuild {
  std::string name;  // the instance, a checked instance name
  BaseImage base;
  std::vector<SetupStep> steps;
  std::vector<std::string> limits;  // limit_args of the instance's share
  std::string tag;                  // the derived image's name
  std::string message;              // setup_commit_message of the fragment
  // The directory of the creations' images (create/creation_images.h): each
  // step's commit is named there at once, as it has no tag until the last
  // and the image passes would take it before the next step runs in it.
  // Empty: not named.
  std::string creating_dir;
};

struct SetupOutcome {
  bool ok = false;
  // The derived image's id ("sha256:" + hex) when ok: the last commit's, or
  // the reused image's as its history was read.
  std::string image_id;
  bool reused = false;     // an image of an earlier build was taken
  bool timed_out = false;  // the deadline passed first
  // Why it failed, for the owner: the step, its exit status and the limits
  // it ran within, or the limit it went past.
  std::string error;
};

// Builds b.tag (or finds it built) before `deadline`. The output of the steps
// goes to `stream`; every container the build made is removed (with its
// anonymous volumes) before it returns, and the images of a failed build
// with it; each carries the creator label, so the instance pass removes
// those of a build that was killed. Containers that killed attempts left are
// removed first. The base image's volumes are held in each step's memory
// (step_volume_args).
SetupOutcome run_setup_build(const DockerContext& ctx, const SetupBuild& b, const stream_fn& stream,
                             std::chrono::steady_clock::time_point deadline);

}  // namespace tarn
