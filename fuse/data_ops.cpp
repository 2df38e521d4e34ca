// The operations that meet the windows and the quota: getattr, read, write,
// truncate, flush, release, fsync and unlink.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "fuse/state.h"

namespace tarn {

namespace {

off_t window_start_for(off_t offset) { return offset / static_cast<off_t>(window_size) * window_size; }

// Looks the path's buffer up under the global mutex and takes a reference.
file_buffer* use_buffer(const char* path) {
  pthread_mutex_lock(&state.mutex);
  file_buffer* buffer = find_file_buffer(path);
  if (buffer) buffer->refs.fetch_add(1);
  pthread_mutex_unlock(&state.mutex);
  return buffer;
}

// A small write that lies wholly in the window; the caller holds its mutex.
int write_into_window(file_buffer* b, const char* data, size_t length, off_t offset, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -errno;
  const off_t end = offset + static_cast<off_t>(length);
  if (offset > b->start + static_cast<off_t>(b->valid))
    if (const int error = fill_window_gap(b, offset, fd)) return error;
  if (st.st_size < end) {
    if (ftruncate(fd, end) != 0) return -errno;
    // The space is taken now, so the usage scan sees it.
    zero_disk_region(st.st_size, end - st.st_size, fd);
  }
  memcpy(b->data + (offset - b->start), data, length);
  b->valid = std::max<size_t>(b->valid, end - b->start);
  add_dirty_region(b, offset, length);
  return static_cast<int>(length);
}

// A write already admitted by check_write. Entered with the global mutex
// held; returns with it released.
int admitted_write(const char* path, const char* data, size_t length, off_t offset, file_handle* h) {
  for (;;) {
    file_buffer* b = find_file_buffer(path);
    if (length >= large_write) {
      if (b) {
        pthread_mutex_lock(&b->mutex);
        const bool meets = offset <= b->start + static_cast<off_t>(b->valid) &&
                           offset + static_cast<off_t>(length) >= b->start;
        if (meets) {
          if (const int error = flush_file_buffer(b, h->fd)) {
            pthread_mutex_unlock(&b->mutex);
            pthread_mutex_unlock(&state.mutex);
            return error;
          }
          detach_file_buffer(b);
        }
        pthread_mutex_unlock(&b->mutex);
        if (meets) buffer_release(b);
      }
      const ssize_t written = pwrite_all(h->fd, data, length, offset);
      pthread_mutex_unlock(&state.mutex);
      return static_cast<int>(written);
    }
    if (!b) {
      b = create_file_buffer(path);
      if (!b) {
        pthread_mutex_unlock(&state.mutex);
        return -ENOMEM;
      }
      if (load_buffer_region(b, window_start_for(offset), window_size, h->fd) != 0) {
        buffer_release(b);
        pthread_mutex_unlock(&state.mutex);
        return -EIO;
      }
      add_file_buffer(b);
    }
    b->refs.fetch_add(1);
    pthread_mutex_unlock(&state.mutex);

    pthread_mutex_lock(&b->mutex);
    if (b->removed) {
      pthread_mutex_unlock(&b->mutex);
      buffer_release(b);
      pthread_mutex_lock(&state.mutex);
      continue;
    }
    const off_t window_end = b->start + static_cast<off_t>(b->capacity);
    if (offset >= b->start && offset + static_cast<off_t>(length) <= window_end) {
      const int result = write_into_window(b, data, length, offset, h->fd);
      pthread_mutex_unlock(&b->mutex);
      buffer_release(b);
      return result;
    }
    if (offset < b->start || offset >= window_end) {
      int result = flush_file_buffer(b, h->fd);
      if (result == 0 && load_buffer_region(b, window_start_for(offset), window_size, h->fd) != 0) {
        b->valid = 0;
        result = -EIO;
      }
      pthread_mutex_unlock(&b->mutex);
      buffer_release(b);
      if (result != 0) return result;
      pthread_mutex_lock(&state.mutex);
      continue;
    }
    const size_t first = window_end - offset;
    pthread_mutex_unlock(&b->mutex);
    buffer_release(b);
    pthread_mutex_lock(&state.mutex);
    const int head = admitted_write(path, data, first, offset, h);
    if (head < 0) return head;
    pthread_mutex_lock(&state.mutex);
    const int tail = admitted_write(path, data + first, length - first, offset + first, h);
    return tail < 0 ? head : head + tail;
  }
}

}  // namespace

int buffered_getattr(const char* path, struct stat* st, fuse_file_info*) {
  char full[path_size];
  if (const int error = buffered_fullpath(full, path)) return error;
  if (lstat(full, st) != 0) return -errno;
  pthread_mutex_lock(&state.mutex);
  if (file_buffer* b = find_file_buffer(path)) {
    pthread_mutex_lock(&b->mutex);
    for (dirty_region* r = b->dirty; r; r = r->next)
      st->st_size = std::max<off_t>(st->st_size, r->offset + static_cast<off_t>(r->length));
    pthread_mutex_unlock(&b->mutex);
  }
  pthread_mutex_unlock(&state.mutex);
  return 0;
}

int buffered_read(const char* path, char* destination, size_t length, off_t offset, fuse_file_info* fi) {
  file_handle* h = handle_of(fi);
  if (!h) return -EBADF;
  file_buffer* b = use_buffer(path);
  fh_acquire(h);
  int result = 0;
  struct stat st;
  if (fstat(h->fd, &st) != 0) {
    result = -errno;
  } else if (offset < st.st_size) {
    length = std::min<uint64_t>(length, st.st_size - offset);
    const off_t end = offset + static_cast<off_t>(length);
    if (b) pthread_mutex_lock(&b->mutex);
    // A buffer taken out of the list meanwhile had its bytes written out.
    const bool windowed = b && !b->removed;
    const off_t ws = windowed ? b->start : 0;
    const off_t we = windowed ? b->start + static_cast<off_t>(b->valid) : 0;
    if (!windowed || offset >= we || end <= ws) {
      const ssize_t got = pread_full(h->fd, destination, length, offset);
      result = static_cast<int>(got);
    } else {
      size_t done = 0;
      if (offset < ws) {
        const ssize_t got = pread_full(h->fd, destination, ws - offset, offset);
        if (got < 0) result = static_cast<int>(got);
        done = got < 0 ? 0 : got;
      }
      if (result == 0) {
        const off_t from = offset + static_cast<off_t>(done);
        const off_t upto = std::min(end, we);
        memcpy(destination + done, b->data + (from - ws), upto - from);
        done += upto - from;
        if (end > we) {
          const ssize_t got = pread_full(h->fd, destination + done, end - we, we);
          if (got < 0) result = static_cast<int>(got);
          else done += got;
        }
        if (result == 0) result = static_cast<int>(done);
      }
    }
    if (b) pthread_mutex_unlock(&b->mutex);
  }
  fh_release(h);
  if (b) buffer_release(b);
  return result;
}

int buffered_write(const char* path, const char* data, size_t length, off_t offset, fuse_file_info* fi) {
  file_handle* h = handle_of(fi);
  if (!h) return -EBADF;
  fh_acquire(h);
  pthread_mutex_lock(&state.mutex);
  uint64_t growth = 0;
  int result = check_write(h->fd, length, offset, &growth);
  if (result != 0)
    pthread_mutex_unlock(&state.mutex);
  else
    result = admitted_write(path, data, length, offset, h);
  if (growth) {
    pthread_mutex_lock(&state.mutex);
    growth_realised(growth);
    pthread_mutex_unlock(&state.mutex);
  }
  fh_release(h);
  return result;
}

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
  auto give_back = [&] {
    if (h)
      fh_release(h);
    else
      close(fd);
  };
  struct stat before, after;
  if (fstat(fd, &before) != 0) {
    const int error = -errno;
    give_back();
    return error;
  }
  pthread_mutex_lock(&state.mutex);
  uint64_t growth = 0;
  if (size > before.st_size) {
    if (const int error = check_write(fd, size - before.st_size, before.st_size, &growth)) {
      pthread_mutex_unlock(&state.mutex);
      give_back();
      return error;
    }
  }
  file_buffer* b = find_file_buffer(path);
  if (b) b->refs.fetch_add(1);
  pthread_mutex_unlock(&state.mutex);

