// Copy access end to end: the files update_rsync writes, served by a real
// sshd on loopback (StrictModes on), whose forced commands run the real
// bubblewrap sandbox around the real rsync daemon through sudo.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "create/rsync.h"
#include "foundation/fileutil.h"
#include "foundation/private_files.h"
#include "instances/lifecycle.h"
#include "instances/stream.h"
#include "tests/create/key_blobs.h"
#include "tests/create/old_line_id.h"
#include "tests/create/rsync_records.h"
#include "tests/support/copy_sshd.h"
#include "tests/support/docker_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using rig::read_file;
using rig::write_file;
using tarn::Container;

// The account that logs in without being root; the test makes it when missing.
const char* const kAccount = "ostridcopy";

struct Stat {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  time_t mtime = 0;
};

Stat stat_of(const std::string& path) {
  struct stat st;
  Stat s;
  if (::lstat(path.c_str(), &st) == 0) s = {st.st_uid, st.st_gid, st.st_mode & 07777, st.st_mtime};
  return s;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The value of a "Key:\tvalue" line of /proc/PID/status.
std::string status_field(const std::string& status, const std::string& key) {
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
bool proc_stat(const std::string& pid, ProcStat& s) {
  const std::string stat = read_file("/proc/" + pid + "/stat");
  const size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  s.comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  return static_cast<bool>(rest >> s.state >> s.ppid >> s.pgrp);
}

// The sandboxed rsync daemons that run the configuration `conf`.
std::vector<std::string> rsyncs_of(const std::string& conf) {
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
    for (const auto& [pid, cmd] : session_processes())
      if (cmd.rfind("awk ", 0) == 0) return pid;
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
    const std::string id = tarn::rsync_key_id(*tarn::parse_public_key(line));
    for (int n = 1; n <= tarn::kSessionsPerKey; ++n) {
      const int fd = ::open((D_ + "copy_sessions/" + id + "." + std::to_string(n)).c_str(),
                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      ::close(fd);
      if (!free) return false;
    }
    return true;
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

TEST_F(CopyAccessRig, RootCopiesInAndOutKeepingOwnerModeAndTimes) {
  std::string key = make_key("k1");
  tarn::update_rsync({target("C.101", key)}, {instance("C.101")}, keys_, D_);
  round_trip("k1", "C.101", "root");
}

TEST_F(CopyAccessRig, AccountWithASudoRuleCopiesToo) {
  allow_account();
  std::string key = make_key("k1");
  tarn::update_rsync({target("C.102", key)}, {instance("C.102")}, keys_, D_);
  round_trip("k1", "C.102", kAccount);
}

TEST_F(CopyAccessRig, NoShellAndNothingOutsideTheModule) {
  std::string key = make_key("k1");
  tarn::update_rsync({target("C.103", key)}, {instance("C.103")}, keys_, D_);
  const std::string w = W("C.103");
  write_file(w + "/inside", "in\n");
  write_file(root_ + "/upper/C.103/secret", "next to the directory\n");
  ASSERT_EQ(::symlink("/etc", (w + "/up").c_str()), 0);  // a renter's link out

  // A command asked for runs the forced command instead: the rsync daemon
  // greets, no shell answers.
  std::string out;
  rig::sh(ssh("k1") + " -n root@127.0.0.1 id 2>&1", &out);
  EXPECT_THAT(out, HasSubstr("@RSYNCD"));
  EXPECT_THAT(out, Not(HasSubstr("uid=")));

  // Listing above the module shows the module itself.
  ASSERT_EQ(rsync("k1", "HOST::C.103/../", &out), 0) << out;
  EXPECT_THAT(out, HasSubstr("inside"));
  EXPECT_THAT(out, Not(HasSubstr("secret")));
  EXPECT_THAT(out, Not(HasSubstr("diff")));
  // Fetches out of it get nothing (one connection, several sources; the
  // module's own file comes, so the others were asked for and refused).
  EXPECT_NE(rsync("k1",
                  "-a HOST::C.103/inside HOST::C.103/../secret HOST::C.103/../../C.103/secret "
                  "HOST::C.103/up/passwd HOST::C.103/../../../etc/passwd " + root_ + "/out/",
                  &out),
            0);
  EXPECT_EQ(read_file(root_ + "/out/inside"), "in\n") << out;
  EXPECT_FALSE(exists(root_ + "/out/secret")) << out;
  EXPECT_FALSE(exists(root_ + "/out/passwd")) << out;
  // Writes out of it land inside.
  write_file(root_ + "/src/escaped", "x\n");
  EXPECT_EQ(rsync("k1", root_ + "/src/escaped HOST::C.103/../escaped", &out), 0) << out;
  EXPECT_EQ(read_file(w + "/escaped"), "x\n");
  EXPECT_FALSE(exists(root_ + "/upper/C.103/escaped"));
  EXPECT_FALSE(exists(root_ + "/escaped"));
}

TEST_F(CopyAccessRig, SandboxedRsyncHoldsOnlyTheKeptCapabilities) {
  std::string key = make_key("k1");
  tarn::update_rsync({target("C.104", key)}, {instance("C.104")}, keys_, D_);
  const std::string conf = D_ + tarn::rsync_key_id(*tarn::parse_public_key(key)) + "_C.104_rsync.conf";
  // A transfer slowed far below its size, stopped once seen.
  ASSERT_EQ(rig::sh("head -c 8388608 /dev/urandom > " + root_ + "/src/big"), 0);
  pid_t client = rig::spawn_logged({"/usr/bin/rsync", "--bwlimit=64", "-e", ssh("k1"), root_ + "/src/big",
                        "root@127.0.0.1::C.104/"},
                       root_ + "/client.log");
  ASSERT_GT(client, 0);

  std::vector<std::string> seen;  // status texts of the sandboxed rsync processes
  await([&] {
    for (const auto& pid : rsyncs_of(conf)) seen.push_back(read_file("/proc/" + pid + "/status"));
    return !seen.empty();
  }, 30);
  ::kill(-client, SIGTERM);
  ::waitpid(client, nullptr, 0);
  ASSERT_FALSE(seen.empty()) << "client:\n" << read_file(root_ + "/client.log") << "sshd:\n"
                             << read_file(root_ + "/sshd.log");
  for (const auto& st : seen) {
    EXPECT_EQ(status_field(st, "CapEff"), "000000000004005b");
    EXPECT_EQ(status_field(st, "CapPrm"), "000000000004005b");
    // The bounding set stays full under bwrap, but with no_new_privs no
    // exec inside gains anything beyond the permitted set.
    EXPECT_EQ(status_field(st, "NoNewPrivs"), "1");
  }
}

TEST_F(CopyAccessRig, VmKeyAndInvalidLineLogInNowhere) {
  std::string vm_key = make_key("vm");
  std::string opt_key = make_key("opt");
  std::string ok_key = make_key("ok");
  tarn::update_rsync({target("C.105", vm_key), target("C.106", "command=\"/bin/sh\" " + opt_key),
                      target("C.107", ok_key)},
                     {instance("C.105", /*vm=*/true), instance("C.106"), instance("C.107")}, keys_, D_);
  std::string out;
  for (const char* k : {"vm", "opt"}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(rig::sh(ssh(k) + " -n root@127.0.0.1 true 2>&1", &out), 255);
    EXPECT_THAT(out, HasSubstr("Permission denied"));
  }
  // The served key works, for its own instance only.
  EXPECT_EQ(rsync("ok", "HOST::C.107/", &out), 0) << out;
  EXPECT_NE(rsync("ok", "HOST::C.106/", &out), 0);
  EXPECT_THAT(out, HasSubstr("Unknown module"));
}

TEST_F(CopyAccessRig, SharedKeyReachesBothInstances) {
  std::string key = make_key("k1");
  tarn::update_rsync({target("C.108", key), target("C.109", key + "\n")}, {instance("C.108"), instance("C.109")},
                     keys_, D_);
  write_file(root_ + "/src/a", "a\n");
  write_file(root_ + "/src/b", "b\n");
  std::string out;
  ASSERT_EQ(rsync("k1", root_ + "/src/a HOST::C.108/", &out), 0) << out;
  ASSERT_EQ(rsync("k1", root_ + "/src/b HOST::C.109/", &out), 0) << out;
  EXPECT_EQ(read_file(W("C.108") + "/a"), "a\n");
  EXPECT_EQ(read_file(W("C.109") + "/b"), "b\n");
  EXPECT_FALSE(exists(W("C.108") + "/b"));
  EXPECT_FALSE(exists(W("C.109") + "/a"));
  // Each copy is reported for the instance it went to, whichever carrier's
  // script the key line runs (the last one's), and rsync's lines land in
  // that instance's log.
  EXPECT_EQ(calls(), "C.108\nC.109\n");
  EXPECT_THAT(read_file(D_ + "instance_extra_logs/C.108"), HasSubstr("rsync to C.108/"));
  EXPECT_THAT(read_file(D_ + "instance_extra_logs/C.108"), Not(HasSubstr("C.109")));
  EXPECT_THAT(read_file(D_ + "instance_extra_logs/C.109"), HasSubstr("rsync to C.109/"));
  EXPECT_THAT(read_file(D_ + "instance_extra_logs/C.109"), Not(HasSubstr("C.108")));
  ASSERT_EQ(rsync("k1", root_ + "/src/b HOST::C.108/", &out), 0) << out;
  EXPECT_EQ(calls(), "C.108\nC.109\nC.108\n");
  // A listing of the modules copies nothing and reports nothing; a copy
  // that failed on the host's side (a missing source) neither.
  ASSERT_EQ(rsync("k1", "HOST::", &out), 0) << out;
  rsync("k1", "HOST::C.108/missing " + root_ + "/out/", &out);
  EXPECT_THAT(out, HasSubstr("No such file or directory"));
  EXPECT_EQ(calls(), "C.108\nC.109\nC.108\n");
}

// One key on two instances of the engine, and the last of them, whose script
// the keys file runs, destroyed: copies into the other still land, at once
// and after the daemon's rewrite once the instance left docker's listing.
TEST_F(CopyAccessRig, AGoneCarrierNeverCutsAnotherCarriersCopies) {
  REQUIRE_RIG();
  rig::DockerGuard guard;
  std::vector<Container> currents;
  engine_instances(guard, 2, currents);
  if (HasFatalFailure()) return;
  const std::string key = make_key("k1");
  const std::string kept = currents[0].name_, gone = currents[1].name_;
  const std::vector<Container> targets = {target(kept, key), target(gone, key)};
  tarn::CopyAccessRewrites rewrites;
  rewrites.rewrite(targets, currents, keys_, D_);
  ASSERT_NE(read_file(keys_).find("_" + gone + "_bwrap.sh"), std::string::npos);

  ASSERT_EQ(rig::run({"docker", "rm", "-f", gone}), 0);
  write_file(root_ + "/src/a", "a\n");
  std::string out;
  EXPECT_EQ(rsync("k1", root_ + "/src/a HOST::" + kept + "/", &out), 0) << out;
  EXPECT_EQ(read_file(currents[0].writeable_path_ + "/a"), "a\n");

  // The daemon's next listing lacks the instance: copy access is rewritten.
  currents.pop_back();
  EXPECT_TRUE(rewrites.listing_changed(currents));
  rewrites.rewrite(targets, currents, keys_, D_);
  EXPECT_EQ(read_file(keys_).find(gone), std::string::npos);
  EXPECT_FALSE(rewrites.listing_changed(currents));
  write_file(root_ + "/src/b", "b\n");
  EXPECT_EQ(rsync("k1", root_ + "/src/b HOST::" + kept + "/", &out), 0) << out;
  EXPECT_EQ(read_file(currents[0].writeable_path_ + "/b"), "b\n");
}

// The module names a key's listing shows ("rsync HOST::"), sorted.
std::vector<std::string> modules_in(const std::string& listing) {
  std::vector<std::string> out;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::string name = line.substr(0, line.find_first_of(" \t"));
    if (name.rfind("C.", 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A key is matched by its type and blob: a copy of another renter's key with
// another comment grants the copier's instance to that key's owner and takes
// nothing from the owner; a comment crafted so that the line's old 64-bit id
// equals the owner's line joins nothing.
TEST_F(CopyAccessRig, KeysAreMatchedByTheKeyNotByLineOrComment) {
  const std::string a = make_key("a"), b = make_key("b"), c = make_key("c");
  const std::string a_key = creat_test::key_part(a);
  const std::string forged = creat_test::line_colliding_with(creat_test::key_part(c), a);
  ASSERT_EQ(creat_test::old_line_id(forged), creat_test::old_line_id(a));
  tarn::update_rsync({target("C.110", a), target("C.111", b + "\n" + a_key + " copied-into-B"),
                      target("C.112", forged)},
                     {instance("C.110"), instance("C.111"), instance("C.112")}, keys_, D_);
  ASSERT_EQ(rig::sh("mkdir -p " + W("C.110") + "/root/.ssh"), 0);
  write_file(W("C.110") + "/root/secret.txt", "secret of A\n");
  write_file(root_ + "/src/authorized_keys", "planted\n");

  // Each key lists only what it grants: a (the owner) both A and B.
  std::string out;
  ASSERT_EQ(rsync("a", "HOST::", &out), 0) << out;
  EXPECT_EQ(modules_in(out), (std::vector<std::string>{"C.110", "C.111"})) << out;
  ASSERT_EQ(rsync("b", "HOST::", &out), 0) << out;
  EXPECT_EQ(modules_in(out), std::vector<std::string>{"C.111"}) << out;
  ASSERT_EQ(rsync("c", "HOST::", &out), 0) << out;
  EXPECT_EQ(modules_in(out), std::vector<std::string>{"C.112"}) << out;

  // b and the crafted c neither read nor write A's layer.
  for (const char* k : {"b", "c"}) {
    SCOPED_TRACE(k);
    EXPECT_NE(rsync(k, "HOST::C.110/root/secret.txt " + root_ + "/out/", &out), 0);
    EXPECT_THAT(out, HasSubstr("Unknown module"));
    EXPECT_NE(rsync(k, root_ + "/src/authorized_keys HOST::C.110/root/.ssh/", &out), 0);
    EXPECT_THAT(out, HasSubstr("Unknown module"));
  }
  EXPECT_FALSE(exists(root_ + "/out/secret.txt"));
  EXPECT_FALSE(exists(W("C.110") + "/root/.ssh/authorized_keys"));

  // The owner is not shadowed by the copy: a's transfers to A land in A.
  write_file(root_ + "/src/from-a", "a\n");
  ASSERT_EQ(rsync("a", root_ + "/src/from-a HOST::C.110/", &out), 0) << out;
  EXPECT_EQ(read_file(W("C.110") + "/from-a"), "a\n");
  EXPECT_FALSE(exists(W("C.111") + "/from-a"));
  ASSERT_EQ(rsync("a", "HOST::C.110/root/secret.txt " + root_ + "/out/", &out), 0) << out;
  EXPECT_EQ(read_file(root_ + "/out/secret.txt"), "secret of A\n");
}

// sshd reads an RSA exponent with zero bytes before it as the same key: a
// renter who puts such a copy of another renter's public key into their own
// instance, padded so that its line would sort first, takes nothing from the
// owner, whose copies still land in the owner's instance.
TEST_F(CopyAccessRig, APaddedCopyOfAnotherRentersKeyTakesNothing) {
  const std::string owner = make_key("owner", "rsa");
  const std::string owner_id = tarn::rsync_key_id(*tarn::parse_public_key(owner));
  std::string padded;
  // Its copy with as many zero bytes as make the copy's id (the SHA-256 of
  // its blob) sort before the owner's, as its keys-file line would.
  for (size_t zeros = 1; zeros < 64 && padded.empty(); ++zeros)
    if (tarn::sha256_hex(creat_test::padded_rsa_blob(owner, zeros)) < owner_id)
      padded = creat_test::padded_rsa(owner, zeros) + " copied@renter";
  ASSERT_FALSE(padded.empty());
  tarn::update_rsync({target("C.113", owner), target("C.114", padded)}, {instance("C.113"), instance("C.114")},
                     keys_, D_);
  const std::string keys = read_file(keys_);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), '\n'), 1) << keys;

  write_file(root_ + "/src/from-owner", "owner\n");
  std::string out;
  ASSERT_EQ(rsync("owner", root_ + "/src/from-owner HOST::C.113/", &out), 0) << out;
  EXPECT_EQ(read_file(W("C.113") + "/from-owner"), "owner\n");
  EXPECT_FALSE(exists(W("C.114") + "/from-owner"));
  EXPECT_NE(rsync("owner", root_ + "/src/from-owner HOST::C.114/", &out), 0);
  EXPECT_THAT(out, HasSubstr("Unknown module"));
}

// The sandbox script takes no arguments: whoever may run it through sudo
// cannot steer the root rsync with options of their own, here one that shows
// a file only root may read (the instance's log) as the greeting.
TEST_F(CopyAccessRig, TheScriptTakesNoArguments) {
  const std::string key = make_key("k1");
  tarn::update_rsync({target("C.115", key)}, {instance("C.115")}, keys_, D_);
  const std::string script = D_ + tarn::rsync_key_id(*tarn::parse_public_key(key)) + "_C.115_bwrap.sh";
  ASSERT_TRUE(exists(script));
  const std::string log = D_ + "instance_extra_logs/C.115";
  write_file(log, "root-only-log-line\n");
  // The caller's remote shell runs the script itself, with an option.
  write_file(root_ + "/rsh", "#!/bin/sh\nexec /bin/bash " + script + " -M 'motd file=" + log + "'\n");
  ASSERT_EQ(::chmod((root_ + "/rsh").c_str(), 0755), 0);
  std::string out;
  EXPECT_NE(rig::sh("rsync -e " + root_ + "/rsh x:: 2>&1", &out), 0);
  EXPECT_THAT(out, HasSubstr("copy access takes no arguments"));
  EXPECT_THAT(out, Not(HasSubstr("root-only-log-line")));
  // Any argument at all.
  for (const char* arg : {"-M", "--help", ".", ""}) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(rig::sh("/bin/bash " + script + " '" + arg + "' </dev/null 2>&1", &out), 2);
    EXPECT_EQ(out, "copy access takes no arguments\n");
  }
  EXPECT_EQ(calls(), "");
}

// An ed25519 key line nobody holds the private half of, one per `n`.
std::string unheld_key(unsigned n) {
  std::string point(32, '\x5a');
  for (int i = 0; i < 4; ++i) point[i] = static_cast<char>(n >> (8 * i));
  return creat_test::line_of_fields({"ssh-ed25519", point}) + " unheld-" + std::to_string(n);
}

// An instance carrying thousands of key lines is served its first 100 (lines
// of 4 characters or fewer count for nothing): files and keys-file lines for
// those alone, one log line naming it and the count left out; its first and
// its 100th key copy in, its 101st logs in nowhere.
TEST_F(CopyAccessRig, AnInstanceIsServedItsFirstHundredKeyLines) {
  const std::string first = make_key("first"), hundredth = make_key("hundredth"), past = make_key("past");
  std::string text = first + "\n";
  for (unsigned i = 2; i < 100; ++i) text += unheld_key(i) + "\n\nabc\n";
  text += hundredth + "\n" + past + "\n";
  for (unsigned i = 0; i < 3000; ++i) text += unheld_key(1000 + i) + "\n";
  rig::LogCapture logs;
  tarn::update_rsync({target("C.116", text)}, {instance("C.116")}, keys_, D_);

  size_t files = 0;
  if (DIR* d = ::opendir(D_.c_str())) {
    while (auto* e = ::readdir(d)) files += tarn::is_copy_access_file(e->d_name);
    ::closedir(d);
  }
  EXPECT_EQ(files, 200u);  // a configuration and a script per key
  const std::string keys = read_file(keys_);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), '\n'), 100);
  const std::string said = "C.116 has 3001 key lines past the first 100, not served";
  EXPECT_THAT(logs.text(), HasSubstr(said));
  EXPECT_EQ(logs.text().find(said), logs.text().rfind(said));

  write_file(root_ + "/src/a", "a\n");
  std::string out;
  for (const char* k : {"first", "hundredth"}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(rsync(k, root_ + "/src/a HOST::C.116/", &out), 0) << out;
  }
  EXPECT_EQ(read_file(W("C.116") + "/a"), "a\n");
  EXPECT_EQ(rig::sh(ssh("past") + " -n root@127.0.0.1 true 2>&1", &out), 255);
  EXPECT_THAT(out, HasSubstr("Permission denied"));
}

