// The test hooks of the tarn_fuse_seams build; empty in every other build.
#ifdef TARN_FUSE_SEAMS
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "fuse/state.h"

namespace tarn {

namespace {

const char* seam_dir() {
  static const char* const dir = getenv("TARN_FUSE_SEAM_DIR");
  return dir;
}

// When the seam directory holds "hold" + `point`, takes it away, makes
// "held" + `point` and waits for "go" + `point` (a minute at most, and no
// longer than the mount). A point's slashes are colons in those names.
void hold_at(std::string point) {
  if (!seam_dir()) return;
  std::replace(point.begin(), point.end(), '/', ':');
  const std::string base = std::string(seam_dir()) + "/";
  if (unlink((base + "hold" + point).c_str()) != 0) return;
  const int held = open((base + "held" + point).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (held >= 0) close(held);
  for (int waited = 0; waited < 60000 && !mount_ending() && unlink((base + "go" + point).c_str()) != 0; ++waited)
    usleep(1000);
}

// The content of a file of the seam directory; empty when there is none.
std::string read_seam_file(const char* name) {
  const int fd = open((std::string(seam_dir()) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char text[64];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  return n > 0 ? std::string(text, n) : "";
}

}  // namespace

void write_out_seam() { hold_at(""); }

void append_seam() { hold_at("-append"); }

void append_landing_seam() { hold_at("-append-lands"); }

void write_admitted_seam() { hold_at("-admitted"); }

// Tests hold walks in directories near the root: a deep one costs no copy
// of its path.
void walk_entered_seam(const std::string& relative) {
  if (relative.size() <= 255) hold_at("-enter-" + relative);
}

void walk_ended_seam() { hold_at("-walked"); }

unsigned walk_step_micros() {
  if (!seam_dir()) return 0;
  const std::string text = read_seam_file("walk-step");
  return text.empty() ? 0 : static_cast<unsigned>(strtoul(text.c_str(), nullptr, 10));
}

void walk_work_seam(uint64_t resolved) {
  if (!seam_dir()) return;
  // Written whole under another name, so a reader never sees half of it.
  const std::string base = std::string(seam_dir()) + "/", text = std::to_string(resolved) + "\n";
  const int fd = open((base + "walk-work.new").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (written) rename((base + "walk-work.new").c_str(), (base + "walk-work").c_str());
}

bool statfs_always_walks() {
  return seam_dir() && access((std::string(seam_dir()) + "/statfs-walks").c_str(), F_OK) == 0;
}

}  // namespace tarn
#endif
