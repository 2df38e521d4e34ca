// Shared state of tarn_fuse: the backing directory, the quota, the list of
// per-file windows and the used-space estimate. Lock order everywhere: the
// NameChange pass (changes of names and shrinks), then a file's AppendTurn
// (appends and truncations), then the global mutex, then a buffer's mutex,
// then a file's FileLock; nobody takes the global mutex while holding a
// buffer's. A handle's mutex guards only its count and is never held while
// another lock is taken.
#pragma once

#define FUSE_USE_VERSION 314
#include <fuse.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "fuse/newest_files.h"

namespace tarn {

constexpr size_t window_size = 4194304;
// Hard cap on windows: memory stays near buffers_kept x window_size whatever
// the renter opens and writes.
constexpr int buffers_kept = 5;
constexpr size_t path_size = 4096;  // mapped paths must fit, terminating zero included
// A window holding more separate dirty regions is written out before it
// takes another, so its bookkeeping and its write-out stay bounded.
constexpr int max_dirty_regions = 64;
// Largest single write a window's write-out, or a gap's zeros, make to the
// backing file (see flush_file_buffer).
constexpr int64_t write_out_piece = 16384;
// Largest write request asked of the kernel.
constexpr unsigned max_write_request = 1 << 20;
// The most blocks one new name is taken to cost until it is made: one of its
// own (a directory's first block, a long link's target, an attribute block)
// and three of growth of its directory (ext4 turns a directory of one block
// into an index and two leaves; a deep index adds a level).
constexpr uint64_t entry_worst_blocks = 4;
// What every object (file, directory, link, node) costs the quota for its
// inode, in the walk and in admission alike: an empty file takes no block
// but takes an inode of the backing file system, and a renter who makes
// millions of them spends its inode tables. The larger of the default inode
// sizes of XFS (512 bytes, what hosts use) and ext4 (256): a file system
// formatted with larger inodes is undercounted by the difference. Taken as
// a constant: neither file system tells it through a common call (XFS only
// through an ioctl of its own, ext4 only in its superblock on the device).
constexpr uint64_t inode_bytes = 512;
#ifdef TARN_FUSE_UNBUFFERED
constexpr size_t large_write = 0;  // every write goes straight to the backing file
#else
constexpr size_t large_write = 524288;
#endif

extern char mountpoint_root[4097];
extern uint64_t quota_MiB;
// O_PATH descriptor of the backing directory: the base of every open the
// program makes by path on its own, so none leaves the tree or follows a link.
extern int root_fd;

inline uint64_t quota_bytes() { return quota_MiB << 20; }

// One run of written bytes not yet on disk; a window keeps them sorted,
// apart and merged when they touch.
struct dirty_region {
  int64_t offset;
  uint64_t length;
};

// Which backing file a window belongs to: every name of a file, and every
// handle on it, reaches the same window.
struct file_key {
  dev_t dev;
  ino_t ino;
  bool operator==(const file_key& other) const { return dev == other.dev && ino == other.ino; }
};
inline file_key key_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
struct file_key_hash {
  size_t operator()(const file_key& key) const { return std::hash<uint64_t>()(key.ino * 31 + key.dev); }
};

// The window of one backing file. Its memory holds only what was written:
// reads take the file's bytes from disk and lay the dirty regions over them,
// so a window never reads the file. It writes through a descriptor of its
// own, so no rename or unlink of a name keeps its bytes from the file.
struct file_buffer {
  file_key key;
  int fd;      // write-only, on the file itself; -1 once the buffer left the list
  char* data;  // window memory; null once the buffer left the list
  size_t capacity;
  off_t start;
  dirty_region regions[max_dirty_regions];
  int region_count;
  // Largest end of the dirty regions (0 when clean): the file's size
  // including what is not on disk yet, readable without the buffer's mutex.
  std::atomic<off_t> dirty_end;
  // Growth admitted for the dirty bytes that lie past the file's end on
  // disk; counted as in flight until a write-out puts it there.
  uint64_t pending_growth;
  time_t last_access;  // under the global mutex
  time_t last_flush;
  pthread_mutex_t mutex;  // guards the window, its regions and the fields above it
  file_buffer* next;      // under the global mutex
  // One reference for the list, one per request using the buffer: whoever
  // drops the last frees it, so eviction or removal never frees it under a
  // request that found it.
  std::atomic<int> refs;
  // Set under `mutex` when the buffer leaves the list (its memory goes at
  // once); a request that finds it set looks the file up again.
  bool removed;
};

struct file_handle {
  int fd;
  file_key key;
  bool regular;  // only regular files get windows
  pthread_mutex_t mutex;
  int refs;
  file_handle* prev;  // the list of live handles, for the end of the mount
  file_handle* next;
};

struct fs_state {
  file_buffer* buffers;
  int buffer_count;
  pthread_mutex_t mutex;
  pthread_t flush_thread;
  pthread_t size_thread;
  bool threads_started;
  std::atomic<unsigned char> stop;
  uint64_t used_bytes;
  time_t last_scan;
  // Growth admitted but not yet on disk (windows, writes and new entries
  // under way): a scan cannot see it, so every scan adds it.
  std::atomic<uint64_t> in_flight_growth;
  // All growth that has reached the disk since start-up: a scan adds what
  // reached it while the walk ran, which the walk may have passed already.
  std::atomic<uint64_t> realised_growth;
  // The part of the quota's reserve held for files that may still take a
  // map block (see quota_reserve), and all that was added to it since
  // start-up (a scan keeps what was added while it walked).
  uint64_t map_reserve;
  std::atomic<uint64_t> map_reserve_added;
  // Changes of names (renames, links, unlinks, removed directories) and
  // shrinks made through the mount: a walk that one overlapped may have
  // counted a file twice, missed it, or counted space that went.
  std::atomic<uint64_t> tree_changes;
  // Wakes the background threads at once when the file system goes away,
  // and the size thread when a walk is asked for; waiters for a walk are
  // woken when it ends.
  pthread_mutex_t stop_mutex;
  pthread_cond_t stop_cond;
};
extern fs_state state;

// --- paths and system-call helpers (passthrough.cpp) ---
// The backing path of a request path; -ENAMETOOLONG when it does not fit.
int buffered_fullpath(char destination[path_size], const char* path);
// openat2 of `path` beneath the directory `dir`, following no symbolic link
// in any component, never leaving `dir` and, unless `across_mounts`, never
// entering another mount (EXDEV). A descriptor, or -1 with errno.
int openat_beneath(int dir, const char* path, int flags, bool across_mounts = false);
// Opens the regular file at `path` beneath the directory `dir`, following
// no symbolic link in any component. A descriptor or -errno.
int open_file_beneath(int dir, const char* path, int flags, bool across_mounts = false);
// The same for a request path, beneath the backing directory.
int open_beneath(const char* path, int flags);
// The backing directory's file system and mount, read at start: a tree
// mounted below it (another file system, or a bind mount of any) counts
// like the rest, but nothing there is given back or cut. False when the
// backing directory cannot be examined.
bool know_backing_root();
// lstat of `path` beneath `dir` (fstat of `dir` itself when `path` is
// empty); `ours`, when given, is set when the object lies on the backing
// directory's own file system and mount. 0, or -1 with errno.
int look_at(int dir, const char* path, struct stat* st, bool* ours);
// The backing file system preallocates past the ends of growing files
// (XFS): the mount allocates what a write adds first (allocate_growth).
extern bool allocate_growth_first;
// The block the backing file system allocates in (statfs), read at start:
// st_blksize is only what it prefers to be written in (XFS: the page size,
// or the stripe width with largeio), often larger.
extern uint64_t fs_block;
// Writes `length` bytes at `offset`. The count that landed, also when an
// error stopped the rest (`stopped`, when given, receives that error, else
// 0); -errno when nothing landed.
ssize_t pwrite_all(int fd, const char* data, size_t length, off_t offset, int* stopped = nullptr);
ssize_t pread_full(int fd, char* data, size_t length, off_t offset);
// Waits up to `seconds` for the stop flag; true when it is set.
bool wait_for_stop(int seconds);
// Sets the stop flag and wakes the background threads.
void request_stop();
// The mount whose end (an unmount, a signal) stops walks and waits at once,
// before the file system's destroy comes: libfuse calls destroy only once
// every request has been answered.
void mount_serving(fuse* fs);
bool mount_ending();
// An unmount that finds requests in flight (a rename waiting for a walk,
// say) fails, and the lazy unmount that follows only detaches the mount:
// the kernel ends the session once the requests that still hold it are
// answered. So no request waits for a walk once the mount is detached:
// its mount point (`mount_point` names it before the loop starts, a
// relative path as the caller's) no longer shows it, nor does the mount
// table list it in reads a second apart. A mount moved, covered by another
// or whose mount point was renamed away goes on being served and walked.
void mount_point(const char* path);
bool mount_detached();

// Serialises the writes and size changes that the file system makes to one
// backing file (a few files share a lock): the gap before a write past the
// end is written with zeros, which must not land over bytes that another
// write put there meanwhile. Taken last: no other lock is taken under it.
class FileLock {
 public:
  explicit FileLock(const file_key& key);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::mutex* mutex_;
};

// The turn of one backing file (a few files share one) for the appends and
// size changes made through the mount: the kernel serialises them only per
// name, and an append chooses its place (the file's end) before it lands.
// An append holds it from choosing to landing, a truncation for its length.
// Taken before any other lock but the NameChange pass.
class AppendTurn {
 public:
  explicit AppendTurn(const file_key& key);
  ~AppendTurn();
  AppendTurn(const AppendTurn&) = delete;
  AppendTurn& operator=(const AppendTurn&) = delete;

