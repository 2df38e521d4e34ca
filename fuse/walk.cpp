// The walk of the backing tree: counts what it takes, finds the files a
// cut would reach first, and on the walk that confirms an excess gives back
// the blocks files hold past their ends.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "foundation/strutil.h"
#include "fuse/state.h"

namespace tarn {

namespace {

// Directories a walk keeps open at once: the walk holds this many
// descriptors whatever the depth of the tree.
constexpr size_t walk_open_dirs = 32;
// Paths logged by name per walk (unreadable, or too long for the cut); the
// rest only counted.
constexpr unsigned walk_reports = 10;
// The most bytes of a path one such line shows: the renter makes the path.
constexpr size_t reported_path_bytes = 256;

// Times a walk may open a closed directory again from the root, when its
// child's ".." is another directory by then (a rename moved the child):
// each costs the depth, so a renamer cannot make a walk cost its square.
constexpr unsigned walk_root_reopens = 16;

// One directory on the walk's path. `dir` is null while it is closed to stay
// within the budget; it is opened again through its child's "..", or
// beneath the root by its path, and must still be the same directory.
struct walk_level {
  DIR* dir;
  long position;  // telldir of the next entry while closed
  dev_t dev;
  ino_t ino;
  size_t mark;  // length of its path below the backing directory
};

// Walks the backing tree for a scan; one that gives back also frees the
// blocks every regular file holds past its end, and counts each file at
// what it holds afterwards. Each name of a file with several links counts
// its share of the file (blocks divided by links), which sums to the file
// once when all its names lie in the tree: the walk remembers no file.
// Blocks past the ends of files are counted apart too: they hold no byte,
// admission never added them, and the give-back frees them before any cut.
// A directory moved out of the tree while the walk is in it goes on being
// read through its descriptor: each step up checks that the walk is still
// where it came from, and a walk that was not never drives a cut.
class Walk {
 public:
  explicit Walk(file_vector* vector, bool give_back = false)
      : vector_(vector), give_back_(give_back), step_micros_(walk_step_micros()) {}

  uint64_t run() {
    const int fd = openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ++resolved_;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      unreadable("", strerror(errno));
      if (fd >= 0) close(fd);
      return 0;
    }
    vector_->total += allocated_bytes(st) + inode_bytes;
    uint64_t sum = allocated_bytes(st) + inode_bytes;
    if (!push(fd, st)) return sum;
    while (!levels_.empty()) {
      // An unmount or a signal ends the walk at once: nobody waits for its
      // figure any more.
      if (mount_ending()) {
        vector_->complete = false;
        vector_->stopped = true;
        for (walk_level& level : levels_)
          if (level.dir) closedir(level.dir);
        levels_.clear();
        break;
      }
      const size_t top = levels_.size() - 1;
      if (!levels_[top].dir && !reopen_from_root(top)) {
        pop();
        continue;
      }
      errno = 0;
      dirent* entry = readdir(levels_[top].dir);
      if (!entry) {
        if (errno != 0) unreadable(relative_, strerror(errno));
        pop();
        continue;
      }
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
      if (step_micros_) usleep(step_micros_);
      sum += visit(top, entry->d_name);
    }
    walk_work_seam(resolved_);
    if (unreported_[unreadable_path] > 0)
      fprintf(stderr, "tarn_fuse: %u more paths could not be read in this scan\n", unreported_[unreadable_path]);
    if (unreported_[long_path] > 0)
      fprintf(stderr, "tarn_fuse: %u more paths too long, left out of the quota cut in this scan\n",
              unreported_[long_path]);
    return sum;
  }

