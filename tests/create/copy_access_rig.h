// The copy access rig: the files update_rsync writes, served by a real sshd
// on loopback (StrictModes on), whose forced commands run the real
// bubblewrap sandbox around the real rsync daemon through sudo; and what the
// tests look at of the sessions it runs.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "create/rsync.h"
#include "foundation/fileutil.h"
#include "foundation/private_files.h"
#include "tests/create/rsync_records.h"
#include "tests/support/copy_sshd.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace copy_test {

using ::testing::HasSubstr;
using ::testing::Not;
using rig::read_file;
using rig::write_file;
using tarn::Container;

// The account that logs in without being root; the test makes it when missing.
inline const char* const kAccount = "ostridcopy";

struct Stat {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  time_t mtime = 0;
};

inline Stat stat_of(const std::string& path) {
  struct stat st;
  Stat s;
  if (::lstat(path.c_str(), &st) == 0) s = {st.st_uid, st.st_gid, st.st_mode & 07777, st.st_mtime};
  return s;
}

inline bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The value of a "Key:\tvalue" line of /proc/PID/status.
inline std::string status_field(const std::string& status, const std::string& key) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, key.size() + 1, key + ":") == 0) {
      auto v = line.substr(key.size() + 1);
      return v.substr(v.find_first_not_of(" \t"));
    }
  return "";
}

// What a test looks at in /proc/PID/stat; false when the process is gone.
struct ProcStat {
  std::string comm, state;
  long ppid = 0, pgrp = 0;
};
inline bool proc_stat(const std::string& pid, ProcStat& s) {
  const std::string stat = read_file("/proc/" + pid + "/stat");
  const size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  s.comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  return static_cast<bool>(rest >> s.state >> s.ppid >> s.pgrp);
}

// The sandboxed rsync daemons that run the configuration `conf`.
inline std::vector<std::string> rsyncs_of(const std::string& conf) {
  std::vector<std::string> pids;
  if (DIR* d = ::opendir("/proc")) {
    while (auto* e = ::readdir(d)) {
      std::string pid = e->d_name;
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd = read_file("/proc/" + pid + "/cmdline");
      if (cmd.rfind(std::string("rsync\0", 6), 0) == 0 && cmd.find("--config=" + conf) != std::string::npos)
        pids.push_back(pid);
    }
    ::closedir(d);
  }
  return pids;
}