// Connections of one key that send nothing, one past the bound: 8 sandboxes
// run, the connection past them is refused at once, saying why, and leaves
// nothing running; once one session ends, the next gets in.
TEST_F(CopyAccessRig, AtMostEightSessionsOfAKeyRunAtOnce) {
  const std::string key = make_key("k1");
  tarn::update_rsync({target("C.117", key)}, {instance("C.117")}, keys_, D_);
  const std::string conf = conf_of(key, "C.117");
  std::vector<Client> clients;
  for (int i = 0; i < 9; ++i) {
    clients.push_back(connect_idle("k1", std::to_string(i)));
    ASSERT_GT(clients.back().pid, 0);
  }
  // Every connection either has its sandbox or has ended (nine logins at
  // once take long on a busy machine).
  size_t refused = 0;
  ASSERT_TRUE(await(
      [&] {
        refused = 0;
        for (auto& c : clients) refused += ended(c);
        return rsyncs_of(conf).size() + refused >= clients.size();
      },
      240))
      << rsyncs_of(conf).size() << " sandboxes, " << refused << " ended; sshd:\n" << read_file(root_ + "/sshd.log");
  for (auto& c : clients) {
    if (ended(c)) {
      EXPECT_THAT(read_file(c.log), HasSubstr("at most 8 copy sessions of this key run at once"));
    }
  }
  EXPECT_EQ(rsyncs_of(conf).size(), 8u);
  EXPECT_EQ(refused, 1u);

  // One session ends: the next connection gets a sandbox.
  for (auto& c : clients)
    if (!ended(c)) {
      ::close(c.in);
      c.in = -1;
      ASSERT_TRUE(await([&] { return ended(c); }));
      break;
    }
  ASSERT_TRUE(await([&] { return rsyncs_of(conf).size() == 7; }));
  clients.push_back(connect_idle("k1", "after"));
  EXPECT_TRUE(await([&] { return rsyncs_of(conf).size() == 8 || ended(clients.back()); }));
  EXPECT_FALSE(ended(clients.back())) << read_file(clients.back().log);
  EXPECT_EQ(rsyncs_of(conf).size(), 8u);
  for (auto& c : clients)
    if (c.in >= 0) ::close(c.in);
  EXPECT_TRUE(await([&] { return rsyncs_of(conf).empty(); }));
}

