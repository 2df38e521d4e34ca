// The test hooks of the tarn_fuse_seams build; empty in every other build.
#ifdef TARN_FUSE_SEAMS
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "fuse/state.h"

namespace tarn {

namespace {

const char* seam_dir() {
  static const char* const dir = getenv("TARN_FUSE_SEAM_DIR");
  return dir;
}

// When the seam directory holds "hold" + `point`, takes it away, makes
// "held" + `point` and waits for "go" + `point` (a minute at most).
void hold_at(const std::string& point) {
  if (!seam_dir()) return;
  const std::string base = std::string(seam_dir()) + "/";
  if (unlink((base + "hold" + point).c_str()) != 0) return;
  const int held = open((base + "held" + point).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (held >= 0) close(held);
  for (int waited = 0; waited < 60000 && unlink((base + "go" + point).c_str()) != 0; ++waited) usleep(1000);
}

}  // namespace

void write_out_seam() { hold_at(""); }

void append_seam() { hold_at("-append"); }

void walk_entered_seam(const std::string& relative) { hold_at("-enter-" + relative); }

void walk_ended_seam() { hold_at("-walked"); }

bool statfs_always_walks() {
  return seam_dir() && access((std::string(seam_dir()) + "/statfs-walks").c_str(), F_OK) == 0;
}

}  // namespace tarn
#endif
