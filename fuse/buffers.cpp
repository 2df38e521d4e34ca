// Per-file write-back windows, reference-counted file handles and the flush
// thread.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "fuse/state.h"

namespace tarn {

file_handle* fh_create(int descriptor) {
  auto* handle = static_cast<file_handle*>(malloc(sizeof(file_handle)));
  if (!handle) return nullptr;
  handle->fd = descriptor;
  pthread_mutex_init(&handle->mutex, nullptr);
  handle->refs = 1;
  return handle;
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
  close(handle->fd);
  pthread_mutex_destroy(&handle->mutex);
  free(handle);
}

file_buffer* create_file_buffer(const char* path) {
  auto* buffer = static_cast<file_buffer*>(calloc(1, sizeof(file_buffer)));
  if (!buffer) return nullptr;
  buffer->data = static_cast<char*>(calloc(1, window_size));
  if (!buffer->data) {
    free(buffer);
    return nullptr;
  }
  new (&buffer->refs) std::atomic<int>(1);  // the list's reference
  snprintf(buffer->path, sizeof buffer->path, "%s", path);
  buffer->capacity = window_size;
  buffer->last_access = buffer->last_flush = time(nullptr);
  pthread_mutex_init(&buffer->mutex, nullptr);
  return buffer;
}

void destroy_file_buffer(file_buffer* buffer) {
  if (!buffer) return;
  pthread_mutex_lock(&buffer->mutex);
  clear_dirty_regions(buffer);
  free(buffer->data);
  pthread_mutex_unlock(&buffer->mutex);
  pthread_mutex_destroy(&buffer->mutex);
  free(buffer);
}

void buffer_release(file_buffer* buffer) {
  if (buffer->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy_file_buffer(buffer);
}

file_buffer* find_file_buffer(const char* path) {
  for (file_buffer* b = state.buffers; b; b = b->next)
    if (strcmp(b->path, path) == 0) {
      b->last_access = time(nullptr);
      return b;
    }
  return nullptr;
}

// Unlinks the buffer from the list; the caller holds the global mutex and the
// buffer's mutex, and drops the list's reference (buffer_release) after
// unlocking the buffer.
void detach_file_buffer(file_buffer* buffer) {
  for (file_buffer** at = &state.buffers; *at; at = &(*at)->next)
    if (*at == buffer) {
      *at = buffer->next;
      buffer->next = nullptr;
      buffer->removed = true;
      --state.buffer_count;
      return;
    }
}

void add_file_buffer(file_buffer* buffer) {
  if (state.buffer_count > buffers_kept - 1) {
    const time_t now = time(nullptr);
    file_buffer* victim = nullptr;
    for (file_buffer* b = state.buffers; b; b = b->next) {
      pthread_mutex_lock(&b->mutex);
      const bool clean = !b->dirty_flag;
      pthread_mutex_unlock(&b->mutex);
      if (clean && b->last_access < now && (!victim || b->last_access < victim->last_access))
        victim = b;
    }
    if (victim) {
      pthread_mutex_lock(&victim->mutex);
      // It may have been written to since the look above.
      const bool clean = !victim->dirty_flag;
      if (clean) detach_file_buffer(victim);
      pthread_mutex_unlock(&victim->mutex);
      if (clean) buffer_release(victim);
    }
  }
  buffer->next = state.buffers;
  state.buffers = buffer;
  ++state.buffer_count;
}

void remove_file_buffer(const char* path) {
  file_buffer* buffer = find_file_buffer(path);
  if (!buffer) return;
  pthread_mutex_lock(&buffer->mutex);
  detach_file_buffer(buffer);
  pthread_mutex_unlock(&buffer->mutex);
  buffer_release(buffer);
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

void add_dirty_region(file_buffer* buffer, int64_t offset, uint64_t length) {
  if (length == 0) return;
  auto* region = static_cast<dirty_region*>(malloc(sizeof(dirty_region)));
  if (!region) abort();  // a lost region would drop accepted data silently
  *region = {offset, length, buffer->dirty};
  buffer->dirty = region;
  buffer->dirty_flag = 1;
}

void clear_dirty_regions(file_buffer* buffer) {
  while (buffer->dirty) {
    dirty_region* next = buffer->dirty->next;
    free(buffer->dirty);
    buffer->dirty = next;
  }
  buffer->dirty_flag = 0;
}

int load_buffer_region(file_buffer* buffer, off_t offset, size_t, int descriptor) {
  struct stat st;
  if (fstat(descriptor, &st) != 0) return -1;
  // A write-only handle still gets the file's bytes: the window must hold
  // only what the file holds, or readers would see zeros.
  const int reader = readable_twin(descriptor);
  if (reader < 0) return -1;
  buffer->start = offset;
  buffer->valid = 0;
  memset(buffer->data, 0, buffer->capacity);
  int result = 0;
  if (offset < st.st_size) {
    const size_t want = std::min<uint64_t>(buffer->capacity, st.st_size - offset);
    const ssize_t got = pread_full(reader, buffer->data, want, offset);
    if (got < 0)
      result = -1;
    else
      buffer->valid = got;
  }
  if (reader != descriptor) close(reader);
  return result;
}

// Reads the file's bytes between the window's valid end and `upto` into the
// window, so raising the valid length never covers bytes the window lacks
// (a large write beside the window, or data past the old valid end).
int fill_window_gap(file_buffer* buffer, off_t upto, int descriptor) {
  const off_t from = buffer->start + static_cast<off_t>(buffer->valid);
  if (upto <= from) return 0;
  const int reader = readable_twin(descriptor);
  if (reader < 0) return reader;
  const ssize_t got = pread_full(reader, buffer->data + buffer->valid, upto - from, from);
  const int error = got < 0 ? static_cast<int>(got) : 0;
  if (reader != descriptor) close(reader);
  // Past the file's end the window memory is already zero.
  if (error == 0) buffer->valid = upto - buffer->start;
  return error;
}

int flush_file_buffer(file_buffer* buffer, int descriptor) {
  if (!buffer->dirty_flag) return 0;
  for (dirty_region* r = buffer->dirty; r; r = r->next) {
    const int64_t at = r->offset - buffer->start;
    if (at < 0 || at >= static_cast<int64_t>(buffer->capacity)) continue;
    const size_t length = std::min<uint64_t>(r->length, buffer->capacity - at);
    const ssize_t written = pwrite_all(descriptor, buffer->data + at, length, r->offset);
    if (written < 0) return static_cast<int>(written);
  }
  struct stat st;
  const off_t valid_end = buffer->start + static_cast<off_t>(buffer->valid);
  if (fstat(descriptor, &st) == 0 && st.st_size < valid_end && ftruncate(descriptor, valid_end) != 0)
    return -errno;
  clear_dirty_regions(buffer);
  buffer->last_flush = time(nullptr);
  return 0;
}

void zero_disk_region(off_t offset, off_t length, int descriptor) {
  char* zeros = static_cast<char*>(calloc(1, zero_chunk));
  if (!zeros) return;
  while (length > 0) {
    const size_t piece = std::min<off_t>(length, zero_chunk);
    const ssize_t written = pwrite(descriptor, zeros, piece, offset);
    if (written != static_cast<ssize_t>(piece)) break;
    offset += piece;
    length -= piece;
  }
  free(zeros);
}

// The caller holds the buffer's mutex. A file gone from the backing tree
// (ENOENT) answers -ENOENT with the regions untouched.
int flush_through_path(file_buffer* buffer) {
  if (!buffer->dirty_flag) return 0;
  const int fd = open_beneath(buffer->path, O_WRONLY);
  if (fd < 0) return fd;
  const int result = flush_file_buffer(buffer, fd);
  close(fd);
  return result;
}

static bool can_write(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

int lockless_buffered_flush(file_buffer* buffer, const char* path, fuse_file_info* fi) {
  (void)path;
  if (!buffer || !buffer->dirty_flag) return 0;
  file_handle* handle = handle_of(fi);
  if (handle) {
    fh_acquire(handle);
    int result = 1;
    if (can_write(handle->fd)) result = flush_file_buffer(buffer, handle->fd);
    fh_release(handle);
    if (result != 1) return result;
  }
  // A read-only handle cannot write what other handles left in the window.
  return flush_through_path(buffer);
}

// Writes the window out through its path and takes it out of the list. The
// caller holds the global mutex. A window whose write-out fails stays; one
// whose file left the backing tree behind the mount's back goes.
int write_out_and_detach(file_buffer* buffer) {
  pthread_mutex_lock(&buffer->mutex);
  int result = flush_through_path(buffer);
  if (result == -ENOENT) {
    clear_dirty_regions(buffer);
    result = 0;
  }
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
      fprintf(stderr, "tarn_fuse: cannot write out %s: %s\n", b->path, strerror(-result));
      if (!first_error) first_error = result;
    }
  }
  return first_error;
}

void* background_flush_thread(void*) {
  while (!wait_for_stop(1)) {
    const time_t now = time(nullptr);
    pthread_mutex_lock(&state.mutex);
    for (file_buffer* b = state.buffers; b; b = b->next) {
      pthread_mutex_lock(&b->mutex);
      if (b->dirty_flag && b->last_flush < now) {
        // Removed from the backing tree behind the mount's back: the bytes
        // no longer exist anywhere.
        if (flush_through_path(b) == -ENOENT) clear_dirty_regions(b);
      }
      pthread_mutex_unlock(&b->mutex);
    }
    pthread_mutex_unlock(&state.mutex);
  }
  return nullptr;
}

}  // namespace tarn
