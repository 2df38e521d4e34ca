/*
 * Decides whether a container that a creation left in docker's "created" state is finished, still
 * being made, or abandoned, and removes what is abandoned. making_of is the core: it reads the
 * creation label, asks creator_of whether the named process still lives in this boot, and asks
 * launch_in whether /.launch exists. launch_in looks in the writable layer first and falls back to
 * "docker container diff". left_half_made builds the Container record from a fresh docker
 * inspection and its image's labels, calls making_of, and ends a lingering creation before
 * reporting the container as left.
 */
#include "create/half_made.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include "foundation/json_limited.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/proc_stat.h"
#include "foundation/strutil.h"
#include "instances/Command.h"
#include "instances/docker_time.h"
#include "instances/lifecycle.h"
#include "sync/ContainerAsyncMgr.h"

namespace tarn {

namespace {

// Nesting of a docker inspect array of one container, with room to spare.
constexpr int kInspectDepth = 16;

// Rejects the empty string and caps the length, so the strtol and strtoull calls that follow get
// only short runs of ASCII digits.
bool digits(const std::string& s, size_t most) {
  return !s.empty() && s.size() <= most && s.find_first_not_of("0123456789") == std::string::npos;
}

// A runner the caller supplies is used as it is, without `bound`; only an empty one becomes the
// bounded docker runner.
ArgvRunner bounded_or(const ArgvRunner& run, std::chrono::milliseconds bound) {
  if (run) return run;
  return [bound](const std::vector<std::string>& argv) { return run_argv_bounded(argv, bound); };
}

// The layer is docker's directory; only the name in it is the container's.
Launch launch_in_layer(const std::string& layer) {
  // O_PATH lets the directory be opened for a relative fstatat without needing read permission on
  // it.
  const int dir = ::open(layer.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Launch::unknown;
  struct stat st {};
  const int got = ::fstatat(dir, ".launch", &st, AT_SYMLINK_NOFOLLOW);
  // errno is saved before close, which may overwrite it.
  const int err = errno;
  ::close(dir);
  // Only ENOENT counts as missing; a permission or I/O error leaves the answer unknown.
  if (got != 0) return err == ENOENT ? Launch::missing : Launch::unknown;
  // With AT_SYMLINK_NOFOLLOW, a link or directory named .launch is not a regular file and gives
  // unknown.
  return S_ISREG(st.st_mode) ? Launch::present : Launch::unknown;
}

Launch launch_in_changes(const std::string& name, const ArgvRunner& run) {
  ExecOut r = run({"docker", "container", "diff", name});
  // A failing or timed-out docker call tells nothing, so it gives unknown rather than missing.
  if (r.status != 0) return Launch::unknown;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line))
    if (line == "A /.launch" || line == "C /.launch") return Launch::present;
  return Launch::missing;
}

// A docker `{{json .Config.Labels}}` answer as a map (null: none); nothing
// when it has another shape.
std::optional<std::map<std::string, std::string>> labels_in(const std::string& out) {
  try {
    // Labels are a flat string map, so a nesting depth of 4 is enough; JSON null means the image
    // has no labels.
    const json j = parse_json_limited(out, 4);
    if (j.is_null()) return std::map<std::string, std::string>();
    if (!j.is_object()) return std::nullopt;
    return j.get<std::map<std::string, std::string>>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The process a label value names, when it has the label's shape.
struct NamedProcess {
  pid_t pid = 0;
  unsigned long long start_ticks = 0;
  std::string boot;
};
// For example, "1234:567890:abc" gives pid 1234, start ticks 567890 and boot "abc". A value with a
// fourth ':' part, a sign or a non-digit is rejected.
std::optional<NamedProcess> named_process(const std::string& value) {
  const auto parts = split(value, ":");
  if (parts.size() != 3 || !digits(parts[0], 10) || !digits(parts[1], 20) || parts[2].empty()) return std::nullopt;
  const long pid = std::strtol(parts[0].c_str(), nullptr, 10);
  // pid 0 and pid 1 are never taken as a creation's process.
  if (pid <= 1 || pid > 0x3fffffff) return std::nullopt;
  return NamedProcess{static_cast<pid_t>(pid), std::strtoull(parts[1].c_str(), nullptr, 10), parts[2]};
}

// Created longer ago than a creation may run: whatever its label's process
// does now, it is no creation that will still finish it.
bool past_time_out(const Container& c) {
  // An empty or unparsable creation time counts as not past the time-out.
  if (c.Created_.empty()) return false;
  const auto created = parse_docker_time(c.Created_);
  return created && now_seconds() - static_cast<double>(*created) > command_timeout(Command::Create);
}

}  // namespace

Creator creator_of(const std::string& value, const std::string& proc_root) {
  const auto named = named_process(value);
  // Without this host's boot id, no label can be matched, so nothing is judged gone.
  if (!named || boot_id().empty()) return Creator::unknown;
  if (named->boot != boot_id()) return Creator::gone;
  // Matching the start ticks keeps a reused pid from passing for the creation.
  return process_is(named->pid, named->start_ticks, proc_root) ? Creator::runs : Creator::gone;
}

std::string creation_label_value(pid_t pid, unsigned long long start_ticks) {
  // An empty value is what making_of reads as "no label", so such a container is never judged.
  if (boot_id().empty()) return "";
  return std::to_string(pid) + ":" + std::to_string(start_ticks) + ":" + boot_id();
}

Launch launch_in(const Container& c, const ArgvRunner& run) {
  if (!c.writeable_path_.empty()) {
    const Launch in_layer = launch_in_layer(c.writeable_path_);
    if (in_layer != Launch::unknown) return in_layer;
  }
  // The name is checked before it is handed to docker as an argument.
  if (!is_instance_name(c.name_)) return Launch::unknown;
  return launch_in_changes(c.name_, run ? run : ArgvRunner(run_docker_query));
}

Making making_of(const Container& c, const ArgvRunner& run, const std::string& proc_root) {
  if (c.status_ != "created") return Making::none;
  auto label = c.labels_.find(kCreationLabel);
  const bool checked = label != c.labels_.end();
  // The checked label wins. Otherwise the unchecked value is used, but it can only reach finished
  // or untold, never runs or left.
  const std::string& value = checked ? label->second : c.unchecked_creation_label_;
  if (value.empty()) return Making::none;
  const Creator creator = creator_of(value, proc_root);
  // A label of another shape is not ours, so the container is left alone.
  if (creator == Creator::unknown) return Making::none;
  const Launch launch = launch_in(c, run);
  if (launch == Launch::present) return Making::finished;
  if (launch == Launch::unknown || !checked) return Making::untold;
  // Example: a checked label, no /.launch, and a creator that still runs but was created beyond
  // the Create time-out gives left.
  return creator == Creator::runs && !past_time_out(c) ? Making::runs : Making::left;
}

void end_creation_of(const Container& c) {
  auto label = c.labels_.find(kCreationLabel);
  if (label == c.labels_.end()) return;
  const auto named = named_process(label->second);
  // Only a process of this boot can be ended; a label from another boot names no live process.
  if (named && !boot_id().empty() && named->boot == boot_id())
    asyncdetail::end_recorded(named->pid, named->start_ticks);
}

bool left_half_made(const std::string& name, const ArgvRunner& run, const std::string& proc_root) {
  if (!is_instance_name(name)) return false;
  const ArgvRunner docker = bounded_or(run, kLeftoverBound);
  ExecOut inspected = docker({"docker", "container", "inspect", name});
  if (inspected.status != 0) return false;
  try {
    const json all = parse_json_limited(inspected.out, kInspectDepth);
    // Exactly one container object is expected for one name; anything else reads as "docker did
    // not tell".
    if (!all.is_array() || all.size() != 1 || !all[0].is_object()) return false;
    const json& obj = all[0];
    Container c = obj.get<Container>();
    // Guards against docker resolving `name` to a different container, for instance by ID prefix.
    if (c.name_ != name) return false;
    // The layer path is looked up with `run` as given, not with the bounded `docker` runner.
    c.writeable_path_ = OstridList::get_container_writeable_path(obj, run);
    // The image's own labels are the renter's, not a creation's.
    std::optional<std::map<std::string, std::string>> of_image;
    if (auto image = obj.find("Image"); image != obj.end() && image->is_string()) {
      ExecOut i = docker({"docker", "image", "inspect", "--format", "{{json .Config.Labels}}",
                         image->get<std::string>()});
      // A failing image inspection leaves `of_image` empty, so apply_daemon_labels is given null
      // rather than an empty map.
      if (i.status == 0) of_image = labels_in(i.out);
    }
    apply_daemon_labels(c, of_image ? &*of_image : nullptr);
    if (making_of(c, docker, proc_root) != Making::left) return false;
    // The creation is ended before true is returned, so it cannot go on working on a container the
    // caller removes.
    end_creation_of(c);
    return true;
  } catch (const std::exception& e) {
    get_deflog()->warn("!{} docker's inspection of the container did not read: {}", name, e.what());
    return false;
  }
}

bool remove_instance_container(const std::string& name, const ArgvRunner& run) {
  // docker rm -f succeeds for a container that is gone already.
  ExecOut r = bounded_or(run, kLeftoverBound)({"docker", "rm", "-f", "-v", name});
  if (r.status == 0) return true;
  get_deflog()->error("!{} could not remove the container: exit {} {}", name, r.status,
                      escape_controls(r.err.substr(0, 200)));
  return false;
}

}  // namespace tarn
