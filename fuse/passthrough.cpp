// Operations passed straight to the backing directory, and the path and
// system-call helpers every part uses.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>

#include "fuse/hidden_names.h"
#include "fuse/names.h"
#include "fuse/state.h"

// After state.h, which names the libfuse interface version.
#include <fuse_lowlevel.h>

namespace tarn {

int buffered_fullpath(char destination[path_size], const char* path) {
  const size_t root = strlen(mountpoint_root), rest = strlen(path);
  // A shortened path would name another file.
  if (root + rest >= path_size) return -ENAMETOOLONG;
  memcpy(destination, mountpoint_root, root);
  memcpy(destination + root, path, rest + 1);
  return 0;
}

int openat_beneath(int dir, const char* path, int flags, bool across_mounts) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | (across_mounts ? 0 : RESOLVE_NO_XDEV);
  return static_cast<int>(syscall(SYS_openat2, dir, path, &how, sizeof how));
}

int open_file_beneath(int dir, const char* path, int flags, bool across_mounts) {
  const int anchor = openat_beneath(dir, path, O_PATH | O_NOFOLLOW | O_CLOEXEC, across_mounts);
  if (anchor < 0) return -errno;
  struct stat st;
  if (fstat(anchor, &st) != 0) {
    const int error = errno;
    close(anchor);
    return -error;
  }
  if (!S_ISREG(st.st_mode)) {
    close(anchor);
    return S_ISLNK(st.st_mode) ? -ELOOP : -EINVAL;
  }
  // Reopening the O_PATH descriptor reaches exactly the file resolved above.
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", anchor);
  const int fd = open(proc, flags | O_CLOEXEC);
  const int error = errno;
  close(anchor);
  return fd >= 0 ? fd : -error;
}

// A renter's request reaches what its path names, a tree mounted below the
// backing directory included, as its other requests do.
int open_beneath(const char* path, int flags) {
  while (*path == '/') ++path;
  return open_file_beneath(root_fd, *path ? path : ".", flags, true);
}

namespace {

dev_t backing_dev = 0;
uint64_t backing_mount = 0;
bool mount_known = false;

}  // namespace

bool allocate_growth_first = false;
uint64_t fs_block = 4096;

int look_at(int dir, const char* path, struct stat* st, bool* ours) {
  struct statx x;
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*path ? 0 : AT_EMPTY_PATH);
  if (statx(dir, path, flags, STATX_BASIC_STATS | STATX_MNT_ID, &x) != 0) return -1;
  *st = {};
  st->st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
  st->st_ino = x.stx_ino;
  st->st_mode = x.stx_mode;
  st->st_nlink = x.stx_nlink;
  st->st_uid = x.stx_uid;
  st->st_gid = x.stx_gid;
  st->st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
  st->st_size = static_cast<off_t>(x.stx_size);
  st->st_blksize = x.stx_blksize;
  st->st_blocks = static_cast<blkcnt_t>(x.stx_blocks);
  st->st_atim = {x.stx_atime.tv_sec, x.stx_atime.tv_nsec};
  st->st_mtim = {x.stx_mtime.tv_sec, x.stx_mtime.tv_nsec};
  st->st_ctim = {x.stx_ctime.tv_sec, x.stx_ctime.tv_nsec};
  const bool same_mount = !mount_known || !(x.stx_mask & STATX_MNT_ID) || x.stx_mnt_id == backing_mount;
  if (ours) *ours = st->st_dev == backing_dev && same_mount;
  return 0;
}

bool know_backing_root() {
  struct stat st;
  struct statx x;
  struct statfs fs;
  if (fstat(root_fd, &st) != 0 || statx(root_fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &x) != 0 ||
      fstatfs(root_fd, &fs) != 0)
    return false;
  backing_dev = st.st_dev;
  mount_known = x.stx_mask & STATX_MNT_ID;
  backing_mount = x.stx_mnt_id;
  allocate_growth_first = fs.f_type == XFS_SUPER_MAGIC;
  if (fs.f_bsize > 0) fs_block = static_cast<uint64_t>(fs.f_bsize);
  return true;
}

