// Quota accounting: usage scans of the backing tree, admission of growing
// writes, and cutting the newest files down to the quota.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "fuse/state.h"

namespace tarn {

void init_vector(file_vector* vector, size_t capacity) {
  vector->entries = static_cast<file_entry*>(malloc(capacity * sizeof(file_entry)));
  vector->count = 0;
  vector->capacity = vector->entries ? capacity : 0;
  vector->total = 0;
}

void add_file(file_vector* vector, const char* path, uint64_t bytes, time_t mtime) {
  if (vector->count == vector->capacity) {
    const size_t capacity = vector->capacity ? vector->capacity * 2 : 100;
    auto* grown = static_cast<file_entry*>(realloc(vector->entries, capacity * sizeof(file_entry)));
    if (!grown) {
      perror("realloc");
      exit(1);
    }
    vector->entries = grown;
    vector->capacity = capacity;
  }
  char* copy = strdup(path);
  if (!copy) {
    perror("realloc");
    exit(1);
  }
  vector->entries[vector->count++] = {copy, bytes, mtime};
  vector->total += bytes;
}

void free_vector(file_vector* vector) {
  for (size_t i = 0; i < vector->count; ++i) free(vector->entries[i].path);
  free(vector->entries);
  *vector = {};
}

uint64_t allocated_bytes(const struct stat& st) { return static_cast<uint64_t>(st.st_blocks) * 512; }

void lower_used_bytes(uint64_t bytes) { state.used_bytes -= std::min(state.used_bytes, bytes); }

namespace {

using inode_set = std::set<std::pair<dev_t, ino_t>>;

void report(const std::string& relative) {
  const std::string shown = std::string(mountpoint_root) + relative;
  perror(shown.c_str());
}

// Walks by descriptors only: every directory is opened relative to its
// parent without following a link, so a directory swapped for a link during
// the walk leads nowhere outside the tree. `relative` is the path below the
// backing directory; only regular files become entries (the cut acts on
// nothing else), every other kind is counted in the total.
uint64_t scan_directory(int dir_fd, std::string& relative, file_vector* vector, inode_set& seen) {
  DIR* dir = fdopendir(dir_fd);
  if (!dir) {
    report(relative);
    close(dir_fd);
    return 0;
  }
  uint64_t sum = 0;
  while (dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    const size_t mark = relative.size();
    if (!relative.empty()) relative += '/';
    relative += entry->d_name;
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      report(relative);
    } else {
      // A file with several links takes its space once.
      const bool first_sight =
          S_ISDIR(st.st_mode) || st.st_nlink < 2 || seen.insert({st.st_dev, st.st_ino}).second;
      if (first_sight) {
        const uint64_t bytes = allocated_bytes(st);
        sum += bytes;
        if (!S_ISREG(st.st_mode)) {
          vector->total += bytes;
        } else if (strlen(mountpoint_root) + relative.size() < path_size) {
          add_file(vector, relative.c_str(), bytes, st.st_mtime);
        } else {
          vector->total += bytes;
          fprintf(stderr, "tarn_fuse: path too long, left out of the quota cut: %s%s\n", mountpoint_root,
                  relative.c_str());
        }
      }
      if (S_ISDIR(st.st_mode)) {
        const int child = openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0)
          report(relative);
        else
          sum += scan_directory(child, relative, vector, seen);
      }
    }
    relative.resize(mark);
  }
  closedir(dir);
  return sum;
}

}  // namespace

uint64_t get_disk_usage(const char* path, file_vector* vector) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    perror(path);
    if (fd >= 0) close(fd);
    return 0;
  }
  vector->total += allocated_bytes(st);
  inode_set seen;
  std::string relative;
  return allocated_bytes(st) + scan_directory(fd, relative, vector, seen);
}

uint64_t get_partition_disk_usage(file_vector* vector) { return get_disk_usage(mountpoint_root, vector); }

int compare_mtime(const void* a, const void* b) {
  const time_t left = static_cast<const file_entry*>(a)->mtime;
  const time_t right = static_cast<const file_entry*>(b)->mtime;
  return left < right ? 1 : left > right ? -1 : 0;
}

