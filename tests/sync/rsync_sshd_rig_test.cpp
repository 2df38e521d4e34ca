// The copy-access sshd with the real sshd and ssh client: it listens on the
// top port and a forced-command key logs in (as root and as an account made
// by useradd, whose password is locked); a password attempt is refused with
// "Permission denied (publickey)"; a second run changes nothing; a range
// change moves it; no range runs nothing; a foreign listener on the port is
// ended first. The state root sits under a root-owned chain of directories
// that nobody else can write, as sshd's StrictModes demands.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "daemon/Ostrid.h"
#include "foundation/private_files.h"
#include "sync/rsync_sshd.h"
#include "tests/daemon/link_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace tarn {
namespace {

bool await(int ms, const std::function<bool()>& f) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class RsyncSshdRig : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_RIG();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    base_ = "/var/lib/ostrid-sshd-test-" + random_hex(6);
    ASSERT_EQ(::mkdir(base_.c_str(), 0755), 0);
    setup_.state_root = base_ + "/state";
    ::mkdir(setup_.state_root.c_str(), 0755);
    ::mkdir((setup_.state_root + "/.ssh").c_str(), 0755);
    setup_.listen_address = "127.0.0.1";
    key_ = base_ + "/id";
    ASSERT_EQ(rig::sh("ssh-keygen -q -t ed25519 -N '' -f " + key_), 0);
    rig::write_file(setup_.state_root + "/.ssh/authorized_keys",
                    "command=\"echo forced-ok\",restrict " + rig::read_file(key_ + ".pub"));
    ::chmod((setup_.state_root + "/.ssh/authorized_keys").c_str(), 0644);
  }
  void TearDown() override {
    if (auto pid = checked_pid(rig::read_file(sshd_pid_path(setup_)))) {
      if (is_our_sshd(*pid, setup_)) ::kill(*pid, SIGTERM);
    }
    if (!user_.empty()) rig::sh("userdel " + user_ + " 2>/dev/null");
    if (listener_ > 1) ::kill(listener_, SIGKILL);
    if (!base_.empty()) rig::sh("rm -rf '" + base_ + "'");
  }

  pid_t sshd_pid() {
    auto p = checked_pid(rig::read_file(sshd_pid_path(setup_)));
    return p && is_our_sshd(*p, setup_) ? *p : -1;
  }

  // ssh to 127.0.0.1:port as `user`; exit status, output and error in *out.
  int ssh(int port, const std::string& user, bool with_key, std::string* out) {
    std::string cmd = "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                      " -o ConnectTimeout=10 -p " + std::to_string(port) + " ";
    cmd += with_key ? "-o IdentitiesOnly=yes -i " + key_
                    : "-o PubkeyAuthentication=no -o PreferredAuthentications=password,keyboard-interactive";
    cmd += " " + user + "@127.0.0.1 true 2>&1";
    return rig::sh(cmd, out);
  }

  std::string base_, key_, user_;
  SshdSetup setup_;
  pid_t listener_ = -1;
};