// Bytes that landed before an error stay landed: they are the answer, as
// pwrite itself answers a file system short of room.
ssize_t pwrite_all(int fd, const char* data, size_t length, off_t offset, int* stopped) {
  size_t done = 0;
  int error = 0;
  while (done < length) {
    const ssize_t n = pwrite(fd, data + done, length - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += n;
  }
  if (stopped) *stopped = error;
  return done > 0 || error == 0 ? static_cast<ssize_t>(done) : -error;
}

ssize_t pread_full(int fd, char* data, size_t length, off_t offset) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pread(fd, data + done, length - done, offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    done += n;
  }
  return static_cast<ssize_t>(done);
}

bool wait_for_stop(int seconds) {
  timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += seconds;
  pthread_mutex_lock(&state.stop_mutex);
  while (!state.stop.load() && pthread_cond_timedwait(&state.stop_cond, &state.stop_mutex, &until) == 0) {
  }
  pthread_mutex_unlock(&state.stop_mutex);
  return state.stop.load() != 0;
}

void request_stop() {
  pthread_mutex_lock(&state.stop_mutex);
  state.stop = 1;
  pthread_cond_broadcast(&state.stop_cond);
  pthread_mutex_unlock(&state.stop_mutex);
}

namespace {

std::atomic<fuse*> serving{nullptr};
std::string mount_path;  // absolute; set before the loop starts
std::atomic<uint64_t> mount_id{0};  // of the mount at mount_path once it serves
std::atomic<bool> detached{false};  // for good: a detached mount never comes back
std::atomic<int64_t> next_look_ms{0}, next_table_ms{0};
std::atomic<int> unlisted{0};  // mount table reads in a row that missed the mount
// How often a look at the mount point may be made, however many steps of a
// walk ask, and how often the mount table may be read when the mount point
// does not show the mount.
constexpr int64_t look_interval_ms = 250, table_interval_ms = 1000;
// A read of the mount table while mounts change may miss a line: a mount
// is taken as gone only once reads a second apart all miss it.
constexpr int unlisted_reads = 2;

constexpr uint64_t mount_unknown = 0;

// The mount that the mount point shows, without asking this file system
// anything (its attributes as cached); mount_unknown when that cannot be
// told (the mount point is gone or renamed away, or not a mount point).
uint64_t mount_at_mount_point() {
  struct statx x;
  if (mount_path.empty() ||
      statx(AT_FDCWD, mount_path.c_str(), AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, STATX_MNT_ID, &x) != 0)
    return mount_unknown;
  if (!(x.stx_mask & STATX_MNT_ID) || !(x.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) ||
      !(x.stx_attributes & STATX_ATTR_MOUNT_ROOT))
    return mount_unknown;
  return x.stx_mnt_id;
}

// Whether this process's mount table lists the mount; also when the table
// cannot be read whole, so that only a mount known gone counts as missing.
bool mount_listed(uint64_t id) {
  FILE* table = fopen("/proc/self/mountinfo", "re");
  if (!table) return true;
  unsigned long long listed = 0;
  int got;
  while ((got = fscanf(table, "%llu", &listed)) == 1 && listed != id) {
    for (int c = getc(table); c != EOF && c != '\n'; c = getc(table)) {
    }
  }
  const bool unreadable = got == 0 || ferror(table);
  fclose(table);
  return got == 1 || unreadable;
}

int64_t now_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// True for the one caller that may look now; the next may look `interval`
// later.
bool look_due(std::atomic<int64_t>* next, int64_t interval) {
  const int64_t ms = now_ms();
  int64_t due = next->load();
  return ms >= due && next->compare_exchange_strong(due, ms + interval);
}

}  // namespace