 private:
  // Counts one entry of the top directory and, for a directory, descends.
  uint64_t visit(size_t top, const char* name) {
    const size_t mark = relative_.size();
    if (!relative_.empty()) relative_ += '/';
    relative_ += name;
    struct stat st;
    uint64_t bytes = 0;
    bool ours = true;
    if (look_at(dirfd(levels_[top].dir), name, &st, &ours) != 0) {
      unreadable(relative_, strerror(errno));
    } else {
      uint64_t held = allocated_bytes(st), past = 0, out_of_reach = 0;
      const bool fits = strlen(mountpoint_root) + relative_.size() < path_size;
      // A tree the host mounts here counts like the rest, but neither the
      // give-back nor the cut crosses a mount point.
      const bool within_reach = fits && ours;
      const bool past_end = holds_blocks_past_end(st);
      if (past_end && !within_reach) {
        // Neither the give-back nor the cut reaches a file this deep, or on
        // another mount: the blocks past its end take the renter's quota
        // like its others, so that they hold no space beside the quota. A
        // cut never takes data for them.
        out_of_reach = held - within_size(st);
      } else if (past_end && !give_back_) {
        ++resolved_;
        const int fd = open_file_beneath(dirfd(levels_[top].dir), name, O_RDONLY | O_NONBLOCK);
        if (fd >= 0) {
          past = preallocated_bytes(fd, st);
          close(fd);
        }
      } else if (give_back_ && holds_blocks_past_end(st)) {
        // Counted at what the file holds once they went. One that cannot
        // give them back counts within its size only: the file system may
        // free them at any moment (XFS frees its preallocation at a file's
        // first close). Reached from the root, never through the directory
        // the walk reads, which may lie outside the tree by now.
        held = within_size(st);
        past = 0;
        resolved_ += 1 + std::count(relative_.begin(), relative_.end(), '/');
        const int fd = open_seen_file(relative_, st.st_dev, st.st_ino);
        if (fd >= 0) {
          struct stat left {};  // a mode of 0 until the give-back went through
          cut_open_file(fd, 0, &left);
          if (S_ISREG(left.st_mode)) {
            held = allocated_bytes(left);
            past = preallocated_bytes(fd, left);
          }
          close(fd);
        }
      }
      const uint64_t links = S_ISDIR(st.st_mode) || st.st_nlink < 1 ? 1 : st.st_nlink;
      bytes = held / links;
      vector_->past_end += past / links;
      vector_->out_of_reach += out_of_reach / links;
      if (S_ISREG(st.st_mode) && may_take_map_block(st)) vector_->map_reserve += fs_block / links;
      if (!S_ISREG(st.st_mode)) {
        vector_->total += bytes;
      } else if (within_reach) {
        add_file(vector_, relative_.c_str(), bytes, st);
      } else {
        vector_->total += bytes;
        if (!fits)
          if (const auto shown = may_report(long_path, relative_))
            fprintf(stderr, "tarn_fuse: path too long, left out of the quota cut: %s\n", shown->c_str());
      }
      // The inode, shared by the names as the blocks are; a cut frees only
      // blocks.
      vector_->total += inode_bytes / links;
      bytes += inode_bytes / links;
      if (S_ISDIR(st.st_mode)) {
        make_room();
        // Into a tree mounted here too: reading crosses mount points.
        const int child = openat_beneath(dirfd(levels_[top].dir), name,
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, true);
        ++resolved_;
        if (child < 0) {
          unreadable(relative_, strerror(errno));
        } else if (push(child, st)) {
          walk_entered_seam(relative_);
          return bytes;  // the path stays extended while the walk is below it
        }
      }
    }
    relative_.resize(mark);
    return bytes;
  }

  bool push(int fd, const struct stat& st) {
    DIR* dir = fdopendir(fd);
    if (!dir) {
      unreadable(relative_, strerror(errno));
      close(fd);
      return false;
    }
    levels_.push_back({dir, 0, st.st_dev, st.st_ino, relative_.size()});
    ++open_;
    return true;
  }