// Polls `done` until it holds or `seconds` have passed.
template <class Pred>
bool await(Pred done, int seconds = 60) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Polls `done` until it holds; false once what `progress` shows stayed the
// same for `seconds` (a transfer that moves slowly on a loaded machine is
// waited for, one that stopped is not).
template <class Pred, class Progress>
bool await_moving(Pred done, Progress progress, int seconds) {
  auto last = progress();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (auto now = progress(); now != last) {
      last = now;
      until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class CopyAccessRig : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = rig::CopySshd::missing();
    if (!missing.empty()) {
      if (rig::required()) FAIL() << "copy access needs" << missing;
      GTEST_SKIP() << "copy access needs" << missing;
    }
    sshd_ = std::make_unique<rig::CopySshd>("copytest");
    ASSERT_TRUE(sshd_->ok());
    root_ = sshd_->root;
    D_ = sshd_->data_dir;
    keys_ = sshd_->keys_file;
    for (const char* d : {"/upper", "/src", "/out"}) ASSERT_EQ(::mkdir((root_ + d).c_str(), 0755), 0) << d;
    write_file(root_ + "/report_copy_success.py",
               read_file(std::string(OSTRID_SOURCE_DIR) + "/tests/standins/report_copy_success.py"));
    ASSERT_EQ(::chmod((root_ + "/report_copy_success.py").c_str(), 0755), 0);
    sshd_->also_listen = also_listen_;
    ASSERT_TRUE(sshd_->start({}, idle_, unused_)) << sshd_->error();
  }

  void TearDown() override {
    for (pid_t p : clients_) {
      ::kill(-p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    // Sessions end with their clients; what a failed test left of them, and
    // its clients gone to the background, is ended here.
    for (pid_t pid : clients_of_keys()) ::kill(pid, SIGKILL);
    await([&] { return session_processes().empty(); }, 15);
    for (const auto& [pid, cmd] : session_processes()) {
      for (const auto& run : run_dirs_of(pid)) tarn::remove_tree(run);
      ::kill(pid, SIGKILL);
    }
    if (!sudoers_.empty()) ::unlink(sudoers_.c_str());
    sshd_.reset();
  }

  // A fresh key pair of the client; returns the public key line.
  std::string make_key(const std::string& name, const std::string& type = "ed25519") {
    std::string pub = sshd_->make_key(name, type);
    EXPECT_NE(pub, "") << name;
    return pub;
  }

  std::string ssh(const std::string& key) { return sshd_->ssh(key); }

  std::string W(const std::string& name) {
    std::string w = root_ + "/upper/" + name + "/diff";
    rig::sh("mkdir -p " + w);
    return w;
  }

  Container instance(const std::string& name, bool vm = false) { return creat_test::current_record(name, W(name), vm); }
  Container target(const std::string& name, const std::string& keys) { return creat_test::target_record(name, keys); }

  // rsync over the copy-access sshd with `key`; output and error in *out.
  // With `bound`, ended after that many seconds.
  int rsync(const std::string& key, const std::string& args, std::string* out = nullptr,
            const std::string& user = "root", int bound = 0) {
    std::string o;
    std::string cmd = (bound > 0 ? "timeout -s KILL " + std::to_string(bound) + " " : std::string()) + "rsync -e '" +
                      ssh(key) + "' " + args;
    size_t at = 0;
    while ((at = cmd.find("HOST::", at)) != std::string::npos) cmd.replace(at, 4, user + "@127.0.0.1");
    int st = rig::sh(cmd + " 2>&1", &o);
    if (out) *out = o;
    return st;
  }

  std::string calls() { return read_file(root_ + "/report_copy_success.calls"); }

  // The configuration of the key of `line` named after `name`.
  std::string conf_of(const std::string& line, const std::string& name) {
    return D_ + tarn::rsync_key_id(*tarn::parse_public_key(line)) + "_" + name + "_rsync.conf";
  }

  // A client connected with `key` that sends nothing (its standard input
  // held open) until closed, as `rsync -e ssh` starts the remote end.
  struct Client {
    pid_t pid = -1;
    int in = -1;
    std::string log;
    bool ended = false;
  };
  Client connect_idle(const std::string& key, const std::string& tag) {
    Client c;
    c.log = root_ + "/client-" + tag + ".log";
    int fd[2];
    if (::pipe2(fd, O_CLOEXEC) != 0) return c;
    c.pid = rig::spawn_logged({"/bin/sh", "-c", "exec " + ssh(key) + " root@127.0.0.1 rsync --server --daemon ."},
                              c.log, fd[0]);
    ::close(fd[0]);
    c.in = fd[1];
    clients_.push_back(c.pid);
    return c;
  }
  // A client connected with `key` that asks module `module` for a download
  // of `path`, as rsync's protocol 30 puts it, and then sends nothing: the
  // rsync it reaches chroots into the module, says "rsync on PATH" (the
  // client's text, whatever module it names) and waits.
  Client connect_download(const std::string& key, const std::string& tag, const std::string& module,
                          const std::string& path) {
    Client c = connect_idle(key, tag);
    static constexpr char kArgs[] = "--server\0--sender\0-vlogDtpre.iLsfxC\0.\0";
    const std::string request =
        "@RSYNCD: 30.0\n" + module + "\n" + std::string(kArgs, sizeof kArgs - 1) + path + std::string(2, '\0');
    if (c.in >= 0 && ::write(c.in, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      ::close(c.in);
      c.in = -1;
    }
    return c;
  }
  // Whether the rsync a client reached answered its arguments (with the
  // protocol's first bytes after "@RSYNCD: OK").
  static bool answered(const Client& c) {
    const std::string log = read_file(c.log), ok = "@RSYNCD: OK\n";
    const size_t at = log.find(ok);
    return at != std::string::npos && log.size() > at + ok.size();
  }
  // Whether the client has ended (collected once).
  static bool ended(Client& c) {
    if (!c.ended && c.pid > 0 && ::waitpid(c.pid, nullptr, WNOHANG) == c.pid) c.ended = true;
    return c.ended;
  }

  // Every process of this test's copy sessions, with its command line: those
  // that name the test's data directory or hold a file of it open (sudo,
  // the script, its log reader, bwrap, rsync; a client does neither).
  std::map<pid_t, std::string> session_processes() const {
    std::map<pid_t, std::string> out;
    if (D_.empty()) return out;
    if (DIR* d = ::opendir("/proc")) {
      while (auto* e = ::readdir(d)) {
        const std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd = read_file("/proc/" + pid + "/cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        if (cmd.find(D_) != std::string::npos || holds_under(pid, D_)) out[std::stoi(pid)] = cmd;
      }
      ::closedir(d);
    }
    return out;
  }
  // The ssh clients that use this test's keys.
  std::vector<pid_t> clients_of_keys() const {
    std::vector<pid_t> out;
    if (root_.empty()) return out;
    if (DIR* d = ::opendir("/proc")) {
      while (auto* e = ::readdir(d)) {
        const std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmd = read_file("/proc/" + pid + "/cmdline");
        if (cmd.rfind(std::string("ssh\0", 4), 0) == 0 && cmd.find(root_ + "/keys/") != std::string::npos)
          out.push_back(std::stoi(pid));
      }
      ::closedir(d);
    }
    return out;
  }
  // The connection directories under /run the process `pid` holds files of.
  static std::set<std::string> run_dirs_of(pid_t pid) {
    std::set<std::string> out;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd/", prefix = "/run/ostrid-copy.";
    if (DIR* d = ::opendir(fds.c_str())) {
      while (auto* e = ::readdir(d)) {
        char target[4096];
        const ssize_t n = ::readlink((fds + e->d_name).c_str(), target, sizeof target - 1);
        const std::string t(target, n > 0 ? static_cast<size_t>(n) : 0);
        if (t.rfind(prefix, 0) == 0) out.insert(t.substr(0, t.find('/', prefix.size())));
      }
      ::closedir(d);
    }
    return out;
  }
  static bool holds_under(const std::string& pid, const std::string& dir) {
    bool holds = false;
    const std::string fds = "/proc/" + pid + "/fd/";
    if (DIR* d = ::opendir(fds.c_str())) {
      while (auto* e = ::readdir(d)) {
        char target[4096];
        const ssize_t n = ::readlink((fds + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(dir, 0) == 0) holds = true;
      }
      ::closedir(d);
    }
    return holds;
  }
  static std::string listed(const std::map<pid_t, std::string>& processes) {
    std::string out;
    for (const auto& [pid, cmd] : processes) out += std::to_string(pid) + " " + cmd.substr(0, 160) + "\n";
    return out;
  }
  // The session's log reader (awk), -1 when none runs.
  pid_t log_reader() const {
    for (const auto& [pid, cmd] : session_processes()) {
      const std::string program = cmd.substr(0, cmd.find(' '));
      if (program.size() >= 3 && program.compare(program.size() - 3, 3, "awk") == 0) return pid;
    }
    return -1;
  }
  // Where the session with the log reader `reader` keeps its log pipe: the
  // connection's directory under /run.
  static std::string run_dir_of(pid_t reader) {
    char target[4096];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(reader) + "/fd/0").c_str(), target, sizeof target - 1);
    if (n <= 0) return "";
    const std::string pipe(target, static_cast<size_t>(n));
    return pipe.size() > 4 && pipe.compare(pipe.size() - 4, 4, "/log") == 0 ? pipe.substr(0, pipe.size() - 4) : "";
  }
  // Whether no session holds any of the slots of the key of `line`.
  bool slots_free(const std::string& line) const {
    return held_slots(tarn::rsync_key_id(*tarn::parse_public_key(line)), tarn::kSessionsPerKey) == 0;
  }
  // How many of the slots OWNER.1 ... OWNER.`count` (of a key id, an
  // instance or "host") sessions hold.
  int held_slots(const std::string& owner, int count) const {
    int held = 0;
    for (int n = 1; n <= count; ++n) {
      const int fd = ::open((D_ + "copy_sessions/" + owner + "." + std::to_string(n)).c_str(),
                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      held += ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      ::close(fd);
    }
    return held;
  }
  // What the sandboxed rsync processes of `conf` wait in (their wchan).
  static std::string waits_of(const std::string& conf) {
    std::string out;
    for (const auto& pid : rsyncs_of(conf)) out += read_file("/proc/" + pid + "/wchan") + " ";
    return out;
  }
  // What the processes of the process group `group` (a client started
  // here) are doing: "PID COMM STATE WCHAN" lines.
  static std::string group_waits(pid_t group) {
    std::string out;
    if (DIR* d = ::opendir("/proc")) {
      while (auto* e = ::readdir(d)) {
        const std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        ProcStat st;
        if (proc_stat(pid, st) && st.pgrp == group)
          out += pid + " " + st.comm + " " + st.state + " " + read_file("/proc/" + pid + "/wchan") + "\n";
      }
      ::closedir(d);
    }
    return out;
  }
  // The lines of the sshd's log that say why it ended connections before
  // they logged in (its startup bounds, the time to log in).
  std::string sshd_refusals() const {
    std::istringstream in(read_file(root_ + "/sshd.log"));
    std::string out;
    for (std::string line; std::getline(in, line);)
      if (line.find("MaxStartups") != std::string::npos || line.find("before authentication") != std::string::npos)
        out += line + "\n";
    return out;
  }
  // A client started here that was waited for: its process group is no
  // longer one to end.
  void forget(pid_t client) { clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end()); }
  // Waits for a client started here and forgets it; its exit status.
  int reap(pid_t client) {
    int status = -1;
    if (::waitpid(client, &status, 0) == client) forget(client);
    return status;
  }
  // `n` instances made on the engine (not started), as docker lists them.
  void engine_instances(rig::DockerGuard& guard, int n, std::vector<Container>& out) {
    for (int i = 0; i < n; ++i) {
      const std::string name = guard.instance_name();
      ASSERT_EQ(rig::run({"docker", "create", "--name", name, "--network", "none", rig::get("OSTRID_TEST_IMAGE"),
                          "sleep", "1000"}),
                0);
      std::string upper;
      ASSERT_EQ(rig::run({"docker", "inspect", "-f", "{{.GraphDriver.Data.UpperDir}}", name}, &upper), 0);
      out.push_back(creat_test::current_record(name, rig::trimmed(upper)));
    }
  }

  // rsync over the copy-access sshd in the background, in a process group of
  // its own (ended at the end): `rsh` is its remote shell.
  pid_t spawn_rsync(const std::string& rsh, const std::string& args, const std::string& tag) {
    std::string cmd = "exec rsync -e '" + rsh + "' " + args;
    size_t at = 0;
    while ((at = cmd.find("HOST::", at)) != std::string::npos) cmd.replace(at, 4, "root@127.0.0.1");
    const pid_t pid = rig::spawn_logged({"/bin/sh", "-c", cmd}, root_ + "/client-" + tag + ".log");
    if (pid > 0) clients_.push_back(pid);
    return pid;
  }

  // Five copies at once of src/a with `key` into `name` (as a<first>,
  // a<first + 1> ...): how many landed; the clients' words on the others
  // are added to `failures`.
  int copy_round(const std::string& key, const std::string& name, int first, std::string& failures) {
    std::vector<std::pair<pid_t, std::string>> copies;
    for (int i = 0; i < 5; ++i) {
      const std::string n = std::to_string(first + i);
      copies.emplace_back(spawn_rsync(ssh(key), root_ + "/src/a HOST::" + name + "/a" + n, "copy" + n), n);
    }
    int copied = 0;
    for (const auto& [pid, n] : copies) {
      const int status = pid > 0 ? reap(pid) : -1;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && read_file(W(name) + "/a" + n) == "a\n")
        ++copied;
      else
        failures += read_file(root_ + "/client-copy" + n + ".log");
    }
    return copied;
  }

  // The account that logs in without being root, with a sudo rule for the
  // sandbox scripts of this test's data directory only.
  void allow_account() {
    if (!::getpwnam(kAccount))
      rig::sh(std::string("useradd --system --create-home --shell /bin/sh --password '*' ") + kAccount +
              " >/dev/null 2>&1");
    ASSERT_NE(::getpwnam(kAccount), nullptr);
    // As the README gives it: the scripts, with no arguments ("").
    const std::string rule = std::string(kAccount) + " ALL=(root) NOPASSWD: " + D_ + "*_bwrap.sh \"\"\n";
    const std::string draft = root_ + "/sudoers";
    write_file(draft, rule);
    ASSERT_EQ(::chmod(draft.c_str(), 0440), 0);
    ASSERT_EQ(rig::sh("visudo -cqf " + draft), 0);  // a broken file would break sudo for everyone
    // sudo skips names holding a full stop: the file is live only once renamed.
    std::string name = "/etc/sudoers.d/ostrid-copytest-" + tarn::random_hex(6);
    ASSERT_EQ(rig::sh("cp -p " + draft + " " + name + ".new"), 0);
    ASSERT_EQ(::rename((name + ".new").c_str(), name.c_str()), 0);
    sudoers_ = name;
  }

  // A small tree with a uid-1000 file of mode 0640 and a fixed time.
  void fill_src() {
    write_file(root_ + "/src/f", "payload\n");
    ASSERT_EQ(::chown((root_ + "/src/f").c_str(), 1000, 1000), 0);
    ASSERT_EQ(::chmod((root_ + "/src/f").c_str(), 0640), 0);
    timeval tv[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimes((root_ + "/src/f").c_str(), tv), 0);
    ASSERT_EQ(::mkdir((root_ + "/src/sub").c_str(), 0750), 0);
    write_file(root_ + "/src/sub/g", "more\n");
    ASSERT_EQ(::chown((root_ + "/src/sub/g").c_str(), 1001, 1002), 0);
    ASSERT_EQ(::chmod((root_ + "/src/sub/g").c_str(), 0600), 0);
  }

  void expect_kept(const std::string& dir) {
    Stat f = stat_of(dir + "/f");
    EXPECT_EQ(f.uid, 1000u);
    EXPECT_EQ(f.gid, 1000u);
    EXPECT_EQ(f.mode, 0640u);
    EXPECT_EQ(f.mtime, 1000000000);
    EXPECT_EQ(read_file(dir + "/f"), "payload\n");
    Stat g = stat_of(dir + "/sub/g");
    EXPECT_EQ(g.uid, 1001u);
    EXPECT_EQ(g.gid, 1002u);
    EXPECT_EQ(g.mode, 0600u);
    EXPECT_EQ(stat_of(dir + "/sub").mode, 0750u);
  }

  // In and out of `name` as `user` with `key`: attributes kept both ways.
  void round_trip(const std::string& key, const std::string& name, const std::string& user) {
    fill_src();
    std::string out;
    ASSERT_EQ(rsync(key, "-a " + root_ + "/src/ HOST::" + name + "/", &out, user), 0) << out;
    expect_kept(W(name));
    ASSERT_EQ(rsync(key, "-a HOST::" + name + "/ " + root_ + "/out/", &out, user), 0) << out;
    expect_kept(root_ + "/out");
    EXPECT_EQ(calls(), name + "\n" + name + "\n");
    // rsync's own log lines land in the instance's log.
    EXPECT_THAT(read_file(D_ + "instance_extra_logs/" + name), HasSubstr("rsync to " + name));
  }

  std::unique_ptr<rig::CopySshd> sshd_;
  std::string root_, D_, keys_, sudoers_;
  int idle_ = tarn::kCopyIdleSeconds;  // of the sshd and the configurations
  int unused_ = tarn::kUnusedConnectionSeconds;  // of the sshd
  std::vector<std::string> also_listen_;         // of the sshd, besides 127.0.0.1
  std::vector<pid_t> clients_;          // process groups ended at the end
};

// Names in `dir` that begin with `prefix`.
inline std::vector<std::string> names_from(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

}  // namespace copy_test
