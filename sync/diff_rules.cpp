/*
 * Helpers for the diff rules: migration protection files, per-container GPU-index files and the
 * state table that maps a current and a target state to one action. The protection directory is
 * process-wide state, so set_protection_dir must run before the reads and removals of a pass.
 * GPU-index paths are relative, so they resolve against the working directory.
 */
#include "sync/diff_rules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "foundation/fileutil.h"
#include "foundation/names.h"
#include "foundation/strutil.h"
#include "instances/OstridList.h"

namespace tarn {
namespace {

// A function-local static, so the setter and every later read share one value.
std::string& protection_dir_ref() {
  static std::string d = "/var/lib/tarnix_ostrid/data/protected_instances";
  return d;
}

std::string protection_path(const std::string& name) { return protection_dir_ref() + "/" + name; }

}  // namespace

void set_protection_dir(const std::string& dir) { protection_dir_ref() = dir; }
const std::string& protection_dir() { return protection_dir_ref(); }

std::string read_protection(const std::string& name) {
  // A name that fails is_instance_name reads as unprotected and never becomes a path.
  if (!is_instance_name(name)) return "";
  return ::file_to_string(protection_path(name));
}

void remove_protection(const std::string& name) {
  if (is_instance_name(name)) ::unlink(protection_path(name).c_str());
}

std::string gpu_idx_text(const std::string& value) {
  std::string text;
  for (const auto& piece : split(value, ","))
    text += std::to_string(std::strtol(piece.c_str(), nullptr, 10)) + "\n";
  return text;
}

bool refresh_container_gpu_idxs(const Container& c, const Container& t) {
  if (c.id_.empty()) return false;
  auto it = t.env_.find("NVIDIA_VISIBLE_DEVICES");
  if (it == t.env_.end()) return false;
  // The id names a file: docker ids are hexadecimal, anything else is refused.
  for (unsigned char ch : c.id_)
    if (!std::isxdigit(ch)) return false;
  const std::string text = gpu_idx_text(it->second);
  const std::string path = "container_gpu_idxs/" + c.id_;
  const std::string old = ::file_to_string(path);
  // An empty old file means the first write, which returns false below, so it forces no restart.
  if (old == text) return false;
  // A running instance keeps its file until it has stopped, so the stop is
  // derived again at every pass until docker reports it stopped.
  if (!old.empty() && c.status_ == "running") return true;
  ::mkdir("container_gpu_idxs", 0755);
  tarn::string_to_file(text, path);
  return !old.empty();
}

ContainerResult StopPaused(ContainerResult prev, const std::string& name) {
  // A name accept_instance_name refuses skips the unpause and goes straight to Stop.
  if (!accept_instance_name(name)) return tarn::Stop(prev, name);
  run_docker_query({"docker", "unpause", name});
  return tarn::Stop(prev, name);
}

StateAction state_action(const std::string& cur, const std::string& targ) {
  const bool t_settled = diffdetail::settled_state(targ);
  if (cur == "running") {
    if (targ == "paused") return StateAction::pause;
    if (t_settled) return StateAction::stop;
    return StateAction::error;
  }
  if (cur == "paused") {
    if (t_settled) return StateAction::stop_paused;
    if (targ == "running") return StateAction::start;
    return StateAction::error;
  }
  // For example, "created" to "exited" settles with no command, while "running" to "created" is an
  // error because "created" is not settled.
  if (diffdetail::settled_state(cur) || cur == "created") {
    if (targ == "running" || targ == "paused") return StateAction::start;
    if (t_settled) return StateAction::settle;
  }
  return StateAction::error;
}

}  // namespace tarn
