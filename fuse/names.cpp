// The table of names of files with more than one, and the threads that drop
// the kernel's caches of a file's other names after a change.
#include "fuse/names.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tarn {

namespace {

using steady = std::chrono::steady_clock;

// The kernel keeps a name's attributes this long (libfuse's default); a name
// not asked about for longer holds none.
constexpr auto attribute_life = std::chrono::seconds(1);
// A handful of threads, so that a drop that waits for a request in flight on
// one name never holds up the drops for others.
constexpr int dropping_threads = 4;
// How long a change waits for its drops. They take microseconds unless a
// request on the name is in flight; the bound only keeps every worker from
// waiting on drops that wait for requests no worker is left to serve.
constexpr auto drop_patience = std::chrono::seconds(1);

struct name {
  std::string path;
  steady::time_point seen;
};

// Taken with no other lock inside it; callers may hold the global mutex.
std::mutex table_mutex;
std::unordered_map<file_key, std::vector<name>, file_key_hash> table;
size_t name_count = 0, name_bytes = 0;
steady::time_point last_sweep;
std::atomic<bool> any{false};

bool under(const std::string& path, const std::string& prefix) {
  return path.compare(0, prefix.size(), prefix) == 0 && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

void forget_name(std::vector<name>& names, size_t at) {
  --name_count;
  name_bytes -= names[at].path.size();
  names.erase(names.begin() + static_cast<std::ptrdiff_t>(at));
}

void forget_file(decltype(table)::iterator file) {
  for (const name& n : file->second) name_bytes -= n.path.size();
  name_count -= file->second.size();
  table.erase(file);
}

void publish() { any = !table.empty(); }

// At the cap, the names the kernel has not asked about for a while go (once
// a second at most, so a full table of fresh names costs no walk per name).
bool room_for(size_t bytes) {
  const auto now = steady::now();
  const auto fits = [&] { return name_count < names_kept && name_bytes + bytes <= name_bytes_kept; };
  if (fits() || now - last_sweep < std::chrono::seconds(1)) return fits();
  last_sweep = now;
  for (auto file = table.begin(); file != table.end();) {
    auto& names = file->second;
    for (size_t i = names.size(); i-- > 0;)
      if (now - names[i].seen > 2 * attribute_life) forget_name(names, i);
    file = names.empty() ? table.erase(file) : std::next(file);
  }
  return fits();
}

// The caller holds the table's mutex.
void remember(const file_key& key, const char* path) {
  const auto now = steady::now();
  auto file = table.find(key);
  if (file != table.end())
    for (name& n : file->second)
      if (n.path == path) {
        n.seen = now;
        return;
      }
  const size_t bytes = strlen(path);
  if (!room_for(bytes)) return;
  table[key].push_back({path, now});
  ++name_count;
  name_bytes += bytes;
}

void forget(const file_key& key, const std::string& path) {
  std::lock_guard lock(table_mutex);
  auto file = table.find(key);
  if (file == table.end()) return;
  auto& names = file->second;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i].path == path) {
      forget_name(names, i);
      break;
    }
  if (names.empty()) table.erase(file);
  publish();
}

// --- dropping caches ---

struct drop {
  file_key key;
  std::vector<std::string> paths;
  bool done = false;       // under drop_mutex
  bool abandoned = false;  // its waiter went on
};

fuse* mount_fuse = nullptr;
std::mutex drop_mutex;
std::condition_variable drop_ready, drop_finished;
std::deque<std::shared_ptr<drop>> drops;
bool running = false, stopping = false;  // under drop_mutex
std::vector<std::thread> droppers;

// Every drop has a waiter, a request: once libfuse's loop has ended, each
// drop is done or abandoned. A drop goes no further once abandoned, so none
// looks a path up in libfuse's nodes after the loop, which frees them
// before the file system's destroy runs.
void dropper() {
  std::unique_lock lock(drop_mutex);
  for (;;) {
    drop_ready.wait(lock, [] { return stopping || !drops.empty(); });
    if (drops.empty()) return;
    std::shared_ptr<drop> job = drops.front();
    drops.pop_front();
    for (const std::string& path : job->paths) {
      if (job->abandoned) break;
      lock.unlock();
      // The kernel holds nothing for a name libfuse has no node for; the
      // name is remembered again when the kernel next asks about it.
      if (fuse_invalidate_path(mount_fuse, path.c_str()) == -ENOENT) forget(job->key, path);
      lock.lock();
    }
    job->done = true;
    drop_finished.notify_all();
  }
}

}  // namespace

