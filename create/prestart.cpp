/*
 * Runs the start checks in a fixed order: GPU readiness for every instance, then bind sources for
 * a container, or for a VM the memory check on "free -m" output followed by the mount check. The
 * mount check may run the unmount handler once, under a per-instance flock, and then examines the
 * instance again without unmounting. Every external command goes through the caller's ArgvRunner;
 * an empty one falls back to run_docker_query, or to run_argv_bounded for the unmount.
 * pre_start_refusal catches every exception and turns it into a refusal.
 */
#include "create/prestart.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <exception>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/names.h"
#include "gpu/Device_smi.h"
#include "instances/lifecycle.h"

namespace tarn {

namespace {

// Fields of one line split at runs of blanks; a line that starts with a
// blank yields an empty first field (the header of "free -m" does, which
// lines its columns up with the values of the memory line).
std::vector<std::string> blank_fields(const std::string& line) {
  std::vector<std::string> out;
  // token_compress_on treats a run of blanks as a single separator, so "a   b" gives two fields; a
  // leading blank still produces an empty first field.
  boost::algorithm::split(out, line, [](char ch) { return ch == ' ' || ch == '\t'; },
                          boost::algorithm::token_compress_on);
  return out;
}

// Line n, counted from 0, without its line end; empty when the text has fewer than n line ends.
// For "h\nv", n=1 gives "v" and n=2 gives "".
std::string nth_line(const std::string& text, size_t n) {
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) return std::string();
    start = nl + 1;
  }
  size_t nl = text.find('\n', start);
  return text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
}

const ArgvRunner& or_default(const ArgvRunner& run) {
  // A function-local static, so the returned reference stays valid after the call when `run` is
  // empty.
  static const ArgvRunner fallback = run_docker_query;
  return run ? run : fallback;
}

// An entry counts as a mount when it lies on another device than the
// directory that holds it.
enum class Examined { absent, ok, error };
// stat follows links. errno is read only after a failure: ENOENT is absent, and any other error
// (permission, ENOTDIR) is error.
Examined examine(const std::string& path, struct stat& st) {
  if (::stat(path.c_str(), &st) == 0) return Examined::ok;
  return errno == ENOENT ? Examined::absent : Examined::error;
}

// Holds the per-instance unmount lock for its lifetime; `held` is false when
// another process has it (or it could not be made).
struct UnmountLock {
  int fd = -1;
  bool held = false;
  explicit UnmountLock(const std::string& path) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // LOCK_NB fails at once while another process holds the lock. The lock ends when the
    // destructor closes fd; the lock file itself stays on disk.
    if (fd >= 0) held = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  }
  ~UnmountLock() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The column index of "available" in the header is applied to the second line. Header "  total
