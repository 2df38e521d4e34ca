// Mounts the built tarn_fuse program of this build tree on real /dev/fuse:
// each mount has its own backing and mount directories, runs the program in
// the foreground (-f) unless asked otherwise, and is unmounted with
// fusermount3 -u, else umount -l.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace fusetest {

// Path of a program of this build tree ("tarn_fuse", "tarn_fuse_tsan", ...).
std::string program_path(const std::string& name);
bool program_built(const std::string& name);

// Empty when mounts can be made here, else why not.
std::string why_no_mount();

#define REQUIRE_FUSE()                                       \
  do {                                                       \
    const std::string why = fusetest::why_no_mount();        \
    if (!why.empty()) {                                      \
      GTEST_SKIP() << "tarn_fuse tests skipped: " << why;    \
    }                                                        \
  } while (0)

// The program with test seams, built in the test trees.
#define REQUIRE_SEAMS()                                                                                       \
  do {                                                                                                        \
    REQUIRE_FUSE();                                                                                           \
    if (!fusetest::program_built("tarn_fuse_seams")) GTEST_SKIP() << "no tarn_fuse_seams in this build tree"; \
  } while (0)

// The ThreadSanitizer program, which the test command always provides.
#define REQUIRE_TSAN_PROGRAM()                                                                                 \
  do {                                                                                                          \
    if (!fusetest::program_built("tarn_fuse_tsan")) {                                                           \
      if (rig::required()) FAIL() << "no ThreadSanitizer program: " << fusetest::program_path("tarn_fuse_tsan"); \
      GTEST_SKIP() << "no ThreadSanitizer program in this build tree (OSTRID_FUSE_TSAN_PROGRAM names another)";  \
    }                                                                                                           \
  } while (0)

struct Finished {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs the program to its end (option errors end before any mount).
Finished run_to_end(const std::string& program, const std::vector<std::string>& args);

// True when `dir` is a mount point of type `type` (from /proc/self/mounts).
bool is_mounted(const std::string& dir, const std::string& type = "fuse.tarn_fuse");

// How the program is started.
struct Launch {
  // Without -f libfuse puts the program in the background: the started
  // process ends once the mount is up and another one serves it.
  bool foreground = true;
  // Soft and hard descriptor limit the program starts with (0: inherited).
  long descriptors = 0;
  // NAME=VALUE entries added to the program's environment.
  std::vector<std::string> environment{};
};

class Mount {
 public:
  // Starts `program` over `backing` at `mountpoint` with the quota in GiB and
  // extra FUSE arguments after the mount point; waits until the mount is up
  // or the program has ended (see mounted()).
  Mount(const std::string& backing, const std::string& mountpoint, long quota_gib,
        const std::vector<std::string>& fuse_args = {}, const std::string& program = "tarn_fuse",
        const std::string& root_argument = "", const Launch& launch = {});
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  bool mounted() const { return mounted_; }
  // The process that serves the mount (in the background: the one libfuse
  // forked), or -1.
  pid_t pid() const { return foreground_ ? pid_ : server_; }
  std::string at(const std::string& relative) const { return mountpoint_ + "/" + relative; }

  // Unmounts and waits for the program; its exit status (in the
  // background: 0 once the serving process has ended).
  int stop();
  // Sends a signal and waits for the program to end; its exit status.
  int signal_and_wait(int signal);
  std::string out() const;
  std::string err() const;

 private:
  int wait_exit();
  void unmount();

  std::string mountpoint_;
  std::string type_;  // the mount type the program's mounts have
  rig::TempDir logs_;
  bool foreground_ = true;
  pid_t pid_ = -1;
  pid_t server_ = -1;
  bool mounted_ = false;
  int status_ = -1;
};

// The seam directory of a tarn_fuse_seams mount: a test arms a point where
// the program stops ("" a write-out between two pieces, "-enter-" and a
// directory's path below the backing directory a walk entering it,
// "-walked" a walk that has ended), waits until it is held there and lets it
// go on.
class Seams {
 public:
  Launch launch() const { return {.environment = {"TARN_FUSE_SEAM_DIR=" + dir_.path}}; }
  void arm(const std::string& point) const;
  // Waits up to `seconds` for the program to stop at the point.
  bool held(const std::string& point, int seconds = 30) const;
  void release(const std::string& point) const;
  // From now on every statfs walks the tree, however recent the last walk,
  // and waits until that walk applied.
  void walk_on_every_statfs() const;
  // Walks that start from now on take at least `micros` per entry.
  void slow_walks(unsigned micros) const;
  // How many path pieces the last walk that ended resolved; -1 when none
  // ended yet.
  long long walk_work() const;