// Copy access with a short idle time.
class ShortIdleCopyAccessRig : public CopyAccessRig {
 protected:
  ShortIdleCopyAccessRig() { idle_ = 2; }
};

// A session silent for the idle time ends with its sandbox: one whose client
// never sent anything (sshd's bound), and one whose client went silent once
// it had chosen its module (rsync's own, seen on the script alone).
TEST_F(ShortIdleCopyAccessRig, IdleSessionsEnd) {
  const std::string key = make_key("k1");
  tarn::update_rsync({target("C.118", key)}, {instance("C.118")}, keys_, D_, idle_);
  const std::string conf = conf_of(key, "C.118");
  Client c = connect_idle("k1", "silent");
  ASSERT_TRUE(await([&] { return rsyncs_of(conf).size() == 1 || ended(c); })) << read_file(c.log);
  EXPECT_TRUE(await([&] { return ended(c); })) << "a silent session still runs";
  EXPECT_TRUE(await([&] { return rsyncs_of(conf).empty(); }));
  ::close(c.in);

  int fd[2];
  ASSERT_EQ(::pipe2(fd, O_CLOEXEC), 0);
  const std::string script = D_ + tarn::rsync_key_id(*tarn::parse_public_key(key)) + "_C.118_bwrap.sh";
  Client direct;
  direct.pid = rig::spawn_logged({"/bin/bash", script}, root_ + "/direct.log", fd[0]);
  clients_.push_back(direct.pid);
  ::close(fd[0]);
  const std::string hello = "@RSYNCD: 32.0 md5\nC.118\n";
  ASSERT_EQ(::write(fd[1], hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  EXPECT_TRUE(await([&] { return ended(direct); })) << "a session silent after its module still runs";
  EXPECT_THAT(read_file(D_ + "instance_extra_logs/C.118"), HasSubstr("timeout"));
  ::close(fd[1]);
}

// Only copies are reported: a dry run, a listing of a module's files and a
// transfer that excludes everything (in or out) report nothing; a real copy
// still reports its module.
TEST_F(CopyAccessRig, OnlyRealCopiesAreReported) {
  const std::string key = make_key("k1");
  tarn::update_rsync({target("C.119", key)}, {instance("C.119")}, keys_, D_);
  write_file(W("C.119") + "/inside", "in\n");
  write_file(root_ + "/src/a", "a\n");
  const std::string src = root_ + "/src/", out_dir = root_ + "/out/";
  struct Case {
    const char* what;
    std::string args;
  } cases[] = {
      {"dry run in", "-n -a " + src + " HOST::C.119/"},
      {"listing of the module's files", "HOST::C.119/"},
      {"everything excluded, in", "-a --exclude='*' " + src + " HOST::C.119/"},
      {"everything excluded, out", "-a --exclude='*' HOST::C.119/ " + out_dir},
  };
  std::string out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rsync("k1", c.args, &out), 0) << out;
    EXPECT_EQ(calls(), "");
  }
  EXPECT_FALSE(exists(W("C.119") + "/a"));
  EXPECT_FALSE(exists(out_dir + "inside"));
  ASSERT_EQ(rsync("k1", "-a " + src + " HOST::C.119/", &out), 0) << out;
  EXPECT_EQ(calls(), "C.119\n");
  EXPECT_EQ(read_file(W("C.119") + "/a"), "a\n");
}

