#include "foundation/proc_stat.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "foundation/fileutil.h"

namespace tarn {

namespace {

std::optional<pid_t> pid_of(const char* name) {
  if (!name || !*name) return std::nullopt;
  char* end = nullptr;
  long v = std::strtol(name, &end, 10);
  if (*end != '\0' || v <= 0 || v > 0x3fffffff) return std::nullopt;
  return static_cast<pid_t>(v);
}

bool living(const ProcStat& s) { return s.state != 'Z' && s.state != 'X' && s.state != 'x'; }

// SIGKILL to the process that `proc_root`/pid/stat showed as `seen`: through
// a pidfd opened first and checked against a fresh stat (the same start
// time), so a number taken over meanwhile is left alone. `go` is asked last,
// right before the signal; false leaves the process alone.
bool kill_checked(const ProcStat& seen, const std::string& proc_root, const std::function<bool()>& go) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, seen.pid, 0));
  const int open_errno = errno;
  auto now = read_proc_stat(seen.pid, proc_root);
  const bool same = now && now->start_ticks == seen.start_ticks && go();
  bool sent = false;
  if (fd >= 0) {
    if (same) sent = ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
    ::close(fd);
  } else if (same && open_errno == ENOSYS) {
    sent = ::kill(seen.pid, SIGKILL) == 0;
  }
  return sent;
}

// The living processes of one walk that belong to session `sid`: its
// members and, through their parent links, every descendant of one.
std::vector<ProcStat> session_tree(pid_t sid, const std::string& proc_root, pid_t self) {
  std::vector<ProcStat> all;
  DIR* d = ::opendir(proc_root.c_str());
  if (!d) return all;
  while (struct dirent* e = ::readdir(d)) {
    auto pid = pid_of(e->d_name);
    if (!pid) continue;
    if (auto s = read_proc_stat(*pid, proc_root)) all.push_back(*s);
  }
  ::closedir(d);
  std::map<pid_t, std::vector<size_t>> children;
  std::vector<size_t> todo;
  for (size_t i = 0; i < all.size(); ++i) {
    children[all[i].ppid].push_back(i);
    if (all[i].session == sid) todo.push_back(i);
  }
  std::vector<bool> in(all.size(), false);
  for (size_t i : todo) in[i] = true;
  while (!todo.empty()) {
    const size_t i = todo.back();
    todo.pop_back();
    auto it = children.find(all[i].pid);
    if (it == children.end()) continue;
    for (size_t c : it->second)
      if (!in[c] && all[c].pid != self) {
        in[c] = true;
        todo.push_back(c);
      }
  }
  std::vector<ProcStat> found;
  for (size_t i = 0; i < all.size(); ++i)
    if (in[i] && all[i].pid > 1 && all[i].pid != self && living(all[i])) found.push_back(all[i]);
  return found;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(const std::string& text) {
  const size_t open = text.find(" (");
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  auto pid = pid_of(text.substr(0, open).c_str());
  if (!pid) return std::nullopt;
  std::istringstream in(text.substr(close + 1));
  ProcStat s;
  s.pid = *pid;
  long long ppid = 0, pgrp = 0, session = 0;
  if (!(in >> s.state >> ppid >> pgrp >> session)) return std::nullopt;
  std::string skip;
  for (int i = 0; i < 15; ++i)
    if (!(in >> skip)) return std::nullopt;
  if (!(in >> s.start_ticks)) return std::nullopt;
  s.ppid = static_cast<pid_t>(ppid);
  s.pgrp = static_cast<pid_t>(pgrp);
  s.session = static_cast<pid_t>(session);
  return s;
}

std::optional<ProcStat> read_proc_stat(pid_t pid, const std::string& proc_root) {
  if (pid <= 0) return std::nullopt;
  return parse_proc_stat(read_small_file(proc_root + "/" + std::to_string(pid) + "/stat", 8192).value_or(""));
}

bool process_is(pid_t pid, unsigned long long start_ticks, const std::string& proc_root) {
  auto s = read_proc_stat(pid, proc_root);
  return s && s->start_ticks == start_ticks && living(*s);
}

int end_session(pid_t sid, const std::string& proc_root, pid_t spare, const std::function<bool()>& leader_holds) {
  if (sid <= 1 || sid == ::getsid(0)) return 0;
  const pid_t self = ::getpid();
  // Once the leader has let go of the number, what the walk found may be
  // another session's: nothing more is signalled.
  bool held = true;
  const std::function<bool()> go = [&] { return held = held && (!leader_holds || leader_holds()); };
  // Every process met once, killed or gone meanwhile.
  std::set<std::pair<pid_t, unsigned long long>> met;
  int killed = 0;
  // Each walk meets at least one new process or ends the loop; a session
  // that keeps forking faster than the walks is still bounded.
  for (int walk = 0; walk < 50; ++walk) {
    std::vector<ProcStat> found;
    for (const auto& s : session_tree(sid, proc_root, self))
      if (s.pid != spare && !met.count({s.pid, s.start_ticks})) found.push_back(s);
    if (found.empty()) break;
    for (const auto& s : found) {
      met.insert({s.pid, s.start_ticks});
      if (kill_checked(s, proc_root, go)) ++killed;
    }
    if (!held) break;
  }
  return killed;
}

const std::string& boot_id() {
  static const std::string id = [] {
    std::string text = read_small_file("/proc/sys/kernel/random/boot_id", 128).value_or("");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }();
  return id;
}

}  // namespace tarn
