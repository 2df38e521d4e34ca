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
// instructions and its SHELL (["/bin/sh", "-c"] when it sets none). Nothing
// when the answer does not read so, or the SHELL is no list of strings that
// docker could run.
struct BaseImage {
  std::string id;  // "sha256:" + 64 hexadecimal characters
  std::size_t onbuild = 0;
  std::vector<std::string> shell;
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

struct SetupBuild {
  std::string name;  // the instance, a checked instance name
  BaseImage base;
  std::vector<SetupStep> steps;
  std::vector<std::string> limits;  // limit_args of the instance's share
  std::string tag;                  // the derived image's name
  std::string message;              // setup_commit_message of the fragment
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
// with it. Containers that killed attempts left are removed first.
SetupOutcome run_setup_build(const DockerContext& ctx, const SetupBuild& b, const stream_fn& stream,
                             std::chrono::steady_clock::time_point deadline);

}  // namespace tarn
