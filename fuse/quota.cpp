// Quota accounting: applying the walks' figures, admission of growing
// writes, and cutting the newest files down to the quota. The walk itself
// is in walk.cpp.
#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuse/state.h"

namespace tarn {

// A file without blocks gives a cut nothing: only its space is counted.
void add_file(file_vector* vector, const char* path, uint64_t bytes, const struct stat& st) {
  vector->total += bytes;
  if (bytes > 0) vector->files.offer(path, bytes, st.st_mtime, st.st_dev, st.st_ino);
}

uint64_t allocated_bytes(const struct stat& st) { return static_cast<uint64_t>(st.st_blocks) * 512; }

namespace {

// Pieces (extents) of a file that its inode holds without a map block:
// ext4 holds 4, XFS more.
constexpr uint64_t inline_pieces = 4;
// The share of the quota held for map blocks: see quota_reserve.
constexpr uint64_t map_share = 128;

// What the used space holds for a file that shrinks or goes: admission adds
// a regular file's blocks up to its size and never those the file system
// keeps past its end (XFS preallocates there for a growing file), so a
// change takes off no more than that.
uint64_t counted_bytes(const struct stat& st) {
  return S_ISREG(st.st_mode) ? within_size(st) : allocated_bytes(st);
}

}  // namespace


uint64_t round_up(uint64_t bytes, uint64_t block) { return (bytes + block - 1) / block * block; }

uint64_t growth_between(uint64_t size, uint64_t end) {
  return end > size ? round_up(end, fs_block) - round_up(size, fs_block) : 0;
}

// Blocks past a file's end hold none of its bytes: XFS keeps those it
// allocated ahead of a growing file that was closed again and again, until
// it trims them itself long after; fallocate may leave some anywhere. A file
// whose map took blocks of its own looks the same; a trim frees none there.
bool holds_blocks_past_end(const struct stat& st) {
  return S_ISREG(st.st_mode) && allocated_bytes(st) > round_up(st.st_size, fs_block);
}

// The blocks of a file that lie within its size.
uint64_t within_size(const struct stat& st) {
  return std::min(allocated_bytes(st), round_up(st.st_size, fs_block));
}

bool may_take_map_block(const struct stat& st) {
  const uint64_t block = fs_block;
  return std::max(round_up(st.st_size, block), allocated_bytes(st)) > inline_pieces * block;
}

void lower_used_bytes(uint64_t bytes) { state.used_bytes -= std::min(state.used_bytes, bytes); }

namespace {

void release_map_block(const struct stat& before, const struct stat* after) {
  if (!may_take_map_block(before) || (after && may_take_map_block(*after))) return;
  state.map_reserve -= std::min(state.map_reserve, fs_block);
}

}  // namespace

void file_shrank(const struct stat& before, const struct stat& after) {
  note_tree_change();
  const uint64_t was = counted_bytes(before), now = counted_bytes(after);
  if (was > now) lower_used_bytes(was - now);
  release_map_block(before, &after);
}

void file_gone(const struct stat& st) {
  lower_used_bytes(counted_bytes(st) + inode_bytes);
  if (S_ISREG(st.st_mode)) release_map_block(st, nullptr);
}

namespace {

// Extents of a file's map looked at per call, and calls per file: a file
// with more past its end counts the rest in the used space.
constexpr unsigned fiemap_batch = 32;
constexpr unsigned fiemap_calls = 64;

}  // namespace

// The bytes of the data a regular file holds past its end, whose blocks
// hold none of its bytes: XFS's speculative preallocation, fallocate's.
// The blocks of the file's map, which lie past the end in st_blocks too,
// are not among them (they count like any). 0 when the map cannot be read.
uint64_t preallocated_bytes(int fd, const struct stat& st) {
  if (!holds_blocks_past_end(st)) return 0;
  const uint64_t end = round_up(st.st_size, fs_block);
  alignas(fiemap) char buffer[sizeof(fiemap) + fiemap_batch * sizeof(fiemap_extent)];
  fiemap* map = reinterpret_cast<fiemap*>(buffer);
  uint64_t found = 0;
  for (uint64_t from = end, calls = 0; calls < fiemap_calls; ++calls) {
    memset(buffer, 0, sizeof buffer);
    map->fm_start = from;
    map->fm_length = FIEMAP_MAX_OFFSET - from;
    map->fm_extent_count = fiemap_batch;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) break;
    const fiemap_extent* last = nullptr;
    for (unsigned i = 0; i < map->fm_mapped_extents && i < fiemap_batch; ++i) {
      last = &map->fm_extents[i];
      const uint64_t begin = std::max<uint64_t>(last->fe_logical, from);
      const uint64_t stop = last->fe_logical + last->fe_length;
      if (stop > begin) found += stop - begin;
    }
    if (last->fe_flags & FIEMAP_EXTENT_LAST) break;
    from = last->fe_logical + last->fe_length;
  }
  return std::min(found, allocated_bytes(st) - within_size(st));
}

