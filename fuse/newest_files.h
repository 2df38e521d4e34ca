// The files a cut down to the quota may need from a scan: the newest regular
// files that hold blocks, at most a fixed number of them, whatever the size
// of the tree. A cut that needs more takes the next older ones from another
// walk. Not thread-safe; one per walk.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

struct file_entry {
  std::string path;  // relative to the backing directory
  uint64_t bytes;    // allocated
  time_t mtime;
  // The file the walk found there: a cut acts on no other.
  dev_t dev = 0;
  ino_t ino = 0;
};

// The cut's order: the later modification first, on equal times the lesser
// path first.
bool cut_before(const file_entry& a, const file_entry& b);

class NewestFiles {
 public:
  // Keeps at most `limit` files; with `older_than`, only files that come
  // after it in the cut's order.
  explicit NewestFiles(size_t limit, std::optional<file_entry> older_than = std::nullopt);

  void offer(const char* path, uint64_t bytes, time_t mtime, dev_t dev = 0, ino_t ino = 0);
  // True when a file offered was not kept: the cut may need another walk.
  bool left_out() const { return left_out_; }
  // The files kept, in the cut's order; the chooser is empty afterwards.
  std::vector<file_entry> take_in_cut_order();

 private:
  size_t limit_;
  std::optional<file_entry> older_than_;
  // A heap whose top is the file the cut would reach last; slots are
  // reused, so their paths keep their memory.
  std::vector<file_entry> kept_;
  bool left_out_ = false;
};

}  // namespace tarn