// used free shared buff/cache available" splits into "", total, …, available, which puts it at
// index 6; body "Mem: 100 20 30 1 50 70" gives fields[6] = "70".
std::optional<int> parse_mem_free(std::string name, std::string free_output) {
  const std::string header = nth_line(free_output, 0);
  auto head = blank_fields(header);
  std::optional<size_t> col;
  for (size_t i = 0; i < head.size(); ++i)
    if (head[i] == "available") col = i;
  if (header.empty() || !col) {
    get_deflog()->warn("Unable to start VM {}, free -m (memory check) header ('{}') unparseable", name, header);
    return std::nullopt;
  }
  const std::string body = nth_line(free_output, 1);
  auto fields = blank_fields(body);
  if (fields.size() > *col) {
    // stoi takes leading digits ("70MB" gives 70) and throws on text that is no number or
    // overflows; both cases reach the warning below.
    try {
      return std::stoi(fields[*col]);
    } catch (const std::exception&) {
      // falls through to the shape warning
    }
  }
  get_deflog()->warn(
      "Unable to start VM {}: memory check failed, free -m body ('{}') lacks expected count of fields. ", name,
      body);
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> oom_check(const Container& c, std::string free_output) {
  auto avail = parse_mem_free(c.name_, free_output);
  if (!avail) {
    // The same text serves as the stream line and as the failure message.
    const std::string msg = "Error: unable to check for sufficient free memory.";
    return std::make_pair(msg, msg);
  }
  auto it = c.labels_.find("tarn.vm.memory_reservation");
  if (it == c.labels_.end()) {
    get_deflog()->warn("Container {} lacks memory reservation annotation, proceeding anyway.", c.name_);
    return std::nullopt;
  }
  // A label that is no number throws here; pre_start_refusal catches it.
  int reservation = std::stoi(it->second);
  // Equal counts pass: a reservation of 4096 with 4096 available starts.
  if (*avail < reservation) {
    get_deflog()->warn("Unable to start VM {}, insufficient free memory", c.name_);
    return std::make_pair(std::string("Waiting for previous instance to free memory"),
                          std::string("Error: timed out waiting for memory to free"));
  }
  return std::nullopt;
}

// The paths are joined without adding a slash, so state_root is taken without a trailing one.
// proc_root and unmount_bound keep the struct defaults.
MountCheck mount_check_under(const std::string& state_root) {
  MountCheck mc;
  mc.mnt_dir = state_root + "/data/mnt/";
  mc.unmount_argv = {"sudo", "python3", state_root + "/task_handlers/copy_direct.py"};
  mc.lock_dir = state_root + "/data/";
  return mc;
}

MountState mount_state(const std::string& name, bool try_unmount, const MountCheck& mc, const ArgvRunner& run) {
  // A name that fails is_instance_name is never used in a path or argv, and it counts as mounted,
  // so the start is refused.
  if (!is_instance_name(name)) {
    get_deflog()->error("rejected instance name {}: not checked for mounts", name);
    return MountState::mounted;
  }
  // A missing directory or entry: nothing mounted; one that cannot be
  // examined: counted as mounted.
  auto early = [&name](const std::string& path, struct stat& st) -> std::optional<MountState> {
    switch (examine(path, st)) {
      case Examined::absent:
        return MountState::unmounted;
      case Examined::error:
        get_deflog()->error("Could not access directory for mount check on container {}", name);
        return MountState::mounted;
      case Examined::ok:
        break;
    }
    return std::nullopt;
  };
  struct stat dir_st {};
  // Without the mount directory nothing can be mounted.
  if (auto r = early(mc.mnt_dir, dir_st)) return *r;
  std::string entry = mc.mnt_dir;
  if (!entry.empty() && entry.back() != '/') entry += '/';
  entry += name;
  struct stat entry_st {};
  if (auto r = early(entry, entry_st)) return *r;
  // A qemu-nbd process naming the instance makes it count as mounted, even when the device ids
  // match.
  const bool nbd = !instance_processes(name, "qemu-nbd", mc.proc_root).empty();
  // Same device as the directory that holds it: not a mount point.
  if (!nbd && entry_st.st_dev == dir_st.st_dev) return MountState::unmounted;
  if (!try_unmount) return MountState::mounted;

  auto rsyncs = instance_processes(name, "rsync", mc.proc_root);
  // While any rsync names the instance, no unmount is tried and the state stays mounted.
  if (!rsyncs.empty()) {
    std::string pids;
    for (pid_t p : rsyncs) pids += (pids.empty() ? "" : " ") + std::to_string(p);
    get_deflog()->error("Rsync in progress on container {}, cannot start VM: {}", name, pids);
    return MountState::mounted;
  }
  // The start step is derived again every few seconds while an old start
  // still runs: only one of them unmounts.
  std::string lock_path = mc.lock_dir;
  if (!lock_path.empty() && lock_path.back() != '/') lock_path += '/';
  lock_path += "." + name + ".unmount.lock";
  UnmountLock lock(lock_path);
  if (!lock.held) {
    get_deflog()->warn("Unmount in progress on container {}, not starting another", name);
    return MountState::busy;
  }
  // The handler gets two JSON arguments, the operation and the container id. The name is embedded
  // as it stands, after the is_instance_name check above.
  std::vector<std::string> argv = mc.unmount_argv;
  argv.push_back(R"({"op": "unmount_nbd"})");
  argv.push_back(std::string(R"({"container_id": ")") + name + "\"}");
  ExecOut r = run ? run(argv) : run_argv_bounded(argv, mc.unmount_bound);
  std::string out = r.out;
  boost::algorithm::trim_right(out);
  // A failed unmount is only logged; the fresh examination below decides the answer.
  if (r.status != 0 || out != "success")
    get_deflog()->warn("Attempted unmount on container {} returned output {}", name, r.out + r.err);
  // With try_unmount false, this call recurses at most once. The unmount lock is still held while
  // it runs, because locals are destroyed only after the return value is computed.
  return mount_state(name, false, mc, run);
}

std::optional<std::string> bind_refusal(const std::string& name, const VolumePolicy& policy, const ArgvRunner& run) {
  // docker inspect prints a JSON array with one object per match. Parsing with exceptions off
  // yields a discarded value on bad text, so it does not throw.
  ExecOut r = or_default(run)({"docker", "inspect", "--type", "container", name});
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  if (r.status != 0 || doc.is_discarded() || !doc.is_array() || doc.empty()) {
    get_deflog()->error("{} not started: its mounts could not be read: {}", name, r.err);
    return "Error: cannot read the instance's mounts";
  }
  // The first refused source ends the check, and its reason becomes the refusal.
  for (const auto& source : bind_sources(doc[0]))
    if (auto why = bind_source_refusal(source, policy, false)) {
      get_deflog()->error("{} not started: bind source {} refused: {}", name, source, *why);
      return "Error: bind source " + source + " refused: " + *why;
    }
  return std::nullopt;
}

std::optional<PreStartRefusal> pre_start_refusal(const Container& c, Device_smi* gpu, const stream_fn& stream,
                                                 const MountCheck& mc, const ArgvRunner& run,
                                                 const VolumePolicy& volumes) {
  auto say = [&](const std::string& text) {
    if (stream) stream(text, 0.0);
  };
  try {
    const bool vm = OstridList::is_vm(c);
    std::vector<int> idxs(c.gpu_idxs_.begin(), c.gpu_idxs_.end());
    // A null gpu skips this check.
    if (gpu && !gpu->gpus_ready(idxs, vm)) {
      get_deflog()->warn("Unable to start VM {}, GPUs not ready!", c.name_);
      say("Preparing GPUs...\n");
      // should_vm_deverify is set only for a VM.
      return PreStartRefusal{"Error: GPU error, unable to start instance.", vm};
    }
    if (!vm) {
      auto refused = bind_refusal(c.name_, volumes, run);
      // A container has no memory or mount check; passing its bind sources lets it start.
      if (!refused) return std::nullopt;
      say(*refused + "\n");
      return PreStartRefusal{*refused, false};
    }

    // LC_ALL=C keeps the header words in English, so "available" can be found.
    ExecOut fr = or_default(run)({"env", "LC_ALL=C", "free", "-m"});
    if (fr.status != 0) {
      get_deflog()->warn("Unable to start VM {}, free -m (memory check ) failed.", c.name_);
      say("Error: unable to complete out-of-memory check. \n");
      return PreStartRefusal{"Error: unable to complete out-of-memory-check", true};
    }
    if (auto oom = oom_check(c, fr.out)) {
      // first is the stream line and second is the failure message.
      say(oom->first);
      return PreStartRefusal{oom->second, true};
    }
    switch (mount_state(c.name_, true, mc, run)) {
      case MountState::unmounted:
        return std::nullopt;
      case MountState::busy:
      case MountState::mounted:
        // busy and mounted give the same refusal, without deverification.
        return PreStartRefusal{"Error: container is mounted", false};
    }
    // Reached only by a value outside the three enumerators.
    return std::nullopt;
  } catch (const std::exception& e) {
    get_deflog()->error("pre_start_check {}: {}", c.name_, e.what());
    return PreStartRefusal{std::string("Error: pre-start check failed: ") + e.what(), false};
  } catch (...) {
    get_deflog()->error("pre_start_check {}: unknown exception", c.name_);
    return PreStartRefusal{"Error: pre-start check failed", false};
  }
}

}  // namespace tarn
