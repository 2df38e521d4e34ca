/*
 * Builds an instance's setup layer on a base image by running each RUN step of a fragment in its
 * own container and committing it, each step starting from the image the previous one committed.
 * parse_setup_steps and read_base_image turn the fragment and inspect output into the SetupBuild
 * that run_setup_build consumes; each RUN uses the shell and user the earlier SHELL and USER lines
 * left. A tag whose history shows this fragment on this base is reused as is, and containers of
 * creations whose process is gone are removed first. Only the last commit carries the final USER,
 * ENTRYPOINT and tag.
 */
#include "create/setup_build.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "create/creation_images.h"
#include "foundation/fileutil.h"
#include "foundation/json_limited.h"
#include "foundation/json_out.h"
#include "foundation/log.h"
#include "foundation/names.h"
#include "foundation/private_files.h"
#include "foundation/proc_stat.h"
#include "foundation/run_streamed.h"
#include "foundation/strutil.h"
#include "instances/OstridList.h"
#include "instances/records.h"

namespace tarn {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Bounds of the docker commands around a step (the step itself has what is
// left of the build's time); a removal runs even after the build's time.
constexpr std::chrono::seconds kStepCommand{600};
// Bound for the docker inspect, history, rm and rmi calls made here.
constexpr std::chrono::seconds kQuery{60};
// Nesting limit for docker's JSON read here; deeper input throws and counts as unreadable.
constexpr int kJsonDepth = 16;

// Build containers are named <prefix><instance digits>-<pid>-<8 hex>-<step>:
// never an instance name, and the attempt's process tells whether it is left.
const std::string kContainerPrefix = "ostrid-setup-";

// Used when the base image declares no shell or an empty one.
const std::vector<std::string> kDefaultShell{"/bin/sh", "-c"};

// A JSON list of strings docker can run: at least one, a program, no NUL.
std::optional<std::vector<std::string>> shell_of(const json& j) {
  if (!j.is_array() || j.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : j) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
    if (out.back().find('\0') != std::string::npos) return std::nullopt;
  }
  // Only the first element must be non-empty, because it becomes the container's --entrypoint
  // program.
  if (out.front().empty()) return std::nullopt;
  return out;
}

std::string first_line_of(const std::string& s) {
  // With no line end, substr keeps the whole string. The line is cut to 300 bytes before escaping,
  // so the escaped text may be longer.
  std::string l = s.substr(0, s.find('\n'));
  return escape_controls(l.substr(0, 300));
}

// The result is negative once the deadline has passed; callers test count() <= 0 or clamp it to 1
// ms.
milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
}

// Whether container `name` is gone or going (logged when not); `run` runs
// docker when given. Two creations' passes may meet the same left container:
// the one whose removal docker already runs counts it as going. (docker's
// own words with the name, since a failed removal may quote a step's file
// names.)
bool remove_container(const std::string& name, const ArgvRunner& run = {}) {
  const std::vector<std::string> argv{"docker", "rm", "-f", "-v", name};
  // A given runner lets remove_left_setup_containers use its own docker runner; otherwise the
  // removal is bounded by kQuery.
  ExecOut r = run ? run(argv) : run_argv_bounded(argv, kQuery);
  if (r.status == 0 || r.err.find("No such container") != std::string::npos ||
      r.err.find("removal of container " + name + " is already in progress") != std::string::npos)
    return true;
  get_deflog()->error("setup build: could not remove container {}: exit {} {}", name, r.status, first_line_of(r.err));
  return false;
}

// The container of one step, removed with its anonymous volumes however the
// step ends.
struct StepContainer {
  std::string name;
  // Clearing the name makes a second call a no-op, such as the destructor's after failed() has
  // already removed the container.
  void remove() {
    if (!name.empty()) remove_container(name);
    name.clear();
  }
  // An exception escaping a destructor would end the process, so any exception from the removal is
  // swallowed here.
  ~StepContainer() {
    try {
      remove();
    } catch (...) {
    }
  }
};