void names_start(fuse* fs) {
  mount_fuse = fs;
  for (int i = 0; i < dropping_threads; ++i) {
    droppers.emplace_back(dropper);
    pthread_setname_np(droppers.back().native_handle(), "tarn_names");
  }
  std::lock_guard lock(drop_mutex);
  running = true;
}

void names_stop() {
  {
    std::lock_guard lock(drop_mutex);
    running = false;
    stopping = true;
  }
  drop_ready.notify_all();
  for (std::thread& t : droppers) t.join();
  droppers.clear();
}

bool names_any() { return any; }

void names_seen(const char* path, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_nlink < 2) return;
  std::lock_guard lock(table_mutex);
  remember(key_of(st), path);
  publish();
}

void names_linked(const char* from, const char* to, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return;
  std::lock_guard lock(table_mutex);
  // The kernel may hold a node for the old name from before it had company.
  remember(key_of(st), from);
  remember(key_of(st), to);
  publish();
}

void names_unlinked(const char* path, const struct stat& before) {
  if (!any || !S_ISREG(before.st_mode)) return;
  std::lock_guard lock(table_mutex);
  auto file = table.find(key_of(before));
  if (file == table.end()) return;
  if (before.st_nlink <= 2) {
    forget_file(file);  // one name left: nothing to keep in step
  } else {
    auto& names = file->second;
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i].path == path) {
        forget_name(names, i);
        break;
      }
  }
  publish();
}

void names_renamed(const char* from, const char* to, unsigned int flags, const struct stat* replaced) {
  if (!any) return;
  const std::string old_prefix = from, new_prefix = to;
  const bool exchange = flags & RENAME_EXCHANGE;
  std::lock_guard lock(table_mutex);
  for (auto file = table.begin(); file != table.end();) {
    auto& names = file->second;
    for (size_t i = names.size(); i-- > 0;) {
      std::string& path = names[i].path;
      const std::string* gone = nullptr;
      const std::string* comes = nullptr;
      if (exchange && under(path, new_prefix)) {
        gone = &new_prefix, comes = &old_prefix;
      } else if (under(path, old_prefix)) {
        gone = &old_prefix, comes = &new_prefix;
      } else if (under(path, new_prefix)) {
        forget_name(names, i);  // the name the rename took
        continue;
      }
      if (!gone) continue;
      // A name that a move into a deeper directory would take past the
      // table's bytes or past a path's length is forgotten instead: renames
      // alone must not grow the table. The kernel's next look at it brings
      // it back.
      const size_t longer = comes->size() > gone->size() ? comes->size() - gone->size() : 0;
      if (path.size() + longer >= PATH_MAX || name_bytes + longer > name_bytes_kept) {
        forget_name(names, i);
        continue;
      }
      name_bytes = name_bytes - gone->size() + comes->size();
      path.replace(0, gone->size(), *comes);
    }
    file = names.empty() ? table.erase(file) : std::next(file);
  }
  if (replaced && S_ISREG(replaced->st_mode) && replaced->st_nlink <= 2) {
    auto file = table.find(key_of(*replaced));
    if (file != table.end()) forget_file(file);
  }
  publish();
}

void names_changed(const file_key& key, const char* path) {
  if (!any) return;
  auto job = std::make_shared<drop>();
  job->key = key;
  {
    std::lock_guard lock(table_mutex);
    auto file = table.find(key);
    if (file == table.end()) return;
    for (const name& n : file->second)
      if (n.path != path) job->paths.push_back(n.path);
  }
  if (job->paths.empty()) return;
  std::unique_lock lock(drop_mutex);
  if (!running) return;
  drops.push_back(job);
  drop_ready.notify_one();
  if (drop_finished.wait_for(lock, drop_patience, [&] { return job->done; })) return;
  job->abandoned = true;
  drops.erase(std::remove(drops.begin(), drops.end(), job), drops.end());
}

}  // namespace tarn