// A copy session's lines go to the instance's log within its bound: a log
// the session took past it moves aside whole, its lines included, as the
// daemon's own writes move it; the next writer starts a new one.
TEST_F(CopyAccessRig, ASessionsLogLinesKeepTheInstanceLogWithinItsBound) {
  const std::string key = make_key("k1");
  tarn::update_rsync({target("C.121", key)}, {instance("C.121")}, keys_, D_);
  const std::string log = D_ + "instance_extra_logs/C.121";
  const std::string full(tarn::kInstanceLogBytes, 'x');
  write_file(log, full);
  write_file(root_ + "/src/a", "a\n");
  std::string out;
  ASSERT_EQ(rsync("k1", "-a " + root_ + "/src/ HOST::C.121/", &out), 0) << out;
  EXPECT_EQ(read_file(W("C.121") + "/a"), "a\n");
  const std::string older = read_file(log + ".1");
  EXPECT_EQ(older.rfind(full, 0), 0u) << "the older file begins with what the log held";
  EXPECT_GT(older.size(), full.size()) << "the session's lines went to the log before it moved";
  EXPECT_FALSE(exists(log)) << "nothing wrote after the move";
}

// Names in `dir` that begin with `prefix`.
std::vector<std::string> names_from(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

// The files below `dir` with their sizes, one "SIZE PATH" a line.
std::string received(const std::string& dir) {
  std::string out;
  rig::sh("find " + dir + " -type f -printf '%s %p\\n'", &out);
  return out;
}

// Whether `waits` (wchan texts) shows a wait in a FIFO's open, or in a write
// to a full pipe.
bool in_fifo_open(const std::string& waits) {
  return waits.find("wait_for_partner") != std::string::npos || waits.find("fifo_open") != std::string::npos;
}
bool in_pipe_write(const std::string& waits) { return waits.find("pipe_write") != std::string::npos; }

// Ways a renter leaves the sandboxed rsync unable to make progress: a FIFO
// as its file list (rsync -a carries FIFOs into an instance), a FIFO swapped
// in for a file during a download, a log reader that stopped (rsync's log
// lines fill the pipe). Whatever it waits in, once the client leaves the
// whole session ends within seconds: every process of the sandbox and of
// the script, the key's slot, the connection's pipe and its directory.
TEST_F(CopyAccessRig, ASessionEndsWithItsClientWhateverRsyncWaitsIn) {
  const std::string key = make_key("k1");
  tarn::update_rsync({target("C.122", key)}, {instance("C.122")}, keys_, D_);
  const std::string conf = conf_of(key, "C.122"), w = W("C.122"), out = root_ + "/out/";
  // A client whose data reaches the connection once the gate was opened.
  const std::string gate = root_ + "/gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  write_file(root_ + "/gated.sh",
             "#!/bin/sh\n{ cat " + gate + " >/dev/null; exec cat; } | exec " + ssh("k1") + " \"$@\"\n");
  ASSERT_EQ(::chmod((root_ + "/gated.sh").c_str(), 0755), 0);

  struct Row {
    const char* what;
    std::function<void()> prepare;
    std::string rsh, args;
    std::function<void(pid_t client)> meanwhile;
    std::function<bool(const std::string&)> stuck;  // of the sandbox's waits
    std::string receives;  // where the client's download lands, if it has one
  };
  const Row rows[] = {
      {"a FIFO as its file list", [&] { ASSERT_EQ(::mkfifo((w + "/list").c_str(), 0644), 0); }, ssh("k1"),
       "-a --files-from=:list HOST::C.122/ " + out + "list/", nullptr, in_fifo_open, ""},
      {"a FIFO swapped in for a file during a download",
       [&] {
         ASSERT_EQ(::mkdir((w + "/dl").c_str(), 0755), 0);
         write_file(w + "/dl/a", "");
         ASSERT_EQ(::truncate((w + "/dl/a").c_str(), 64 << 20), 0);
         write_file(w + "/dl/b", "b\n");
       },
       ssh("k1"), "-a HOST::C.122/dl/ " + out + "dl/",
       [&](pid_t client) {
         // Once a's data arrives the file list (b a file) has been sent.
         ASSERT_TRUE(await([&] { return !names_from(out + "dl", ".a.").empty(); })) << listed(session_processes());
         ::kill(-client, SIGSTOP);
         ASSERT_EQ(::unlink((w + "/dl/b").c_str()), 0);
         ASSERT_EQ(::mkfifo((w + "/dl/b").c_str(), 0644), 0);
         ::kill(-client, SIGCONT);
       },
       in_fifo_open, out + "dl"},
      {"a log reader that stopped",
       [&] {
         ASSERT_EQ(::mkdir((root_ + "/src/many").c_str(), 0755), 0);
         for (int i = 0; i < 3000; ++i) write_file(root_ + "/src/many/" + std::to_string(i), "");
       },
       root_ + "/gated.sh", "-a " + root_ + "/src/many/ HOST::C.122/many/",
       [&](pid_t) {
         pid_t reader = -1;
         ASSERT_TRUE(await([&] { return (reader = log_reader()) > 0; })) << listed(session_processes());
         ASSERT_EQ(::kill(reader, SIGSTOP), 0);
         const int fd = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ::close(fd);
       },
       in_pipe_write, ""},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.prepare();
    if (HasFatalFailure()) return;
    const std::string tag = "stuck" + std::to_string(++n);
    const pid_t client = spawn_rsync(row.rsh, row.args, tag);
    ASSERT_GT(client, 0);
    if (row.meanwhile) row.meanwhile(client);
    if (HasFatalFailure()) return;
    // Until the sandbox waits, as long as the download still moves (the rest
    // of a large file comes first, slowly on a loaded machine).
    ASSERT_TRUE(await_moving([&] { return row.stuck(waits_of(conf)); },
                             [&] { return row.receives.empty() ? "" : received(row.receives); }, 60))
        << "waits: " << waits_of(conf) << "\nclient: " << read_file(root_ + "/client-" + tag + ".log")
        << group_waits(client) << "sessions:\n" << listed(session_processes()) << "received: " << received(out)
        << "sshd:\n" << read_file(root_ + "/sshd.log");
    const std::string run = run_dir_of(log_reader());
    ASSERT_NE(run, "");
    EXPECT_FALSE(slots_free(key));

    ::kill(-client, SIGKILL);
    reap(client);
    EXPECT_TRUE(await([&] { return session_processes().empty() && slots_free(key) && !exists(run); }, 10))
        << listed(session_processes()) << "slots free: " << slots_free(key) << "; " << run
        << (exists(run) ? " stays" : " gone");
    for (const auto& [pid, cmd] : session_processes()) ::kill(pid, SIGKILL);
    tarn::remove_tree(run);
  }
}