  int result = 0;
  bool leave_list = false;
  if (b) {
    pthread_mutex_lock(&b->mutex);
    // What was written below the new size stays; the rest is cut away.
    if (!b->removed && b->dirty_flag) {
      for (dirty_region* r = b->dirty; r && result == 0; r = r->next) {
        const int64_t at = r->offset - b->start;
        if (r->offset >= size || at < 0 || at >= static_cast<int64_t>(b->capacity)) continue;
        const uint64_t length = std::min<uint64_t>({r->length, static_cast<uint64_t>(size - r->offset),
                                                    b->capacity - static_cast<uint64_t>(at)});
        const ssize_t written = pwrite_all(fd, b->data + at, length, r->offset);
        if (written < 0) result = static_cast<int>(written);
      }
      if (result == 0) clear_dirty_regions(b);
    }
  }
  if (result == 0) {
    if (ftruncate(fd, size) != 0) {
      result = -errno;
    } else if (size > before.st_size) {
      zero_disk_region(before.st_size, size - before.st_size, fd);
    }
  }
  if (result == 0 && b && !b->removed) {
    if (b->start >= size) {
      leave_list = true;
    } else if (b->start + static_cast<off_t>(b->valid) > size) {
      b->valid = size - b->start;
      memset(b->data + b->valid, 0, b->capacity - b->valid);
    }
  }
  if (b) pthread_mutex_unlock(&b->mutex);
  if (growth) {
    pthread_mutex_lock(&state.mutex);
    growth_realised(growth);
    pthread_mutex_unlock(&state.mutex);
  }
  if (result == 0 && size < before.st_size && fstat(fd, &after) == 0) {
    pthread_mutex_lock(&state.mutex);
    if (allocated_bytes(before) > allocated_bytes(after))
      lower_used_bytes(allocated_bytes(before) - allocated_bytes(after));
    pthread_mutex_unlock(&state.mutex);
  }
  if (leave_list) {
    pthread_mutex_lock(&state.mutex);
    pthread_mutex_lock(&b->mutex);
    // A write may have come in between; its bytes are new and stay.
    const bool detach = !b->removed && !b->dirty_flag;
    if (detach) detach_file_buffer(b);
    pthread_mutex_unlock(&b->mutex);
    pthread_mutex_unlock(&state.mutex);
    if (detach) buffer_release(b);
  }
  if (b) buffer_release(b);
  give_back();
  return result;
}