  // Leaves the top directory for its parent, checking that the directory
  // left still has the parent as its "..": else it moved while the walk
  // read it, maybe out of the tree, and what the walk counted there may lie
  // outside. A parent closed to stay within the budget is opened again
  // through that "..": one step, whatever the depth.
  void pop() {
    walk_level& level = levels_.back();
    const walk_level* up = levels_.size() >= 2 ? &levels_[levels_.size() - 2] : nullptr;
    int parent = -1;
    struct stat st;
    if (level.dir && up) {
      ++resolved_;
      if (!up->dir) parent = openat(dirfd(level.dir), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // Looked at without a descriptor when none is left.
      const bool seen = parent >= 0 ? fstat(parent, &st) == 0 : fstatat(dirfd(level.dir), "..", &st, 0) == 0;
      if (!seen || !same_file(st, up->dev, up->ino)) {
        left_the_tree(relative_);
        // Not the parent any more: the walk goes back to it from the root.
        if (parent >= 0) close(parent);
        parent = -1;
      }
    }
    if (level.dir) {
      closedir(level.dir);
      --open_;
    }
    levels_.pop_back();
    first_open_ = std::min(first_open_, levels_.size());
    if (levels_.empty()) return;
    if (parent >= 0) attach(levels_.size() - 1, parent, &st);
    relative_.resize(levels_.back().mark);  // back to the parent's path
  }

  // Closes the open directory nearest the root when the budget is spent;
  // closed ones always lie above the open ones.
  void make_room() {
    if (open_ < walk_open_dirs || first_open_ >= levels_.size()) return;
    walk_level& level = levels_[first_open_++];
    level.position = telldir(level.dir);
    closedir(level.dir);
    level.dir = nullptr;
    --open_;
  }

  // Makes `fd` the directory of the closed level `index` (the deepest
  // closed one) when it is the directory the walk left, at the entry where
  // it left it; else closes it. One reached through its child's ".." comes
  // with its fstat (`through_child`, already found to be the level's) and
  // must also still lie where the walk found it, with the level above as its
  // own "..": else it moved, with the child the walk counted in it.
  bool attach(size_t index, int fd, const struct stat* through_child = nullptr) {
    walk_level& level = levels_[index];
    struct stat st;
    if (!through_child && (fstat(fd, &st) != 0 || !same_file(st, level.dev, level.ino))) {
      close(fd);
      return false;
    }
    if (through_child && index > 0) {
      ++resolved_;
      const walk_level& up = levels_[index - 1];
      if (fstatat(fd, "..", &st, 0) != 0 || !same_file(st, up.dev, up.ino)) {
        left_the_tree(relative_.substr(0, level.mark));
        close(fd);
        return false;
      }
    }
    level.dir = fdopendir(fd);
    if (!level.dir) {
      close(fd);
      return false;
    }
    ++open_;
    first_open_ = index;
    seekdir(level.dir, level.position);
    return true;
  }

  // Opens a closed directory again from the root, one piece of its path at a
  // time beneath the directory reached so far, following no link; it must be
  // the directory the walk left. A few times per walk at most: beyond that
  // the walk leaves the directory unread.
  bool reopen_from_root(size_t index) {
    const std::string path = relative_.substr(0, levels_[index].mark);
    if (root_reopens_ >= walk_root_reopens) {
      unreadable(path, "moved during the scan");
      return false;
    }
    ++root_reopens_;
    int fd = openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ++resolved_;
    size_t from = 0;
    while (fd >= 0 && from < path.size()) {
      size_t upto = path.size();
      if (upto - from > 3000) {
        upto = path.rfind('/', from + 3000);
        if (upto == std::string::npos || upto <= from) upto = path.find('/', from);
        if (upto == std::string::npos) upto = path.size();
      }
      const std::string piece = path.substr(from, upto - from);
      resolved_ += 1 + std::count(piece.begin(), piece.end(), '/');
      const int next = openat_beneath(fd, piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, true);
      close(fd);
      fd = next;
      from = upto + 1;
    }
    if (fd < 0) {
      unreadable(path, strerror(errno));
      return false;
    }
    if (!attach(index, fd)) {
      unreadable(path, "replaced during the scan");
      return false;
    }
    return true;
  }

  // The scan saw less than the whole tree: it may not lower the estimate.
  void unreadable(const std::string& relative, const char* reason) {
    vector_->complete = false;
    if (const auto shown = may_report(unreadable_path, relative))
      fprintf(stderr, "tarn_fuse: cannot read %s: %s\n", shown->c_str(), reason);
  }

  // The directory at `relative` moved while the walk was below it: what the
  // walk counted there may lie outside the tree, so the scan neither cuts
  // nor lowers the estimate.
  void left_the_tree(const std::string& relative) {
    vector_->complete = false;
    vector_->left_tree = true;
    if (const auto shown = may_report(unreadable_path, relative))
      fprintf(stderr, "tarn_fuse: %s moved during the scan, which may have counted outside the tree\n",
              shown->c_str());
  }

  enum report_kind { unreadable_path, long_path };
  // The full path to show in a line of the walk's report, escaped and
  // bounded as renter text; nothing once the walk's lines are spent, and
  // the path is only counted.
  std::optional<std::string> may_report(report_kind kind, const std::string& relative) {
    if (reported_ >= walk_reports) {
      ++unreported_[kind];
      return std::nullopt;
    }
    ++reported_;
    std::string full = mountpoint_root + relative;
    if (full.size() <= reported_path_bytes) return escape_controls(full);
    full.resize(utf8_whole_prefix(std::string_view(full).substr(0, reported_path_bytes)));
    return escape_controls(full) + "...";
  }

  file_vector* vector_;
  const bool give_back_;
  std::vector<walk_level> levels_;
  std::string relative_;
  size_t open_ = 0;
  size_t first_open_ = 0;  // levels below it are closed, the rest open
  unsigned root_reopens_ = 0;
  unsigned reported_ = 0, unreported_[2] = {0, 0};
  const unsigned step_micros_;
  uint64_t resolved_ = 0;  // path pieces resolved: the walk's work
};


}  // namespace

// The walk is always of the backing directory, through its descriptor.
uint64_t get_disk_usage(const char*, file_vector* vector) { return Walk(vector).run(); }

uint64_t get_partition_disk_usage(file_vector* vector) { return get_disk_usage(mountpoint_root, vector); }

uint64_t give_back_and_measure(file_vector* vector) { return Walk(vector, true).run(); }

}  // namespace tarn
