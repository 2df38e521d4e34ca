#include "fuse/newest_files.h"

#include <string.h>

#include <algorithm>

namespace tarn {

namespace {

// Negative when (mtime, path) comes before `other` in the cut's order.
int order(time_t mtime, const char* path, const file_entry& other) {
  if (mtime != other.mtime) return mtime > other.mtime ? -1 : 1;
  return strcmp(path, other.path.c_str());
}

}  // namespace

bool cut_before(const file_entry& a, const file_entry& b) { return order(a.mtime, a.path.c_str(), b) < 0; }

NewestFiles::NewestFiles(size_t limit, std::optional<file_entry> older_than)
    : limit_(limit), older_than_(std::move(older_than)) {}

// Compared in place: most files of a large tree are passed over without a
// copy of their path.
void NewestFiles::offer(const char* path, uint64_t bytes, time_t mtime, dev_t dev, ino_t ino) {
  if (older_than_ && order(mtime, path, *older_than_) <= 0) return;
  if (kept_.size() < limit_) {
    kept_.push_back({path, bytes, mtime, dev, ino});
    std::push_heap(kept_.begin(), kept_.end(), cut_before);
    return;
  }
  left_out_ = true;
  if (kept_.empty() || order(mtime, path, kept_.front()) >= 0) return;
  std::pop_heap(kept_.begin(), kept_.end(), cut_before);
  file_entry& slot = kept_.back();
  slot.path.assign(path);
  slot.bytes = bytes;
  slot.mtime = mtime;
  slot.dev = dev;
  slot.ino = ino;
  std::push_heap(kept_.begin(), kept_.end(), cut_before);
}

std::vector<file_entry> NewestFiles::take_in_cut_order() {
  std::sort_heap(kept_.begin(), kept_.end(), cut_before);
  std::vector<file_entry> taken;
  taken.swap(kept_);
  return taken;
}

}  // namespace tarn