bool same_file(const struct stat& st, dev_t dev, ino_t ino) { return st.st_dev == dev && st.st_ino == ino; }

// Opens for writing the regular file a walk saw at `relative` (below the
// backing directory), when the path still reaches it from the root without
// leaving the tree, crossing a mount point or following a link: the
// give-back and the cut act on nothing else, whatever moved or was mounted
// since. A descriptor, or -1.
int open_seen_file(const std::string& relative, dev_t dev, ino_t ino) {
  const int fd = open_file_beneath(root_fd, relative.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  bool ours = false;
  if (look_at(fd, "", &st, &ours) == 0 && ours && same_file(st, dev, ino)) return fd;
  close(fd);
  return -1;
}

// Gives back the blocks the open file holds past its end (it keeps its
// size, bytes and time), then cuts up to `share` bytes (whole blocks, so
// that a small share frees space too) from its end. Answers the allocated
// bytes the cut freed after the blocks past the end went: no walk that
// found an excess counted those, nor did admission. `left` receives the
// file as it is afterwards. The size is read under the file's lock, so a
// write-out that lengthens it meanwhile loses nothing.
uint64_t cut_open_file(int fd, uint64_t share, struct stat* left) {
  struct stat before, trimmed, after;
  if (fstat(fd, &before) != 0) return 0;
  FileLock lock(key_of(before));
  if (fstat(fd, &before) != 0) return 0;
  const uint64_t size = before.st_size;
  if (ftruncate(fd, size) != 0) return 0;
  const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  futimens(fd, times);
  if (fstat(fd, &trimmed) != 0) return 0;
  const uint64_t length = std::min(size, round_up(share, fs_block));
  if (length > 0 && ftruncate(fd, size - length) != 0) return 0;
  if (fstat(fd, &after) != 0) return 0;
  const uint64_t was = allocated_bytes(trimmed), now = allocated_bytes(after);
  if (left) *left = after;
  return was > now ? was - now : 0;
}

scan_start scan_started() {
  return {state.realised_growth.load(), state.map_reserve_added.load(), state.tree_changes.load()};
}

void note_tree_change() { state.tree_changes.fetch_add(1); }

namespace {

double now_seconds() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

timespec at_seconds(double when) {
  timespec at;
  at.tv_sec = static_cast<time_t>(when);
  at.tv_nsec = static_cast<long>((when - static_cast<double>(at.tv_sec)) * 1e9);
  return at;
}

// Name changes and shrinks pass here; a walk whose figure must be exact
// holds them back while it runs (the one that confirms an excess before a
// cut, and the one after growth was refused), so that renames without end
// can neither keep every walk an estimate nor the tree over its quota.
// Taken before any other lock. Walks that must be exact are rare: they
// come once the tree is full, a few seconds apart at most.
// Each change held back holds a request thread for as long as the walk
// lasts, so fewer than the request threads are held: the changes beyond
// go on beside the walk, which is then an estimate like any that a change
// overlapped, and statfs, reads and writes always find a thread.
pthread_mutex_t fence_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t fence_cond = PTHREAD_COND_INITIALIZER;
bool fence_up = false;
unsigned changes_under_way = 0;  // let through while no fence was up
unsigned changes_held = 0;       // waiting at the fence
unsigned most_held = 0;
// How often a change held back looks whether the mount was detached.
constexpr double fence_look_seconds = 0.25;

// Holds name changes back for its length, from when those under way ended.
class Fence {
 public:
  Fence() {
    pthread_mutex_lock(&fence_mutex);
    fence_up = true;
    while (changes_under_way > 0) pthread_cond_wait(&fence_cond, &fence_mutex);
    pthread_mutex_unlock(&fence_mutex);
  }
  ~Fence() {
    pthread_mutex_lock(&fence_mutex);
    fence_up = false;
    pthread_cond_broadcast(&fence_cond);
    pthread_mutex_unlock(&fence_mutex);
  }
  Fence(const Fence&) = delete;
  Fence& operator=(const Fence&) = delete;
};

}  // namespace

void name_changes_held_at_most(unsigned count) {
  pthread_mutex_lock(&fence_mutex);
  most_held = count;
  pthread_mutex_unlock(&fence_mutex);
}

NameChange::NameChange() {
  pthread_mutex_lock(&fence_mutex);
  if (fence_up && changes_held >= most_held) {
    // Beside the walk: it waits for none of these, or it might never start.
    pthread_mutex_unlock(&fence_mutex);
    return;
  }
  ++changes_held;
  // A detached mount ends once the requests in flight are answered: they
  // wait no longer, and go on beside the walk.
  bool beside = false;
  while (fence_up && !beside) {
    const timespec at = at_seconds(now_seconds() + fence_look_seconds);
    pthread_cond_timedwait(&fence_cond, &fence_mutex, &at);
    beside = fence_up && mount_detached();
  }
  --changes_held;
  if (!beside) {
    ++changes_under_way;
    counted_ = true;
  }
  pthread_mutex_unlock(&fence_mutex);
}

NameChange::~NameChange() {
  if (!counted_) return;
  pthread_mutex_lock(&fence_mutex);
  if (--changes_under_way == 0) pthread_cond_broadcast(&fence_cond);
  pthread_mutex_unlock(&fence_mutex);
}

namespace {

// A change of names or a shrink since the walk began: it may have counted
// a file twice, or missed it, or counted space that went.
bool overlapped(const scan_start& start) { return state.tree_changes.load() != start.tree_changes; }

uint64_t cut_file(const file_entry& entry, uint64_t share) {
  const int fd = open_seen_file(entry.path, entry.dev, entry.ino);
  if (fd < 0) return 0;
  const uint64_t freed = cut_open_file(fd, share);
  close(fd);
  return freed;
}

}  // namespace

// Cuts `excess` bytes from the ends of the newest regular files of the
// walk that confirmed it, lowering the used bytes by what each cut freed;
// answers the allocated bytes freed. Pending windows are written out first,
// so no accepted write is dropped by the cut itself. The caller holds the
// global mutex. A cut that needs more files than the walk kept lets go of
// the mutex to walk the tree again for the next older ones (the files it
// cut are newer by then and stay out), and stops when a change of names or
// a shrink came meanwhile (the caller holds them back), the file system
// goes away, or that walk left the tree: what is left of the excess is not
// confirmed any more. Only a file the walk saw, still at its path below
// the root, is cut.
uint64_t truncate_to_quota(file_vector* vector, uint64_t excess, const scan_start& start) {
  uint64_t cut = 0;
  std::vector<file_entry> batch = vector->files.take_in_cut_order();
  bool more = vector->files.left_out();
  for (;;) {
    write_out_all_buffers();
    for (const file_entry& entry : batch) {
      if (cut >= excess) break;
      const uint64_t freed = cut_file(entry, std::min(entry.bytes, excess - cut));
      lower_used_bytes(freed);
      cut += freed;
    }
    if (cut >= excess || !more || batch.empty()) return cut;
    file_vector next(batch.back());
    pthread_mutex_unlock(&state.mutex);
    get_partition_disk_usage(&next);
    pthread_mutex_lock(&state.mutex);
    if (overlapped(start) || next.stopped || next.left_tree) return cut;
    batch = next.files.take_in_cut_order();
    more = next.files.left_out();
  }
}

// Stores a walk's result; the caller holds the global mutex. Growth that is
// not on disk yet, or reached it while the walk ran, is added: the walk could
// not see the one and may have passed the other; so is the reserve added
// meanwhile. Blocks past the ends of files are left out: admission never
// added them, and they never take the renter's quota (the give-back frees
// them before any cut), unless the file lies deeper than a path can name.
// A walk that could not read part of the tree, that left it, or that a
// change of names or a shrink overlapped, is an estimate: it only ever
// raises the figures.
void apply_measurement(const file_vector& vector, const scan_start& start) {
  // In flight first: growth moving to disk meanwhile is then counted twice
  // at worst, never missed.
  const uint64_t in_flight = state.in_flight_growth.load();
  const uint64_t fresh =
      vector.total - vector.past_end + in_flight + (state.realised_growth.load() - start.realised);
  const uint64_t reserve = vector.map_reserve + (state.map_reserve_added.load() - start.map_reserve_added);
  const bool exact = vector.complete && !overlapped(start);
  state.used_bytes = exact ? fresh : std::max(state.used_bytes, fresh);
  state.map_reserve = exact ? reserve : std::max(state.map_reserve, reserve);
  if (!vector.complete)
    fprintf(stderr, "tarn_fuse: the scan could not read the whole tree; the used space stays at %llu MiB\n",
            static_cast<unsigned long long>(state.used_bytes >> 20));
  state.last_scan = time(nullptr);
}

namespace {

// A walk found the tree over the quota. Another one gives back the blocks
// files hold past their ends first (they hold no byte) and counts what is
// left; only what that walk still finds over the quota is cut, and only
// when no change of names or shrink overlapped it: a file moved across a
// walk is counted twice, and blocks that went meanwhile (XFS frees its
// preallocation at a file's first close) were counted all the same. Name
// changes and shrinks wait until the cut is done, so none overlaps it.
// What was seen is then really there, even when the walk could not read
// all, unless the walk left the tree: then nothing is cut.
void confirm_and_cut() {
  const Fence fence;
  const scan_start start = scan_started();
  file_vector vector;
  give_back_and_measure(&vector);
  walk_ended_seam();
  if (vector.stopped) return;
  pthread_mutex_lock(&state.mutex);
  apply_measurement(vector, start);
  // Blocks past ends it could not give back, or not reach, take no byte
  // with them.
  const uint64_t quota = quota_bytes(), counted = vector.total - vector.past_end - vector.out_of_reach;
  if (counted > quota && !overlapped(start) && !vector.left_tree) truncate_to_quota(&vector, counted - quota, start);
  pthread_mutex_unlock(&state.mutex);
}

}  // namespace

// Walks without the global mutex and applies the result under it; a tree
// found over the quota is walked again before anything is cut.
void measure_and_cut(bool exact) {
  {
    std::optional<Fence> fence;
    if (exact) fence.emplace();
    const scan_start start = scan_started();
    file_vector vector;
    get_partition_disk_usage(&vector);
    walk_ended_seam();
    if (vector.stopped) return;
    if (vector.total <= quota_bytes()) {
      pthread_mutex_lock(&state.mutex);
      apply_measurement(vector, start);
      pthread_mutex_unlock(&state.mutex);
      return;
    }
  }
  confirm_and_cut();
}

// A file in more pieces than its inode holds takes blocks for its map, when
// its data is written back. What comes through the mount adds pieces only
// at a file's end (gaps are written with zeros, and a write into a hole is
// measured once on disk), so the maps fill block after block: a file's map
// takes at most one block more than its share of all data at one piece per
// block (a map block holds 340 pieces on ext4, 251 on XFS, and the index
// blocks above them a 340th of that), and a file needs a second index
// level only past 1360 blocks, which 1/1361 of the data covers. Hence 1/128
// of the quota, and one block for each file that may take a map block.
uint64_t quota_reserve() { return quota_bytes() / map_share + state.map_reserve; }

namespace {

// The walks: one at a time, all made by the size thread, whatever asks for
// them. Under state.stop_mutex.
struct walk_schedule {
  bool running = false;
  bool due = false;  // asked for at once (statfs, a refusal on an old figure)
  uint64_t started = 0, finished = 0;
  double last_end = 0;     // when the last walk ended
  double last_length = 0;  // how long it took
};
walk_schedule walks;
// Asked for by admission: starts once the gap after the last walk passed.
std::atomic<bool> walk_wanted{false};
// Growth was refused since the last walk began: the next walk holds name
// changes back, so that a figure above the tree comes down whatever renames
// run beside it.
std::atomic<bool> exact_walk_wanted{false};

// Walks asked for by admission keep this far apart at least, and four times
// the length of the last walk: walks take at most a fifth of the time
// however full the tree and however many files it holds.
constexpr double walk_gap_seconds = 1;
constexpr double walk_gap_factor = 4;
// The size thread looks at the age of the figure this often; it walks when
// the figure is older.
constexpr int walk_period_seconds = 10;

// A walk to start as soon as none runs. The caller may hold the global
// mutex (taken before state.stop_mutex, never after).
void ask_walk_now() {
  pthread_mutex_lock(&state.stop_mutex);
  if (!walks.running) {
    walks.due = true;
    pthread_cond_broadcast(&state.stop_cond);
  }
  pthread_mutex_unlock(&state.stop_mutex);
}

void want_walk() {
  if (walk_wanted.exchange(true)) return;
  pthread_mutex_lock(&state.stop_mutex);
  pthread_cond_broadcast(&state.stop_cond);
  pthread_mutex_unlock(&state.stop_mutex);
}

// Asks for a walk and waits until it applied, `patience` seconds at most
// (no bound when negative), never past the end of the mount; with `fresh`,
// a walk that starts after the request, else also one under way.
void await_walk(bool fresh, double patience) {
  // Without the size thread no walk comes; one asked for before the thread
  // first runs stays asked for.
  if (!state.threads_started) return;
  const double deadline = now_seconds() + patience;
  pthread_mutex_lock(&state.stop_mutex);
  const uint64_t ticket = walks.running && !fresh ? walks.started : walks.started + 1;
  if (ticket > walks.started) {
    walks.due = true;
    pthread_cond_broadcast(&state.stop_cond);
  }
  while (!state.stop.load() && walks.finished < ticket && !mount_ending() && !mount_detached()) {
    // The end of the mount wakes nobody here: looked at ten times a second.
    double until = now_seconds() + 0.1;
    if (patience >= 0) {
      if (now_seconds() >= deadline) break;
      until = std::min(until, deadline);
    }
    const timespec at = at_seconds(until);
    pthread_cond_timedwait(&state.stop_cond, &state.stop_mutex, &at);
  }
  pthread_mutex_unlock(&state.stop_mutex);
}

// statfs waits this long at most for a walk it asked for, and one statfs
// at a time: the others answer from the last figure at once, so that no
// walk holds the request threads other requests need.
constexpr double statfs_patience_seconds = 1;
std::atomic<bool> statfs_waiting{false};

}  // namespace

// Admission never walks: it answers from the last figure, and asks the size
// thread for a walk when the figure is old or the tree fills, so that no
// request waits for a walk of the whole tree.
int admit_growth(uint64_t growth, uint64_t more_reserve, bool whole_quota) {
  const uint64_t quota = quota_bytes();
  const uint64_t held_back = whole_quota ? 0 : quota_reserve() + more_reserve;
  if (state.used_bytes + growth + held_back >= quota) {
    // The next requests meet a fresh figure, one that no name change made
    // an estimate.
    exact_walk_wanted = true;
    if (time(nullptr) - state.last_scan > walk_period_seconds)
      ask_walk_now();
    else
      want_walk();
    return -ENOSPC;
  }
  const double r = rand() / 2147483647.0;
  const double x = static_cast<double>(state.used_bytes + growth) / static_cast<double>(quota);
  if (x * x > r) want_walk();
  state.used_bytes += growth;
  state.in_flight_growth += growth;
  state.map_reserve += more_reserve;
  state.map_reserve_added += more_reserve;
  return 0;
}

namespace {

// Blocks a new piece in the middle of a file's map may take: a map block
// that splits, and now and then the index block above it.
constexpr uint64_t piece_map_blocks = 2;

// The bytes of whole blocks that [offset, end) takes in the holes of a file
// (placed with holes behind the mount's back), and the most its map may
// take for the new pieces: a write there takes new space without making
// the file longer.
uint64_t hole_bytes(int descriptor, off_t offset, off_t end, uint64_t block) {
  uint64_t bytes = 0;
  for (off_t at = offset; at < end;) {
    const off_t hole = lseek(descriptor, at, SEEK_HOLE);
    if (hole < 0 || hole >= end) break;
    off_t data = lseek(descriptor, hole, SEEK_DATA);
    if (data < 0 || data > end) data = end;  // a hole up to the end of the file
    bytes += round_up(data, block) - hole / static_cast<off_t>(block) * block + piece_map_blocks * block;
    at = data;
  }
  return bytes;
}

}  // namespace

// `pending_end` is where the file's window has unwritten bytes up to: the
// file is that long already as far as admission goes. `disk_size`, when
// given, receives the file's size on disk. A write that makes a file longer
// than the pieces its inode holds adds the file's block to the reserve.
int check_write(int descriptor, size_t length, off_t offset, off_t pending_end, uint64_t* growth,
                off_t* disk_size, bool* into_holes) {
  *growth = 0;
  if (into_holes) *into_holes = false;
  struct stat st;
  if (fstat(descriptor, &st) != 0) return -errno;
  if (disk_size) *disk_size = st.st_size;
  const uint64_t end = static_cast<uint64_t>(offset) + length;
  const uint64_t size = std::max<uint64_t>(st.st_size, std::max<off_t>(pending_end, 0));
  // Counted in blocks, as a scan measures them.
  const uint64_t block = fs_block;
  uint64_t more = growth_between(size, end);
  uint64_t more_reserve = 0;
  if (more > 0) {
    struct stat now = st, then = st;
    now.st_size = static_cast<off_t>(size);
    then.st_size = static_cast<off_t>(end);
    if (!may_take_map_block(now) && may_take_map_block(then)) more_reserve = block;
  }
  const off_t inside_end = std::min<off_t>(end, st.st_size);
  if (offset < inside_end && allocated_bytes(st) < round_up(st.st_size, block)) {
    const uint64_t holes = hole_bytes(descriptor, offset, inside_end, block);
    more += holes;
    if (into_holes) *into_holes = holes > 0;
  }
  if (more == 0) return 0;
  const int result = admit_growth(more, more_reserve);
  if (result == 0) *growth = more;
  return result;
}

// Realised before it leaves the bytes in flight, so that a scan applying
// meanwhile counts it twice rather than not at all.
void growth_realised(uint64_t growth) {
  if (growth == 0) return;
  state.realised_growth += growth;
  state.in_flight_growth -= growth;
}

void growth_dropped(uint64_t growth) {
  if (growth) state.in_flight_growth -= growth;
}

void give_back_growth(uint64_t growth) {
  if (growth == 0) return;
  growth_dropped(growth);
  lower_used_bytes(growth);
}

void settle_growth(uint64_t admitted, uint64_t spent) {
  if (spent <= admitted) {
    give_back_growth(admitted - spent);
    growth_realised(spent);
    return;
  }
  growth_realised(admitted);
  state.used_bytes += spent - admitted;
  state.realised_growth += spent - admitted;
}

// Makes every walk after the one at start-up: when asked for at once, when
// admission wants one and the gap after the last has passed, and when the
// figure is older than the period.
void* background_size_read_thread(void*) {
  pthread_mutex_lock(&state.stop_mutex);
  walks.last_end = now_seconds();  // the start-up walk
  double next_look = walks.last_end + walk_period_seconds;
  while (!state.stop.load()) {
    const double now = now_seconds();
    const double wanted_at = walks.last_end + std::max(walk_gap_seconds, walk_gap_factor * walks.last_length);
    bool start = walks.due || (walk_wanted.load() && now >= wanted_at);
    if (now >= next_look) {
      next_look = now + walk_period_seconds;
      start = start || now - walks.last_end > walk_period_seconds;
    }
    if (!start) {
      const timespec until = at_seconds(walk_wanted.load() ? std::min(next_look, wanted_at) : next_look);
      pthread_cond_timedwait(&state.stop_cond, &state.stop_mutex, &until);
      continue;
    }
    walks.due = false;
    walk_wanted = false;
    walks.running = true;
    ++walks.started;
    pthread_mutex_unlock(&state.stop_mutex);
    const double began = now_seconds();
    measure_and_cut(exact_walk_wanted.exchange(false));
    const double ended = now_seconds();
    pthread_mutex_lock(&state.stop_mutex);
    walks.running = false;
    walks.finished = walks.started;
    walks.last_end = ended;
    walks.last_length = ended - began;
    pthread_cond_broadcast(&state.stop_cond);
  }
  // Nobody waits for a walk that will not come.
  pthread_cond_broadcast(&state.stop_cond);
  pthread_mutex_unlock(&state.stop_mutex);
  return nullptr;
}

int buffered_statfs(const char* path, struct statvfs* st) {
  char full[path_size];
  if (int error = buffered_fullpath(full, path)) return error;
  if (statvfs(full, st) != 0) return -errno;
  pthread_mutex_lock(&state.mutex);
  const time_t last = state.last_scan;
  pthread_mutex_unlock(&state.mutex);
  if (statfs_always_walks()) {
    await_walk(true, -1);  // test builds only: the test reads the walk's figure
  } else if (time(nullptr) - last > walk_period_seconds) {
    if (!statfs_waiting.exchange(true)) {
      await_walk(false, statfs_patience_seconds);
      statfs_waiting = false;
    } else {
      ask_walk_now();
    }
  }
  pthread_mutex_lock(&state.mutex);
  const uint64_t used = state.used_bytes, reserve = quota_reserve();
  pthread_mutex_unlock(&state.mutex);
  const uint64_t quota = quota_bytes(), limit = quota - std::min(quota, reserve);
  const uint64_t block = st->f_bsize ? st->f_bsize : 4096;
  st->f_blocks = quota / block;
  st->f_bfree = (used < quota ? quota - used : 0) / block;
  // The reserve is free but not for the taking, as root's blocks are on a
  // file system of its own.
  st->f_bavail = (used < limit ? limit - used : 0) / block;
  return 0;
}

}  // namespace tarn