int buffered_flush(const char* path, fuse_file_info* fi) {
  int result = 0;
  pthread_mutex_lock(&state.mutex);
  if (file_buffer* b = find_file_buffer(path)) {
    pthread_mutex_lock(&b->mutex);
    result = lockless_buffered_flush(b, path, fi);
    pthread_mutex_unlock(&b->mutex);
  }
  pthread_mutex_unlock(&state.mutex);
  return result;
}

int buffered_release(const char* path, fuse_file_info* fi) {
  pthread_mutex_lock(&state.mutex);
  if (file_buffer* b = find_file_buffer(path)) {
    pthread_mutex_lock(&b->mutex);
    // Removed only once its bytes reached the file; else the flush thread
    // keeps trying.
    const bool written = lockless_buffered_flush(b, path, fi) == 0;
    if (written) detach_file_buffer(b);
    pthread_mutex_unlock(&b->mutex);
    if (written) buffer_release(b);
  }
  pthread_mutex_unlock(&state.mutex);
  if (file_handle* h = handle_of(fi)) fh_release(h);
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

int buffered_unlink(const char* path) {
  char full[path_size];
  if (const int error = buffered_fullpath(full, path)) return error;
  pthread_mutex_lock(&state.mutex);
  struct stat st;
  const bool known = lstat(full, &st) == 0;
  const bool last_link = known && st.st_nlink == 1;
  file_buffer* b = find_file_buffer(path);
  int result = 0;
  if (b) {
    pthread_mutex_lock(&b->mutex);
    // Another link or an open handle may still reach the file.
    const int flushed = flush_through_path(b);
    if (flushed != 0 && flushed != -ENOENT && !last_link) result = flushed;
  }
  if (result == 0) {
    result = unlink(full) == 0 ? 0 : -errno;
    if (result == 0 && last_link && !S_ISDIR(st.st_mode)) lower_used_bytes(allocated_bytes(st));
  }
  const bool detach = b && result == 0;
  if (b) {
    if (detach) detach_file_buffer(b);
    pthread_mutex_unlock(&b->mutex);
    if (detach) buffer_release(b);
  }
  pthread_mutex_unlock(&state.mutex);
  return result;
}

}  // namespace tarn
