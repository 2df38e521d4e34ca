/*
 * Implements the runner-test helpers mostly by reading /proc: descriptors open without
 * close-on-exec, descriptors named in an ls listing, the ignored-signal mask of a status text, and
 * process state and group from /proc/PID/stat. eventually polls a condition every 10 ms until a
 * deadline. LogCapture adds one shared ostream sink to each logger get_deflog() lists and lowers
 * their levels, then undoes both in its destructor.
 */
#include "tests/foundation/runner_support.h"

#include <dirent.h>
#include <fcntl.h>

#include <cstdlib>
#include <fstream>
#include <regex>

namespace runner_test {

std::set<int> inheritable_fds() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return fds;
  // The descriptor opendir holds for reading the directory is skipped; closedir closes it.
  int own = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == own) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
  }
  ::closedir(d);
  return fds;
}

std::set<int> fds_listed_by_ls(const std::string& ls_output) {
  // Captures the descriptor number and link target of an ls -l line such as "... 5 -> /dev/null".
  static const std::regex line(R"(\s(\d+) -> (.*)$)");
  static const std::regex own_dir(R"(^/proc/\d+/fd$)");
  std::set<int> fds;
  std::istringstream in(ls_output);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    // The descriptor ls opens on its own /proc/PID/fd is left out.
    if (std::regex_match(m[2].str(), own_dir)) continue;
    fds.insert(std::stoi(m[1].str()));
  }
  return fds;
}

unsigned long long ignored_signals(const std::string& status_text) {
  auto at = status_text.find("SigIgn:");
  // A missing field gives every bit set, so a check that a bit is zero fails.
  if (at == std::string::npos) return ~0ULL;
  // Skips the 7 characters of "SigIgn:"; strtoull skips the whitespace and reads hex, where bit
  // n-1 stands for signal n.
  return std::strtoull(status_text.c_str() + at + 7, nullptr, 16);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // done() is tried at least once, even with a zero limit.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

namespace {

// The text after the command name of /proc/PID/stat ("S PPID PGRP ..."),
// empty when the process is gone.
std::string stat_fields(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // rfind, since the command name may itself hold ')'; +2 skips ") ".
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::string();
  return stat.substr(close + 2);
}

bool ended_state(const std::string& fields) { return fields.empty() || fields[0] == 'Z' || fields[0] == 'X'; }

}  // namespace

bool process_ended(pid_t pid) { return ended_state(stat_fields(pid)); }

std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> members;
  DIR* d = ::opendir("/proc");
  if (!d) return members;
  while (struct dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not wholly a positive number, such as "self".
    if (pid <= 0 || *end) continue;
    std::istringstream in(stat_fields(static_cast<pid_t>(pid)));
    std::string state;
    long ppid = 0, pgrp = 0;
    // A process gone between readdir and the read gives empty fields and is skipped.
    if (!(in >> state >> ppid >> pgrp)) continue;
    if (pgrp == pgid && !ended_state(state)) members.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return members;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// out_ is declared before sink_, so the stream exists when the sink gets it.
LogCapture::LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
  sink_->set_level(spdlog::level::trace);
  for (auto& l : get_deflog()->loggers) {
    saved_.emplace_back(l, l->level());
    l->set_level(spdlog::level::trace);
    l->sinks().push_back(sink_);
  }
}

LogCapture::~LogCapture() {
  for (auto& [l, level] : saved_) {
    auto& sinks = l->sinks();
    // Removes one entry holding this sink.
    for (auto it = sinks.begin(); it != sinks.end(); ++it)
      if (*it == sink_) {
        sinks.erase(it);
        break;
      }
    l->set_level(level);
  }
}

size_t LogCapture::count(const std::string& needle) const {
  std::string t = text();
  size_t n = 0;
  // Searching from at+1 counts overlaps: "aa" occurs twice in "aaa".
  for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace runner_test