 private:
  std::mutex* mutex_;
};

// Test builds only (tarn_fuse_seams): let a test hold a write-out between
// two of its pieces, an append between its looks at the window and at the
// disk or once its place is chosen, any write once admitted, a walk as it enters a directory (its
// path below the backing directory) or once it has ended, make every
// statfs walk, slow every step of a walk down, and read how many path
// pieces a walk resolved. The program that hosts use has no such hook.
#ifdef TARN_FUSE_SEAMS
void write_out_seam();
void append_seam();
void append_landing_seam();
void write_admitted_seam();
void walk_entered_seam(const std::string& relative);
void walk_ended_seam();
bool statfs_always_walks();
// Microseconds each entry of a walk takes at least; read once per walk.
unsigned walk_step_micros();
void walk_work_seam(uint64_t resolved);
#else
inline void write_out_seam() {}
inline void append_seam() {}
inline void append_landing_seam() {}
inline void write_admitted_seam() {}
inline void walk_entered_seam(const std::string&) {}
inline void walk_ended_seam() {}
inline bool statfs_always_walks() { return false; }
inline unsigned walk_step_micros() { return 0; }
inline void walk_work_seam(uint64_t) {}
#endif

// --- handles and buffers (buffers.cpp) ---
// A handle for an open backing descriptor; null (the descriptor left open)
// when it cannot be examined or memory is short.
file_handle* fh_create(int descriptor);
// True while some handle open through the mount reaches the file.
bool has_open_handle(const file_key& key);
void fh_acquire(file_handle* handle);
void fh_release(file_handle* handle);
// Frees the handles whose release never came; at the end of the mount,
// when no request runs any more.
void drop_open_handles();
inline file_handle* handle_of(const fuse_file_info* fi) {
  return fi ? reinterpret_cast<file_handle*>(static_cast<uintptr_t>(fi->fh)) : nullptr;
}

// A new window for the file that `descriptor` has open; null when memory or
// a descriptor of its own cannot be had.
file_buffer* create_file_buffer(const file_key& key, int descriptor);
void destroy_file_buffer(file_buffer* buffer);
void buffer_release(file_buffer* buffer);
file_buffer* find_file_buffer(const file_key& key);
bool make_room_for_buffer();
void add_file_buffer(file_buffer* buffer);
void detach_file_buffer(file_buffer* buffer);
// Takes the file's window, if any, out of the list, dropping what it still
// holds unwritten; the caller holds the global mutex.
void drop_file_buffer(const file_key& key);
void drop_file_buffers();
bool add_dirty_region(file_buffer* buffer, int64_t offset, uint64_t length);
// The caller holds the buffer's mutex; for drop_dirty_past the global one too.
void take_landed_bytes(file_buffer* buffer, const char* data, off_t offset, size_t length);
// Forgets the unwritten bytes at and past `size`, which a truncation cut,
// and gives back the growth admitted for them past `disk_size`, the size
// the file had on disk before the cut.
void drop_dirty_past(file_buffer* buffer, off_t size, off_t disk_size);
void clear_dirty_regions(file_buffer* buffer);
void overlay_dirty_regions(const file_buffer* buffer, char* destination, off_t offset, size_t length);
// Writes the dirty regions out through the window's own descriptor; the
// caller holds the buffer's mutex. 0 or a negative errno, the regions kept.
int flush_file_buffer(file_buffer* buffer);
// Writes zeros over [offset, offset + length); the caller holds the file's
// FileLock. 0, or -errno when not all of them landed.
int zero_disk_region(off_t offset, off_t length, int descriptor);
// Before a write that ends at `end`, whether or not it makes the file
// longer: on a file system that preallocates past the ends of growing
// files, allocates exactly what the write adds (not on a tree mounted
// below the backing directory). `st` receives the file as
// it is then (after any blocks past its end went, before the allocation);
// 0, or -errno when the file cannot be examined or the allocation failed
// (nothing of it is left then). The caller holds the file's FileLock.
int allocate_growth(int descriptor, off_t end, struct stat* st);
// After a write that failed once allocate_growth ran for it, under the same
// FileLock: nothing stays allocated past the file's end, where no figure
// counts it; with `before` (allocate_growth's), the file also gets its size
// back, so that the failed write changed nothing the quota counts.
void drop_failed_growth(int descriptor, const struct stat* before);
int write_out_and_detach(file_buffer* buffer);
int write_out_all_buffers();
void* background_flush_thread(void*);

// --- quota (quota.cpp) ---
// Files a scan keeps for the cut: this many paths however many files the
// tree holds.
constexpr size_t cut_candidates = 1024;
// What a scan found: the space the tree takes, and the files a cut would
// reach first (with `older_than`, the next ones after that file).
struct file_vector {
  explicit file_vector(std::optional<file_entry> older_than = std::nullopt)
      : files(cut_candidates, std::move(older_than)) {}
  NewestFiles files;
  uint64_t total = 0;
  uint64_t past_end = 0;     // of the total, the blocks regular files hold past their ends
  uint64_t out_of_reach = 0;  // of the total, blocks past ends that neither give-back nor cut reaches
  uint64_t map_reserve = 0;  // the map blocks its files may still take
  bool complete = true;  // false when part of the tree could not be read
  bool left_tree = false;  // a directory moved while the walk was below it
  bool stopped = false;  // the file system went away during the walk
};
void add_file(file_vector* vector, const char* path, uint64_t bytes, const struct stat& st);
// The blocks of a file, and those of them within its size (whole blocks).
uint64_t allocated_bytes(const struct stat& st);
uint64_t within_size(const struct stat& st);
uint64_t round_up(uint64_t bytes, uint64_t block);
// The blocks a file of `size` bytes takes more once it is `end` long.
uint64_t growth_between(uint64_t size, uint64_t end);
// True when a regular file holds more blocks than its size needs: blocks
// past its end, or blocks of its map.
bool holds_blocks_past_end(const struct stat& st);
// Of those, the bytes of data extents past its end (FIEMAP): the blocks of
// its map are not among them. 0 when the map cannot be read.
uint64_t preallocated_bytes(int fd, const struct stat& st);
bool same_file(const struct stat& st, dev_t dev, ino_t ino);
// The regular file a walk saw at `relative` (below the backing directory)
// opened for writing, when that path still reaches it; else -1.
int open_seen_file(const std::string& relative, dev_t dev, ino_t ino);
// Gives back what the open file holds past its end, then cuts up to `share`
// bytes from its end; the allocated bytes the cut freed.
uint64_t cut_open_file(int fd, uint64_t share, struct stat* left = nullptr);

// What the counters stood at when a scan began: what reached the disk
// meanwhile is added to the scan's result; a change of the tree meanwhile
// makes it an estimate.
struct scan_start {
  uint64_t realised;
  uint64_t map_reserve_added;
  uint64_t tree_changes;
};
scan_start scan_started();
uint64_t truncate_to_quota(file_vector* vector, uint64_t excess, const scan_start& start);
void apply_measurement(const file_vector& vector, const scan_start& start);
// Walks the tree and applies the result; the caller holds no lock. With
// `exact`, name changes wait until the walk applied, so that its figure
// stands even when it is lower.
void measure_and_cut(bool exact = false);
// A change of names or a shrink through the mount; the caller holds the
// global mutex and has made the change.
void note_tree_change();
// Held by every change of names and every shrink through the mount for its
// length, taken before any other lock: it waits while a walk whose figure
// must be exact runs, unless `count` changes wait already (then it goes on
// beside the walk, which becomes an estimate). Fewer than the request
// threads, so that a walk never holds them all.
void name_changes_held_at_most(unsigned count);
class NameChange {
 public:
  NameChange();
  ~NameChange();
  NameChange(const NameChange&) = delete;
  NameChange& operator=(const NameChange&) = delete;