// The process id in a build container's name, 0 when it is no such name.
long attempt_pid(const std::string& name) {
  if (name.compare(0, kContainerPrefix.size(), kContainerPrefix) != 0) return 0;
  // Example: ostrid-setup-123-4567-0a1b2c3d-2 splits into 123, 4567, 0a1b2c3d and 2 and gives
  // 4567. An extra dash or upper-case hex gives 0.
  const auto parts = split(name.substr(kContainerPrefix.size()), "-");
  auto made_of = [](const std::string& p, const char* set, size_t most) {
    return !p.empty() && p.size() <= most && p.find_first_not_of(set) == std::string::npos;
  };
  const char* digits = "0123456789";
  if (parts.size() != 4 || !made_of(parts[0], digits, 20) || !made_of(parts[1], digits, 10) ||
      parts[2].size() != 8 || !made_of(parts[2], "0123456789abcdef", 8) || !made_of(parts[3], digits, 10))
    return 0;
  return std::strtol(parts[1].c_str(), nullptr, 10);
}

// "<pid>:<start ticks>" of this process; "" when /proc does not tell.
std::string this_creator() {
  // The start ticks tie the label to one run of a process even if its pid is later reused. Zero
  // ticks count as unknown and give "", which run_setup_build refuses.
  auto st = read_proc_stat(::getpid());
  if (!st || st->start_ticks == 0) return std::string();
  return std::to_string(st->pid) + ":" + std::to_string(st->start_ticks);
}

bool all_digits(const std::string& s, size_t most) {
  return !s.empty() && s.size() <= most && s.find_first_not_of("0123456789") == std::string::npos;
}

