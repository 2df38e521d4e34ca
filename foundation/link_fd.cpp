#include "foundation/link_fd.h"

#include <unistd.h>

#include <atomic>

namespace tarn {
namespace {

// A fixed table of atomics: readable in a freshly forked child without a lock
// and without allocating. A handful is plenty: the link in use plus the one
// a connection attempt is opening.
constexpr int kSlots = 8;
std::atomic<int> g_link_fds[kSlots] = {-1, -1, -1, -1, -1, -1, -1, -1};

}  // namespace

void register_link_fd(int fd) noexcept {
  if (fd < 0) return;
  for (auto& slot : g_link_fds) {
    int expected = -1;
    if (slot.compare_exchange_strong(expected, fd)) return;
  }
}

void unregister_link_fd(int fd) noexcept {
  if (fd < 0) return;
  for (auto& slot : g_link_fds) {
    int expected = fd;
    slot.compare_exchange_strong(expected, -1);
  }
}

void close_link_after_fork() noexcept {
  for (auto& slot : g_link_fds) {
    const int fd = slot.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace tarn