 private:
  bool counted_ = false;  // waited for the fence or found none: the fence waits for it
};
// The part of the quota that admission never hands out: the blocks the
// file system takes for the maps of file data when the data is written
// back, after the write and often after the scan that measured the data.
// The caller holds the global mutex.
uint64_t quota_reserve();
// True when the file may take a block for its map: its data is longer than
// the pieces its inode can hold.
bool may_take_map_block(const struct stat& st);
// A file shortened through the mount, or whose last name went (a removed
// directory too): its blocks (and then its inode) leave the used space, and
// its map block the reserve when it no longer needs one. The caller holds
// the global mutex.
void file_shrank(const struct stat& before, const struct stat& after);
void file_gone(const struct stat& st);
// Admission of `growth` new bytes, and of `more_reserve` for a file that
// may take a map block from now on, against the quota less its reserve
// (with `whole_quota`, against the quota itself); the caller holds the
// global mutex. On success the growth is counted as used and in flight
// until the caller reports it on disk (growth_realised) or not made
// (growth_dropped).
int admit_growth(uint64_t growth, uint64_t more_reserve = 0, bool whole_quota = false);
// Admission of a write of `length` bytes at `offset`, or of a truncate that
// extends the file (length 0). `into_holes`, when given, is set when the
// write fills holes of the file: it must be measured once on disk.
int check_write(int descriptor, size_t length, off_t offset, off_t pending_end, uint64_t* growth,
                off_t* disk_size = nullptr, bool* into_holes = nullptr);
void growth_realised(uint64_t growth);
void growth_dropped(uint64_t growth);
// Takes back growth that was admitted but never made; the caller holds the
// global mutex.
void give_back_growth(uint64_t growth);
// Growth admitted as `admitted` that took `spent` on disk: the rest is given
// back, or what went over is counted. The caller holds the global mutex.
void settle_growth(uint64_t admitted, uint64_t spent);
void lower_used_bytes(uint64_t bytes);
void* background_size_read_thread(void*);
int buffered_statfs(const char* path, struct statvfs* st);

// --- the walk (walk.cpp) ---
// Walks the backing tree into `vector`; the bytes it counted.
uint64_t get_disk_usage(const char* path, file_vector* vector);
uint64_t get_partition_disk_usage(file_vector* vector);
// The same, giving back on the way the blocks regular files hold past their
// ends, and counting what they hold afterwards.
uint64_t give_back_and_measure(file_vector* vector);

// --- operations ---
void* buffered_init(fuse_conn_info* conn, fuse_config* cfg);
int buffered_getattr(const char* path, struct stat* st, fuse_file_info* fi);
int buffered_readlink(const char* path, char* buffer, size_t size);
int buffered_mkdir(const char* path, mode_t mode);
int buffered_unlink(const char* path);
int buffered_rmdir(const char* path);
int buffered_symlink(const char* target, const char* path);
int buffered_rename(const char* from, const char* to, unsigned int flags);
int buffered_link(const char* from, const char* to);
int buffered_chmod(const char* path, mode_t mode, fuse_file_info* fi);
int buffered_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi);
int buffered_truncate(const char* path, off_t size, fuse_file_info* fi);
int buffered_open(const char* path, fuse_file_info* fi);
int buffered_read(const char* path, char* destination, size_t length, off_t offset, fuse_file_info* fi);
int buffered_write(const char* path, const char* data, size_t length, off_t offset, fuse_file_info* fi);
int buffered_flush(const char* path, fuse_file_info* fi);
int buffered_release(const char* path, fuse_file_info* fi);
int buffered_fsync(const char* path, int datasync, fuse_file_info* fi);
int buffered_readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset,
                     fuse_file_info* fi, fuse_readdir_flags flags);
void buffered_destroy(void* private_data);
int buffered_create(const char* path, mode_t mode, fuse_file_info* fi);
int buffered_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi);
off_t buffered_lseek(const char* path, off_t offset, int whence, fuse_file_info* fi);

}  // namespace tarn
