/*
 * Runs the docker steps on one instance (stop, pause, destroy, key install) and the pull of one
 * image. Each step's exit status goes through apply_failure_rule, which turns it into done or into
 * the next position of a retry schedule carried in the result. Destroy first ends the host's copy
 * processes that name the instance. instance_processes finds them by scanning a proc tree for
 * command line, pid namespace and cgroup; kill_instance_processes checks each again through a
 * pidfd before signalling. The clock and the scratch directory are process-wide settings held in
 * function-local statics.
 */
#include "instances/lifecycle.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <utility>

#include "foundation/exec.h"
#include "foundation/fileutil.h"
#include "foundation/log.h"
#include "foundation/private_files.h"
#include "foundation/quote.h"
#include "foundation/subprocess.h"
#include "foundation/bounded_run.h"
#include "instances/Command.h"

namespace tarn {

namespace {

// The default "." is the working directory at the time a path is built; set_lifecycle_dir replaces
// it.
std::string& lifecycle_dir_() {
  static std::string dir = ".";
  return dir;
}

std::string dir_file(const std::string& file) { return lifecycle_dir_() + "/" + file; }

// Runs a shell command and waits for its exit status, at most `bound` (124
// and the command's whole group ended after it); the output is dropped.
int run_status(const std::string& command, std::chrono::milliseconds bound) {
  SubprocessUnsafe p(command, bound);
  return p.wait();
}

// The docker commands of a step end a second before the command manager
// would give up on the step, so their failure reaches its retry schedule.
constexpr std::chrono::milliseconds step_bound(Command kind) {
  // command_timeout is in seconds. A 30 s time-out, for example, gives a 29 s bound.
  return std::chrono::milliseconds(static_cast<long long>(command_timeout(kind) * 1000)) - std::chrono::seconds(1);
}
// Keeps the subtraction from leaving a zero or negative bound.
static_assert(step_bound(Command::Stop) > std::chrono::seconds(0));

bool word_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '_';
}

// One step of the key install. The programs it runs inside the instance are
// the renter's own (a `mkdir` may print for ever): what they print goes to
// /dev/null, and each step is bounded, so that the three end before the
// instance sync starts the install again.
constexpr std::chrono::seconds kKeyStepLimit{5};
// The three key steps together, at most 15 s, must end within the SSHPubkey command time-out.
static_assert(3 * kKeyStepLimit.count() < command_timeout(Command::SSHPubkey));

void key_step(const std::string& name, const std::vector<std::string>& argv) {
  BoundedOptions how;
  how.limit = kKeyStepLimit;
  how.discard_output = true;
  const BoundedResult r = run_bounded(argv, how);
  // argv[1] is docker's subcommand ("exec" or "cp"). A failed step is only logged, and the next
  // step still runs.
  if (!r.ok())
    get_deflog()->warn("SetSSHKey {}: docker {} {}", name, argv[1],
                       r.timed_out ? "timed out after " + std::to_string(kKeyStepLimit.count()) + " s"
                                   : "exit " + std::to_string(r.status));
}

// Writes a file that only its owner may read, replacing any content; a link
// in its place is not followed.
bool write_private_file(const std::string& path, const std::string& text) {
  // The 0600 creation mode applies only to a new file and is reduced by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    get_deflog()->warn("failed to open outfile {}", path);
    return false;
  }
  // fchmod also applies 0600 to a file that already existed with another mode.
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, text);
  ::close(fd);
  return ok;
}

// The destructor unlinks the scratch key on every way out of SetSSHKey, including a failed write
// and an exception.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() { ::unlink(path.c_str()); }
};

}  // namespace

namespace {
clock_f& clock_() {
  static clock_f c;
  return c;
}
}  // namespace

double now_seconds() {
  // An empty std::function tests false, so the system clock is used until set_clock stores a
  // function.
  if (const clock_f& c = clock_()) return c();
  using namespace std::chrono;
  return static_cast<double>(
             duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count()) /
         1e9;
}

void set_clock(clock_f clock) { clock_() = std::move(clock); }

ContainerResult next_failure(const ContainerResult& prev, CFailureType type, uint16_t retries,
                             double delay, double multiplier, double now) {
  CFailureResult f{};
  f.type = type;
  // Same type as a failed prev: 3 retries and 50 s become 2 and 70 s, then 1 and 98 s, then 0 and
  // 137.2 s. After that the count stays 0 while the delay keeps growing. Any other prev starts
  // again from `retries` and `delay`.
  if (prev.state == ContainerResult::FAILED && prev.failure.type == type) {
    f.retries_left = prev.failure.retries_left > 0 ? prev.failure.retries_left - 1 : 0;
    f.delay = prev.failure.delay * multiplier;
  } else {
    f.retries_left = retries;
    f.delay = delay;
  }
  f.next_retry_time = now + f.delay;
  return ContainerResult::failed(f);
}

ContainerResult apply_failure_rule(int exit_status, const ContainerResult& prev,
                                   CFailureType type, double now) {
  if (exit_status == 0) return ContainerResult::done();
  return next_failure(prev, type, 3, 50.0, 1.4, now);
}