// Cuts the newest regular files from their ends until the space over the
// quota is freed; answers the allocated bytes actually freed. Pending windows
// are written out first, so no accepted write is dropped by the cut itself.
uint64_t truncate_to_quota(file_vector* vector) {
  const uint64_t quota = quota_bytes();
  if (quota >= vector->total) return 0;
  write_out_all_buffers();
  qsort(vector->entries, vector->count, sizeof(file_entry), compare_mtime);
  const uint64_t excess = vector->total - quota;
  uint64_t cut = 0;
  for (size_t i = 0; i < vector->count && cut < excess; ++i) {
    const file_entry& entry = vector->entries[i];
    const uint64_t share = std::min(entry.bytes, excess - cut);
    const std::string path = "/" + std::string(entry.path);
    const int fd = open_beneath(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat before, after;
    if (fstat(fd, &before) == 0) {
      // Whole blocks, so that a cut frees space even when the share is small.
      const uint64_t block = before.st_blksize > 0 ? before.st_blksize : 4096;
      const uint64_t size = before.st_size;
      const uint64_t length = std::min(size, (share + block - 1) / block * block);
      if (ftruncate(fd, size - length) == 0 && fstat(fd, &after) == 0) {
        const uint64_t was = allocated_bytes(before), now = allocated_bytes(after);
        if (was > now) cut += was - now;
      }
    }
    close(fd);
  }
  return cut;
}

// Stores a scan's result; the caller holds the global mutex.
void apply_measurement(file_vector* vector, uint64_t admitted_at_start) {
  uint64_t measured = vector->total;
  const uint64_t quota = quota_bytes();
  if (measured > quota) {
    const uint64_t cut = truncate_to_quota(vector);
    measured = std::max(quota, measured - std::min(cut, measured));
  }
  state.used_bytes = measured + (state.admitted_growth - admitted_at_start) + state.in_flight_growth;
  state.last_scan = time(nullptr);
}

void measure_and_cut() {
  file_vector vector;
  init_vector(&vector, 100);
  get_partition_disk_usage(&vector);
  apply_measurement(&vector, state.admitted_growth);
  free_vector(&vector);
}

// Scans without the global mutex, then applies the result under it.
void scan_and_apply() {
  pthread_mutex_lock(&state.mutex);
  const uint64_t admitted_at_start = state.admitted_growth;
  pthread_mutex_unlock(&state.mutex);
  file_vector vector;
  init_vector(&vector, 100);
  get_partition_disk_usage(&vector);
  pthread_mutex_lock(&state.mutex);
  apply_measurement(&vector, admitted_at_start);
  pthread_mutex_unlock(&state.mutex);
  free_vector(&vector);
}

// With `in_flight`, the admitted growth stays counted apart until the caller
// reports it done with growth_realised (under the global mutex).
int check_write(int descriptor, size_t length, off_t offset, uint64_t* in_flight) {
  struct stat st;
  if (fstat(descriptor, &st) != 0) return -errno;
  const uint64_t end = static_cast<uint64_t>(offset) + length;
  const uint64_t size = st.st_size;
  if (end <= size) return 0;
  // Counted in blocks, as a scan measures them.
  const uint64_t block = st.st_blksize > 0 ? st.st_blksize : 4096;
  const uint64_t growth = (end + block - 1) / block * block - (size + block - 1) / block * block;
  if (growth == 0) return 0;
  const uint64_t quota = quota_bytes();
  if (state.used_bytes + growth >= quota) {
    if (time(nullptr) - state.last_scan <= 10) return -ENOSPC;
    measure_and_cut();
    if (state.used_bytes + growth >= quota) return -ENOSPC;
  }
  const double r = rand() / 2147483647.0;
  const double x = static_cast<double>(state.used_bytes + growth) / static_cast<double>(quota);
  if (x * x > r) {
    measure_and_cut();
    if (state.used_bytes + growth >= quota) return -ENOSPC;
  }
  state.used_bytes += growth;
  state.admitted_growth += growth;
  if (in_flight) {
    *in_flight = growth;
    state.in_flight_growth += growth;
  }
  return 0;
}

void growth_realised(uint64_t growth) { state.in_flight_growth -= std::min(state.in_flight_growth, growth); }

void* background_size_read_thread(void*) {
  while (!wait_for_stop(10)) {
    pthread_mutex_lock(&state.mutex);
    const time_t last = state.last_scan;
    pthread_mutex_unlock(&state.mutex);
    if (time(nullptr) - last <= 10) continue;
    scan_and_apply();
  }
  return nullptr;
}

int buffered_statfs(const char* path, struct statvfs* st) {
  char full[path_size];
  if (int error = buffered_fullpath(full, path)) return error;
  if (statvfs(full, st) != 0) return -errno;
  pthread_mutex_lock(&state.mutex);
  const time_t last = state.last_scan;
  pthread_mutex_unlock(&state.mutex);
  if (time(nullptr) - last > 10) scan_and_apply();
  pthread_mutex_lock(&state.mutex);
  const uint64_t used = state.used_bytes;
  pthread_mutex_unlock(&state.mutex);
  const uint64_t quota = quota_bytes();
  const uint64_t block = st->f_bsize ? st->f_bsize : 4096;
  st->f_blocks = quota / block;
  st->f_bfree = st->f_bavail = (used < quota ? quota - used : 0) / block;
  return 0;
}

}  // namespace tarn