TEST_F(RsyncSshdRig, ListensOnTheTopPortAndServesForcedCommandKeysOnly) {
  const int port = testing::closed_port();
  ASSERT_TRUE(launch_rsync_sshd(port, setup_));
  const pid_t pid = sshd_pid();
  ASSERT_GT(pid, 1);
  auto holders = port_holders(port);
  EXPECT_NE(std::find(holders.begin(), holders.end(), pid), holders.end());
  struct stat st {};
  ASSERT_EQ(::stat(sshd_config_path(setup_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(tarn::is_directory(setup_.run_dir.c_str()));

  std::string out;
  EXPECT_EQ(ssh(port, "root", true, &out), 0) << out;
  EXPECT_NE(out.find("forced-ok"), std::string::npos) << out;

  // The keys file names every key for every account: only the copy login
  // may use it, not another account with a shell.
  user_ = "ostridt" + random_hex(3);
  ASSERT_EQ(rig::sh("useradd -M -s /bin/sh " + user_), 0);
  out.clear();
  EXPECT_NE(ssh(port, user_, true, &out), 0);
  EXPECT_EQ(out.find("forced-ok"), std::string::npos) << out;
  EXPECT_NE(out.find("Permission denied (publickey)"), std::string::npos) << out;

  out.clear();
  EXPECT_NE(ssh(port, "root", false, &out), 0);
  EXPECT_NE(out.find("Permission denied (publickey)"), std::string::npos) << out;

  // A second run finds it and changes nothing.
  ASSERT_TRUE(launch_rsync_sshd(port, setup_));
  EXPECT_EQ(sshd_pid(), pid);
}

// The listening sshd keeps a descriptor for every connection that has not
// logged in yet: started by a caller with few descriptors (the daemon's
// default of 1024 would stop it near a thousand), it may hold the whole
// startup bound.
TEST_F(RsyncSshdRig, TheSshdHasADescriptorForEveryStartup) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < static_cast<rlim_t>(kStartupsFull) + 64) GTEST_SKIP() << "hard descriptor limit too low";
  rlimit few = before;
  few.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  const int port = testing::closed_port();
  const bool up = launch_rsync_sshd(port, setup_);
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(up);
  const std::string limits = rig::read_file("/proc/" + std::to_string(sshd_pid()) + "/limits");
  const size_t at = limits.find("Max open files");
  ASSERT_NE(at, std::string::npos) << limits;
  EXPECT_GE(std::stol(limits.substr(limits.find_first_of("0123456789", at))), kStartupsFull + 64) << limits;
}

// A copy login other than root, made by useradd (its password locked): it
// logs in with a key; root, another account now, does not; a password
// never.
TEST_F(RsyncSshdRig, ACopyLoginOtherThanRootAndNoOtherAccount) {
  user_ = "ostridt" + random_hex(3);
  ASSERT_EQ(rig::sh("useradd -M -s /bin/sh " + user_), 0);
  setup_.login = user_;
  const int port = testing::closed_port();
  ASSERT_TRUE(launch_rsync_sshd(port, setup_));
  std::string out;
  EXPECT_EQ(ssh(port, user_, true, &out), 0) << out;
  EXPECT_NE(out.find("forced-ok"), std::string::npos) << out;
  out.clear();
  EXPECT_NE(ssh(port, "root", true, &out), 0);
  EXPECT_NE(out.find("Permission denied (publickey)"), std::string::npos) << out;
  out.clear();
  EXPECT_NE(ssh(port, user_, false, &out), 0);
  EXPECT_NE(out.find("Permission denied (publickey)"), std::string::npos) << out;
}

TEST_F(RsyncSshdRig, RangeChangeMovesIt) {
  const int first = testing::closed_port();
  ASSERT_TRUE(launch_rsync_sshd(first, setup_));
  const pid_t old_pid = sshd_pid();
  int second = testing::closed_port();
  while (second == first) second = testing::closed_port();
  ASSERT_TRUE(launch_rsync_sshd(second, setup_));
  EXPECT_TRUE(await(10000, [&] { return ::kill(old_pid, 0) != 0; })) << "the old sshd is gone";
  EXPECT_TRUE(port_holders(first).empty());
  const pid_t now = sshd_pid();
  ASSERT_GT(now, 1);
  EXPECT_NE(now, old_pid);
  std::string out;
  EXPECT_EQ(ssh(second, "root", true, &out), 0) << out;
}

TEST_F(RsyncSshdRig, NoRangeRunsNothing) {
  EXPECT_FALSE(launch_rsync_sshd(0, setup_));
  EXPECT_FALSE(launch_rsync_sshd(-1, setup_));
  EXPECT_EQ(::access(sshd_config_path(setup_).c_str(), F_OK), -1);
  EXPECT_EQ(sshd_pid(), -1);
}

TEST_F(RsyncSshdRig, ForeignListenerIsEndedFirst) {
  const int port = testing::closed_port();
  const std::string pidfile = base_ + "/listener.pid";
  rig::sh("setsid -f python3 -c \"import socket,os,time; s=socket.socket(); "
          "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('127.0.0.1', " +
          std::to_string(port) + ")); s.listen(); open('" + pidfile +
          "','w').write(str(os.getpid())); time.sleep(600)\" >/dev/null 2>&1");
  ASSERT_TRUE(await(10000, [&] { return !rig::read_file(pidfile).empty(); }));
  listener_ = static_cast<pid_t>(std::stol(rig::read_file(pidfile)));
  ASSERT_TRUE(await(10000, [&] { return !port_holders(port).empty(); }));
  ASSERT_TRUE(launch_rsync_sshd(port, setup_));
  EXPECT_TRUE(await(10000, [&] { return ::kill(listener_, 0) != 0; }));
  std::string out;
  EXPECT_EQ(ssh(port, "root", true, &out), 0) << out;
}

TEST(RsyncSshdPieces, ConfigText) {
  SshdSetup s;
  s.state_root = "/srv/st";
  s.host_key_dir = "/nonexistent";
  EXPECT_EQ(sshd_config_text(40100, s),
            "Port 40100\n"
            "AuthorizedKeysFile /srv/st/.ssh/authorized_keys /srv/st/.ssh/authorized_keys_python\n"
            "AllowUsers root\n"
            "PasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\n"
            "UsePAM yes\n"
            "PidFile /srv/st/.ssh/rsync_sshd.pid\n"
            "ClientAliveInterval 150\n"
            "ClientAliveCountMax 3\n"
            "ChannelTimeout session:*=600\n"
            "PerSourceMaxStartups 10\n"
            "PerSourceNetBlockSize 32:56\n"
            "MaxStartups 1000:30:2000\n"
            "LoginGraceTime 20\n"
            "UnusedConnectionTimeout 5\n");
  // A shorter idle time shortens both; no probe interval below a second.
  EXPECT_EQ(copy_session_bounds(2), "ClientAliveInterval 1\nClientAliveCountMax 3\nChannelTimeout session:*=2\n");
  // Another time without a channel; never none.
  EXPECT_THAT(copy_connection_bounds(30), ::testing::HasSubstr("UnusedConnectionTimeout 30\n"));
  EXPECT_THAT(copy_connection_bounds(0), ::testing::HasSubstr("UnusedConnectionTimeout 1\n"));
}

// The sshd of this machine takes every bound of the configuration as
// written: its own view of the configuration (sshd -T) shows each value.
TEST_F(RsyncSshdRig, TheSshdTakesEveryBound) {
  setup_.host_key_dir = base_;
  ASSERT_EQ(rig::sh("ssh-keygen -q -t ed25519 -N '' -f " + base_ + "/ssh_host_ed25519_key"), 0);
  ASSERT_TRUE(ensure_run_dir(setup_.run_dir));
  const std::string conf = base_ + "/sshd_config";
  rig::write_file(conf, sshd_config_text(testing::closed_port(), setup_));
  std::string out;
  ASSERT_EQ(rig::sh(setup_.sshd + " -T -f " + conf + " 2>&1", &out), 0) << out;
  for (const char* line : {"persourcemaxstartups 10\n", "persourcenetblocksize 32:56\n", "maxstartups 1000:30:2000\n",
                           "logingracetime 20\n", "unusedconnectiontimeout 5\n", "channeltimeout session:*=600\n",
                           "clientaliveinterval 150\n", "clientalivecountmax 3\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

TEST(RsyncSshdPieces, LoginNames) {
  for (const char* ok : {"root", "copy", "_copy", "rsync-1", "a", "abcdefghijklmnopqrstuvwxyz012345"})
    EXPECT_TRUE(is_login_name(ok)) << ok;
  for (const char* bad : {"", "Root", "1copy", "-copy", "copy user", "root,copy", "*", "root@10.0.0.1", "c?py",
                          "!root", "copy\nAllowUsers x", "abcdefghijklmnopqrstuvwxyz0123456", "cöpy"})
    EXPECT_FALSE(is_login_name(bad)) << bad;
}

TEST(RsyncSshdPieces, CopyLoginThatIsNoAccountNameRunsNothing) {
  rig::TempDir d("sshdlogin");
  SshdSetup s;
  s.state_root = d.path;
  s.login = "root otheraccount";
  rig::LogCapture logs;
  EXPECT_FALSE(launch_rsync_sshd(40100, s));
  EXPECT_EQ(::access(sshd_config_path(s).c_str(), F_OK), -1);
  EXPECT_NE(logs.text().find("copy login root otheraccount is no account name"), std::string::npos) << logs.text();
}

TEST(RsyncSshdPieces, CheckedPid) {
  EXPECT_FALSE(checked_pid(""));
  EXPECT_FALSE(checked_pid("0"));
  EXPECT_FALSE(checked_pid("1"));
  EXPECT_FALSE(checked_pid("-5"));
  EXPECT_FALSE(checked_pid("12x"));
  EXPECT_FALSE(checked_pid(std::to_string(::getpid()))) << "our own group";
  EXPECT_FALSE(checked_pid("99999999")) << "no such process";
}

TEST(RsyncSshdPieces, RunDirIsMadeWhenMissing) {
  rig::TempDir d("rundir");
  const std::string dir = d.path + "/sshd";
  EXPECT_TRUE(ensure_run_dir(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(ensure_run_dir(dir));
}

TEST(RsyncSshdPieces, DaemonPassesTheConfiguredCopyLogin) {
  testing::DaemonDirs d("sshdlogin");
  auto conf = d.conf();
  conf["copy_login"] = "*";
  Ostrid o(conf, false, d.seams());
  o.port_first_ = 40000;
  o.port_last_ = 40100;
  rig::LogCapture logs;
  EXPECT_FALSE(o.launch_rsync_sshd());
  EXPECT_NE(logs.text().find("copy login * is no account name"), std::string::npos) << logs.text();
}

TEST(RsyncSshdPieces, DaemonWithoutRangeRunsNothing) {
  testing::DaemonDirs d("sshdmember");
  Ostrid o(d.conf(), false, d.seams());
  o.port_first_ = -1;
  o.port_last_ = -1;
  EXPECT_FALSE(o.launch_rsync_sshd());
  EXPECT_EQ(::access((d.state + "/.ssh/rsync_sshd_config").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace tarn
