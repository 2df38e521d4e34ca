/*
 * Helpers for FUSE tests: starting the file-system program as a child with its output in log
 * files, waiting for its mount to show in /proc/self/mounts, and taking it down again, plus
 * loop-image and tmpfs backing file systems, usage and process measurements, and file writers.
 * Mount's constructor spawns the program; without foreground mode the started process is expected
 * to end with 0 once mounted, after which the serving process is found by scanning /proc, and
 * wait_exit and stop then track that pid instead of the child. Seams works only by creating and
 * removing marker files in its directory, so arm, held and release must be used in that order for
 * each point.
 */
#include "tests/fuse/fuse_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/proc_stat.h"

namespace fusetest {

namespace {

// Returns the child's pid to the parent, or -1 when fork fails; the child exits with 127 when it
// cannot set its limit, open either log file or exec. The extra environment entries come after the
// inherited ones.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& out,
            const std::string& err, long descriptors = 0, const std::vector<std::string>& environment = {}) {
  // Built before the fork: the child of a threaded test only makes system calls.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** entry = environ; *entry; ++entry) envp.push_back(*entry);
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (descriptors > 0) {
    // Soft and hard limits are both set, so the program cannot raise its descriptor limit again.
    const rlimit limit{static_cast<rlim_t>(descriptors), static_cast<rlim_t>(descriptors)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
  }
  const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (o < 0 || e < 0) _exit(127);
  dup2(o, 1);
  dup2(e, 2);
  const int null = open("/dev/null", O_RDONLY);
  if (null >= 0) dup2(null, 0);
  execve(program.c_str(), argv.data(), envp.data());
  _exit(127);
}

// Shell-style status: the exit code, or 128 plus the signal, so a SIGKILLed child gives 137.
int decode(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

// Waits for the child up to `seconds`; -1 when it is still running.
int wait_for(pid_t pid, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int raw = 0;
    // Polls with WNOHANG every 5 ms and never kills; a -1 leaves the child running for the caller
    // to handle.
    if (waitpid(pid, &raw, WNOHANG) == pid) return decode(raw);
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Gone, or ended but not yet reaped by whoever adopted it.
bool process_gone(pid_t pid) {
  const auto stat = tarn::read_proc_stat(pid);
  // A missing stat entry means the pid is gone; state 'Z' is a zombie still waiting to be reaped.
  return !stat || stat->state == 'Z';
}

// The process running `program` with `mountpoint` among its arguments.
pid_t find_server(const std::string& program, const std::string& mountpoint) {
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  pid_t found = -1;
  while (dirent* entry = readdir(proc)) {
    // Non-numeric entries such as "self" parse to 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string cmdline = rig::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    // Splits at NULs: "a\0b\0" gives "a" and "b", with no empty argument for the trailing NUL
    // because `at` then equals the size.
    for (size_t at = 0; at < cmdline.size();) {
      const size_t end = cmdline.find('\0', at);
      args.push_back(cmdline.substr(at, end - at));
      at = end == std::string::npos ? cmdline.size() : end + 1;
    }
    // args[0] must equal `program` exactly, so callers pass the full path given to execve; zombies
    // are passed over so an ended server with the same arguments is not picked.
    if (!args.empty() && args[0] == program && std::find(args.begin(), args.end(), mountpoint) != args.end() &&
        !process_gone(pid)) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

}  // namespace

// The environment override applies only to the ThreadSanitizer name and only when it is set and
// not empty.
std::string program_path(const std::string& name) {
  // A tree built with AddressSanitizer cannot hold the ThreadSanitizer
  // program; the test command names the one of its other tree.
  if (name == "tarn_fuse_tsan") {
    const char* other = std::getenv("OSTRID_FUSE_TSAN_PROGRAM");
    if (other && *other) return other;
  }
  return std::string(OSTRID_BINARY_DIR) + "/" + name;
}

bool program_built(const std::string& name) { return access(program_path(name).c_str(), X_OK) == 0; }

// Returns the first reason found, in this order, or an empty string when every check passes.
std::string why_no_mount() {
  if (geteuid() != 0) return "not root";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
  if (access("/usr/bin/fusermount3", X_OK) != 0) return "no fusermount3";
  if (!program_built("tarn_fuse")) return "tarn_fuse not built in " OSTRID_BINARY_DIR;
  return "";
}

Finished run_to_end(const std::string& program, const std::vector<std::string>& args) {
  rig::TempDir logs("fuse-run");
  Finished f;
  const pid_t pid = spawn(program_path(program), args, logs.path + "/out", logs.path + "/err");
  // A run still going after 20 s is killed and reaped, and its status stays -1.
  f.status = wait_for(pid, 20);
  if (f.status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  f.out = rig::read_file(logs.path + "/out");
  f.err = rig::read_file(logs.path + "/err");
  return f;
}

bool is_mounted(const std::string& dir, const std::string& type) {
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source, target, fstype;
    fields >> source >> target >> fstype;
    // Only the target and type fields are compared, so the source device is ignored.
    if (target == dir && fstype == type) return true;
  }
  return false;
}

Mount::Mount(const std::string& backing, const std::string& mountpoint, long quota_gib,
             const std::vector<std::string>& fuse_args, const std::string& program,
             const std::string& root_argument, const Launch& launch)
    : mountpoint_(mountpoint), type_("fuse." + program), logs_("fuse-log"), foreground_(launch.foreground) {
  // Program options go before "--", then the mountpoint, then "-f" and the extra FUSE arguments.
  std::vector<std::string> args = {"--mountpoint_root", root_argument.empty() ? backing : root_argument,
                                   "--quota=" + std::to_string(quota_gib), "--", mountpoint};
  if (foreground_) args.push_back("-f");
  args.insert(args.end(), fuse_args.begin(), fuse_args.end());
  pid_ = spawn(program_path(program), args, logs_.path + "/out", logs_.path + "/err", launch.descriptors,
               launch.environment);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (is_mounted(mountpoint, type_)) {
      mounted_ = true;
      // In background mode the mount counts as made only if the started process ended with 0 and a
      // serving process was found.
      if (!foreground_) {
        // The started process hands the mount over and ends with 0.
        status_ = wait_for(pid_, 20);
        pid_ = -1;
        server_ = find_server(program_path(program), mountpoint);
        mounted_ = status_ == 0 && server_ > 0;
      }
      return;
    }
    int raw = 0;
    if (pid_ > 0 && waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = decode(raw);
      pid_ = -1;
      // A background child may end with 0 before the mount is listed, so polling goes on; pid_ is
      // already -1, so it is not waited on again.
      if (!foreground_ && status_ == 0) continue;  // mounted a moment later
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Mount::~Mount() {
  // Runs stop whenever a child, a server or a mount may remain, including a constructor that timed
  // out.
  if (pid_ > 0 || server_ > 0 || mounted_) stop();
}

// Also a mount that came up after the constructor stopped waiting for it.
void Mount::unmount() {
  if (!mounted_ && !is_mounted(mountpoint_, type_)) return;
  const std::string quiet = " >/dev/null 2>&1";
  // A lazy umount is the fallback when fusermount3 fails; mounted_ is cleared either way.
  if (std::system(("fusermount3 -u '" + mountpoint_ + "'" + quiet).c_str()) != 0)
    std::system(("umount -l '" + mountpoint_ + "'" + quiet).c_str());
  mounted_ = false;
}

int Mount::wait_exit() {
  // The server is not this process's child, so it cannot be waited on; its status is 0 only
  // because it vanished, not its real exit code, and -1 after 60 s with a SIGKILL.
  if (server_ > 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!process_gone(server_) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    status_ = process_gone(server_) ? 0 : -1;
    if (status_ != 0) kill(server_, SIGKILL);
    server_ = -1;
    return status_;
  }
  if (pid_ <= 0) return status_;
  // A child still running after 60 s is killed, reaped and reported as 137.
  status_ = wait_for(pid_, 60);
  if (status_ == -1) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    status_ = 128 + SIGKILL;
  }
  pid_ = -1;
  return status_;
}

int Mount::stop() {
  // Unmounting first ends the FUSE session so the program can exit; the wait comes only after
  // that.
  unmount();
  const int status = wait_exit();
  unmount();  // one that came up late, once its program was killed
  return status;
}

int Mount::signal_and_wait(int signal) {
  // Only the process that pid() gives is signalled; a background server found by scanning is not.
  if (pid() > 0) kill(pid(), signal);
  const int status = wait_exit();
  // Whatever mount is left after the exit is detached lazily.
  if (is_mounted(mountpoint_, type_) || mounted_) {
    std::system(("umount -l '" + mountpoint_ + "' >/dev/null 2>&1").c_str());
  }
  mounted_ = false;
  return status;
}

std::string Mount::out() const { return rig::read_file(logs_.path + "/out"); }
std::string Mount::err() const { return rig::read_file(logs_.path + "/err"); }

void MountedTest::SetUp() {
  REQUIRE_FUSE();
  // Quota 1 and the fixture's own FUSE arguments; a failed ASSERT ends SetUp, and TearDown then
  // stops the mount that was made.
  mount_ = std::make_unique<Mount>(backing_.path, mnt_.path, 1, fuse_args());
  ASSERT_TRUE(mount_->mounted()) << mount_->err();
}

void MountedTest::TearDown() {
  if (mount_) {
    EXPECT_EQ(mount_->stop(), 0) << mount_->err();
  }
}

namespace {

// The name a point's files have in the seam directory: its slashes are colons.
std::string seam_name(std::string point) {
  // "-enter-a/b" becomes "-enter-a:b", a single file name.
  std::replace(point.begin(), point.end(), '/', ':');
  return point;
}

}  // namespace

// Creates the "hold" marker for the point.
void Seams::arm(const std::string& point) const { rig::write_file(dir_.path + "/hold" + seam_name(point), ""); }

bool Seams::held(const std::string& point, int seconds) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The "held" marker is consumed by the unlink, so each held report is seen once; a zero wait
  // amounts to a single check.
  while (unlink((dir_.path + "/held" + seam_name(point)).c_str()) != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Creates the "go" marker for the point.
void Seams::release(const std::string& point) const { rig::write_file(dir_.path + "/go" + seam_name(point), ""); }

void Seams::walk_on_every_statfs() const { rig::write_file(dir_.path + "/statfs-walks", ""); }

void Seams::slow_walks(unsigned micros) const { rig::write_file(dir_.path + "/walk-step", std::to_string(micros)); }

long long Seams::walk_work() const {
  const std::string text = rig::read_file(dir_.path + "/walk-work");
  // -1 when the file is missing or empty, otherwise its leading number.
  return text.empty() ? -1 : std::atoll(text.c_str());
}

bool hold_walk_entering(const Seams& seams, const Mount& mount, const std::string& dir) {
  const std::string point = "-enter-" + dir;
  seams.arm(point);
  const std::string growth(4096, 'w');
  // Each try appends 4 KiB through the mount to ask for a walk, then checks the held marker once;
  // 200 tries 50 ms apart give up after roughly 10 s.
  for (int i = 0; i < 200; ++i) {
    const int fd = open(mount.at("walk-asker").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      if (write(fd, growth.data(), growth.size()) < 0) {
        // Refused at the quota: the refusal asks for a walk all the same.
      }
      close(fd);
    }
    if (seams.held(point, 0)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::future<int> change_held_by_walk(const Seams& seams, const Mount& mount, const std::string& dir,
                                     const std::function<int()>& change) {
  // A change that has not finished within 500 ms is taken as blocked by the held walk and returned
  // with the walk still held, so the caller must release it; one that finishes early releases the
  // walk and tries again. An empty future means none of these outcomes happened.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!hold_walk_entering(seams, mount, dir)) break;
    auto probe = std::async(std::launch::async, change);
    if (probe.wait_for(std::chrono::milliseconds(500)) == std::future_status::timeout) return probe;
    seams.release("-enter-" + dir);
  }
  return {};
}

Tmpfs::Tmpfs(const std::string& dir, const std::string& size) : dir_(dir) {
  // ok_ records whether the mount succeeded, so the destructor detaches only what was mounted.
  ok_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

Tmpfs::~Tmpfs() {
  if (ok_) ::umount2(dir_.c_str(), MNT_DETACH);
}

LoopImage::LoopImage(const std::string& image, const std::string& dir, long long bytes, const std::string& type,
                     const std::string& mkfs_options, const std::string& mount_options)
    : dir_(dir) {
  // O_EXCL makes this fail on an existing image; ftruncate sizes it without writing blocks.
  const int file = open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file < 0 || ftruncate(file, bytes) != 0) {
    error_ = std::string("cannot make the image: ") + strerror(errno);
    if (file >= 0) close(file);
    return;
  }
  // mkfs.xfs takes -f and the ext tools take -F to format a regular file without asking.
  const std::string force = type == "xfs" ? " -f" : " -F";
  if (rig::sh("mkfs." + type + " -q" + force + " " + mkfs_options + " '" + image + "' >/dev/null 2>&1") != 0) {
    error_ = "mkfs." + type + " failed";
    close(file);
    return;
  }
  const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  // Another process may take the free device first: ask again.
  int device = -1;
  std::string name;
  // A device handed out by LOOP_CTL_GET_FREE may be configured by another process first; a failed
  // LOOP_CONFIGURE makes the loop ask again, up to 20 times.
  for (int attempt = 0; control >= 0 && device < 0 && attempt < 20; ++attempt) {
    const int number = ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) break;
    name = "/dev/loop" + std::to_string(number);
    device = open(name.c_str(), O_RDWR | O_CLOEXEC);
    loop_config config{};
    config.fd = static_cast<__u32>(file);
    // The device lets go of the image once the mount and this descriptor are gone.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (device >= 0 && ioctl(device, LOOP_CONFIGURE, &config) != 0) {
      close(device);
      device = -1;
    }
  }
  // errno is saved before the closes below can change it.
  const int loop_error = errno;
  if (control >= 0) close(control);
  close(file);
  if (device < 0) {
    // Marks that no loop device could be set up, apart from mkfs or mount failures.
    no_loop_device_ = true;
    error_ = std::string("no loop device: ") + strerror(loop_error);
    return;
  }
  mounted_ = ::mount(name.c_str(), dir.c_str(), type.c_str(), 0,
                     mount_options.empty() ? nullptr : mount_options.c_str()) == 0;
  if (!mounted_) error_ = "cannot mount " + name + ": " + strerror(errno);
  // The device descriptor can close now: the mount keeps it in use, and autoclear detaches it
  // after the unmount.
  close(device);
}

LoopImage::~LoopImage() {
  // A busy file system falls back to a detached unmount.
  if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
}

namespace {

// The blocks of every object below `dir` once, and `per_object` more each.
unsigned long long tree_usage(const std::string& dir, unsigned long long per_object) {
  namespace fs = std::filesystem;
  // Keyed by device and inode, so a file with two names counts once; lstat means symlinks are not
  // followed.
  std::set<std::pair<dev_t, ino_t>> seen;
  unsigned long long total = 0;
  auto count = [&](const std::string& p) {
    struct stat st;
    if (lstat(p.c_str(), &st) == 0 && seen.insert({st.st_dev, st.st_ino}).second)
      total += static_cast<unsigned long long>(st.st_blocks) * 512 + per_object;
  };
  count(dir);
  std::error_code ec;
  // Any iteration error ends the walk quietly with the total counted so far.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    count(it->path().string());
  return total;
}

}  // namespace

unsigned long long tree_bytes(const std::string& dir) { return tree_usage(dir, 0); }

// Adds inode_charge for each distinct object on top of its blocks.
unsigned long long charged_bytes(const std::string& dir) { return tree_usage(dir, inode_charge); }

bool allocate_file(const std::string& path, long long bytes, time_t mtime) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  // The whole range is reserved up front; true only if both the reservation and the time change
  // succeed.
  const bool ok = posix_fallocate(fd, 0, bytes) == 0;
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  const bool timed = futimens(fd, times) == 0;
  close(fd);
  return ok && timed;
}

bool file_with_blocks_past_its_end(const std::string& path, long long data, char fill, long long past, time_t mtime) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const std::string bytes(data, fill);
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  // KEEP_SIZE reserves `past` bytes beyond the end without growing st_size: data 4096 and past 1
  // MiB give a size of 4096 with about 1 MiB plus 4 KiB allocated. The && chain skips the later
  // steps after any failure.
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                  fallocate(fd, FALLOC_FL_KEEP_SIZE, data, past) == 0 && futimens(fd, times) == 0 &&
                  fsync(fd) == 0;  // its blocks made now, not by a writeback later
  close(fd);
  return ok;
}

long long allocated(const std::string& path) {
  struct stat st;
  // st_blocks is in 512-byte units whatever the block size; -1 when lstat fails.
  return lstat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) * 512 : -1;
}

namespace {

long long status_bytes(pid_t pid, const std::string& field) {
  std::istringstream status(rig::read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + field.size()) * 1024;
  return -1;
}

}  // namespace

long long resident_bytes(pid_t pid) { return status_bytes(pid, "VmRSS:"); }

long long peak_resident_bytes(pid_t pid) { return status_bytes(pid, "VmHWM:"); }

std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    // Skips "." and ".."; comm ends in a newline, which is stripped.
    if (entry->d_name[0] == '.') continue;
    std::string name = rig::read_file(tasks + "/" + entry->d_name + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

unsigned long long statfs_used(const std::string& dir, unsigned long long* free_bytes) {
  struct statvfs sv;
  // ~0ULL on failure, leaving *free_bytes untouched.
  if (statvfs(dir.c_str(), &sv) != 0) return ~0ULL;
  if (free_bytes) *free_bytes = static_cast<unsigned long long>(sv.f_bfree) * sv.f_frsize;
  // Counts with f_bfree, which includes blocks reserved for root, not f_bavail.
  return static_cast<unsigned long long>(sv.f_blocks - sv.f_bfree) * sv.f_frsize;
}

std::future<int> statfs_async(const std::string& dir) {
  // `dir` is captured by value, so the caller's string may go before the call runs.
  return std::async(std::launch::async, [dir] {
    struct statvfs sv;
    return statvfs(dir.c_str(), &sv);
  });
}

std::string fill(int fd, size_t chunk, int* error) {
  const std::string block(chunk, 'f');
  std::string accepted;
  *error = 0;
  // Stops at the first error, or at 1 GiB accepted with *error left 0; short writes keep only the
  // n bytes taken.
  while (accepted.size() < static_cast<size_t>(1) << 30) {
    const ssize_t n = write(fd, block.data(), block.size());
    if (n < 0) {
      *error = errno;
      break;
    }
    accepted.append(block, 0, n);
  }
  return accepted;
}

std::string fill_up(int fd) {
  int error = 0;
  // 1 MiB writes until ENOSPC, then 4 KiB writes to use room too small for a whole megabyte; both
  // passes are expected to end in ENOSPC.
  std::string accepted = fill(fd, 1 << 20, &error);
  EXPECT_EQ(error, ENOSPC);
  accepted += fill(fd, 4096, &error);
  EXPECT_EQ(error, ENOSPC);
  return accepted;
}

bool write_through(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // The close result counts too, so an error reported only at close still fails the write.
  return close(fd) == 0 && ok;
}

int append(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return errno;
  // 0 only when one write takes every byte, otherwise errno.
  const int error = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0 : errno;
  close(fd);
  return error;
}

bool directory_chain(const std::string& dir, int depth) {
  int at = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  // Each level is opened relative to the last, so no long path is ever built; depth 0 only checks
  // that `dir` opens.
  for (int i = 0; i < depth && at >= 0; ++i) {
    if (mkdirat(at, "d", 0755) != 0) {
      close(at);
      return false;
    }
    const int next = openat(at, "d", O_RDONLY | O_DIRECTORY);
    close(at);
    at = next;
  }
  if (at < 0) return false;
  close(at);
  return true;
}

long long file_size(const std::string& path) {
  struct stat st;
  // lstat, so a symlink gives its own size; -1 when it fails.
  return lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace fusetest