// A session whose client stays but that makes no progress ends within the
// idle time whatever rsync waits in (here a FIFO as its file list, which
// rsync's own timeout does not cover), with an sshd whose own bounds are
// far off; its client learns that it ended.
TEST_F(CopyAccessRig, AStuckSessionWhoseClientStaysEndsAfterTheIdleTime) {
  const std::string key = make_key("k1");
  const int idle = 2;
  tarn::update_rsync({target("C.123", key)}, {instance("C.123")}, keys_, D_, idle);
  const std::string conf = conf_of(key, "C.123");
  ASSERT_EQ(::mkfifo((W("C.123") + "/list").c_str(), 0644), 0);
  const pid_t client = spawn_rsync(ssh("k1"), "-a --files-from=:list HOST::C.123/ " + root_ + "/out/", "idle");
  ASSERT_GT(client, 0);
  ASSERT_TRUE(await([&] { return in_fifo_open(waits_of(conf)); }))
      << "waits: " << waits_of(conf) << "\nclient: " << read_file(root_ + "/client-idle.log");
  const std::string run = run_dir_of(log_reader());
  ASSERT_NE(run, "");
  EXPECT_TRUE(await([&] { return session_processes().empty() && slots_free(key) && !exists(run); }, 30))
      << listed(session_processes());
  if (exists(run)) tarn::remove_tree(run);  // what a session that still ran left
  int status = -1;
  const bool ended = await([&] { return ::waitpid(client, &status, WNOHANG) == client; }, 30);
  EXPECT_TRUE(ended);
  if (ended) forget(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
}

// A session that logs more than the log pipe holds while the log's file
// system is full ends normally: its copy lands and is reported, its lines
// are dropped, never waited on.
TEST_F(CopyAccessRig, ASessionLoggingIntoAFullFileSystemEndsNormally) {
  const std::string key = make_key("k1");
  tarn::update_rsync({target("C.124", key)}, {instance("C.124")}, keys_, D_);
  rig::SmallFs logs(D_ + "instance_extra_logs", "64k");
  ASSERT_TRUE(logs.mounted);
  write_file(logs.dir + "/C.124", "");
  logs.fill("filler");
  ASSERT_EQ(::mkdir((root_ + "/src/many").c_str(), 0755), 0);
  for (int i = 0; i < 3000; ++i) write_file(root_ + "/src/many/" + std::to_string(i), "");
  std::string out;
  // Bounded: a session that waits on its log never ends by itself.
  EXPECT_EQ(rsync("k1", "-a " + root_ + "/src/many/ HOST::C.124/many/", &out, "root", 120), 0) << out;
  EXPECT_TRUE(exists(W("C.124") + "/many/2999"));
  EXPECT_EQ(calls(), "C.124\n");
  EXPECT_EQ(read_file(logs.dir + "/C.124"), "");
  EXPECT_TRUE(await([&] { return session_processes().empty() && slots_free(key); }, 10))
      << listed(session_processes());
}

// A TCP connection to the test's sshd from `source` (a loopback address),
// -1 when none could be made.
int connect_from(const std::string& source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Whether sshd took the connection `fd` in (it greets with its version),
// rather than dropping it (with "Exceeded MaxStartups").
bool greeted(int fd) {
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4];
  return ::recv(fd, buf, sizeof buf, MSG_WAITALL) == 4 && std::string(buf, 4) == "SSH-";
}

// One source address holding as many unauthenticated connections as it can
// get (up to 100, taken again before each round of copies, as sshd drops
// them after the time to log in) takes no login from another address: 20
// copies of 20 succeed while it holds them, and it holds at most its share.
TEST_F(CopyAccessRig, OneSourceHoldingUnauthenticatedConnectionsTakesNoCopyFromOthers) {
  const std::string key = make_key("k1");
  tarn::update_rsync({target("C.125", key)}, {instance("C.125")}, keys_, D_);
  std::vector<int> held;
  auto flood = [&] {
    for (int fd : held) ::close(fd);
    held.clear();
    for (int tries = 0; tries < 300 && held.size() < 100; ++tries) {
      const int fd = connect_from("127.0.0.2", sshd_->port);
      if (fd < 0) continue;
      if (greeted(fd))
        held.push_back(fd);
      else
        ::close(fd);
    }
  };
  write_file(root_ + "/src/a", "a\n");
  // Five at a time, within what one source may have waiting to log in.
  int copied = 0;
  std::string failures;
  for (int round = 0; round < 4; ++round) {
    flood();
    EXPECT_GT(held.size(), 0u);
    EXPECT_LE(held.size(), static_cast<size_t>(tarn::kStartupsPerSource));
    copied += copy_round("k1", "C.125", round * 5, failures);
  }
  EXPECT_EQ(copied, 20) << failures;
  for (int fd : held) ::close(fd);
}

// Copy access whose sshd ends connections without a channel after 5 s.
class ShortUnusedCopyAccessRig : public CopyAccessRig {
 protected:
  ShortUnusedCopyAccessRig() { unused_ = 5; }
};

// The sshd's processes of its connections (the children of the listener).
size_t connections_of(pid_t sshd) {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (auto* e = ::readdir(d)) {
      const std::string pid = e->d_name;
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      ProcStat st;
      if (proc_stat(pid, st) && st.ppid == sshd) ++n;
    }
    ::closedir(d);
  }
  return n;
}

