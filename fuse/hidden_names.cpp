/*
 * Keeps, for each request thread, the last name it hid, so that thread's next name change can see
 * it. hidden_by_this_thread stores one entry per thread and replaces any older one.
 * take_hidden_by_this_thread hands that entry out once and removes it. hidden_name_looked_up
 * clears entries whose lost name the kernel found missing. any_hidden tracks whether the list is
 * non-empty, so the take and lookup paths skip the mutex when it is empty.
 */
#include "fuse/hidden_names.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace tarn {

namespace {

constexpr char hidden_prefix[] = ".fuse_hidden";
// With the 12-character prefix, a hidden name is exactly 28 characters long.
constexpr size_t hidden_digits = 16;

struct hidden_by {
  pthread_t thread;
  hidden_name hidden;
};

// One at most per request thread. Taken with no other lock inside it.
std::mutex hidden_mutex;
std::vector<hidden_by> hidden_names;
std::atomic<bool> any_hidden{false};

std::string parent_of(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

}  // namespace

bool is_hiding(const std::string& from, const std::string& to) {
  const size_t slash = to.find_last_of('/');
  // A hidden name must sit in the same directory as `from`.
  if (slash == std::string::npos || parent_of(from) != to.substr(0, slash)) return false;
  const std::string name = to.substr(slash + 1);
  const size_t prefix = sizeof hidden_prefix - 1;
  return name.size() == prefix + hidden_digits && name.compare(0, prefix, hidden_prefix) == 0 &&
         name.find_first_not_of("0123456789abcdef", prefix) == std::string::npos;
}

void hidden_by_this_thread(const std::string& name, const std::string& as) {
  std::lock_guard lock(hidden_mutex);
  const pthread_t self = pthread_self();
  // Drops this thread's older entry, keeping at most one per thread.
  std::erase_if(hidden_names, [&](const hidden_by& h) { return pthread_equal(h.thread, self); });
  hidden_names.push_back({self, {name, as}});
  any_hidden = true;
}

std::optional<hidden_name> take_hidden_by_this_thread() {
  if (!any_hidden) return std::nullopt;
  std::lock_guard lock(hidden_mutex);
  const pthread_t self = pthread_self();
  std::optional<hidden_name> taken;
  for (auto h = hidden_names.begin(); h != hidden_names.end(); ++h)
    if (pthread_equal(h->thread, self)) {
      taken = std::move(h->hidden);
      hidden_names.erase(h);
      break;
    }
  any_hidden = !hidden_names.empty();
  return taken;
}

void hidden_name_looked_up(const char* full) {
  if (!any_hidden) return;
  std::lock_guard lock(hidden_mutex);
  // Matches entries from every thread, not only the caller's.
  std::erase_if(hidden_names, [&](const hidden_by& h) { return h.hidden.name == full; });
  any_hidden = !hidden_names.empty();
}

}  // namespace tarn
