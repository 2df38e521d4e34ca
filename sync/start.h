// The start step: brings an existing instance from created, exited, stopped
// or paused to running, in the forked child of a Start task.
//
// Before docker starts the instance it waits (VMs that ask for it) until the
// instance's SSH key is known, runs the pre-start hook and applies the XFS
// project quota of the writable directory, into whose project the image's
// volumes go; a paused instance is only
// unpaused, since it still holds its GPUs, memory and disk. After a start it
// copies the forwarding data into the instance. The step keeps no state: the
// key wait lives in the pending result the command manager hands back.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "create/OstridCreate.h"
#include "foundation/private_files.h"
#include "instances/ContainerResult.h"
#include "instances/Task.h"
#include "instances/lifecycle.h"
#include "instances/records.h"
#include "instances/setup_scripts.h"
#include "instances/stream.h"

namespace tarn {

// The pre-start check of the creation context (may refuse with a schedule).
using pre_start_hook_f =
    std::function<ContainerResult(ContainerResult prev, const Container& c, stream_factory_f get_stream)>;

// How the start step sets an instance's project quota: (name, writable path,
// size). The default is tarn::setup_xfs_project_quota; tests record calls.
// Children forked afterwards inherit the setting. An empty function restores
// the default.
using quota_setter_f =
    std::function<void(const std::string& name, const std::string& path, const std::string& size)>;
void set_start_quota_setter(quota_setter_f f);

// How the start step puts the anonymous volumes into the writable layer's
// project: (writable path, volume directories) -> the reason they cannot be
// held, or nothing. The default is tarn::hold_volumes_to_layer; tests stand
// in for it. An empty function restores the default.
using volume_holder_f =
    std::function<std::optional<std::string>(const std::string& path, const std::vector<std::string>& volume_dirs)>;
void set_start_volume_holder(volume_holder_f f);

// How long a start waits for another start of the same instance, a little
// less than the 10 s after which the command manager starts another run.
inline constexpr std::chrono::milliseconds kStartLockWait{8000};

// The start lock of instance `name`, an flock on the file `path` (in the
// daemon's diagnostic directory): held by a start from before its volumes
// are walked until its docker start has ended, so two starts of one
// instance never walk at once, and none walks once the other has started
// the instance. Not held (logged) when it is not had within kStartLockWait.
FileLock take_start_lock(const std::string& name, const std::string& path);

// Seconds a VM that asks for its key waits for it before it starts anyway.
inline constexpr double kSshKeyWait = 15.0;

// The texts the key wait shows the owner.
inline const std::string kKeyWaitText =
    "Waiting for SSH pubkey from server. If message persists, check that SSH pubkey is set on instance.";
inline const std::string kKeyWaitGiveUpText = "Warning: did not receive SSH keys, but proceeding anyway...";

// The key wait: a result to return at once (pending), or nothing to go on
// with the start. Only instances labelled "tarn.vm.wait_ssh"="y" whose key
// has at most 2 characters wait. A failed input starts no new wait: the
// start goes on and the failure schedule continues.
std::optional<ContainerResult> ssh_key_wait(const ContainerResult& prev, const Container& c,
                                            const stream_f& stream, double now);

// Reads the instance's storage option, writable path, state and anonymous
// volumes from docker and, when the size is set (not "0") and nothing of the
// instance runs (docker's state is neither running, paused nor restarting):
// calls the quota setter when the directory is not an overlay2 one, then
// puts the anonymous volumes into the writable layer's project (the volume
// holder), which walks the renter's tree. An instance that runs already is
// left as it is. The reason the instance may not start when its volumes
// cannot be held (or its state cannot be read), or nothing. Throws when
// docker's inspect text is not JSON. The caller holds the start lock.
std::optional<std::string> apply_start_quota(const std::string& name);

// Whether a docker inspect object's State says that processes of the
// container may run (running, paused or restarting); nothing when it does
// not read so.
std::optional<bool> container_may_run(const nlohmann::json& inspected);

// Whether the quota applies to (path, size): both non-empty, size not "0",
// path without "overlay2".
bool quota_applies(const std::string& path, const std::string& size);

// Runs `docker ACTION NAME` (start or unpause), its standard output and
// standard error to `stream`; (exit code, standard error text). No value when
// the run gave no status.
std::optional<std::pair<int, std::string>> docker_start_like(const std::string& action, const std::string& name,
                                                             const stream_f& stream);

// The instance's start log: <docker id>.start.log in the working directory,
// read and removed. "" when docker does not answer, when the id is not 64
// hexadecimal characters, or when the file is missing.
std::string get_start_log(const Container& c);

// The docker id text of `docker inspect --format='{{.Id}}'` without blanks
// and quotes at both ends, when it is 64 hexadecimal characters.
std::optional<std::string> start_log_id(const std::string& inspect_output);

// What follows a start that docker accepted: the start log, the owner's
// success line, the forwarding push. Always done.
template <class DiagPath>
ContainerResult start_succeeded(const Container& c, const std::string& name, const Forwarder& fwd,
                                const stream_f& stream, const DiagPath& diag_path) {
  get_deflog()->info("got log from pre-start hook: {}", get_start_log(c));
  get_deflog()->info("!{} starting   port: {}  jupyter: {} ", name, fwd.port_, fwd.jupyter_path_);
  if (stream) stream("success, running " + c.base_image_, 0.0);
  push_ssh_forwarder(name, fwd, [&diag_path](const std::string& f) { return diag_path(f); });
  return ContainerResult::done();
}

// One run of the start step (see the file comment). `targ_key` is the
// target's key, received and not used: the wait reads the record's key.
template <class DiagPath, class Reporter>
ContainerResult Start(ContainerResult prev, const Container& c, std::string name, std::string /*targ_key*/,
                      Forwarder fwd, stream_factory_f get_stream, const DiagPath& diag_path,
                      const Reporter& report_failure, pre_start_hook_f pre_start) {
  get_deflog()->info("Start t:{} ", name);
  if (!accept_instance_name(name)) return report_failure(name, "rejected instance name", prev, CStartFailure);
  stream_f stream = get_stream ? get_stream(c.name_) : stream_f();
  const bool paused = c.status_ == "paused";
  std::optional<FileLock> lock;
  if (!paused) {
    if (auto early = ssh_key_wait(prev, c, stream, now_seconds())) return *early;
    if (pre_start) {
      ContainerResult r = pre_start(prev, c, get_stream);
      if (r.state != ContainerResult::DONE) return r;
    }
    // Another start of the instance is under way: this one is tried again at
    // a later pass, its failure schedule (if any) untouched.
    lock.emplace(take_start_lock(name, diag_path("./start_lock_" + name)));
    if (!lock->held()) return prev.state == ContainerResult::FAILED ? prev : ContainerResult::pending(now_seconds());
    if (auto refused = apply_start_quota(name)) {
      get_deflog()->error("{} not started: {}", name, *refused);
      const std::string text = "Error: the image's volumes cannot be held to the instance's size: " + *refused;
      if (stream) stream(text + "\n", 0.0);
      return report_failure(c.name_, text, prev, CStartFailure);
    }
  }
  auto run = docker_start_like(paused ? "unpause" : "start", name, stream);
  if (!run) throw std::bad_optional_access();
  if (run->first != 0) {
    get_deflog()->info("got log from pre-start hook: {}", get_start_log(c));
    return report_failure(c.name_, run->second, prev, CStartFailure);
  }
  return start_succeeded(c, name, fwd, stream, diag_path);
}

}  // namespace tarn
