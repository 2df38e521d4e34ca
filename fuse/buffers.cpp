// Per-file write-back windows, reference-counted file handles and the flush
// thread.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "fuse/state.h"

namespace tarn {

namespace {

// The files that have a handle open through the mount, with their number of
// handles: as many as the renter opens, so looked up by hash; and the
// handles themselves. Taken with no other lock inside it.
std::mutex open_files_mutex;
std::unordered_map<file_key, int, file_key_hash> open_files;
file_handle* handles = nullptr;

// Adds `change` handles of the file; false when the count cannot be kept.
bool count_open(const file_key& key, int change) {
  const std::lock_guard lock(open_files_mutex);
  try {
    int& count = open_files[key];
    count += change;
    if (count <= 0) open_files.erase(key);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

file_handle* fh_create(int descriptor) {
  struct stat st;
  if (fstat(descriptor, &st) != 0) return nullptr;
  auto* handle = static_cast<file_handle*>(malloc(sizeof(file_handle)));
  if (!handle) return nullptr;
  handle->fd = descriptor;
  handle->key = key_of(st);
  handle->regular = S_ISREG(st.st_mode);
  if (!count_open(handle->key, 1)) {
    free(handle);
    return nullptr;
  }
  pthread_mutex_init(&handle->mutex, nullptr);
  handle->refs = 1;
  const std::lock_guard lock(open_files_mutex);
  handle->prev = nullptr;
  handle->next = handles;
  if (handles) handles->prev = handle;
  handles = handle;
  return handle;
}

namespace {

void free_handle(file_handle* handle) {
  close(handle->fd);
  pthread_mutex_destroy(&handle->mutex);
  free(handle);
}

}  // namespace

// The kernel sends a file's release after its close returned: an unmount
// right after it ends the session before libfuse reads it.
void drop_open_handles() {
  const std::lock_guard lock(open_files_mutex);
  while (file_handle* handle = handles) {
    handles = handle->next;
    free_handle(handle);
  }
  open_files.clear();
}

bool has_open_handle(const file_key& key) {
  const std::lock_guard lock(open_files_mutex);
  return open_files.count(key) > 0;
}

void fh_acquire(file_handle* handle) {
  pthread_mutex_lock(&handle->mutex);
  ++handle->refs;
  pthread_mutex_unlock(&handle->mutex);
}

void fh_release(file_handle* handle) {
  pthread_mutex_lock(&handle->mutex);
  const int left = --handle->refs;
  pthread_mutex_unlock(&handle->mutex);
  if (left > 0) return;
  count_open(handle->key, -1);
  {
    const std::lock_guard lock(open_files_mutex);
    (handle->prev ? handle->prev->next : handles) = handle->next;
    if (handle->next) handle->next->prev = handle->prev;
  }
  free_handle(handle);
}

namespace {

const size_t guard_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Window memory comes straight from the kernel: only the pages written take
// memory, and a page that faults behind it stops any overrun. A couple of
// windows that went are kept for the next ones, with their pages already
// there: a window written at random places would otherwise fault its pages
// in one write at a time, again for each file.
constexpr int spare_windows = 2;
pthread_mutex_t spare_mutex = PTHREAD_MUTEX_INITIALIZER;  // taken with no other lock inside
char* spares[spare_windows];
int spare_count = 0;

char* map_window() {
  pthread_mutex_lock(&spare_mutex);
  char* window = spare_count > 0 ? spares[--spare_count] : nullptr;
  pthread_mutex_unlock(&spare_mutex);
  if (window) return window;
  void* memory = mmap(nullptr, window_size + guard_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  window = static_cast<char*>(memory);
  mprotect(window + window_size, guard_size, PROT_NONE);
  return window;
}

void unmap_window(char* window) {
  if (!window) return;
  pthread_mutex_lock(&spare_mutex);
  const bool kept = spare_count < spare_windows;
  if (kept) spares[spare_count++] = window;
  pthread_mutex_unlock(&spare_mutex);
  if (!kept) munmap(window, window_size + guard_size);
}

// The window's memory and descriptor go as soon as it leaves the list; the
// record stays until its last user lets go of it.
void release_window(file_buffer* buffer) {
  unmap_window(buffer->data);
  buffer->data = nullptr;
  if (buffer->fd >= 0) close(buffer->fd);
  buffer->fd = -1;
}

// Reopening the descriptor reaches exactly its file, whatever its names are
// now, with no flag of the renter's open (O_DIRECT, O_SYNC) on the write-outs.
int own_write_descriptor(int descriptor) {
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", descriptor);
  return open(proc, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

file_buffer* create_file_buffer(const file_key& key, int descriptor) {
  auto* buffer = new (std::nothrow) file_buffer{};
  if (!buffer) return nullptr;
  buffer->fd = own_write_descriptor(descriptor);
  buffer->data = buffer->fd >= 0 ? map_window() : nullptr;
  if (!buffer->data) {
    if (buffer->fd >= 0) close(buffer->fd);
    delete buffer;
    return nullptr;
  }
  buffer->key = key;
  buffer->capacity = window_size;
  buffer->refs = 1;  // the list's reference
  buffer->last_access = buffer->last_flush = time(nullptr);
  pthread_mutex_init(&buffer->mutex, nullptr);
  return buffer;
}

void destroy_file_buffer(file_buffer* buffer) {
  if (!buffer) return;
  pthread_mutex_lock(&buffer->mutex);
  clear_dirty_regions(buffer);
  release_window(buffer);
  pthread_mutex_unlock(&buffer->mutex);
  pthread_mutex_destroy(&buffer->mutex);
  delete buffer;
}

void buffer_release(file_buffer* buffer) {
  if (buffer->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy_file_buffer(buffer);
}

file_buffer* find_file_buffer(const file_key& key) {
  for (file_buffer* b = state.buffers; b; b = b->next)
    if (b->key == key) {
      b->last_access = time(nullptr);
      return b;
    }
  return nullptr;
}

// Unlinks the buffer from the list and gives its memory back; what it still
// held unwritten is dropped. The caller holds the global mutex and the
// buffer's mutex, and drops the list's reference (buffer_release) after
// unlocking the buffer.
void detach_file_buffer(file_buffer* buffer) {
  for (file_buffer** at = &state.buffers; *at; at = &(*at)->next)
    if (*at == buffer) {
      *at = buffer->next;
      buffer->next = nullptr;
      buffer->removed = true;
      --state.buffer_count;
      clear_dirty_regions(buffer);
      release_window(buffer);
      return;
    }
}

void drop_file_buffer(const file_key& key) {
  file_buffer* buffer = find_file_buffer(key);
  if (!buffer) return;
  pthread_mutex_lock(&buffer->mutex);
  detach_file_buffer(buffer);
  pthread_mutex_unlock(&buffer->mutex);
  buffer_release(buffer);
}

// At the cap a clean window makes room (it holds nothing the file lacks);
// when every window holds unwritten bytes, or is busy, there is no room and
// the caller writes straight to the file. The caller holds the global mutex.
bool make_room_for_buffer() {
  if (state.buffer_count < buffers_kept) return true;
  file_buffer* victim = nullptr;
  for (file_buffer* b = state.buffers; b; b = b->next) {
    // A window busy with a write-out is not idle; waiting for it here would
    // hold the global mutex across that disk write.
    if (pthread_mutex_trylock(&b->mutex) != 0) continue;
    const bool clean = b->region_count == 0;
    pthread_mutex_unlock(&b->mutex);
    if (clean && (!victim || b->last_access < victim->last_access)) victim = b;
  }
  if (!victim || pthread_mutex_trylock(&victim->mutex) != 0) return false;
  // It may have been written to since the look above.
  const bool clean = victim->region_count == 0;
  if (clean) detach_file_buffer(victim);
  pthread_mutex_unlock(&victim->mutex);
  if (clean) buffer_release(victim);
  return clean;
}

// The caller holds the global mutex and made room.
void add_file_buffer(file_buffer* buffer) {
  buffer->next = state.buffers;
  state.buffers = buffer;
  ++state.buffer_count;
}

void drop_file_buffers() {
  while (state.buffers) {
    file_buffer* buffer = state.buffers;
    pthread_mutex_lock(&buffer->mutex);
    detach_file_buffer(buffer);
    pthread_mutex_unlock(&buffer->mutex);
    buffer_release(buffer);
  }
  state.buffer_count = 0;
}

namespace {

int64_t end_of(const dirty_region& r) { return r.offset + static_cast<int64_t>(r.length); }

void refresh_dirty_end(file_buffer* buffer) {
  buffer->dirty_end = buffer->region_count ? end_of(buffer->regions[buffer->region_count - 1]) : 0;
}

}  // namespace

// Regions are kept sorted and apart: a run of appends is one region, written
// out with one call. False when the bytes would need a region beyond the
// limit; the caller writes the window out and adds them then.
bool add_dirty_region(file_buffer* buffer, int64_t offset, uint64_t length) {
  if (length == 0) return true;
  dirty_region* r = buffer->regions;
  const int n = buffer->region_count;
  int64_t begin = offset, end = offset + static_cast<int64_t>(length);
  int first = 0;
  while (first < n && end_of(r[first]) < begin) ++first;
  int last = first;  // regions [first, last) touch the new bytes and merge with them
  while (last < n && r[last].offset <= end) {
    begin = std::min(begin, r[last].offset);
    end = std::max(end, end_of(r[last]));
    ++last;
  }
  if (first == last) {
    if (n == max_dirty_regions) return false;
    memmove(r + first + 1, r + first, (n - first) * sizeof *r);
    buffer->region_count = n + 1;
  } else {
    memmove(r + first + 1, r + last, (n - last) * sizeof *r);
    buffer->region_count = n - (last - first - 1);
  }
  r[first] = {begin, static_cast<uint64_t>(end - begin)};
  refresh_dirty_end(buffer);
  return true;
}

// A write straight to the file landed [offset, offset + length): where the
// window holds unwritten bytes of that range, they are older, and take the
// landed ones, so that its write-out never lands over them with older bytes.
void take_landed_bytes(file_buffer* buffer, const char* data, off_t offset, size_t length) {
  const int64_t end = offset + static_cast<int64_t>(length);
  for (int i = 0; i < buffer->region_count; ++i) {
    const dirty_region& r = buffer->regions[i];
    const int64_t from = std::max<int64_t>(r.offset, offset), upto = std::min(end_of(r), end);
    if (from < upto) memcpy(buffer->data + (from - buffer->start), data + (from - offset), upto - from);
  }
}

// Only the growth of the bytes dropped goes back: what the kept ones still
// need past the end on disk stays admitted, as does what the disk already
// held.
void drop_dirty_past(file_buffer* buffer, off_t size, off_t disk_size) {
  const int64_t was = buffer->dirty_end;
  int n = buffer->region_count;
  while (n > 0 && buffer->regions[n - 1].offset >= size) --n;
  if (n > 0 && end_of(buffer->regions[n - 1]) > size)
    buffer->regions[n - 1].length = static_cast<uint64_t>(size - buffer->regions[n - 1].offset);
  buffer->region_count = n;
  refresh_dirty_end(buffer);
  const uint64_t all = growth_between(disk_size, was), kept = growth_between(disk_size, buffer->dirty_end);
  const uint64_t back = std::min(all - std::min(all, kept), buffer->pending_growth);
  buffer->pending_growth -= back;
  give_back_growth(back);
  if (n == 0) clear_dirty_regions(buffer);
}

void clear_dirty_regions(file_buffer* buffer) {
  buffer->region_count = 0;
  buffer->dirty_end = 0;
  growth_dropped(buffer->pending_growth);
  buffer->pending_growth = 0;
}

void overlay_dirty_regions(const file_buffer* buffer, char* destination, off_t offset, size_t length) {
  const int64_t end = offset + static_cast<int64_t>(length);
  for (int i = 0; i < buffer->region_count; ++i) {
    const dirty_region& r = buffer->regions[i];
    const int64_t from = std::max<int64_t>(r.offset, offset), upto = std::min(end_of(r), end);
    if (from < upto) memcpy(destination + (from - offset), buffer->data + (from - buffer->start), upto - from);
  }
}

namespace {

// 0, or -errno when not all of it landed.
int write_whole(int descriptor, const char* data, size_t length, off_t offset) {
  int stopped = 0;
  const ssize_t written = pwrite_all(descriptor, data, length, offset, &stopped);
  if (written == static_cast<ssize_t>(length)) return 0;
  return written < 0 ? static_cast<int>(written) : -stopped;
}

}  // namespace

// Writes the dirty regions in file order. A region past the file's end on
// disk first gets zeros written before it, so the file never has holes or
// space allocated ahead (which a later write inside its size would fill or
// split into pieces without being counted). The size is the one looked at
// under the file's lock: a truncation may have come since any other look.
int flush_file_buffer(file_buffer* buffer) {
  if (buffer->region_count == 0) return 0;
  const int descriptor = buffer->fd;
  FileLock lock(buffer->key);
  struct stat st;
  const int64_t end = end_of(buffer->regions[buffer->region_count - 1]);
  if (const int error = allocate_growth(descriptor, end, &st)) return error;
  off_t size = st.st_size;
  for (int i = 0; i < buffer->region_count; ++i) {
    const dirty_region& r = buffer->regions[i];
    int error = r.offset > size ? zero_disk_region(size, r.offset - size, descriptor) : 0;
    // In small pieces: the backing file system gives the page cache folios
    // as large as a write (up to 2 MiB), and every later small write into
    // such a folio walks all its blocks. Random 4 KiB writes into a file
    // whose appends had been written out whole ran at half their speed, and
    // still a quarter slower after 64 KiB pieces.
    for (int64_t at = r.offset; error == 0 && at < end_of(r);) {
      const int64_t upto = std::min(end_of(r), (at / write_out_piece + 1) * write_out_piece);
      error = write_whole(descriptor, buffer->data + (at - buffer->start), upto - at, at);
      at = upto;
      if (error == 0 && at < end_of(r)) write_out_seam();
    }
    if (error != 0) {
      // The window keeps its bytes, and its growth stays counted, for
      // the next write-out; nothing stays allocated past the end.
      if (end > st.st_size) drop_failed_growth(descriptor, nullptr);
      return error;
    }
    size = std::max<off_t>(size, end_of(r));
  }
  growth_realised(buffer->pending_growth);
  buffer->pending_growth = 0;
  clear_dirty_regions(buffer);
  buffer->last_flush = time(nullptr);
  return 0;
}

namespace {

const char zeros[write_out_piece] = {};

// Per-file locks in stripes: a few files share each.
constexpr size_t lock_stripes = 64;
std::mutex file_locks[lock_stripes], append_turns[lock_stripes];

size_t stripe_of(const file_key& key) { return (key.ino * 31 + key.dev) % lock_stripes; }

}  // namespace

FileLock::FileLock(const file_key& key) : mutex_(&file_locks[stripe_of(key)]) { mutex_->lock(); }

FileLock::~FileLock() { mutex_->unlock(); }

AppendTurn::AppendTurn(const file_key& key) : mutex_(&append_turns[stripe_of(key)]) { mutex_->lock(); }

AppendTurn::~AppendTurn() { mutex_->unlock(); }

// Written, never allocated ahead of what is written at once (fallocate): a
// later write into space allocated ahead splits it into pieces whose map
// blocks no write admits. In the pieces of a write-out, so that later small
// writes meet small page cache folios there too.
int zero_disk_region(off_t offset, off_t length, int descriptor) {
  for (const off_t end = offset + length; offset < end;) {
    const off_t upto = std::min<off_t>(end, (offset / write_out_piece + 1) * write_out_piece);
    if (const int error = write_whole(descriptor, zeros, upto - offset, offset)) return error;
    offset = upto;
  }
  return 0;
}

namespace {

// Frees every block of the file past its end (XFS keeps them once
// fallocate marked the file as preallocated); the walks' give-back does it
// when this fails.
void punch_past_end(int descriptor, off_t size) {
  const off_t from = static_cast<off_t>(round_up(size, fs_block));
  if (fallocate(descriptor, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from,
                std::numeric_limits<off_t>::max() - from) != 0) {
  }
}

}  // namespace

// XFS gives a file that grows at its end blocks far past it (as much again
// as the file holds, up to gibibytes), freed only at a close or minutes
// later, which neither admission nor a walk counts: a renter who cuts an
// end back and writes it again, over and over, would hold them all along.
// So on XFS what a write is about to add is allocated first, exactly, in the
// file system's own blocks: the write then lands on blocks of the file, and
// XFS preallocates nothing. Blocks the file holds past its end from before
// (placed beside the mount) are given back first, since the allocation
// would make them its own. A file on a tree the host mounts below is left
// as it is: nothing there is given back, and walks count what XFS
// preallocates there.
int allocate_growth(int descriptor, off_t end, struct stat* st) {
  bool ours = true;
  if (look_at(descriptor, "", st, &ours) != 0) return -errno;
  if (!allocate_growth_first || !ours || end <= st->st_size) return 0;
  if (preallocated_bytes(descriptor, *st) > 0) {
    punch_past_end(descriptor, st->st_size);
    if (fstat(descriptor, st) != 0) return -errno;
  }
  const off_t from = static_cast<off_t>(round_up(st->st_size, fs_block));
  if (end > from && fallocate(descriptor, FALLOC_FL_KEEP_SIZE, from, end - from) != 0) {
    // Short of room: the write fails before it changes a byte, and what
    // the allocation took in part goes back.
    const int error = errno;
    punch_past_end(descriptor, st->st_size);
    return -error;
  }
  return 0;
}

void drop_failed_growth(int descriptor, const struct stat* before) {
  struct stat now;
  bool ours = true;
  if (look_at(descriptor, "", &now, &ours) != 0) return;
  if (before && now.st_size > before->st_size && ftruncate(descriptor, before->st_size) == 0)
    now.st_size = before->st_size;
  if (allocate_growth_first && ours) punch_past_end(descriptor, now.st_size);
}

// Writes the window out and takes it out of the list. The caller holds the
// global mutex. A window whose write-out fails stays.
int write_out_and_detach(file_buffer* buffer) {
  pthread_mutex_lock(&buffer->mutex);
  const int result = flush_file_buffer(buffer);
  if (result == 0) detach_file_buffer(buffer);
  pthread_mutex_unlock(&buffer->mutex);
  if (result == 0) buffer_release(buffer);
  return result;
}

// Every window written out and removed; failed ones stay. The caller holds
// the global mutex. The first error, or 0.
int write_out_all_buffers() {
  int first_error = 0;
  file_buffer* next = nullptr;
  for (file_buffer* b = state.buffers; b; b = next) {
    next = b->next;
    const int result = write_out_and_detach(b);
    if (result != 0) {
      fprintf(stderr, "tarn_fuse: cannot write out the window of inode %llu: %s\n",
              static_cast<unsigned long long>(b->key.ino), strerror(-result));
      if (!first_error) first_error = result;
    }
  }
  return first_error;
}

// Each pass picks the dirty windows under the global mutex and writes them
// out without it, so requests on other files never wait for these writes.
void* background_flush_thread(void*) {
  std::vector<file_buffer*> due;
  due.reserve(buffers_kept);
  while (!wait_for_stop(1)) {
    const time_t now = time(nullptr);
    pthread_mutex_lock(&state.mutex);
    for (file_buffer* b = state.buffers; b; b = b->next) {
      b->refs.fetch_add(1);
      due.push_back(b);
    }
    pthread_mutex_unlock(&state.mutex);
    for (file_buffer* b : due) {
      // A failed write-out keeps its regions for the next pass.
      pthread_mutex_lock(&b->mutex);
      if (!b->removed && b->region_count > 0 && b->last_flush < now) flush_file_buffer(b);
      pthread_mutex_unlock(&b->mutex);
      buffer_release(b);
    }
    due.clear();
  }
  return nullptr;
}

}  // namespace tarn