// 200 logged-in connections of one key that open no channel (ssh -N) end
// within the time sshd gives them: no client and no sshd process of them
// stays.
TEST_F(ShortUnusedCopyAccessRig, ConnectionsWithoutAChannelEnd) {
  const std::string key = make_key("k1");
  tarn::update_rsync({target("C.126", key)}, {instance("C.126")}, keys_, D_);
  int up = 0;
  // In waves of two logins per source: every login of a wave shares the
  // machine, and one that a loaded machine cannot finish within sshd's time
  // to log in is ended by sshd (waves of 40 came close to it on 2 busy
  // cores). ssh -f returns once logged in; a login sshd ended all the same
  // is tried again, twice at most.
  for (int wave = 0; wave < 20; ++wave) {
    int wanted = 10;
    for (int attempt = 0; attempt < 3 && wanted > 0; ++attempt) {
      std::vector<pid_t> wave_clients;
      for (int i = 0; i < wanted; ++i)
        wave_clients.push_back(rig::spawn_logged(
            {"/bin/sh", "-c",
             "exec " + ssh("k1") + " -f -N -b 127.0.0." + std::to_string(3 + i % 5) + " root@127.0.0.1"},
            root_ + "/unused.log"));
      for (pid_t p : wave_clients) {
        int status = -1;
        if (p > 0 && ::waitpid(p, &status, 0) == p && WIFEXITED(status) && WEXITSTATUS(status) == 0) --wanted, ++up;
      }
    }
  }
  EXPECT_EQ(up, 200) << read_file(root_ + "/unused.log") << sshd_refusals();
  EXPECT_TRUE(await([&] { return clients_of_keys().empty() && connections_of(sshd_->pid()) == 0; }, 60))
      << clients_of_keys().size() << " clients, " << connections_of(sshd_->pid()) << " sshd connections stay";
}


// The files (not rsync's temporary ones) in `dir`.
size_t files_in(const std::string& dir) {
  size_t n = 0;
  for (const auto& name : names_from(dir, "")) n += name[0] != '.';
  return n;
}

