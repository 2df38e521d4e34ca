// The test hooks of the tarn_fuse_seams build; empty in every other build.
#ifdef TARN_FUSE_SEAMS
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "fuse/state.h"

namespace tarn {

// When the directory named by TARN_FUSE_SEAM_DIR holds "hold", the next
// write-out takes it away, makes "held" and waits for "go" (a minute at
// most) before its next piece.
void write_out_seam() {
  static const char* const dir = getenv("TARN_FUSE_SEAM_DIR");
  if (!dir) return;
  const std::string base = dir;
  if (unlink((base + "/hold").c_str()) != 0) return;
  const int held = open((base + "/held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (held >= 0) close(held);
  for (int waited = 0; waited < 60000 && unlink((base + "/go").c_str()) != 0; ++waited) usleep(1000);
}

}  // namespace tarn
#endif
