// The copy access files of a test's own: update_rsync into a data directory
// and keys file under a scratch directory, and what the tests read of them.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "create/rsync.h"
#include "tests/create/rsync_records.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace rsync_test {

using creat_test::key_part;
using rig::read_file;
using tarn::Container;

// The id of the key of `line` in file names.
inline std::string kid(const std::string& line) { return tarn::rsync_key_id(tarn::parse_public_key(line).value()); }

inline Container current(const std::string& name, const std::string& w, bool vm = false) {
  return creat_test::current_record(name, w, vm);
}

inline Container target(const std::string& name, const std::string& keys) {
  return creat_test::target_record(name, keys);
}

inline mode_t mode_of(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

inline std::vector<std::string> dir_names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Polls `done` until it holds or `ms` have passed.
template <class Pred>
bool await_ms(int ms, Pred done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class RsyncFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    root_ = tmp_.path;
    D_ = root_ + "/data/";
    keys_ = root_ + "/.ssh/authorized_keys";
    ASSERT_EQ(::mkdir(D_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_ + "/.ssh").c_str(), 0755), 0);
  }

  std::string W(const std::string& name) const { return root_ + "/upper/" + name + "/diff"; }
  std::string L(const std::string& name) const { return D_ + "instance_extra_logs/" + name; }
  // Names of the files of the key of `line` for instance `name`.
  static std::string conf_name(const std::string& line, const std::string& name) {
    return kid(line) + "_" + name + "_rsync.conf";
  }
  static std::string script_name(const std::string& line, const std::string& name) {
    return kid(line) + "_" + name + "_bwrap.sh";
  }
  // The session script of the key of `line`, which every stub runs.
  static std::string session_name(const std::string& line) { return kid(line) + "_session.sh"; }
  std::string session(const std::string& line) const { return D_ + session_name(line); }
  std::string conf(const std::string& line, const std::string& name) const { return D_ + conf_name(line, name); }
  std::string script(const std::string& line, const std::string& name) const {
    return D_ + script_name(line, name);
  }
  std::string module(const std::string& name) const {
    return "[" + name + "]\nlog file = /run/copy-log\npath = " + W(name) +
           "\nread only = false\nexclude = lost+found/\ntimeout = 600\n"
           "transfer logging = yes\nlog format = ostrid-copied %m %i\n";
  }
  // The keys-file line of the key of `line`: the key without its comment.
  std::string key_line(const std::string& line, const std::string& owner) const {
    return "command=\"sudo " + script(line, owner) + "\",restrict " + key_part(line) + "\n";
  }
  // The files named ID_C.<n><tail>, ID a key id.
  std::vector<std::string> ending_in(const std::string& tail) const {
    std::vector<std::string> out;
    for (const auto& n : dir_names(D_))
      if (n.size() > 67 + tail.size() && n.find_first_not_of("0123456789abcdef") == 64 &&
          n.compare(64, 3, "_C.") == 0 && n.compare(n.size() - tail.size(), tail.size(), tail) == 0)
        out.push_back(n);
    return out;
  }
  // The forced commands (stubs) and the session scripts.
  std::vector<std::string> scripts() const { return ending_in("_bwrap.sh"); }
  std::vector<std::string> sessions() const {
    std::vector<std::string> out;
    for (const auto& n : dir_names(D_))
      if (n.size() == 75 && n.find_first_not_of("0123456789abcdef") == 64 && n.compare(64, 11, "_session.sh") == 0)
        out.push_back(n);
    return out;
  }
  std::vector<std::string> confs() const { return ending_in("_rsync.conf"); }
  void update(const std::vector<Container>& targets, const std::vector<Container>& currents) {
    tarn::update_rsync(targets, currents, keys_, D_);
  }

  rig::TempDir tmp_{"rsync"};
  std::string root_, D_, keys_;
};

// The program of a sandbox script's log reader (awk's text), "" when none.
inline std::string log_reader(const std::string& script) {
  const std::string start = "exec \"${awk[@]}\" -v 'cap=1048576' '", end = "'\n}\n";
  const size_t a = script.find(start);
  if (a == std::string::npos) return "";
  const size_t b = script.find(end, a);
  return b == std::string::npos ? "" : script.substr(a + start.size(), b - a - start.size());
}

}  // namespace rsync_test
