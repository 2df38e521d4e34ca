// The images that creations in progress need. Between its pull or build and
// its docker create a creation's image is neither a target nor used by a
// container, and the image diff or the image cache could remove it; a
// derived image exists in no registry, so docker create would then fail.
//
// So each creation attempt writes the references of its images into a file
// of its own, <state root>/creating/<name>-<pid>-<start ticks>, before it
// pulls or builds them, and removes the file once its docker create has
// ended. The file's first line names the boot it was written in ("boot "
// and the boot id); the references follow, one a line. The image passes read
// the directory and keep every image named there. A file counts only in the
// boot it names, while the process it names runs with the start time it
// names (a pid taken over by another process does not count), and for at
// most the creation's time-out after it was written, so an attempt killed
// with the daemon or the host, or one that hangs, does not keep its images
// for ever; the reader removes the files that no longer count.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace tarn {

// The directory's name under the state root, and its path.
inline constexpr const char* kCreationImagesDir = "creating";
std::string creation_images_dir(const std::string& state_root);

class CreationImages {
 public:
  // Writes the file of this process for instance `name` (a checked instance
  // name) with one reference per line; the references must be image
  // references. When it cannot be written the creation goes on without it
  // (logged).
  CreationImages(const std::string& dir, const std::string& name, const std::vector<std::string>& refs);
  // Removes the file.
  ~CreationImages();
  CreationImages(const CreationImages&) = delete;
  CreationImages& operator=(const CreationImages&) = delete;

  // The file, "" when none was written.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Adds the id ("sha256:" + 64 hex) of an image this process's creation of
// `name` checked to its file under `dir` (made by a CreationImages of this
// process): the image stays kept when its tag moves to another image before
// docker create. Nothing without such a file (logged).
void add_creation_image_id(const std::string& dir, const std::string& name, const std::string& image_id);

// The references the creations in progress under `dir` name (image ids as
// "sha256:" + 64 hex); files that no
// longer count (see above; older than `max_age`) are removed. `proc_root`
// is where the processes are looked up.
std::set<std::string> images_of_creations(const std::string& dir, std::chrono::seconds max_age,
                                          const std::string& proc_root = "/proc");

// A creation in progress: the instance it makes and the process (with its
// start time) that wrote its file.
struct CreationProcess {
  std::string instance;
  pid_t pid = 0;
  unsigned long long start_ticks = 0;
};

// The creations under `dir` whose file was written in this boot and whose
// process still runs with the start time the file names; nothing else is
// touched.
std::vector<CreationProcess> creations_in_progress(const std::string& dir, const std::string& proc_root = "/proc");

}  // namespace tarn