// The mount point is looked at a few times a second at most, however often
// asked. A mount point that does not show the mount may only have been
// covered by another mount, moved, renamed away with its parent or be
// unreadable for a moment: the mount is detached once the mount table no
// longer lists it.
bool mount_detached() {
  const uint64_t ours = mount_id.load();
  if (ours == mount_unknown) return false;
  if (detached.load()) return true;
  if (!look_due(&next_look_ms, look_interval_ms)) return false;
  if (mount_at_mount_point() == ours) {
    unlisted = 0;
    return false;
  }
  if (!look_due(&next_table_ms, table_interval_ms)) return false;
  if (mount_listed(ours))
    unlisted = 0;
  else if (unlisted.fetch_add(1) + 1 >= unlisted_reads)
    detached = true;
  return detached.load();
}

void mount_point(const char* path) {
  if (char* real = realpath(path, nullptr)) {
    mount_path = real;
    free(real);
  }
}

// The mount is up by now: libfuse reads the first request once it is.
void mount_serving(fuse* fs) {
  serving = fs;
  mount_id = mount_at_mount_point();
}

bool mount_ending() {
  if (state.stop.load()) return true;
  fuse* fs = serving.load();
  return fs && fuse_session_exited(fuse_get_session(fs));
}

#define MAP_PATH(name, path)                              \
  char name[path_size];                                   \
  if (int map_error = buffered_fullpath(name, path)) return map_error

static int answer(int result) { return result == 0 ? 0 : -errno; }

// New entries belong to the caller, as created files do. The link itself,
// never what it points at.
static void hand_to_caller(const char* full) {
  const fuse_context* caller = fuse_get_context();
  if (fchownat(AT_FDCWD, full, caller->uid, caller->gid, AT_SYMLINK_NOFOLLOW) != 0) {
    // Like create, a failed hand-over leaves the entry to the file system.
  }
}

// The backing descriptor writes where the mount says: with O_APPEND a
// positioned write would land at the end on disk, before bytes a window
// still holds. Appends find the file's end in the write itself. O_DIRECT
// stays with the kernel's side of the mount, which already passes the page
// cache by (direct_io) and takes any length and place: on the backing file
// it would refuse those, and a refused write past the end leaves behind
// what was allocated for it.
static int backing_flags(int flags) { return (flags & ~(O_APPEND | O_DIRECT)) | O_CLOEXEC; }

// Gives the open file's descriptor a handle of its own in fi; the descriptor
// is closed when no handle can be made.
static int attach_handle(int fd, fuse_file_info* fi) {
  file_handle* handle = fh_create(fd);
  if (!handle) {
    close(fd);
    return -ENOMEM;
  }
  fi->fh = reinterpret_cast<uintptr_t>(handle);
  return 0;
}