// The mount points of the volumes docker gave container `name`, or nothing
// when it does not tell.
std::optional<std::vector<std::string>> volume_mounts(const DockerContext& ctx, const std::string& name) {
  ExecOut r = run_argv_bounded(ctx.docker_args({"container", "inspect", "--format", "{{json .Mounts}}", name}), kQuery);
  if (r.status != 0) return std::nullopt;
  try {
    const json j = parse_json_limited(r.out, kJsonDepth);
    std::vector<std::string> out;
    // Mounts of other types, such as the --tmpfs ones the build adds, are skipped. A missing Type
    // or Destination throws and gives nothing.
    for (const auto& m : j) {
      const std::string type = m.at("Type").get<std::string>();
      if (type == "volume") out.push_back(m.at("Destination").get<std::string>());
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct StepState {
  bool oom = false;
  // Stays -1 unless docker reports an exit code.
  long exit_code = -1;
  std::string error;
};

std::optional<StepState> step_state(const DockerContext& ctx, const std::string& name) {
  ExecOut r = run_argv_bounded(ctx.docker_args({"container", "inspect", "--format", "{{json .State}}", name}), kQuery);
  if (r.status != 0) return std::nullopt;
  try {
    json j = parse_json_limited(r.out, kJsonDepth);
    StepState s;
    // OOMKilled and ExitCode are required, and a missing or mistyped one leaves the state unknown;
    // Error is optional.
    s.oom = j.at("OOMKilled").get<bool>();
    s.exit_code = j.at("ExitCode").get<long>();
    if (j.contains("Error") && j["Error"].is_string()) s.error = j["Error"].get<std::string>();
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Accepts one instruction per non-blank line: the word, one space, then the text. The words are
// RUN, USER, SHELL with a JSON array, and ENTRYPOINT in shell form. Any other line, or a fragment
// without both a RUN and an ENTRYPOINT, refuses the whole fragment. Example: "USER app\nRUN
// make\nENTRYPOINT ./serve" gives three steps.
std::optional<std::vector<SetupStep>> parse_setup_steps(const std::string& fragment) {
  std::vector<SetupStep> steps;
  bool run = false, entry = false;
  for (const auto& line : split(fragment, "\n")) {
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    // A trailing backslash would continue onto the next line, which this line-by-line parser does
    // not join, so the fragment is refused.
    if (line.back() == '\\') return std::nullopt;
    const size_t sp = line.find(' ');
    // A word with no text after it is refused, as "RUN" and "RUN " are; a tab after the word also
    // counts as no space.
    if (sp == std::string::npos || sp + 1 == line.size()) return std::nullopt;
    const std::string word = line.substr(0, sp), rest = line.substr(sp + 1);
    SetupStep s;
    s.text = rest;
    if (word == "USER") {
      s.kind = SetupStep::Kind::user;
    } else if (word == "RUN") {
      s.kind = SetupStep::Kind::run;
      run = true;
    } else if (word == "ENTRYPOINT" && rest.front() != '[') {
      s.kind = SetupStep::Kind::entrypoint;
      entry = true;
    } else if (word == "SHELL") {
      const json j = json::parse(rest, nullptr, false);
      auto shell = j.is_discarded() ? std::nullopt : shell_of(j);
      if (!shell) return std::nullopt;
      s.kind = SetupStep::Kind::shell;
      s.text.clear();
      s.shell = std::move(*shell);
    } else {
      return std::nullopt;
    }
    steps.push_back(std::move(s));
  }
  if (!run || !entry) return std::nullopt;
  return steps;
}

// Reads an object with id and config. OnBuild and Volumes may be absent or null, but any other
// type of either refuses the image. OnBuild is kept only as a count, and an absent or empty Shell
// falls back to kDefaultShell.
std::optional<BaseImage> read_base_image(const std::string& inspect_output) {
  try {
    const json j = parse_json_limited(inspect_output, kJsonDepth);
    BaseImage b;
    b.id = j.at("id").get<std::string>();
    if (!is_full_image_id(b.id)) return std::nullopt;
    const json& config = j.at("config");
    if (!config.is_object()) return std::nullopt;
    // An absent key is read as this null value, so absence and null pass the same type test.
    const json none;
    const json& onbuild = config.contains("OnBuild") ? config["OnBuild"] : none;
    if (onbuild.is_array())
      b.onbuild = onbuild.size();
    else if (!onbuild.is_null())
      return std::nullopt;
    const json& volumes = config.contains("Volumes") ? config["Volumes"] : none;
    if (volumes.is_object()) {
      // Only the mount points, which are the object's keys, are kept.
      for (const auto& [point, ignored] : volumes.items()) b.volumes.push_back(point);
    } else if (!volumes.is_null()) {
      return std::nullopt;
    }
    const json& shell = config.contains("Shell") ? config["Shell"] : none;
    if (shell.is_null() || (shell.is_array() && shell.empty())) {
      b.shell = kDefaultShell;
    } else {
      auto s = shell_of(shell);
      if (!s) return std::nullopt;
      b.shell = std::move(*s);
    }
    return b;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Cleans lexically, never touching the file system: empty and "." parts drop, and ".." removes the
// part before it without climbing above the root. Example: //data/./x/../y gives /data/y, and /..
// gives /.
std::string clean_mount_point(const std::string& path) {
  std::vector<std::string> kept;
  for (const auto& part : split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string out;
  for (const auto& part : kept) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::optional<std::vector<std::string>> step_volume_args(const std::vector<std::string>& volumes,
                                                          const std::string& size, std::string& why) {
  // No volumes need no tmpfs and no memory limit.
  if (volumes.empty()) return std::vector<std::string>();
  // Each tmpfs is sized by the container's --memory value, so without one the volumes cannot be
  // bounded and the build is refused.
  if (size.empty() || size == "none") {
    why = "no memory limit to hold them";
    return std::nullopt;
  }
  std::vector<std::string> args;
  for (const auto& v : volumes) {
    const std::string point = clean_mount_point(v);
    const bool controls = std::any_of(v.begin(), v.end(), [](char ch) {
      return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
    });
    // The raw path must be absolute and free of ':' and control bytes, since ':' starts the
    // --tmpfs options; a path that cleans to the root is refused too. Example: /var/lib/db with
    // size 2g gives --tmpfs /var/lib/db:size=2g.
    if (v.empty() || v.front() != '/' || point == "/" || v.find(':') != std::string::npos || controls) {
      why = "the volume " + escape_controls(v.substr(0, 96)) + " cannot be mounted in memory";
      return std::nullopt;
    }
    args.insert(args.end(), {"--tmpfs", point + ":size=" + size});
  }
  return args;
}

// Names that do not fit the build's pattern never count as left. Without a creator label, the pid
// in the name decides. A malformed label counts as left; otherwise the label's pid and start ticks
// must name no running process.
bool setup_container_left(const std::string& name, const std::string& creator, const std::string& proc_root) {
  const long named = attempt_pid(name);
  if (named <= 0) return false;
  if (creator.empty()) return !process_runs(named);
  const size_t colon = creator.find(':');
  if (colon == std::string::npos) return true;
  const std::string pid = creator.substr(0, colon), ticks = creator.substr(colon + 1);
  if (!all_digits(pid, 10) || !all_digits(ticks, 20)) return true;
  const long p = std::strtol(pid.c_str(), nullptr, 10);
  // A label whose pid is 1 or less, or above this bound, counts as left.
  if (p <= 1 || p > 0x3fffffff) return true;
  return !process_is(static_cast<pid_t>(p), std::strtoull(ticks.c_str(), nullptr, 10), proc_root);
}

std::vector<std::string> remove_left_setup_containers(const ArgvRunner& run, const std::string& proc_root) {
  const ArgvRunner docker = run ? run : ArgvRunner(run_docker_query);
  // The ^ anchors docker's name filter to the prefix. Each output line is the name, a tab, then
  // the creator label's value.
  ExecOut r = docker({"docker", "container", "ls", "-a", "--filter", "name=^" + kContainerPrefix, "--format",
                      std::string("{{.Names}}\t{{.Label \"") + kCreatorLabel + "\"}}"});
  std::vector<std::string> removed;
  if (r.status != 0) {
    get_deflog()->warn("setup build: cannot list build containers: exit {} {}", r.status, first_line_of(r.err));
    return removed;
  }
  for (const auto& line : split(r.out, "\n")) {
    const size_t tab = line.find('\t');
    // Without a tab the creator is empty, so the pid in the name decides.
    const std::string name = line.substr(0, tab), creator = tab == std::string::npos ? "" : line.substr(tab + 1);
    if (!setup_container_left(name, creator, proc_root)) continue;
    get_deflog()->info("setup build: removing {}, left by a creation that no longer runs", name);
    // Only containers that were removed, already gone or already being removed are returned.
    if (remove_container(name, docker)) removed.push_back(name);
  }
  return removed;
}

// The message names the fragment by its SHA-256, so a tag committed from another fragment stops
// matching in is_own_setup_image.
std::string setup_commit_message(const std::string& fragment) { return "ostrid setup layer " + sha256_hex(fragment); }

// History lines run newest first, one JSON object each. The tag counts as this build's own when
// the newest layer's comment equals message, the top runs layers have full ids, and the layer
// below them is base_id. Example: runs 2 needs at least three lines with ids[2] equal to the base.
bool is_own_setup_image(const std::string& history_output, const std::string& base_id, std::size_t runs,
                        const std::string& message) {
  if (runs == 0) return false;
  std::vector<std::string> ids;
  std::string newest_comment;
  for (const auto& line : split(history_output, "\n")) {
    if (line.empty()) continue;
    const json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("ID") || !j["ID"].is_string()) return false;
    if (ids.empty()) {
      if (!j.contains("Comment") || !j["Comment"].is_string()) return false;
      newest_comment = j["Comment"].get<std::string>();
    }
    ids.push_back(j["ID"].get<std::string>());
    // Reading stops after runs + 1 ids, so later lines are never parsed.
    if (ids.size() > runs) break;
  }
  if (ids.size() <= runs || newest_comment != message || ids[runs] != base_id) return false;
  // Images pulled from a registry show no id below their own ("<missing>").
  return std::all_of(ids.begin(), ids.begin() + static_cast<long>(runs), is_full_image_id);
}

// The first non-empty line is the newest layer, the tagged image itself; a malformed first line
// gives "".
std::string history_image_id(const std::string& history_output) {
  for (const auto& line : split(history_output, "\n")) {
    if (line.empty()) continue;
    const json j = json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("ID") || !j["ID"].is_string() || !is_full_image_id(j["ID"].get<std::string>()))
      return std::string();
    return j["ID"].get<std::string>();
  }
  return std::string();
}

std::string limit_value(const std::vector<std::string>& limit_args, const std::string& flag) {
  auto it = std::find(limit_args.begin(), limit_args.end(), flag);
  // Only the separate-argument form is found. Example: {"--memory","2g"} gives "2g" for --memory
  // and "none" for --cpus, as it would for "--memory=2g".
  return it != limit_args.end() && it + 1 != limit_args.end() ? *(it + 1) : std::string("none");
}

std::string limits_text(const std::vector<std::string>& limit_args) {
  auto value = [&](const std::string& flag) { return limit_value(limit_args, flag); };
  return "memory " + value("--memory") + ", " + value("--cpus") + " CPUs, " + value("--pids-limit") +
         " processes, shared memory " + value("--shm-size");
}

SetupOutcome run_setup_build(const DockerContext& ctx, const SetupBuild& b, const stream_fn& stream,
                             std::chrono::steady_clock::time_point deadline) {
  auto log = get_deflog();
  const std::size_t runs = static_cast<std::size_t>(
      std::count_if(b.steps.begin(), b.steps.end(), [](const SetupStep& s) { return s.kind == SetupStep::Kind::run; }));
  SetupOutcome out;
  // parse_setup_steps never yields steps without a RUN, and read_base_image never yields an empty
  // shell, so these cases count as internal errors.
  if (!is_instance_name(b.name) || runs == 0 || b.base.shell.empty()) {
    out.error = "Error: internal error in the setup-layer build";
    return out;
  }

  ExecOut history =
      run_argv_bounded(ctx.docker_args({"image", "history", "--no-trunc", "--format", "{{json .}}", b.tag}), kQuery);
  // A failed history query only skips reuse. On reuse no step runs, and the id comes from the same
  // history output.
  if (history.status == 0 && is_own_setup_image(history.out, b.base.id, runs, b.message)) {
    log->info("{} setup build: {} was built from {} before, used again", b.name, b.tag, b.base.id);
    out.ok = out.reused = true;
    out.image_id = history_image_id(history.out);
    return out;
  }
  // Leftovers of dead creations are cleared before this build adds containers of its own.
  remove_left_setup_containers();
  const std::string creator = this_creator();
  std::string volumes_why;
  const auto volume_args = step_volume_args(b.base.volumes, limit_value(b.limits, "--memory"), volumes_why);
  // The creator label and the volumes' tmpfs arguments must both be ready before any container is
  // made.
  if (creator.empty() || !volume_args) {
    out.error = creator.empty() ? "Error: internal error in the setup-layer build"
                                : "Error: the image's volumes cannot be held during the setup build: " + volumes_why;
    log->error("{} setup build: {}", b.name, out.error);
    return out;
  }

  // The derived image's user and entry point, as the fragment leaves them.
  std::string final_user;
  // Only the last ENTRYPOINT counts, run by the shell in force at that line with its text as the
  // final argument. Example: SHELL ["/bin/bash","-c"] then ENTRYPOINT ./serve gives
  // ["/bin/bash","-c","./serve"].
  std::vector<std::string> entrypoint;
  {
    std::vector<std::string> shell = b.base.shell;
    for (const auto& s : b.steps) {
      if (s.kind == SetupStep::Kind::user) final_user = s.text;
      if (s.kind == SetupStep::Kind::shell) shell = s.shell;
      if (s.kind == SetupStep::Kind::entrypoint) {
        entrypoint = shell;
        entrypoint.push_back(s.text);
      }
    }
  }

  // The name must fit attempt_pid's pattern: the instance name after its first two characters,
  // this pid, random hex, then the step number appended below.
  const std::string prefix =
      kContainerPrefix + b.name.substr(2) + "-" + std::to_string(::getpid()) + "-" + random_hex(4) + "-";
  const std::string limits = limits_text(b.limits);
  std::string current = b.base.id;  // the image the next step runs in
  std::string made;                 // the newest image this build committed
  // Every failure returns through here so the step's container and this build's images are
  // removed. A timeout returns an empty error with timed_out set.
  auto failed = [&](StepContainer& container, const std::string& why, bool timed_out = false) {
    // The step's container first: it holds the image below it. The newest
    // image is untagged, so its parents of this build go with it.
    container.remove();
    if (!made.empty()) run_argv_bounded({"docker", "rmi", made}, kQuery);
    out.error = why;
    out.timed_out = timed_out;
    return out;
  };

  std::vector<std::string> shell = b.base.shell;
  std::string user;
  std::size_t k = 0;
  for (const auto& s : b.steps) {
    // USER and SHELL lines apply to every later RUN step, in fragment order.
    if (s.kind == SetupStep::Kind::user) user = s.text;
    if (s.kind == SetupStep::Kind::shell) shell = s.shell;
    if (s.kind != SetupStep::Kind::run) continue;
    ++k;
    const std::string step = "setup step " + std::to_string(k) + " of " + std::to_string(runs);
    StepContainer container{prefix + std::to_string(k)};
    stream("Setup layer: step " + std::to_string(k) + "/" + std::to_string(runs) + "\n", 0);

    // The step's output reaches the build's stream through the attach
    // alone: docker keeps no log of it on the host's disk, outside the
    // instance's size and memory.
    std::vector<std::string> create{"create", "--name", container.name, "--label",
                                    std::string(kCreatorLabel) + "=" + creator, "--log-driver", "none"};
    create.insert(create.end(), b.limits.begin(), b.limits.end());
    create.insert(create.end(), volume_args->begin(), volume_args->end());
    if (!user.empty()) create.insert(create.end(), {"--user", user});
    // The shell's program becomes --entrypoint, and the rest of the shell plus the step text
    // follow the image as its command. Example: /bin/sh -c with "make" gives --entrypoint=/bin/sh
    // <image> -c make.
    create.push_back("--entrypoint=" + shell.front());
    create.push_back(current);
    create.insert(create.end(), shell.begin() + 1, shell.end());
    create.push_back(s.text);
    // Checked before each step, so an expired deadline makes no container.
    if (left_until(deadline).count() <= 0) return failed(container, "", true);
    // Bounded by what is left of the deadline and at most kStepCommand; status 124 is treated as
    // that bound running out.
    ExecOut c = run_argv_bounded(ctx.docker_args(create), std::min<milliseconds>(left_until(deadline), kStepCommand));
    if (c.status == 124) return failed(container, "", true);
    if (c.status != 0) {
      log->error("{} setup build: docker create of {} failed: exit {} {}", b.name, step, c.status, first_line_of(c.err));
      return failed(container, "Error: " + step + " could not be created: " + first_line_of(c.err));
    }
    if (!b.base.volumes.empty()) {
      // Every declared volume is on its tmpfs, none on a volume of docker's.
      auto mounted = volume_mounts(ctx, container.name);
      // A mount of type volume at any point fails the step, as do mounts docker does not report.
      if (!mounted || !mounted->empty()) {
        const std::string why = "Error: " + step + " got a volume that the build does not hold" +
                                (mounted ? " (" + escape_controls(mounted->front().substr(0, 96)) + ")" : "");
        log->error("{} setup build: {}", b.name, why);
        return failed(container, why);
      }
    }

    // The step runs for what is left of the deadline, clamped to at least 1 ms.
    StreamedRun run = run_streamed(ctx.docker_args({"start", "-a", container.name}), "", stream,
                                   std::max<milliseconds>(left_until(deadline), milliseconds(1)));
    if (run.status == 124) return failed(container, "", true);
    // The outcome comes from docker's record of the container. OOM is tested first, then a start
    // error, then a nonzero status from either the attach or the step.
    auto state = step_state(ctx, container.name);
    if (!state) return failed(container, "Error: " + step + ": docker did not tell how it ended");
    std::string why;
    if (state->oom)
      why = "Error: " + step + " went past the instance's memory limit of " + limit_value(b.limits, "--memory") +
            (b.base.volumes.empty() ? "" : " (what it wrote into the image's volumes counts against it)");
    else if (!state->error.empty())
      why = "Error: " + step + " could not start: " + first_line_of(state->error);
    else if (run.status != 0 || state->exit_code != 0)
      why = "Error: " + step + " ended with exit status " + std::to_string(state->exit_code) +
            " within the instance's limits (" + limits + ")";
    if (!why.empty()) {
      log->warn("{} setup build: {}", b.name, why);
      return failed(container, why);
    }

    std::vector<std::string> commit{"commit", "-m", b.message};
    const bool last = k == runs;
    if (last && !final_user.empty()) commit.insert(commit.end(), {"--change", "USER " + final_user});
    // The entry point is written in JSON exec form, so docker runs the array as given.
    if (last && !entrypoint.empty())
      commit.insert(commit.end(),
                    {"--change", "ENTRYPOINT " + json_out(json(entrypoint))});
    commit.push_back(container.name);
    // Only the last commit is tagged; earlier ones stay untagged and serve as the next step's
    // image.
    if (last) commit.push_back(b.tag);
    ExecOut m = run_argv_bounded(ctx.docker_args(commit), std::min<milliseconds>(
                                                               std::max(left_until(deadline), milliseconds(1)), kStepCommand));
    if (m.status == 124) return failed(container, "", true);
    // Trailing line ends are trimmed. An empty output gives npos + 1, that is 0, so the id is
    // empty and fails the check.
    std::string id = m.out.substr(0, m.out.find_last_not_of("\r\n") + 1);
    if (m.status != 0 || !is_full_image_id(id)) {
      log->error("{} setup build: docker commit of {} failed: exit {} {}", b.name, step, m.status,
                 first_line_of(m.err));
      return failed(container, "Error: " + step + " could not be committed: " + first_line_of(m.err));
    }
    // Every committed id is recorded under the creation's directory, intermediate ones included.
    if (!b.creating_dir.empty()) add_creation_image_id(b.creating_dir, b.name, id);
    // The step's container is removed when StepContainer leaves scope at the end of the iteration.
    made = current = id;
  }
  log->info("{} setup build: {} built in {} steps", b.name, b.tag, runs);
  out.ok = true;
  // image_id is the last commit, the tagged image.
  out.image_id = made;
  return out;
}

}  // namespace tarn