 private:
  rig::TempDir dir_{"fuse-seam"};
};

// Arms the seam of a walk entering `dir` (below the backing directory) and
// makes growing writes through the mount (to the file "walk-asker") until a
// walk stops there; false after ten seconds without one. Admission asks for
// walks as the tree fills: the mount's tree must be near its quota.
bool hold_walk_entering(const Seams& seams, const Mount& mount, const std::string& dir);

// Holds a walk entering `dir` that holds changes of names back, and starts
// `change` (a change of names through the mount) beside it: its answer,
// not there yet, or no future when no walk held it back. A walk that began
// before growth was refused holds nothing back, so a few are tried: the
// mount's tree must be full.
std::future<int> change_held_by_walk(const Seams& seams, const Mount& mount, const std::string& dir,
                                     const std::function<int()>& change);

// A test with its own backing and mount directories and a tarn_fuse mount
// (quota 1 GiB) for its length; the unmount must end the program with 0.
class MountedTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual std::vector<std::string> fuse_args() const { return {}; }
  std::string m(const std::string& rel) const { return mnt_.path + "/" + rel; }
  std::string b(const std::string& rel) const { return backing_.path + "/" + rel; }

  rig::TempDir outside_{"fuse-outside"}, backing_{"fuse-b"}, mnt_{"fuse-m"};
  std::unique_ptr<Mount> mount_;
};

// A tmpfs of the given size mounted on `dir` until the holder goes.
class Tmpfs {
 public:
  Tmpfs(const std::string& dir, const std::string& size);
  ~Tmpfs();
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// A file system of `type` ("xfs" or "ext4") of `bytes` on a loop device
// over a sparse image file, made with `mkfs_options` and mounted on `dir`
// with `mount_options` until the holder goes; the loop device goes with the
// mount.
class LoopImage {
 public:
  LoopImage(const std::string& image, const std::string& dir, long long bytes, const std::string& type = "xfs",
            const std::string& mkfs_options = "", const std::string& mount_options = "");
  ~LoopImage();
  // Empty once mounted, else what failed.
  const std::string& error() const { return error_; }
  // True when no loop device could be had at all.
  bool no_loop_device() const { return no_loop_device_; }

 private:
  std::string dir_;
  std::string error_;
  bool no_loop_device_ = false;
  bool mounted_ = false;
};

// Skips the test when no loop device can be had for the image (the test
// command always has one), and fails it when the image could not be made
// or mounted.
#define REQUIRE_LOOP_IMAGE(image)                                               \
  do {                                                                          \
    if ((image).no_loop_device() && !rig::required())                           \
      GTEST_SKIP() << "loop image test skipped: " << (image).error();           \
    ASSERT_EQ((image).error(), "");                                             \
  } while (0)

// Bytes the tree below `dir` takes (st_blocks, every entry once).
unsigned long long tree_bytes(const std::string& dir);
// What the quota charges for an object's inode, and the tree below `dir`
// as the quota measures it: its blocks and an inode for each object.
constexpr unsigned long long inode_charge = 512;
unsigned long long charged_bytes(const std::string& dir);

// A file of `bytes` allocated at once (fallocate) with the given mtime.
bool allocate_file(const std::string& path, long long bytes, time_t mtime);

// A file of `data` bytes of `fill` with `past` bytes allocated past its end
// (fallocate with FALLOC_FL_KEEP_SIZE), modified at `mtime`.
bool file_with_blocks_past_its_end(const std::string& path, long long data, char fill, long long past, time_t mtime);

// The bytes of the blocks a file takes (st_blocks), -1 when it is missing.
long long allocated(const std::string& path);

long long file_size(const std::string& path);

// What statfs through the mount says is used (and, when asked, free).
unsigned long long statfs_used(const std::string& dir, unsigned long long* free_bytes = nullptr);
// A statfs through the mount on a thread of its own: its answer comes once
// the walk it asks for applied.
std::future<int> statfs_async(const std::string& dir);

// Writes `chunk`-sized blocks of 'f' through `fd` until one is refused (at
// most a GiB); the bytes accepted.
std::string fill(int fd, size_t chunk, int* error);
// Fills the quota through `fd`: mebibytes until one is refused, then
// blocks until one is; both refused with ENOSPC. The bytes accepted.
std::string fill_up(int fd);

// A file of the given bytes (made or emptied first), written through the
// mount; false when it cannot be made.
bool write_through(const std::string& path, const std::string& bytes);
// Appends `bytes` through the mount; 0, or the errno of a refusal.
int append(const std::string& path, const std::string& bytes);

// A chain of `depth` directories named d below `dir`, made without
// resolving long paths.
bool directory_chain(const std::string& dir, int depth);

// Resident memory of a process in bytes (VmRSS), -1 when unknown.
long long resident_bytes(pid_t pid);
// The most resident memory the process has had (VmHWM), -1 when unknown.
long long peak_resident_bytes(pid_t pid);

// The names of a process's threads.
std::vector<std::string> thread_names(pid_t pid);

}  // namespace fusetest
