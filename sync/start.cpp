/*
 * Helpers for the Start step: the SSH key wait, the start lock, the quota and volume setup before
 * docker runs, the docker start or unpause itself, and reading the start log. The quota setter and
 * volume holder are process-wide function slots, and an empty slot falls back to
 * setup_xfs_project_quota or hold_volumes_to_layer. apply_start_quota reads one docker inspect and
 * expects the caller to hold the start lock. get_start_log asks docker for the id, checks it, then
 * reads and deletes the log file.
 */
#include "sync/start.h"

#include <unistd.h>

#include <boost/algorithm/string/trim.hpp>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>

#include "create/quota.h"
#include "create/volume_quota.h"
#include "foundation/exec.h"
#include "foundation/fileutil.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/subprocess.h"
#include "instances/OstridList.h"
#include "instances/volumes.h"

namespace tarn {
namespace {

// A function-local static, so the slot exists on first use; the setters overwrite it, and callers
// test whether it is empty before calling it.
quota_setter_f& quota_setter() {
  static quota_setter_f f;
  return f;
}

volume_holder_f& volume_holder() {
  static volume_holder_f f;
  return f;
}

// A docker start that hangs must not keep the child for ever; the manager
// starts another run after 10 s anyway.
constexpr std::chrono::milliseconds kStartLimit{std::chrono::minutes(5)};

}  // namespace

void set_start_quota_setter(quota_setter_f f) { quota_setter() = std::move(f); }
void set_start_volume_holder(volume_holder_f f) { volume_holder() = std::move(f); }

FileLock take_start_lock(const std::string& name, const std::string& path) {
  // The lock is returned even when it was not had, so the caller must check held() itself.
  FileLock lock(path, kStartLockWait);
  if (!lock.held())
    get_deflog()->warn("{} not started now, another start of it is under way or its lock is unusable: {}", name,
                       lock.why_not_held(path));
  return lock;
}

std::optional<ContainerResult> ssh_key_wait(const ContainerResult& prev, const Container& c,
                                            const stream_f& stream, double now) {
  auto it = c.labels_.find("tarn.vm.wait_ssh");
  // For example, a key of "ab" waits and "abc" does not; the wait text is streamed on every pass
  // that still waits.
  if (it == c.labels_.end() || it->second != "y" || c.SSHpubkey_.size() > 2) return std::nullopt;
  if (stream) stream(kKeyWaitText, 0.0);
  if (prev.state == ContainerResult::PENDING) {
    // prev is returned unchanged, so the 15 s counts from the first wait: with prev.time 100, now
    // 110 still waits, and from 115 on the start goes ahead.
    if (now < prev.time + kSshKeyWait) return prev;
    if (stream) stream(kKeyWaitGiveUpText, 0.0);
    return std::nullopt;
  }
  // A failed start goes on with its schedule; a fresh wait would restart it
  // for ever and the final failure would never be reported.
  if (prev.state == ContainerResult::FAILED) return std::nullopt;
  // A fresh wait whose start time is now.
  return ContainerResult::pending(now);
}

bool quota_applies(const std::string& path, const std::string& size) {
  // For example, ("/var/lib/docker/overlay2/x/diff", "10G") is false.
  return !path.empty() && !size.empty() && size != "0" && path.find("overlay2") == std::string::npos;
}

std::optional<bool> container_may_run(const json& inspected) {
  if (!inspected.is_object()) return std::nullopt;
  auto state = inspected.find("State");
  if (state == inspected.end() || !state->is_object()) return std::nullopt;
  bool any = false;
  // Each of the three flags must be present and boolean; one missing makes the whole state
  // unreadable rather than "not running".
  for (const char* flag : {"Running", "Paused", "Restarting"}) {
    auto it = state->find(flag);
    if (it == state->end() || !it->is_boolean()) return std::nullopt;
    any = any || it->get<bool>();
  }
  return any;
}

std::optional<std::string> apply_start_quota(const std::string& name) {
  ExecOut out = run_docker_query({"docker", "inspect", name});
  json doc = json::parse(out.out);
  if (!doc.is_array() || doc.empty()) return std::nullopt;
  const std::string path = OstridList::get_container_writeable_path(doc[0]);
  std::string size;
  try {
    // A missing or non-text size throws here and counts as no size.
    size = doc[0].at(json::json_pointer("/HostConfig/StorageOpt/size")).get<std::string>();
  } catch (...) {
    size.clear();
  }
  // Returns before the state is read, so an instance with no size is never refused.
  if (size.empty() || size == "0") return std::nullopt;
  const bool quota = quota_applies(path, size);
  const auto dirs = anonymous_volume_dirs(doc[0]);
  // Nothing to do, for example on overlay2 with no anonymous volumes.
  if (!quota && dirs.empty()) return std::nullopt;
  // Both walk the renter's tree: never while the renter's programs run
  // there. An instance that runs was started by an earlier start (under the
  // same lock, after its walk).
  const auto may_run = container_may_run(doc[0]);
  if (!may_run) return "docker does not tell whether the instance runs";
  if (*may_run) {
    get_deflog()->info("{} runs already: its quota and volumes are left as they are", name);
    return std::nullopt;
  }
  if (quota) {
    if (quota_setter())
      quota_setter()(name, path, size);
    else
      setup_xfs_project_quota(name, path, size);
  }
  // The volumes are held even when the quota was skipped, as long as there are any.
  return volume_holder() ? volume_holder()(path, dirs) : hold_volumes_to_layer(path, dirs);
}

std::optional<std::pair<int, std::string>> docker_start_like(const std::string& action, const std::string& name,
                                                             const stream_f& stream) {
  SubprocessUnsafe p(std::vector<std::string>{"docker", action, name}, "", kStartLimit);
  std::string err;
  // Without a stream, it answers true so that reading goes on.
  auto to_stream = [&stream](const std::string& piece, double last) { return stream ? stream(piece, last) : true; };
  auto collect = [&](const std::string& piece, double last) {
    err += piece;
    to_stream(piece, last);
    return true;  // collected: never offered again
  };
  // Standard error goes both into err and to the stream; no status gives no value, which Start
  // turns into bad_optional_access.
  std::optional<int> status = p.output(to_stream, collect);
  if (!status) return std::nullopt;
  return std::make_pair(*status, err);
}

std::optional<std::string> start_log_id(const std::string& inspect_output) {
  std::string id = boost::algorithm::trim_copy(inspect_output);
  // The quotes are trimmed because the format argument comes back wrapped in them.
  boost::algorithm::trim_if(id, [](char ch) { return ch == '\'' || ch == '"'; });
  // The 64 hexadecimal characters keep the id free of slashes and dots before it becomes part of
  // the file name that is read and unlinked.
  if (id.size() != 64) return std::nullopt;
  for (unsigned char ch : id)
    if (!std::isxdigit(ch)) return std::nullopt;
  return id;
}

std::string get_start_log(const Container& c) {
  // Names that are not instance names get "" without docker being asked.
  if (!is_instance_name(c.name_)) return "";
  auto [status, out] = execvp_checked_({"docker", "inspect", "--format='{{.Id}}'", c.name_}, {});
  if (status != 0) return "";
  auto id = start_log_id(out);
  if (!id) {
    get_deflog()->warn("{}: docker id not usable for the start log", c.name_);
    return "";
  }
  const std::string path = *id + ".start.log";
  std::string text = tarn::file_to_string(path);
  ::unlink(path.c_str());
  return text;
}

}  // namespace tarn