void set_lifecycle_dir(const std::string& dir) { lifecycle_dir_() = dir; }
const std::string& lifecycle_dir() { return lifecycle_dir_(); }

std::string CFailureResult::display() const {
  return "ContainerFailure { type : " + std::string(failure_name(type)) +
         ", retries_left: " + std::to_string(retries_left) +
         ", next_retry_time: " + local_time_text(next_retry_time) + "}";
}

ContainerResult Stop(ContainerResult prev, const std::string& name) {
  // A refused name counts as exit status -1, so the step fails without running docker.
  if (!accept_instance_name(name)) return apply_failure_rule(-1, prev, CStopFailure, now_seconds());
  // "2>&1" sends docker's error text to standard output, which run_status drops.
  int status = run_status("docker stop " + shell_quote(name) + " 2>&1", step_bound(Command::Stop));
  return apply_failure_rule(status, prev, CStopFailure, now_seconds());
}

ContainerResult Pause(ContainerResult prev, const std::string& name) {
  if (!accept_instance_name(name)) return apply_failure_rule(-1, prev, CStopFailure, now_seconds());
  // The Stop kind's bound and failure type are used, so Pause shares Stop's retry schedule.
  int status = run_status("docker pause " + shell_quote(name), step_bound(Command::Stop));
  return apply_failure_rule(status, prev, CStopFailure, now_seconds());
}

ContainerResult Destroy(ContainerResult prev, const Container& c) {
  const std::string& n = c.name_;
  if (!accept_instance_name(n)) return apply_failure_rule(-1, prev, CRMFailure, now_seconds());
  get_deflog()->info("Destroy t:{} i:{} ", n, c.base_image_);
  // The host's copy processes are ended before the instance is stopped and removed.
  kill_instance_processes(n, "rsync");
  kill_instance_processes(n, "xrclone.py");
  const std::string q = shell_quote(n);
  // The ";" runs rm even when stop fails. The shell's exit status, and so the step's result, is
  // that of rm.
  const std::string d = "docker stop " + q + " 2>&1; docker rm --volumes " + q + " 2>&1";
  get_deflog()->info("{}", d);
  int status = run_status(d, step_bound(Command::Destroy));
  return apply_failure_rule(status, prev, CRMFailure, now_seconds());
}

ContainerResult SetSSHKey(ContainerResult /*prev*/, const Container& c, std::string name,
                          std::string key) {
  try {
    // SetSSHKey returns done even for a refused name; no retry is scheduled.
    if (!accept_instance_name(name)) return ContainerResult::done();
    // The scratch file name carries the instance name, so each instance has its own key file.
    RemoveOnExit scratch{dir_file("authorized_keys_w_" + name)};
    if (!write_private_file(scratch.path, key)) return ContainerResult::done();
    get_deflog()->info("SetSSHKey {} dkr writeable_path: {} ", name, c.writeable_path_);
    key_step(name, {"docker", "exec", name, "mkdir", "-p", "/root/.ssh"});
    key_step(name, {"docker", "cp", scratch.path, name + ":/root/.ssh/authorized_keys"});
    // The key is copied after the directory exists; the ownership and mode fix runs last, over
    // everything copied.
    key_step(name, {"docker", "exec", name, "bash", "-c", "chmod u=rwX,og= /root/.ssh/ -R; chown root:root /root -R"});
  } catch (const std::exception& e) {
    get_deflog()->error("SetSSHKey_ exception : {}", e.what());
  } catch (...) {
    get_deflog()->error(std::string("SetSSHKey_ exception(unknown): "));
  }
  return ContainerResult::done();
}

std::string inspect_container(const std::string& name) {
  try {
    if (!accept_instance_name(name)) return "";
    return cexec("docker container inspect " + shell_quote(name), false);
  } catch (const std::exception& e) {
    get_deflog()->error("exception inspect_container: {}", e.what());
  } catch (...) {
    get_deflog()->error(std::string("exception(unknown) inspect_container: "));
  }
  return "";
}

bool CreateImg(const std::string& image) {
  // A refused reference is not pulled, and true is still returned.
  if (!accept_image_reference(image)) return true;
  get_deflog()->info("CreateImg: docker pull {}", image);
  execvp_({"docker", "pull", image}, {});
  return true;
}

bool names_instance(const std::string& cmdline, const std::string& name) {
  if (name.empty()) return false;
  for (auto pos = cmdline.find(name); pos != std::string::npos;
       pos = cmdline.find(name, pos + 1)) {
    // A match counts only with a non-word character, or the end of the text, on both sides. For
    // "C.1" in "/data/C.10/x", the next character '0' is a word character, so the search goes on
    // from pos + 1.
    bool start_ok = pos == 0 || !word_char(cmdline[pos - 1]);
    auto end = pos + name.size();
    bool end_ok = end == cmdline.size() || !word_char(cmdline[end]);
    if (start_ok && end_ok) return true;
  }
  return false;
}

