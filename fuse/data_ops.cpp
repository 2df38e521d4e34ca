// The operations that meet the windows and the quota: getattr, read, write,
// truncate, flush, release, fsync and unlink.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "fuse/hidden_names.h"
#include "fuse/names.h"
#include "fuse/state.h"

namespace tarn {

namespace {

off_t window_start_for(off_t offset) { return offset / static_cast<off_t>(window_size) * window_size; }

// Looks the file's buffer up under the global mutex and takes a reference.
file_buffer* use_buffer(const file_key& key) {
  pthread_mutex_lock(&state.mutex);
  file_buffer* buffer = find_file_buffer(key);
  if (buffer) buffer->refs.fetch_add(1);
  pthread_mutex_unlock(&state.mutex);
  return buffer;
}

// What a write took on disk once written back, from the file's blocks
// `before` it: a write into holes adds pieces in the middle of the file's
// map, whose blocks only the file system knows. UINT64_MAX when unknown.
uint64_t spent_since(int fd, off_t offset, size_t length, const struct stat& before) {
  struct stat after;
  if (sync_file_range(fd, offset, static_cast<off_t>(length),
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0 ||
      fstat(fd, &after) != 0)
    return UINT64_MAX;
  return allocated_bytes(after) - std::min(allocated_bytes(after), allocated_bytes(before));
}

// A write that goes straight to the file. Bytes the file's window holds for
// the same range are older and take the landed ones, so its write-out never
// lands over this one with older bytes; the window stays locked until the
// write is done, so no reader sees the range without both. Space before the
// write's offset past the file's end is written with zeros, so the file
// never has holes or space allocated ahead that a later write could fill or
// split without being counted; the size is looked at under the file's lock,
// since a truncation may have come after admission (`size_seen` is the size
// admission saw). `spent`, when given, is set to what the write took on
// disk when that can be measured. A write the backing file system cannot
// take whole either fails having changed no byte of the file (on XFS its
// growth is allocated first), and nothing the quota counts, or answers the
// count that landed, as pwrite does.
int write_through(file_buffer* b, const char* data, size_t length, off_t offset, int fd, const file_key& key,
                  off_t size_seen, uint64_t* spent) {
  if (b) pthread_mutex_lock(&b->mutex);
  int result = 0;
  const off_t end = offset + static_cast<off_t>(length);
  const bool window = b && !b->removed;
  // A write past the end on disk while the window holds bytes there writes
  // the window first, so the file grows in order (a run of large writes
  // split by the kernel leaves its short tails in the window).
  if (window && b->dirty_end > size_seen && end > size_seen) result = flush_file_buffer(b);
  if (result == 0) {
    FileLock lock(key);
    // Measured once blocks past the end from before went: they were never
    // counted, and are not the write's.
    struct stat before;
    result = allocate_growth(fd, end, &before);
    if (result == 0) {
      if (offset > before.st_size) result = zero_disk_region(before.st_size, offset - before.st_size, fd);
      if (result == 0) result = static_cast<int>(pwrite_all(fd, data, length, offset));
      if (result < 0 && end > before.st_size) {
        drop_failed_growth(fd, &before);
      } else if (result >= 0 && static_cast<size_t>(result) < length && end > before.st_size) {
        drop_failed_growth(fd, nullptr);  // what the rest took past the new end
      }
      if (result > 0 && spent) {
        const uint64_t took = spent_since(fd, offset, result, before);
        if (took != UINT64_MAX) *spent = took;
      }
    }
  }
  if (window && result > 0) take_landed_bytes(b, data, offset, result);
  if (b) pthread_mutex_unlock(&b->mutex);
  return result;
}

// A small write into the file's window, already admitted with `growth`,
// which the window then holds until its bytes are on disk. The window moves
// to the write's 4 MiB after writing out what it holds; the write lies
// wholly in one window. The caller holds a reference on the buffer and no
// lock; `gone` is set when the buffer left the list meanwhile.
int write_into_window(file_buffer* b, const char* data, size_t length, off_t offset, uint64_t growth,
                      bool* gone) {
  pthread_mutex_lock(&b->mutex);
  *gone = b->removed;
  int result = 0;
  if (!*gone) {
    const off_t start = window_start_for(offset);
    if (start != b->start) {
      result = flush_file_buffer(b);
      if (result == 0) b->start = start;
    }
    if (result == 0 && !add_dirty_region(b, offset, length)) {
      result = flush_file_buffer(b);
      if (result == 0) add_dirty_region(b, offset, length);
    }
    if (result == 0) {
      memcpy(b->data + (offset - b->start), data, length);
      b->pending_growth += growth;
      result = static_cast<int>(length);
    }
  }
  pthread_mutex_unlock(&b->mutex);
  return result;
}

bool fits_one_window(size_t length, off_t offset) {
  return window_start_for(offset) == window_start_for(offset + static_cast<off_t>(length) - 1);
}

}  // namespace

// The window's end is read before the size on disk: a write-out that ends
// in between shows in the one or the other, never in neither. A request on
// an open file looks at the file itself: its name may be gone.
int buffered_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  file_handle* h = handle_of(fi);
  char full[path_size];
  if (h)
    fh_acquire(h);
  else if (const int error = buffered_fullpath(full, path))
    return error;
  const auto look = [&] { return (h ? fstat(h->fd, st) : lstat(full, st)) == 0 ? 0 : -errno; };
  int result = look();
  if (result == 0 && S_ISREG(st->st_mode)) {
    const file_key key = key_of(*st);
    pthread_mutex_lock(&state.mutex);
    const file_buffer* b = find_file_buffer(key);
    const off_t pending = b ? b->dirty_end.load() : 0;
    pthread_mutex_unlock(&state.mutex);
    result = look();
    // The name may reach another file by now: its own size stands.
    if (result == 0 && key_of(*st) == key) st->st_size = std::max<off_t>(st->st_size, pending);
    if (result == 0 && path) names_seen(path, *st);
  }
  if (h) fh_release(h);
  if (result == -ENOENT && !h) hidden_name_looked_up(full);
  return result;
}

// The file's bytes from disk with the window's unwritten bytes laid over
// them; past the end on disk, up to the window's end, the file reads zeros.
int buffered_read(const char*, char* destination, size_t length, off_t offset, fuse_file_info* fi) {
  file_handle* h = handle_of(fi);
  if (!h) return -EBADF;
  file_buffer* b = use_buffer(h->key);
  fh_acquire(h);
  if (b) pthread_mutex_lock(&b->mutex);
  // A buffer taken out of the list meanwhile had its bytes written out.
  const file_buffer* window = b && !b->removed ? b : nullptr;
  int result = 0;
  struct stat st;
  if (fstat(h->fd, &st) != 0) {
    result = -errno;
  } else {
    const off_t size = std::max<off_t>(st.st_size, window ? window->dirty_end.load() : 0);
    if (offset < size) {
      length = std::min<uint64_t>(length, size - offset);
      const ssize_t got = pread_full(h->fd, destination, length, offset);
      if (got < 0) {
        result = static_cast<int>(got);
      } else {
        memset(destination + got, 0, length - got);
        if (window) overlay_dirty_regions(window, destination, offset, length);
        result = static_cast<int>(length);
      }
    }
  }
  if (b) pthread_mutex_unlock(&b->mutex);
  fh_release(h);
  if (b) buffer_release(b);
  return result;
}

namespace {

// Every write is admitted against the quota first. Writes of 512 KiB or
// more, writes across a window's edge, writes into holes (measured on disk
// and counted at what they took) and writes for which no window can be had
// go straight to the file; the rest land in the file's window. An append
// goes to the file's end as the mount knows it, window included: the
// kernel's offset is the size it keeps for the name written through, which
// another name's writes may have passed.
int write_admitted(file_handle* h, const char* data, size_t length, off_t offset, bool append) {
  fh_acquire(h);
  pthread_mutex_lock(&state.mutex);
  file_buffer* b = find_file_buffer(h->key);
  // The window first, then the disk: a write-out ending meanwhile (it needs
  // only the window's mutex) puts the window's bytes on disk before it
  // empties the window, so one of the two looks sees them.
  const off_t pending = b ? b->dirty_end.load() : 0;
  if (append) {
    append_seam();
    struct stat st;
    if (fstat(h->fd, &st) != 0) {
      const int error = -errno;
      pthread_mutex_unlock(&state.mutex);
      fh_release(h);
      return error;
    }
    offset = std::max<off_t>(st.st_size, pending);
  }
  uint64_t growth = 0;
  off_t size_seen = 0;
  bool into_holes = false;
  int result = check_write(h->fd, length, offset, pending, &growth, &size_seen, &into_holes);
  if (result != 0) {
    pthread_mutex_unlock(&state.mutex);
    fh_release(h);
    return result;
  }
  const bool small = h->regular && !into_holes && length < large_write && fits_one_window(length, offset);
  bool windowed = false;
  uint64_t spent = growth;
  for (;;) {  // entered with the global mutex held
    // At the cap with no room, straight to the file.
    if (small && !b && make_room_for_buffer()) {
      b = create_file_buffer(h->key, h->fd);
      if (b) add_file_buffer(b);
    }
    if (b) b->refs.fetch_add(1);
    pthread_mutex_unlock(&state.mutex);
    if (append) append_landing_seam();
    write_admitted_seam();
    bool gone = false;
    windowed = small && b;
    if (windowed)
      result = write_into_window(b, data, length, offset, growth, &gone);
    else
      result = write_through(b, data, length, offset, h->fd, h->key, size_seen, into_holes ? &spent : nullptr);
    if (b) buffer_release(b);
    if (!gone) break;
    // The window left the list meanwhile: the file's window now, if any.
    pthread_mutex_lock(&state.mutex);
    b = find_file_buffer(h->key);
  }
  // A short write took only the growth up to where it stopped.
  const bool short_write = !windowed && result >= 0 && static_cast<size_t>(result) < length;
  if (short_write && !into_holes)
    spent = std::min(growth, growth_between(std::max(size_seen, pending), offset + static_cast<off_t>(result)));
  if (result < 0 || into_holes || short_write) {
    pthread_mutex_lock(&state.mutex);
    if (result < 0)
      give_back_growth(growth);
    else
      settle_growth(growth, spent);
    pthread_mutex_unlock(&state.mutex);
  } else if (!windowed) {
    growth_realised(growth);
  }
  fh_release(h);
  return result;
}

}  // namespace

int buffered_write(const char* path, const char* data, size_t length, off_t offset, fuse_file_info* fi) {
  file_handle* h = handle_of(fi);
  if (!h) return -EBADF;
  if (length == 0) return 0;
  int result;
  if (fi->flags & O_APPEND) {
    AppendTurn turn(h->key);
    result = write_admitted(h, data, length, offset, true);
  } else {
    result = write_admitted(h, data, length, offset, false);
  }
  if (result > 0) names_changed(h->key, path);
  return result;
}

// A truncation holds the file's window from before the cut to after its
// write-out, so no write-out under way can put bytes from before the cut
// back into the truncated range. The window's bytes past the new end go
// unwritten with the cut, and those below it are written out after it:
// neither needs space the backing file system may not have, so truncating
// frees space on a full one. Bytes it cannot take still (a hole left by an
// extension that found no room) stay in the window, for a later write-out
// that fsync reports.
int buffered_truncate(const char* path, off_t size, fuse_file_info* fi) {
  file_handle* h = handle_of(fi);
  int fd;
  if (h) {
    fh_acquire(h);
    fd = h->fd;
  } else {
    char full[path_size];
    if (const int error = buffered_fullpath(full, path)) return error;
    fd = open_beneath(path, O_WRONLY);
    if (fd < 0) return fd;
  }
  struct stat before, after;
  int result = fstat(fd, &before) == 0 ? 0 : -errno;
  // An append through another name that chose its place lands first. The
  // pass first: a truncation held back by a walk holds no turn that appends
  // would wait for, each in a request thread of its own.
  std::optional<NameChange> change;
  std::optional<AppendTurn> turn;
  if (result == 0) {
    change.emplace();
    turn.emplace(key_of(before));
  }
  // Truncates are rare: they keep the global mutex throughout, so no write
  // of the file is admitted against the size they are changing.
  pthread_mutex_lock(&state.mutex);
  file_buffer* b = result == 0 ? find_file_buffer(key_of(before)) : nullptr;
  // A scan of the admission may cut and drop every window: the reference
  // keeps this one's record.
  if (b) b->refs.fetch_add(1);
  uint64_t growth = 0;
  if (result == 0) result = check_write(fd, 0, size, b ? b->dirty_end.load() : 0, &growth);
  if (b) pthread_mutex_lock(&b->mutex);
  const bool windowed = b && !b->removed;
  if (result == 0) {
    FileLock lock(key_of(before));
    if (fstat(fd, &before) != 0)
      result = -errno;
    else if (ftruncate(fd, size) != 0)
      result = -errno;
    else if (size > before.st_size)
      zero_disk_region(before.st_size, size - before.st_size, fd);
  }
  if (result != 0) {
    give_back_growth(growth);
  } else {
    growth_realised(growth);
    if (size < before.st_size && fstat(fd, &after) == 0) file_shrank(before, after);
    if (windowed) {
      drop_dirty_past(b, size, before.st_size);
      flush_file_buffer(b);
    }
  }
  // A window wholly past the new end holds nothing of the file any more.
  const bool detach = result == 0 && windowed && b->start >= size;
  if (detach) detach_file_buffer(b);
  if (b) pthread_mutex_unlock(&b->mutex);
  pthread_mutex_unlock(&state.mutex);
  if (b) {
    if (detach) buffer_release(b);
    buffer_release(b);
  }
  turn.reset();
  change.reset();
  if (h)
    fh_release(h);
  else
    close(fd);
  if (result == 0) names_changed(key_of(before), path);
  return result;
}

int buffered_flush(const char*, fuse_file_info* fi) {
  file_handle* h = handle_of(fi);
  file_buffer* b = h ? use_buffer(h->key) : nullptr;
  if (!b) return 0;
  pthread_mutex_lock(&b->mutex);
  const int result = b->removed ? 0 : flush_file_buffer(b);
  pthread_mutex_unlock(&b->mutex);
  buffer_release(b);
  return result;
}

// The window is written out without the global mutex, then taken out of
// the list unless a write came in between.
int buffered_release(const char*, fuse_file_info* fi) {
  file_handle* h = handle_of(fi);
  if (file_buffer* b = h ? use_buffer(h->key) : nullptr) {
    pthread_mutex_lock(&b->mutex);
    // Removed only once its bytes reached the file; else the flush thread
    // keeps trying.
    const bool written = !b->removed && flush_file_buffer(b) == 0;
    pthread_mutex_unlock(&b->mutex);
    if (written) {
      pthread_mutex_lock(&state.mutex);
      pthread_mutex_lock(&b->mutex);
      const bool detach = !b->removed && b->region_count == 0;
      if (detach) detach_file_buffer(b);
      pthread_mutex_unlock(&b->mutex);
      pthread_mutex_unlock(&state.mutex);
      if (detach) buffer_release(b);
    }
    buffer_release(b);
  }
  if (h) fh_release(h);
  return 0;
}

int buffered_fsync(const char* path, int datasync, fuse_file_info* fi) {
  const int flushed = buffered_flush(path, fi);
  file_handle* h = handle_of(fi);
  if (!h) return flushed;
  fh_acquire(h);
  const int synced = (datasync ? fdatasync(h->fd) : fsync(h->fd)) == 0 ? 0 : -errno;
  fh_release(h);
  return flushed != 0 ? flushed : synced;
}

// The file's window is written out first (another name or an open handle
// may still reach the file) and stays while another name is left. One the
// backing file system cannot take keeps its bytes, and the name goes all
// the same: removing names is how space is freed on a full file system.
int buffered_unlink(const char* path) {
  char full[path_size];
  if (const int error = buffered_fullpath(full, path)) return error;
  take_hidden_by_this_thread();  // an unlink is no rest of a request that hid a name
  const NameChange change;
  pthread_mutex_lock(&state.mutex);
  struct stat st;
  const bool known = lstat(full, &st) == 0;
  file_buffer* b = known && S_ISREG(st.st_mode) ? find_file_buffer(key_of(st)) : nullptr;
  if (b) {
    pthread_mutex_lock(&b->mutex);
    flush_file_buffer(b);
  }
  const bool last_link = known && st.st_nlink == 1;
  const int result = unlink(full) == 0 ? 0 : -errno;
  if (result == 0) {
    note_tree_change();
    if (last_link && !S_ISDIR(st.st_mode)) file_gone(st);
    names_unlinked(path, st);
  }
  const bool detach = b && result == 0 && last_link;
  if (b) {
    if (detach) detach_file_buffer(b);
    pthread_mutex_unlock(&b->mutex);
    if (detach) buffer_release(b);
  }
  pthread_mutex_unlock(&state.mutex);
  return result;
}

}  // namespace tarn