// One key on two instances of the engine, each another renter's (anyone may
// put another's public key on their own instance): while the key's holder
// copies into its own, the other is destroyed. No process of the session
// passes for one of either instance (those Destroy ends, and those that keep
// a VM from starting), and the copy ends well with every file, though its
// log lines are far more than the log pipe holds.
TEST_F(CopyAccessRig, AnotherCarriersDestroyNeverTouchesACopy) {
  REQUIRE_RIG();
  rig::DockerGuard guard;
  std::vector<Container> currents;
  engine_instances(guard, 2, currents);
  if (HasFatalFailure()) return;
  const std::string key = make_key("k1");
  const Container &owner = currents[0], &other = currents[1];
  tarn::update_rsync({target(owner.name_, key), target(other.name_, key)}, currents, keys_, D_);
  constexpr size_t kFiles = 4000;
  ASSERT_EQ(::mkdir((root_ + "/src/many").c_str(), 0755), 0);
  for (size_t i = 0; i < kFiles; ++i) write_file(root_ + "/src/many/" + std::to_string(i), std::string(1024, 'x'));
  const std::string into = owner.writeable_path_ + "/many";
  // Some seconds long whatever the machine.
  const pid_t client =
      spawn_rsync(ssh("k1"), "-a --bwlimit=1000 " + root_ + "/src/many/ HOST::" + owner.name_ + "/many/", "mine");
  ASSERT_GT(client, 0);
  // Well into the copy, the client holds still while the other goes.
  ASSERT_TRUE(await_moving([&] { return files_in(into) >= 200; }, [&] { return files_in(into); }, 60))
      << read_file(root_ + "/client-mine.log") << listed(session_processes());
  ::kill(-client, SIGSTOP);
  const auto session = session_processes();
  ASSERT_NE(log_reader(), -1) << listed(session);
  for (const auto& c : currents)
    for (const char* program : {"rsync", "xrclone.py"})
      for (pid_t pid : tarn::instance_processes(c.name_, program))
        EXPECT_EQ(session.count(pid), 0u) << c.name_ << " " << program << ": " << pid << " " << session.at(pid);
  const std::string steps = tarn::lifecycle_dir();
  tarn::set_lifecycle_dir(root_);
  const tarn::ContainerResult destroyed = tarn::Destroy(tarn::ContainerResult::done(), other);
  tarn::set_lifecycle_dir(steps);
  EXPECT_EQ(destroyed.state, tarn::ContainerResult::DONE);
  ::kill(-client, SIGCONT);

  int status = -1;
  const bool ended = await_moving([&] { return ::waitpid(client, &status, WNOHANG) == client; },
                                  [&] { return files_in(into); }, 60);
  EXPECT_TRUE(ended) << files_in(into) << " files; waits: " << group_waits(client) << "sessions:\n"
                     << listed(session_processes());
  if (!ended) return;
  forget(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << read_file(root_ + "/client-mine.log");
  EXPECT_EQ(files_in(into), kFiles);
  EXPECT_EQ(calls(), owner.name_ + "\n");
}

// The /proc entries a trace of file calls (strace -e trace=%file) shows
// after the first read of a process's io file, the start of the watch's
// first look: how often each process's entries were named, and how many
// looks there were (reads of the first process's io file).
struct WatchReads {
  std::map<std::string, size_t> per_process;
  size_t total = 0, looks = 0;
};
WatchReads watch_reads(const std::string& trace) {
  WatchReads r;
  std::string first;
  std::istringstream in(read_file(trace));
  for (std::string line; std::getline(in, line);) {
    for (size_t at = line.find("\"/proc/"); at != std::string::npos; at = line.find("\"/proc/", at + 1)) {
      const size_t b = at + 7, e = line.find_first_not_of("0123456789", b);
      if (e == b || e == std::string::npos || line[e] != '/') continue;
      const std::string pid = line.substr(b, e - b);
      const bool io = line.compare(e, 4, "/io\"") == 0;
      if (first.empty() && io) first = pid;
      if (first.empty()) continue;
      ++r.per_process[pid];
      ++r.total;
      r.looks += io && pid == first;
    }
  }
  return r;
}

// A session's watch looks at its own processes only. Beside eight idle
// sessions of another key, each look of a session reads the entries of its
// sandbox's processes (two) and of its connection, and the same number of
// them whatever the host runs; never an entry of every process of the host.
TEST_F(CopyAccessRig, ASessionsWatchReadsOnlyItsOwnProcesses) {
  if (::access("/usr/bin/strace", X_OK) != 0) {
    if (rig::required()) FAIL() << "the watch's reads are counted with strace";
    GTEST_SKIP() << "the watch's reads are counted with strace";
  }
  const std::string mine = make_key("mine"), theirs = make_key("theirs");
  // A look every second.
  tarn::update_rsync({target("C.127", mine), target("C.128", theirs)}, {instance("C.127"), instance("C.128")}, keys_,
                     D_, 60);
  std::vector<Client> others;
  for (int i = 0; i < 8; ++i) others.push_back(connect_idle("theirs", "theirs" + std::to_string(i)));
  ASSERT_TRUE(await([&] { return rsyncs_of(conf_of(theirs, "C.128")).size() == 8; }, 240))
      << listed(session_processes());
  size_t host = 0;
  for (const auto& name : names_from("/proc", "")) host += name.find_first_not_of("0123456789") == std::string::npos;

  // The session, run directly under strace: its shell's own file calls
  // (not those of what it starts), its client silent.
  int fd[2];
  ASSERT_EQ(::pipe2(fd, O_CLOEXEC), 0);
  const std::string trace = root_ + "/watch.trace";
  const std::string script = D_ + tarn::rsync_key_id(*tarn::parse_public_key(mine)) + "_C.127_bwrap.sh";
  const pid_t tracer =
      rig::spawn_logged({"/usr/bin/strace", "-e", "trace=%file", "-o", trace, "/bin/bash", script}, root_ + "/watched.log",
                        fd[0]);
  ::close(fd[0]);
  ASSERT_GT(tracer, 0);
  clients_.push_back(tracer);
  const bool looked = await([&] { return watch_reads(trace).looks >= 4; }, 120);
  ::close(fd[1]);
  reap(tracer);
  ASSERT_TRUE(looked) << read_file(root_ + "/watched.log");
  const WatchReads r = watch_reads(trace);
  std::string seen;
  for (const auto& [pid, n] : r.per_process) seen += pid + ":" + std::to_string(n) + " ";
  EXPECT_LE(r.per_process.size(), 3u) << r.per_process.size() << " processes of " << host << " read: " << seen;
  // Each look: five calls for each of the two (its io, its tasks, a task's
  // children list), one for the connection, and one to spare.
  EXPECT_LE(r.total, 12 * r.looks) << r.total << " reads in " << r.looks << " looks: " << seen;
  EXPECT_GT(host, 50u);
  for (auto& c : others) ::close(c.in);
  EXPECT_TRUE(await([&] { return session_processes().empty(); })) << listed(session_processes());
}

// Bounds a renter reaches with keys of its own: the sessions counted against
// an instance (3 here) and those of the host (5 here), besides each key's.
// Sessions past its instance's bound are refused at once, saying why, and
// take nothing from another renter's instance, whose key still copies, also
// when the full instance carries that key too (anyone may put another's
// public key on their own instance). Only sessions on several instances
// together reach the host's bound.
TEST_F(CopyAccessRig, OneRentersSessionsLeaveAnotherInstanceItsCopies) {
  const tarn::SessionBounds bounds{3, 5};
  const std::string x1 = make_key("x1"), x2 = make_key("x2"), x3 = make_key("x3"), v = make_key("v");
  // X rents C.129 (its keys x1 and x2, and V's public key) and C.130 (x3);
  // V rents C.131.
  tarn::update_rsync({target("C.129", x1 + "\n" + x2 + "\n" + v), target("C.130", x3), target("C.131", v)},
                     {instance("C.129"), instance("C.130"), instance("C.131")}, keys_, D_, idle_, bounds);
  std::vector<Client> held;
  // An idle session of `key`, once its sandbox runs.
  auto hold = [&](const std::string& key, const std::string& conf, size_t running) {
    held.push_back(connect_idle(key, key + std::to_string(held.size())));
    ASSERT_TRUE(await([&] { return rsyncs_of(conf).size() == running || ended(held.back()); }, 120));
    ASSERT_FALSE(ended(held.back())) << read_file(held.back().log);
  };
  for (size_t i = 1; i <= 3; ++i) hold("x1", conf_of(x1, "C.129"), i);
  if (HasFatalFailure()) return;
  write_file(root_ + "/src/a", "a\n");
  std::string out;
  for (const char* key : {"x1", "x2"}) {
    SCOPED_TRACE(key);
    EXPECT_NE(rsync(key, root_ + "/src/a HOST::C.129/", &out), 0);
    EXPECT_THAT(out, HasSubstr("at most 3 copy sessions of an instance run at once")) << out;
  }
  EXPECT_FALSE(exists(W("C.129") + "/a"));
  EXPECT_EQ(rsyncs_of(conf_of(x1, "C.129")).size(), 3u);
  EXPECT_EQ(rsync("v", root_ + "/src/a HOST::C.131/", &out), 0) << out;
  EXPECT_EQ(read_file(W("C.131") + "/a"), "a\n");

  // X's other instance: the host's bound, for everyone.
  for (size_t i = 1; i <= 2; ++i) hold("x3", conf_of(x3, "C.130"), i);
  if (HasFatalFailure()) return;
  EXPECT_NE(rsync("v", root_ + "/src/a HOST::C.131/b", &out), 0);
  EXPECT_THAT(out, HasSubstr("at most 5 copy sessions run at once on this host")) << out;
  EXPECT_FALSE(exists(W("C.131") + "/b"));
  // One of them ends: V copies again.
  ::close(held.back().in);
  held.back().in = -1;
  ASSERT_TRUE(await([&] { return ended(held.back()) && rsyncs_of(conf_of(x3, "C.130")).size() == 1; }));
  EXPECT_EQ(rsync("v", root_ + "/src/a HOST::C.131/b", &out), 0) << out;
  EXPECT_EQ(read_file(W("C.131") + "/b"), "a\n");
  for (auto& c : held)
    if (c.in >= 0) ::close(c.in);
}

// The daemon removes the session slots of a key it no longer serves that no
// session holds; a session of the key that logged in just before starts
// meanwhile, and the key is served again. Here the removal happens between
// the session's open of its slot files and its lock (the programs that lock
// are wrapped: the first call of any of them removes every unheld slot
// first, as the daemon does). The session never holds a slot whose file is
// gone, so no ninth session runs beside eight holding the files made anew.
TEST_F(CopyAccessRig, ASlotRemovedWhileASessionTakesItLetsNoNinthIn) {
  const std::string key = make_key("k1");
  tarn::update_rsync({target("C.132", key)}, {instance("C.132")}, keys_, D_);
  const std::string conf = conf_of(key, "C.132");
  const std::string script = D_ + tarn::rsync_key_id(*tarn::parse_public_key(key)) + "_C.132_bwrap.sh";
  const std::string wrap = root_ + "/wrap";
  ASSERT_EQ(::mkdir(wrap.c_str(), 0755), 0);
  for (const char* program : {"flock", "perl"}) {
    write_file(wrap + "/" + program,
               "#!/bin/sh\n"
               "if mkdir " + root_ + "/removed 2>/dev/null; then\n"
               "  for f in " + D_ + "copy_sessions/*; do /usr/bin/flock -n \"$f\" rm -f \"$f\"; done\n"
               "fi\n"
               "exec /usr/bin/" + program + " \"$@\"\n");
    ASSERT_EQ(::chmod((wrap + "/" + program).c_str(), 0755), 0);
  }
  std::vector<Client> sessions;
  for (int i = 0; i < 9; ++i) {
    int fd[2];
    ASSERT_EQ(::pipe2(fd, O_CLOEXEC), 0);
    Client c;
    c.log = root_ + "/direct" + std::to_string(i) + ".log";
    c.pid = rig::spawn_logged({"/bin/sh", "-c", "PATH=" + wrap + ":$PATH exec /bin/bash " + script}, c.log, fd[0]);
    ::close(fd[0]);
    c.in = fd[1];
    clients_.push_back(c.pid);
    sessions.push_back(c);
    const size_t before = rsyncs_of(conf).size();
    ASSERT_TRUE(await([&] { return rsyncs_of(conf).size() > before || ended(sessions.back()); }, 120));
  }
  EXPECT_TRUE(exists(root_ + "/removed"));
  EXPECT_EQ(rsyncs_of(conf).size(), 8u);
  EXPECT_TRUE(ended(sessions.back()));
  EXPECT_THAT(read_file(sessions.back().log), HasSubstr("at most 8 copy sessions of this key run at once"));
  for (auto& c : sessions) ::close(c.in);
  EXPECT_TRUE(await([&] {
    for (auto& c : sessions)
      if (!ended(c)) return false;
    return true;
  }));
}

// Copy access whose sshd and clients live in a network namespace of the
// test's own (so the addresses it adds change nothing of the host's), also
// listening on ::1.
class PrivateNetworkCopyAccessRig : public CopyAccessRig {
 protected:
  PrivateNetworkCopyAccessRig() {
    also_listen_ = {"::1"};
    host_net_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (host_net_ >= 0 && ::unshare(CLONE_NEWNET) == 0) private_ = rig::sh("ip link set lo up") == 0;
  }
  ~PrivateNetworkCopyAccessRig() override {
    if (host_net_ >= 0) {
      ::setns(host_net_, CLONE_NEWNET);
      ::close(host_net_);
    }
  }
  void SetUp() override {
    ASSERT_TRUE(private_) << "no network namespace of the test's own";
    CopyAccessRig::SetUp();
  }

  int host_net_ = -1;
  bool private_ = false;
};

// A TCP connection to the test's sshd (on `to`) from `source`, -1 when none
// could be made.
int connect_v6(const std::string& source, const std::string& to, int port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 from{}, dest{};
  from.sin6_family = dest.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, source.c_str(), &from.sin6_addr);
  ::inet_pton(AF_INET6, to.c_str(), &dest.sin6_addr);
  dest.sin6_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&dest), sizeof dest) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// One renter's many addresses: twelve IPv4 addresses and twelve IPv6 /64s