// Cuts the open file to nothing. The file's window is held from before the
// cut to after it, so a write-out under way finishes first and none brings
// bytes from before the cut back; its bytes are cut with the file's own. The
// caller holds the global mutex.
static int truncate_opened(int fd, const struct stat& before) {
  file_buffer* b = find_file_buffer(key_of(before));
  if (b) pthread_mutex_lock(&b->mutex);
  int result = 0;
  {
    FileLock lock(key_of(before));
    if ((fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY) {
      result = ftruncate(fd, 0) == 0 ? 0 : -errno;
    } else {
      // Opened for reading only: the cut goes through a descriptor of its own.
      char proc[64];
      snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
      const int writable = open(proc, O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC);
      result = writable >= 0 ? 0 : -errno;
      if (writable >= 0) close(writable);
    }
  }
  const bool detach = b && result == 0 && !b->removed;
  if (detach) {
    drop_dirty_past(b, 0, before.st_size);  // the growth its bytes were admitted with goes back
    detach_file_buffer(b);
  }
  if (b) pthread_mutex_unlock(&b->mutex);
  if (detach) buffer_release(b);
  struct stat after;
  if (result == 0 && fstat(fd, &after) == 0) file_shrank(before, after);
  return result;
}

int buffered_open(const char* path, fuse_file_info* fi) {
  MAP_PATH(full, path);
  fi->direct_io = 1;
  // Opened first, cut after: the cut must reach the very file opened, and
  // its window.
  const int fd = open(full, backing_flags(fi->flags) & ~O_TRUNC);
  if (fd < 0) return -errno;
  struct stat st;
  if ((fi->flags & O_TRUNC) && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    int result;
    {
      // An append through another name that chose its place lands first.
      const NameChange change;
      const AppendTurn turn(key_of(st));
      pthread_mutex_lock(&state.mutex);
      result = fstat(fd, &st) == 0 ? truncate_opened(fd, st) : -errno;
      pthread_mutex_unlock(&state.mutex);
    }
    if (result != 0) {
      close(fd);
      return result;
    }
    names_changed(key_of(st), path);
  }
  return attach_handle(fd, fi);
}

// What a change of names adds under its new name.
enum class adds { object, name };
// What a new name may take: the quota less its reserve, or for a name
// libfuse hides an open file under (no new name of the renter's) the quota
// itself, so that removing an open file never fails at a full quota.
enum class room { less_reserve, whole_quota };

// A new name takes space twice: its directory grows, and a new object takes
// an inode and may take blocks of its own. It is admitted at the most that
// can be, made under
// the global mutex (every change of names is, so the directory's growth is
// this name's alone) and settled to what the file system spent. `full` is
// the new name, made by `make` (0 or -errno); a name that exists already is
// replaced in place and needs no admission.
template <typename Make>
static int admitted_name(const char* full, adds what, room where, Make make) {
  take_hidden_by_this_thread();  // no rest of a request that hid a name
  const std::string path = full;
  const std::string parent = path.substr(0, path.find_last_of('/'));
  pthread_mutex_lock(&state.mutex);
  struct stat dir_before, dir_after, entry;
  const bool dir_known = lstat(parent.c_str(), &dir_before) == 0;
  const bool existed = lstat(full, &entry) == 0;
  const uint64_t block = dir_known && dir_before.st_blksize > 0 ? dir_before.st_blksize : 4096;
  const uint64_t inode = what == adds::object ? inode_bytes : 0;
  const uint64_t worst = existed ? 0 : entry_worst_blocks * block + inode;
  int result = worst ? admit_growth(worst, 0, where == room::whole_quota) : 0;
  if (result != 0) {
    pthread_mutex_unlock(&state.mutex);
    return result;
  }
  result = make();
  if (result != 0) {
    give_back_growth(worst);
  } else if (dir_known && lstat(parent.c_str(), &dir_after) == 0) {
    uint64_t spent = allocated_bytes(dir_after) - std::min(allocated_bytes(dir_after), allocated_bytes(dir_before));
    if (what == adds::object && !existed && lstat(full, &entry) == 0) spent += allocated_bytes(entry) + inode;
    settle_growth(worst, spent);
  } else {
    growth_realised(worst);  // not measured: the most it could be stays counted
  }
  pthread_mutex_unlock(&state.mutex);
  return result;
}

static int made(int result) { return result == 0 ? 0 : -errno; }

int buffered_create(const char* path, mode_t mode, fuse_file_info* fi) {
  MAP_PATH(full, path);
  int fd = -1;
  if (const int error = admitted_name(full, adds::object, room::less_reserve, [&] {
        fd = open(full, backing_flags(fi->flags) | O_CREAT, mode);
        return fd >= 0 ? 0 : -errno;
      }))
    return error;
  const fuse_context* caller = fuse_get_context();
  if (fchown(fd, caller->uid, caller->gid) != 0) {
    // Ignored: the file exists and is usable.
  }
  // The name may have been made since the kernel looked it up, for a file
  // with other names: such a file is read through the mount, never through
  // this name's page cache, which changes through the others leave stale.
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
    fi->direct_io = 1;
    if (fi->flags & O_TRUNC) names_changed(key_of(st), path);
  }
  return attach_handle(fd, fi);
}