bool container_cgroup(const std::string& cgroup_text) {
  auto container_id = [](std::string part) {
    // "docker-" is 7 characters and ".scope" is 6, so substr(7, size - 13) leaves the id between
    // them.
    if (part.starts_with("docker-") && part.ends_with(".scope")) part = part.substr(7, part.size() - 13);
    return part.size() == 64 && part.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  std::istringstream lines(cgroup_text);
  std::string line;
  while (std::getline(lines, line)) {
    // "ID:CONTROLLERS:PATH"; the path may itself hold colons.
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    // A line with fewer than two colons has no path and is skipped.
    if (second == std::string::npos) continue;
    std::istringstream parts(line.substr(second + 1));
    std::string part;
    // Each component of the path is tested on its own: "/docker/<id>" matches on its second part,
    // "/system.slice/docker-<id>.scope" on its last.
    while (std::getline(parts, part, '/'))
      if (container_id(part)) return true;
  }
  return false;
}

namespace {

std::optional<std::string> link_text(const std::string& path) {
  char buf[256];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink writes no NUL. A result that fills the buffer may be cut off, so it is treated as
  // unreadable.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Where the caller runs: the host's side of the comparison.
struct OwnPlace {
  std::optional<std::string> pid_ns;
  std::optional<std::string> cgroup;
};

bool host_process(const std::string& dir, const OwnPlace& own) {
  const auto ns = link_text(dir + "/ns/pid");
  // A different pid namespace, or one that cannot be read on either side, means the process is not
  // the host's.
  if (!own.pid_ns || !ns || *ns != *own.pid_ns) return false;
  const auto cgroup = read_small_file(dir + "/cgroup", 65536);
  if (!cgroup || cgroup->empty()) return false;
  // A process in the caller's own cgroup counts even when that cgroup looks like a container's, so
  // a caller running in a container still finds its own processes.
  return (own.cgroup && *cgroup == *own.cgroup) || !container_cgroup(*cgroup);
}

OwnPlace own_place(const std::string& proc_root) {
  // Read under proc_root, not the real /proc, so a test tree gives both sides of the comparison.
  return {link_text(proc_root + "/self/ns/pid"), read_small_file(proc_root + "/self/cgroup", 65536)};
}

// Whether process `pid` (other than the caller) is a host process of the
// instance that runs `program`, as instance_processes tells.
bool instance_process(pid_t pid, const std::string& name, const std::string& program, const std::string& proc_root,
                      const OwnPlace& own) {
  // pid 1 and the caller itself are never matched.
  if (pid <= 1 || pid == ::getpid()) return false;
  const std::string dir = proc_root + "/" + std::to_string(pid);
  auto raw = read_small_file(dir + "/cmdline", 65536);
  if (!raw || raw->empty()) return false;
  std::string cmdline = *raw;
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  for (char& ch : cmdline)
    if (ch == '\0') ch = ' ';
  // `program` is matched as a plain substring; only the instance name must be a whole word.
  return cmdline.find(program) != std::string::npos && names_instance(cmdline, name) && host_process(dir, own);
}

}  // namespace

std::vector<pid_t> instance_processes(const std::string& name, const std::string& program,
                                      const std::string& proc_root) {
  std::vector<pid_t> pids;
  DIR* d = ::opendir(proc_root.c_str());
  if (!d) return pids;
  const OwnPlace own = own_place(proc_root);
  while (dirent* ent = ::readdir(d)) {
    const char* s = ent->d_name;
    // Only names that are all digits and start with 1 to 9 are pids, so "self" and "thread-self"
    // are skipped.
    if (*s < '1' || *s > '9' || std::strspn(s, "0123456789") != std::strlen(s)) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(s, nullptr, 10));
    if (instance_process(pid, name, program, proc_root, own)) pids.push_back(pid);
  }
  ::closedir(d);
  return pids;
}

void kill_instance_processes(const std::string& name, const std::string& program, const std::string& proc_root,
                             const std::function<void()>& after_scan) {
  const std::vector<pid_t> found = instance_processes(name, program, proc_root);
  if (after_scan) after_scan();
  // The caller's namespace and cgroup are read again, after after_scan has run.
  const OwnPlace own = own_place(proc_root);
  for (pid_t pid : found) {
    // A number the scan met may have passed to another process by now: the
    // pidfd names whatever holds it, so that process is checked again
    // before anything is sent, and the signal goes to it alone.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // pidfd_open fails for a process that has already exited, and that pid is skipped.
    if (fd < 0) continue;
    if (!instance_process(pid, name, program, proc_root, own)) {
      ::close(fd);
      continue;
    }
    get_deflog()->info("Destroy {}: killing {} process {}", name, program, pid);
    // ESRCH means the process ended in the meantime and counts as sent. Only EPERM leads to sudo.
    const bool sent = ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0 || errno == ESRCH;
    const bool refused = !sent && errno == EPERM;
    ::close(fd);
    if (refused) {
      // Not root: through sudo, by number, right after the check.
      auto r = execvp_checked_({"sudo", "kill", "-9", std::to_string(pid)}, {});
      // A failed sudo kill is logged; the loop goes on with the next pid.
      if (r.first != 0) get_deflog()->warn("Destroy {}: sudo kill {}: {}", name, pid, r.second);
    }
  }
}

}  // namespace tarn
