#include "create/copy_sessions.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "create/copy_access_paths.h"
#include "foundation/fileutil.h"
#include "foundation/log.h"
#include "foundation/proc_stat.h"
#include "foundation/strutil.h"

namespace tarn {

using namespace copy_access;

namespace {

// A record is one short line; anything longer is no record of ours.
constexpr size_t kRecordBytes = 256;
// Processes below a sandbox's first one looked at, at most (a session runs
// one to three).
constexpr size_t kSandboxProcesses = 64;

bool digits(const std::string& s, size_t most) {
  return !s.empty() && s.size() <= most && s.find_first_not_of("0123456789") == std::string::npos;
}

// The sandbox a session recorded in a host slot: its first process and the
// key it serves.
struct Recorded {
  pid_t init = 0;
  unsigned long long start_ticks = 0;
  std::string key_id;
};

// The record in host slot `path`, read without following a link or waiting
// on anything but a regular file; nothing when it has not the shape a
// session writes, or belongs to another boot.
std::optional<Recorded> read_record(const std::string& path) {
  const auto text = read_small_file(path, kRecordBytes + 1);
  if (!text || text->empty() || text->size() > kRecordBytes || text->back() != '\n') return std::nullopt;
  const auto fields = split(text->substr(0, text->size() - 1), " ");
  if (fields.size() != 4 || !digits(fields[0], 10) || !digits(fields[1], 20) || fields[2].empty() ||
      fields[2] != boot_id() || fields[3].size() != 64 ||
      fields[3].find_first_not_of("0123456789abcdef") != std::string::npos)
    return std::nullopt;
  const long pid = std::strtol(fields[0].c_str(), nullptr, 10);
  if (pid <= 1 || pid > 0x3fffffff || pid == ::getpid() || pid == ::getpgrp()) return std::nullopt;
  return Recorded{static_cast<pid_t>(pid), std::strtoull(fields[1].c_str(), nullptr, 10), fields[3]};
}

// The processes below `init`, through the children lists of their tasks
// (what is orphaned inside the sandbox goes to its first process), at most
// kSandboxProcesses.
std::vector<pid_t> below(pid_t init) {
  std::vector<pid_t> out, todo = {init};
  while (!todo.empty() && out.size() < kSandboxProcesses) {
    const pid_t p = todo.back();
    todo.pop_back();
    if (p != init) out.push_back(p);
    const std::string tasks = "/proc/" + std::to_string(p) + "/task/";
    DIR* d = ::opendir(tasks.c_str());
    if (!d) continue;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      for (const auto& kid : split(::file_to_string(tasks + e->d_name + "/children"), " "))
        if (digits(kid, 10)) todo.push_back(static_cast<pid_t>(std::strtol(kid.c_str(), nullptr, 10)));
    }
    ::closedir(d);
  }
  return out;
}

using Inode = std::pair<dev_t, ino_t>;

std::set<Inode> inodes_of(const std::vector<std::string>& dirs) {
  std::set<Inode> out;
  for (const auto& d : dirs) {
    struct stat st {};
    if (::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.emplace(st.st_dev, st.st_ino);
  }
  return out;
}

// Whether the sandbox below `init` has chosen one of `dirs`: some process
// below its first one, and every one of them that still runs, has one of
// them as its root.
bool chrooted_into(pid_t init, const std::set<Inode>& dirs) {
  bool some = false;
  for (pid_t p : below(init)) {
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(p) + "/root").c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ESRCH) continue;  // gone meanwhile
      return false;
    }
    if (!dirs.count({st.st_dev, st.st_ino})) return false;
    some = true;
  }
  return some;
}

void await_gone(const std::vector<int>& pidfds, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  std::vector<pollfd> left;
  for (int fd : pidfds) left.push_back({fd, POLLIN, 0});
  while (!left.empty()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (ms.count() <= 0) {
      get_deflog()->warn("update_rsync: {} ended copy sessions still run after {} ms", left.size(), wait.count());
      return;
    }
    if (::poll(left.data(), left.size(), static_cast<int>(ms.count())) < 0 && errno != EINTR) return;
    std::erase_if(left, [](const pollfd& p) { return p.revents != 0; });
    for (auto& p : left) p.revents = 0;
  }
}

}  // namespace

CopySessionGate::CopySessionGate(const std::string& slots_dir, std::chrono::milliseconds wait)
    : dir_(with_slash(slots_dir)), turnstile_(dir_ + kTurnstile, wait) {
  if (turnstile_.held()) gate_.emplace(dir_ + kGate, wait);
}

std::string CopySessionGate::why_not_held() const {
  if (!turnstile_.held()) return turnstile_.why_not_held(dir_ + kTurnstile);
  return gate_ ? gate_->why_not_held(dir_ + kGate) : std::string();
}

int end_sessions_beyond(const std::string& slots_dir, int host_slots, const SessionReach& reach_of,
                        std::chrono::milliseconds wait) {
  const std::string dir = with_slash(slots_dir);
  std::map<std::string, std::optional<std::set<Inode>>> reach;  // by key id
  std::vector<int> ended;
  for (int n = 1; n <= host_slots; ++n) {
    const auto rec = read_record(dir + kHostSlots + "." + std::to_string(n));
    if (!rec) continue;
    auto r = reach.find(rec->key_id);
    if (r == reach.end()) {
      const auto dirs = reach_of(rec->key_id);
      r = reach.emplace(rec->key_id, dirs ? std::optional<std::set<Inode>>(inodes_of(*dirs)) : std::nullopt).first;
    }
    if (!r->second) continue;
    // The pidfd first: once the start time matches, it names that process.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, rec->init, 0));
    if (fd < 0) continue;
    if (!process_is(rec->init, rec->start_ticks) || chrooted_into(rec->init, *r->second)) {
      ::close(fd);
      continue;
    }
    if (::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0) {
      ::close(fd);
      continue;
    }
    get_deflog()->info("update_rsync: ended a copy session of key {}: it could reach an instance the key no longer "
                       "reaches",
                       rec->key_id.substr(0, 12));
    ended.push_back(fd);
  }
  await_gone(ended, wait);
  for (int fd : ended) ::close(fd);
  return static_cast<int>(ended.size());
}

}  // namespace tarn