int buffered_mkdir(const char* path, mode_t mode) {
  MAP_PATH(full, path);
  if (const int error = admitted_name(full, adds::object, room::less_reserve, [&] { return made(mkdir(full, mode)); }))
    return error;
  hand_to_caller(full);
  return 0;
}

// Under the global mutex like every change of names: a directory that
// shrinks must not overlap the measurement of another's growth. One that
// failed changed nothing, and walks it met stand. The directory's blocks
// and inode leave the used space with it.
int buffered_rmdir(const char* path) {
  MAP_PATH(full, path);
  take_hidden_by_this_thread();
  const NameChange change;
  pthread_mutex_lock(&state.mutex);
  struct stat st;
  const bool known = lstat(full, &st) == 0;
  const int result = answer(rmdir(full));
  if (result == 0) {
    note_tree_change();
    if (known) file_gone(st);
  }
  pthread_mutex_unlock(&state.mutex);
  return result;
}

int buffered_symlink(const char* target, const char* path) {
  MAP_PATH(full, path);
  if (const int error =
          admitted_name(full, adds::object, room::less_reserve, [&] { return made(symlink(target, full)); }))
    return error;
  hand_to_caller(full);
  return 0;
}

int buffered_link(const char* from, const char* to) {
  MAP_PATH(full_from, from);
  MAP_PATH(full_to, to);
  const NameChange change;
  return admitted_name(full_to, adds::name, room::less_reserve, [&] {
    const int result = made(link(full_from, full_to));
    if (result != 0) return result;
    note_tree_change();
    struct stat st;
    if (lstat(full_to, &st) == 0) names_linked(from, to, st);
    return 0;
  });
}

int buffered_readlink(const char* path, char* buffer, size_t size) {
  MAP_PATH(full, path);
  if (size == 0) return -EINVAL;
  const ssize_t n = readlink(full, buffer, size - 1);
  if (n < 0) return -errno;
  buffer[n] = '\0';
  return 0;
}

// The rename libfuse makes to hide a file open through the mount: a hidden
// name, new, for a file that has a handle. Only that one is admitted
// against the whole quota: a renter's name of the same shape is a name like
// any other.
static bool hides_open_file(const char* full_from, const char* full_to) {
  struct stat source, target;
  return is_hiding(full_from, full_to) && lstat(full_to, &target) != 0 && errno == ENOENT &&
         lstat(full_from, &source) == 0 && has_open_handle(key_of(source));
}

// The new name may grow its directory as any new name does. A file whose
// last name the rename takes leaves the tree, and its blocks the used
// space. Renaming a name onto another name of the same file does nothing
// (POSIX): when libfuse has already hidden the open target for it, the
// target gets its name back beside the hidden one, which libfuse keeps for
// the open file and removes at its last close.
int buffered_rename(const char* from, const char* to, unsigned int flags) {
  MAP_PATH(full_from, from);
  MAP_PATH(full_to, to);
  const std::optional<hidden_name> hidden = take_hidden_by_this_thread();
  const bool exchange = flags & RENAME_EXCHANGE;
  const bool hiding = flags == 0 && hides_open_file(full_from, full_to);
  const bool after_hiding = !exchange && hidden && hidden->name == full_to;
  const NameChange change;
  return admitted_name(full_to, adds::name, hiding || after_hiding ? room::whole_quota : room::less_reserve, [&] {
    struct stat moved, replaced;
    if (after_hiding && lstat(full_from, &moved) == 0 && lstat(hidden->as.c_str(), &replaced) == 0 &&
        key_of(moved) == key_of(replaced) && link(hidden->as.c_str(), full_to) == 0) {
      note_tree_change();
      names_renamed(from, to, flags, nullptr);  // libfuse moves its node all the same
      return 0;
    }
    // Windows follow their files whatever their names; they are written out
    // all the same, so the backing tree holds what the new names show. One
    // the backing file system cannot take (it is full) keeps its bytes for
    // its file, and fsync reports them: the rename goes on, since renaming
    // over a file is a way to free space.
    for (file_buffer* b = state.buffers; b; b = b->next) {
      pthread_mutex_lock(&b->mutex);
      flush_file_buffer(b);
      pthread_mutex_unlock(&b->mutex);
    }
    // The file whose name the rename takes, unless it is the moved one
    // itself (two names of one file, which the rename leaves be).
    const bool replaces = !exchange && lstat(full_to, &replaced) == 0 && !S_ISDIR(replaced.st_mode) &&
                          !(lstat(full_from, &moved) == 0 && key_of(moved) == key_of(replaced));
    const int result = made(renameat2(AT_FDCWD, full_from, AT_FDCWD, full_to, flags));
    if (result != 0) return result;
    note_tree_change();
    if (hiding) hidden_by_this_thread(full_from, full_to);
    if (replaces && replaced.st_nlink == 1) {
      // Nothing reads its window any more, and its descriptor would keep
      // the blocks.
      drop_file_buffer(key_of(replaced));
      file_gone(replaced);
    }
    names_renamed(from, to, flags, replaces ? &replaced : nullptr);
    return 0;
  });
}