// of one /56, each holding all the unauthenticated connections sshd lets it
// hold (taken again before each round of copies, as sshd drops them after
// the time to log in). The /56 counts as one source, and another renter's
// copies all succeed while they are held.
TEST_F(PrivateNetworkCopyAccessRig, ManySourcesOfOneRenterLeaveOthersTheirLogins) {
  std::vector<std::string> v4, v6;
  for (int i = 10; i < 22; ++i) v4.push_back("127.0.0." + std::to_string(i));
  for (int i = 1; i <= 12; ++i) {
    char a[64];
    std::snprintf(a, sizeof a, "2001:db8:5:ab%02x::1", i);
    v6.push_back(a);
    ASSERT_EQ(rig::sh(std::string("ip -6 addr add ") + a + "/64 dev lo nodad"), 0) << a;
  }
  const std::string key = make_key("k1");
  tarn::update_rsync({target("C.133", key)}, {instance("C.133")}, keys_, D_);
  std::vector<int> held;
  size_t most_v4 = 0, in_v6 = 0;
  auto flood = [&] {
    for (int fd : held) ::close(fd);
    held.clear();
    most_v4 = in_v6 = 0;
    auto take = [&](const std::function<int()>& connect) {
      std::vector<int> fds;
      for (int i = 0; i < tarn::kStartupsPerSource + 3; ++i)
        if (const int fd = connect(); fd >= 0) fds.push_back(fd);
      size_t greeted_here = 0;
      for (int fd : fds) {
        if (greeted(fd)) {
          held.push_back(fd);
          ++greeted_here;
        } else {
          ::close(fd);
        }
      }
      return greeted_here;
    };
    for (const auto& a : v4) most_v4 = std::max(most_v4, take([&] { return connect_from(a, sshd_->port); }));
    for (const auto& a : v6) in_v6 += take([&] { return connect_v6(a, "::1", sshd_->port); });
  };
  write_file(root_ + "/src/a", "a\n");
  int copied = 0;
  std::string failures;
  for (int round = 0; round < 2; ++round) {
    flood();
    EXPECT_GT(most_v4, 0u);
    EXPECT_LE(most_v4, static_cast<size_t>(tarn::kStartupsPerSource));
    EXPECT_GT(in_v6, 0u);
    EXPECT_LE(in_v6, static_cast<size_t>(tarn::kStartupsPerSource)) << "the /56 is one source";
    copied += copy_round("k1", "C.133", round * 5, failures);
  }
  EXPECT_EQ(copied, 10) << failures << sshd_refusals();
  for (int fd : held) ::close(fd);
}

}  // namespace