// Runs `call` on the handle's descriptor, holding a reference meanwhile.
template <typename Call>
static int on_handle(file_handle* handle, Call call) {
  fh_acquire(handle);
  const int result = answer(call(handle->fd));
  fh_release(handle);
  return result;
}

int buffered_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (file_handle* handle = handle_of(fi)) return on_handle(handle, [&](int fd) { return fchmod(fd, mode); });
  MAP_PATH(full, path);
  // A link is refused (EOPNOTSUPP), never followed to its target.
  return answer(fchmodat(AT_FDCWD, full, mode, AT_SYMLINK_NOFOLLOW));
}

int buffered_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (file_handle* handle = handle_of(fi)) return on_handle(handle, [&](int fd) { return fchown(fd, uid, gid); });
  MAP_PATH(full, path);
  return answer(fchownat(AT_FDCWD, full, uid, gid, AT_SYMLINK_NOFOLLOW));
}

int buffered_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  if (file_handle* handle = handle_of(fi)) return on_handle(handle, [&](int fd) { return futimens(fd, tv); });
  MAP_PATH(full, path);
  return answer(utimensat(AT_FDCWD, full, tv, AT_SYMLINK_NOFOLLOW));
}

off_t buffered_lseek(const char* path, off_t offset, int whence, fuse_file_info* fi) {
  file_handle* handle = handle_of(fi);
  if (!handle) return -EBADF;
  // Data and holes are where the file on disk has them: the window's bytes
  // go there first.
  if (whence == SEEK_DATA || whence == SEEK_HOLE) {
    if (const int error = buffered_flush(path, fi)) return error;
  }
  fh_acquire(handle);
  const off_t position = lseek(handle->fd, offset, whence);
  const off_t result = position < 0 ? -errno : position;
  fh_release(handle);
  return result;
}

int buffered_readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info*,
                     fuse_readdir_flags) {
  MAP_PATH(full, path);
  DIR* dir = opendir(full);
  if (!dir) return -errno;
  while (dirent* entry = readdir(dir)) {
    struct stat st {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(entry->d_type) << 12;
    if (filler(buffer, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  closedir(dir);
  return 0;
}

void buffered_destroy(void*) {
  request_stop();
  names_stop();
  if (state.threads_started) {
    pthread_join(state.flush_thread, nullptr);
    pthread_join(state.size_thread, nullptr);
  }
  pthread_mutex_lock(&state.mutex);
  // Unmount and the end of the loop on a signal both come here: every dirty
  // window is written out before the buffers go.
  write_out_all_buffers();
  drop_file_buffers();
  pthread_mutex_unlock(&state.mutex);
  drop_open_handles();
  pthread_mutex_destroy(&state.mutex);
}

}  // namespace tarn
