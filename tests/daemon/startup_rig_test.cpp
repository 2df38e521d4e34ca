// The program `ostrid` end to end: the real binary in a working directory of
// its own, its state root moved with OSTRID_STATE_ROOT, talking verified TLS
// to the controller stand-in, with the real docker engine. Also the start-up
// pieces that need no process.
//
// These daemons never receive an "ImgList", and a "ContainerList" only when
// their docker listing goes through a wrapper that shows them their own
// instance: with targets, the instance sync would act on every C.<n> of the
// shared engine.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "create/rsync.h"
#include "daemon/startup.h"
#include "foundation/log.h"
#include "foundation/quote.h"
#include "tests/create/rsync_records.h"
#include "tests/support/controller_standin.h"
#include "tests/support/rig.h"

extern char** environ;

namespace tarn {
namespace {

using json = nlohmann::json;
using standin::ControllerStandin;
using standin::Line;
using namespace std::chrono_literals;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// ---------------------------------------------------------------------------
// Start-up pieces.

TEST(StartupConfig, InstallpathDropsTheNewlineOfPwdAndEndsInSlash) {
  EXPECT_EQ(installpath_from_pwd("/var/lib/tarnix_ostrid/data\n"), "/var/lib/tarnix_ostrid/data/");
  EXPECT_EQ(installpath_from_pwd(""), "/");
  EXPECT_EQ(docker_drive_from_df("/dev/vda1\n"), "/dev/vda1");
  EXPECT_EQ(docker_drive_from_df("over\nlay\n"), "overlay");
}

TEST(StartupConfig, CommandLineIsLaidOverTheFileAndTheComputedKeys) {
  const std::string dir = rig::temp_dir("startup_cfg");
  ASSERT_FALSE(dir.empty());
  write_file(dir + "/ostrid.cfg", "skip_nv=false\ninstallpath=/from/file/\n[server]\nip = 10.0.0.1\nport=7001\n");
  const char* argv[] = {"ostrid", "gpu_type=amd", "--skip_nv", "a=b=c", "=x", "e=", "docker_drive=/dev/sdz"};
  conf_t c = start_config(dir + "/ostrid.cfg", "/work/", "/dev/vda", 7, argv);
  EXPECT_EQ(c["server.ip"], "10.0.0.1");
  EXPECT_EQ(c["server.port"], "7001");
  EXPECT_EQ(c["skip_nv"], "false");  // a flag counts by presence, whatever its value
  EXPECT_EQ(c["installpath"], "/work/");  // computed over the file
  EXPECT_EQ(c["docker_drive"], "/dev/sdz");  // the command line over the computed value
  EXPECT_EQ(c["gpu_type"], "amd");
  EXPECT_EQ(c["--skip_nv"], "true");
  EXPECT_EQ(c["a"], "b=c");
  EXPECT_EQ(c[""], "x");
  EXPECT_EQ(c["e"], "");

  conf_t missing = start_config(dir + "/absent.cfg", "/w/", "/dev/vda", 1, argv);
  EXPECT_EQ(missing, (conf_t{{"installpath", "/w/"}, {"docker_drive", "/dev/vda"}}));
  rig::sh("rm -rf '" + dir + "'");
}

TEST(StartupConfig, StateRootComesFromTheEnvironmentOnlyWhenAbsolute) {
  const char* saved = std::getenv(kStateRootEnv);
  const std::string keep = saved ? saved : "";
  ::setenv(kStateRootEnv, "/tmp/some/root//", 1);
  EXPECT_EQ(state_root_from_env(), "/tmp/some/root");
  ::setenv(kStateRootEnv, "relative/root", 1);
  EXPECT_EQ(state_root_from_env(), kDefaultStateRoot);
  ::unsetenv(kStateRootEnv);
  EXPECT_EQ(state_root_from_env(), kDefaultStateRoot);
  if (saved) ::setenv(kStateRootEnv, keep.c_str(), 1);
}

TEST(StartupConfig, RloglevelWithoutAFileKeepsTheConsoleLog) {
  const auto before = get_deflog()->loggers;
  setup_file_logs({{"rloglevel", "true"}});
  EXPECT_EQ(get_deflog()->loggers, before);
  setup_file_logs({{"rlogfile", ""}});
  EXPECT_EQ(get_deflog()->loggers, before);
  setup_file_logs({});
  EXPECT_EQ(get_deflog()->loggers, before);
}

TEST(StartupConfig, SplitSelfTestLine) {
  EXPECT_EQ(split_selftest_line(), "2 0 _  _ a b c9399  \n");
}

TEST(StartupConfig, ObjectStoreAddressIsAPlainHttpsAddressOrTheDefault) {
  EXPECT_EQ(object_store_base({}), kDefaultObjectStore);
  EXPECT_EQ(object_store_base({{"object_store_url", "https://store.example/base/"}}), "https://store.example/base");
  for (const char* bad : {"http://store.example", "https://a.example/$(reboot)", "https://a.example/'x'",
                          "https://a b", "ftp://x", "", "https://"}) {
    EXPECT_EQ(object_store_base({{"object_store_url", bad}}), kDefaultObjectStore) << bad;
  }
}

// The updater command, run by a shell whose sudo, systemd-run and curl are
// stand-ins: a download that fails or is empty is never run, a good one is
// moved into place and run.
class UpdaterCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = rig::temp_dir("updater");
    ASSERT_FALSE(dir_.empty());
    bin_ = dir_ + "/bin";
    root_ = dir_ + "/state root";  // a blank: the paths must be quoted
    ::mkdir(bin_.c_str(), 0755);
    ::mkdir(root_.c_str(), 0755);
    // sudo and systemd-run pass their command on; curl writes what the test
    // put in $dir/payload to the -o file, or fails.
    write_file(bin_ + "/sudo", "#!/bin/sh\nexec \"$@\"\n", 0755);
    write_file(bin_ + "/systemd-run", "#!/bin/sh\nwhile [ \"${1#--}\" != \"$1\" ]; do shift; done\nexec \"$@\"\n",
               0755);
    write_file(bin_ + "/curl",
               "#!/bin/sh\necho \"$@\" >> '" + dir_ + "/curl.args'\nout=\nwhile [ $# -gt 0 ]; do\n"
               "  [ \"$1\" = -o ] && { out=$2; shift; }\n  shift\ndone\n"
               "[ -f '" + dir_ + "/fail' ] && exit 22\ncat '" + dir_ + "/payload' > \"$out\"\n",
               0755);
  }
  void TearDown() override { rig::sh("rm -rf '" + dir_ + "'"); }

  int run() {
    std::string cmd = updater_command("https://objects.example", root_);
    return rig::sh("PATH=" + shell_quote(bin_) + ":$PATH sh -c " + shell_quote(cmd) + " >/dev/null 2>&1");
  }
  std::string ran() const { return read_file(dir_ + "/ran"); }

  std::string dir_, bin_, root_;
};

TEST_F(UpdaterCommand, GoodDownloadIsMovedIntoPlaceAndRun) {
  write_file(dir_ + "/payload", "#!/bin/sh\necho ran > '" + dir_ + "/ran'\n");
  run();
  EXPECT_EQ(ran(), "ran\n");
  EXPECT_TRUE(std::filesystem::exists(root_ + "/update_scripts.sh"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/update_scripts.sh.tmp"));
  const std::string args = read_file(dir_ + "/curl.args");
  EXPECT_NE(args.find("--proto =https"), std::string::npos) << args;
  EXPECT_NE(args.find("--max-time"), std::string::npos) << args;
  EXPECT_NE(args.find("https://objects.example/ostrid/scripts/update_scripts.sh"), std::string::npos) << args;
}

TEST_F(UpdaterCommand, FailedOrEmptyDownloadIsNeverRun) {
  // An older script in place must not run either: nothing new was fetched.
  write_file(root_ + "/update_scripts.sh", "#!/bin/sh\necho old > '" + dir_ + "/ran'\n", 0755);
  write_file(dir_ + "/payload", "#!/bin/sh\necho new > '" + dir_ + "/ran'\n");
  write_file(dir_ + "/fail", "");
  run();
  EXPECT_EQ(ran(), "");

  ::unlink((dir_ + "/fail").c_str());
  write_file(dir_ + "/payload", "");
  run();
  EXPECT_EQ(ran(), "");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/update_scripts.sh.tmp"));
}

// ---------------------------------------------------------------------------
// The binary.

// One ostrid process in its own process group, working directory and state
// root; standard output and error go to out.log.
class OstridProcess {
 public:
  OstridProcess(const std::string& dir, const std::vector<std::string>& args, const std::string& path_prefix = "") {
    const std::string bin = std::string(OSTRID_BINARY_DIR) + "/ostrid";
    if (::access(bin.c_str(), X_OK) != 0) throw std::runtime_error("no ostrid binary at " + bin);
    out_ = dir + "/out.log";
    std::vector<std::string> argv_s{bin};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.rfind(std::string(kStateRootEnv) + "=", 0) == 0) continue;
      if (!path_prefix.empty() && kv.rfind("PATH=", 0) == 0) kv = "PATH=" + path_prefix + ":" + kv.substr(5);
      env_s.push_back(kv);
    }
    env_s.push_back(std::string(kStateRootEnv) + "=" + dir + "/state");
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const std::string work = dir + "/work";
    posix_spawn_file_actions_addchdir_np(&fa, work.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = ::posix_spawn(&pid_, bin.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error(std::string("cannot start ostrid: ") + std::strerror(rc));
    pgid_ = pid_;  // POSIX_SPAWN_SETPGROUP with 0: a group of its own
  }
  ~OstridProcess() { stop(); }

  // The exit status once the process ended within `limit`, else -1.
  int wait_exit(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        kill_group();
        return status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(50ms);
    }
    return status_;
  }

  // Ends the daemon and whatever it forked (its process group).
  void stop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      if (wait_exit(10s) < 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    kill_group();
  }

  std::string output() const { return read_file(out_); }

  // kill -9 of the daemon alone: no clean-up of its own runs, and what it
  // forked into groups of their own goes on.
  void kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  void kill_group() {
    if (pgid_ > 0) ::kill(-pgid_, SIGKILL);
  }

  pid_t pid_ = -1;
  pid_t pgid_ = 0;
  int status_ = -1;
  std::string out_;
};

class OstridBinaryRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig::available()) return;
    dir_ = rig::temp_dir("ostrid_bin");
    ASSERT_FALSE(dir_.empty());
    for (const char* sub : {"/work", "/state", "/state/tls", "/ctl"}) ::mkdir((dir_ + sub).c_str(), 0755);
    // The rig's CA is the whole trust bundle, and the bundle is fresh, so the
    // daemon verifies the stand-in's certificate and fetches nothing.
    write_file(dir_ + "/state/tls/tarn-trust-bundle.pem", read_file(rig::get("OSTRID_CA_CERT")));
    write_file(dir_ + "/state/tls/tarn-trust-bundle.ts", std::to_string(std::time(nullptr)));
    write_file(dir_ + "/work/otxt_tojson.py", read_file(std::string(OSTRID_SOURCE_DIR) + "/tests/standins/otxt_tojson.py"),
               0755);
    ctl_ = std::make_unique<ControllerStandin>(ControllerStandin::Options{
        dir_ + "/ctl", rig::get("OSTRID_SERVER_CERT"), rig::get("OSTRID_SERVER_KEY")});
  }
  void TearDown() override {
    daemon_.reset();
    ctl_.reset();
    for (const auto& name : instances_) rig::sh("docker rm -f " + name + " >/dev/null 2>&1");
    if (!dir_.empty() && !HasFailure()) rig::sh("rm -rf '" + dir_ + "'");
  }

  std::vector<std::string> args(const std::vector<std::string>& extra) const {
    std::vector<std::string> a{"skip_nv",         "skip_dmi",           "skip_updater", "image.no_delete",
                               "server.ip=127.0.0.1", "server.port=" + std::to_string(ctl_->plain_port()),
                               "machineid_fn=machine_id"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  void start(const std::vector<std::string>& extra, const std::string& path_prefix = "") {
    daemon_ = std::make_unique<OstridProcess>(dir_, args(extra), path_prefix);
  }
  std::string diag() const { return "\n--- ostrid output (tail) ---\n" + tail(daemon_ ? daemon_->output() : ""); }
  static std::string tail(const std::string& s) { return s.size() > 6000 ? s.substr(s.size() - 6000) : s; }

  // The run command's own listing wrapper, dir_/bin/docker, showing the
  // daemon only `name`: it destroys every C.<n> instance of the engine that
  // its list does not name. The directory to put first on PATH, or "".
  std::string docker_view(const std::string& name) {
    write_file(dir_ + "/names", name + "\n");
    const std::string lib = std::string(OSTRID_SOURCE_DIR) + "/scripts/lib/demo.sh";
    const std::string cmd = ". " + shell_quote(lib) + " && demo_docker_view " + shell_quote(dir_) + " " +
                            shell_quote(dir_ + "/names");
    return rig::sh("bash -c " + shell_quote(cmd)) == 0 ? dir_ + "/bin" : std::string();
  }

  std::vector<Line> lines_of(const std::string& type) {
    std::vector<Line> out;
    for (auto& l : ctl_->lines())
      if (l.type == type) out.push_back(l);
    return out;
  }
  // Polls the stand-in's record until `pred` holds or the time is up.
  template <class Pred>
  bool eventually(Pred pred, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(250ms);
    }
    return pred();
  }

  std::string dir_;
  std::unique_ptr<ControllerStandin> ctl_;
  std::unique_ptr<OstridProcess> daemon_;
  std::vector<std::string> instances_;
};

TEST_F(OstridBinaryRig, OnePassSendsTheStartUpMessagesInOrderAndExitsZero) {
  REQUIRE_RIG();
  start({"max_iters=0"});
  const int status = daemon_->wait_exit(180s);
  ASSERT_EQ(status, 0) << diag();
  // The stand-in may still be reading the last lines the daemon sent.
  EXPECT_TRUE(eventually([&] { return !lines_of("echo ready").empty(); }, 30s)) << diag();

  const std::vector<std::string> expected{"Identify", "metadata", "timinginfo", "meminfo2", "lscpu2",
                                          "dmidecode2", "uname2", "df2", "echo ready"};
  // The first of each kind, in the order sent: a timer row whose first turn
  // falls within the pass (the rows start at random offsets) may send one of
  // these kinds again later.
  std::vector<std::string> seen;
  std::vector<Line> all = ctl_->lines();
  for (const auto& l : all) {
    EXPECT_EQ(l.via, "tls");
    EXPECT_EQ(l.conn, 1);
    for (const auto& t : expected)
      if (l.type == t && std::find(seen.begin(), seen.end(), t) == seen.end()) seen.push_back(t);
  }
  EXPECT_EQ(seen, expected) << diag();

  for (const auto& l : all) {
    const json j = l.parsed();
    if (l.type == "Identify") {
      EXPECT_EQ(j["msg"]["machine_uuid"].get<std::string>(), read_file(dir_ + "/work/machine_id"));
      EXPECT_EQ(j["msg"]["api_key"], "");
    }
    if (l.type == "metadata") {
      EXPECT_EQ(j["msg"]["args"]["max_iters"], "0");
    }
    if (l.type == "meminfo2") {
      EXPECT_TRUE(j["msg"].contains("MemTotal")) << l.text;
    }
    if (l.type == "echo ready") {
      EXPECT_EQ(j["msg"], "ready\n");
    }
  }

  const std::string out = daemon_->output();
  EXPECT_EQ(out.rfind("2 0 _  _ a b c9399  \n", 0), 0u) << diag();
  EXPECT_NE(out.find("rtimeoff: "), std::string::npos);
  EXPECT_NE(out.find("init 5 "), std::string::npos);
  EXPECT_NE(out.find("free on /var/lib/docker"), std::string::npos);
  EXPECT_EQ(out.find("FATAL"), std::string::npos) << diag();
}

// The daemon with its file logs: the programs it starts (every docker
// command of its start-up and passes, through a stand-in in front of the
// real client that shows what it holds) get none of its files, logs
// included.
TEST_F(OstridBinaryRig, ProgramsItStartsHoldNoneOfItsFiles) {
  REQUIRE_RIG();
  const std::string bin = dir_ + "/fdbin", seen = dir_ + "/fds";
  ::mkdir(bin.c_str(), 0755);
  write_file(bin + "/docker",
             "#!/bin/sh\nheld=$(ls -l /proc/$$/fd)\necho \"$held\" >> " + shell_quote(seen) +
                 "\nPATH=${PATH#*:} exec docker \"$@\"\n",
             0755);
  const std::string log = dir_ + "/work/ostrid.log";
  start({"max_iters=2", "rlogfile=" + log, "rloglevel"}, bin);
  ASSERT_EQ(daemon_->wait_exit(180s), 0) << diag();
  ASSERT_NE(read_file(log).find("init 5"), std::string::npos) << "the file log was not used" << diag();
  const std::string fds = read_file(seen);
  EXPECT_NE(fds.find(" 1 -> pipe:"), std::string::npos) << "no docker command ran: " << fds;
  for (const std::string& own : {dir_ + "/work", dir_ + "/state"})
    EXPECT_EQ(fds.find(own), std::string::npos) << own << " reached a program:\n" << fds;
}

TEST_F(OstridBinaryRig, ContactTimeoutClosesTheLinkAndReconnectsWithANewIdentify) {
  REQUIRE_RIG();
  start({"cont_msg_timeout=3"});
  ASSERT_TRUE(eventually([&] { return lines_of("Identify").size() >= 2; }, 120s)) << diag();
  auto ids = lines_of("Identify");
  EXPECT_EQ(ids[0].conn, 1);
  EXPECT_GE(ids[1].conn, 2);
  EXPECT_NE(daemon_->output().find("lcon_elap: "), std::string::npos) << diag();
}

TEST_F(OstridBinaryRig, BadContactTimeoutIsReplacedByTheDefault) {
  REQUIRE_RIG();
  start({"cont_msg_timeout=soon", "max_iters=2"});
  ASSERT_EQ(daemon_->wait_exit(180s), 0) << diag();
  const std::string out = daemon_->output();
  EXPECT_NE(out.find("cont_msg_timeout soon is not a number; using 456"), std::string::npos) << diag();
  EXPECT_EQ(out.find("lcon_elap"), std::string::npos) << diag();
}

TEST_F(OstridBinaryRig, InstanceListReportNamesAnInstanceMadeOutOfBand) {
  REQUIRE_RIG();
  const std::string name = "C." + std::to_string(rig::unique_instance_number());
  instances_.push_back(name);
  ASSERT_EQ(rig::sh("docker run -d --name " + name + " " + rig::get("OSTRID_TEST_IMAGE") + " sleep 600 >/dev/null"), 0);
  start({});
  auto names_it = [&] {
    for (const auto& l : lines_of("ContainerList2")) {
      const json report = l.parsed();
      for (const auto& item : report["msg"]) {
        // docker's own form of the name carries a leading "/".
        const std::string n = item.is_object() ? item.value("Name", std::string()) : std::string();
        if (n == name || n == "/" + name) return true;
      }
    }
    return false;
  };
  // The report's first run falls within one long interval (43.7 s) of start.
  EXPECT_TRUE(eventually(names_it, 150s)) << diag();
}

TEST_F(OstridBinaryRig, CommandsSentWhileTheLoopRunsAreExecuted) {
  REQUIRE_RIG();
  start({});
  ASSERT_TRUE(eventually([&] { return !lines_of("echo ready").empty(); }, 120s)) << diag();

  const std::string name = "C." + std::to_string(rig::unique_instance_number());
  const std::string marker = dir_ + "/touched";
  ctl_->send("Command", {{"command", {"touch", marker}}});
  ctl_->send("Command", {{"command", {"sudo echo " + name + " && echo output-of-" + name}}});

  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker); }, 60s)) << diag();
  // The shell command's output comes back from its child through the relay.
  auto streamed = [&] {
    std::string text;
    for (const auto& l : lines_of("docker_output2")) {
      json m = l.parsed()["msg"];
      if (m.value("container_name", std::string()) == name) text += m.value("docker_msg", std::string());
    }
    return text.find("output-of-" + name) != std::string::npos;
  };
  EXPECT_TRUE(eventually(streamed, 60s)) << diag();
  EXPECT_NE(read_file(dir_ + "/work/instance_extra_logs/" + name).find("output-of-" + name), std::string::npos);
}

TEST_F(OstridBinaryRig, ControllerRestartIsSurvived) {
  REQUIRE_RIG();
  start({});
  ASSERT_TRUE(eventually([&] { return !lines_of("echo ready").empty(); }, 120s)) << diag();

  // The controller goes away (links reset, new ones refused) and comes back
  // once the daemon has been refused.
  ctl_->refuse(true);
  ctl_->drop(true);
  ASSERT_TRUE(eventually(
      [&] { return daemon_->output().find("connection_failed_count: 1") != std::string::npos; }, 90s))
      << diag();
  ctl_->refuse(false);

  ASSERT_TRUE(eventually([&] { return lines_of("Identify").size() >= 2; }, 90s)) << diag();
  const int conn = lines_of("Identify").back().conn;
  EXPECT_GE(conn, 2);
  // Still at work on the new link: the keep-alive entry runs every 7.7 s.
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& l : lines_of("keepalive"))
          if (l.conn == conn) return true;
        return false;
      },
      60s))
      << diag();
  EXPECT_EQ(daemon_->wait_exit(0s), -1) << "ostrid ended" << diag();
}

// A daemon started over the state root of an earlier run leaves the copy
// access (keys file byte for byte, configurations and scripts) as that run
// left it until it has read its first "ContainerList": it does not yet know
// which keys the instances carry. The daemon sees only this test's instance,
// through the listing wrapper.
TEST_F(OstridBinaryRig, CopyAccessIsLeftAsItIsUntilTheFirstContainerList) {
  REQUIRE_RIG();
  const std::string name = "C." + std::to_string(rig::unique_instance_number());
  const std::string gone = "C." + std::to_string(rig::unique_instance_number());
  instances_.push_back(name);
  ASSERT_EQ(rig::sh("docker run -d --name " + name + " --network none " + rig::get("OSTRID_TEST_IMAGE") +
                    " sleep 600 >/dev/null"),
            0);
  std::string upper;
  ASSERT_EQ(rig::sh("docker inspect -f '{{.GraphDriver.Data.UpperDir}}' " + name, &upper), 0);
  upper = upper.substr(0, upper.find('\n'));
  const std::string bin = docker_view(name);
  ASSERT_FALSE(bin.empty());

  // What the earlier run left: `name` with one key, `gone` (removed since)
  // with another.
  const std::string state = dir_ + "/state", keys = state + "/.ssh/authorized_keys", data = state + "/data/";
  ::mkdir((state + "/.ssh").c_str(), 0755);
  ::mkdir(data.c_str(), 0755);
  update_rsync({creat_test::target_record(name, creat_test::kEd1), creat_test::target_record(gone, creat_test::kEd2)},
               {creat_test::current_record(name, upper), creat_test::current_record(gone, dir_ + "/upper/gone")},
               keys, data);
  auto copy_access = [&] {
    std::string text = "keys:" + read_file(keys) + "\n";
    for (const auto& e : std::filesystem::directory_iterator(data))
      if (is_copy_access_file(e.path().filename())) text += e.path().filename().string() + ":" + read_file(e.path()) + "\n";
    return text;
  };
  const std::string before = copy_access();
  const std::string before_keys = read_file(keys);
  ASSERT_NE(before_keys.find(gone), std::string::npos);

  start({}, bin);
  // An image pass has come to copy access (the start-up one, or, when docker
  // did not answer it in full, the first turn of the inspection timer), and
  // left everything as it was.
  ASSERT_TRUE(eventually(
      [&] { return daemon_->output().find("update_rsync: no ContainerList read yet") != std::string::npos; }, 300s))
      << diag();
  EXPECT_EQ(read_file(keys), before_keys);
  EXPECT_EQ(copy_access(), before);

  // The rewrite once a "ContainerList" is read waits for the image pass's
  // timer (minutes): the in-process pass test shows it.
}

TEST_F(OstridBinaryRig, EngineNotAnsweringAtStartGivesTheDockerErrorAndExitZero) {
  REQUIRE_RIG();
  const std::string bin = dir_ + "/fakebin";
  ::mkdir(bin.c_str(), 0755);
  write_file(bin + "/docker",
             "#!/bin/sh\necho 'Cannot connect to the Docker daemon at unix:///var/run/docker.sock.' >&2\nexit 1\n",
             0755);
  start({}, bin);
  ASSERT_EQ(daemon_->wait_exit(120s), 0) << diag();
  EXPECT_NE(daemon_->output().find("Error running docker command: "), std::string::npos) << diag();
  EXPECT_NE(daemon_->output().find("Cannot connect to the Docker daemon"), std::string::npos) << diag();
  EXPECT_EQ(ctl_->connections().size(), 0u);
}

// A renter keeps rewriting its /etc/forward_port2 with bytes that are not
// UTF-8. The statistics report leaves the port out (it is no port number)
// and the link stays the one the daemon opened: no reset, no second
// "Identify", across passes of the report. The daemon sees only this test's
// instance, through the listing wrapper.
TEST_F(OstridBinaryRig, ForwardPortBytesThatAreNotUtf8NeverResetTheLink) {
  REQUIRE_RIG();
  const std::string name = "C." + std::to_string(rig::unique_instance_number());
  instances_.push_back(name);
  const std::string renter =
      "i=0; while :; do i=$((i+1)); printf '\\377\\376%d' $i > /etc/forward_port2; sleep 0.2; done";
  ASSERT_EQ(rig::sh("docker run -d --name " + name + " --network none " + rig::get("OSTRID_TEST_IMAGE") + " sh -c " +
                    shell_quote(renter) + " >/dev/null"),
            0);
  ASSERT_TRUE(eventually(
      [&] {
        std::string port;
        rig::sh("docker exec " + name + " cat /etc/forward_port2 2>/dev/null", &port);
        return port.rfind("\xff\xfe", 0) == 0;
      },
      30s));
  const std::string bin = docker_view(name);
  ASSERT_FALSE(bin.empty());

  start({}, bin);
  auto reports = [&] {
    std::vector<json> out;
    for (const auto& l : lines_of("ContainerStats2"))
      if (l.parsed()["msg"].value("name", std::string()) == name) out.push_back(l.parsed()["msg"]);
    return out;
  };
  auto passes = [&] {
    const std::string out = daemon_->output();
    size_t n = 0;
    for (size_t at = out.find("SendConStats_f  "); at != std::string::npos; at = out.find("SendConStats_f  ", at + 1))
      ++n;
    return n;
  };
  // The first pass reports the instance (it was never reported); the next
  // one reads another text, and the loop goes on past it on the same link
  // (a keepalive after it).
  ASSERT_TRUE(eventually([&] { return !reports().empty() || lines_of("Identify").size() > 1; }, 150s)) << diag();
  const size_t seen = passes();
  ASSERT_TRUE(eventually([&] { return passes() >= seen + 1; }, 60s)) << diag();
  const size_t keepalives = lines_of("keepalive").size();
  ASSERT_TRUE(eventually([&] { return lines_of("keepalive").size() > keepalives; }, 60s)) << diag();

  EXPECT_EQ(lines_of("Identify").size(), 1u) << diag();
  EXPECT_EQ(ctl_->connections().size(), 1u) << diag();
  const auto sent = reports();
  ASSERT_FALSE(sent.empty()) << diag();
  for (const auto& m : sent) EXPECT_FALSE(m.contains("ssh_forwarder_port")) << m.dump();
  EXPECT_EQ(daemon_->output().find("Closing socket to reset."), std::string::npos) << diag();
}

// The daemon is killed with SIGKILL and started again over the same
// directories: it compares the controller's list with docker's listing, not
// with anything it remembered, so the instance that its first run started is
// neither created nor started again. The daemon sees only this test's
// instance: its docker listing goes through a wrapper, since it destroys
// every C.<n> instance of the engine that its list does not name.
TEST_F(OstridBinaryRig, KilledAndRestartedDaemonLeavesTheRunningInstanceAlone) {
  REQUIRE_RIG();
  const std::string name = "C." + std::to_string(rig::unique_instance_number());
  instances_.push_back(name);
  ASSERT_EQ(rig::sh("docker create --name " + name + " --network none " + rig::get("OSTRID_TEST_IMAGE") +
                    " sleep 600 >/dev/null"),
            0);
  const std::string bin = docker_view(name);
  ASSERT_FALSE(bin.empty());
  const json list = json::array({{{"Name", name},
                                  {"Image", rig::get("OSTRID_TEST_IMAGE")},
                                  {"State", {{"Status", "running"}}},
                                  {"image_runtype", "args"}}});
  auto inspect = [&] {
    std::string out;
    rig::sh("docker inspect -f '{{.Id}} {{.State.Status}} {{.State.StartedAt}}' " + name + " 2>/dev/null", &out);
    return out;
  };
  auto running = [&] { return inspect().find(" running ") != std::string::npos; };

  start({}, bin);
  ASSERT_TRUE(eventually([&] { return lines_of("echo ready").size() == 1; }, 120s)) << diag();
  ctl_->send("ContainerList", list);
  ASSERT_TRUE(eventually(running, 90s)) << diag();
  const std::string before = inspect();

  daemon_->kill_hard();
  start({}, bin);
  ASSERT_TRUE(eventually([&] { return lines_of("echo ready").size() == 2; }, 120s)) << diag();
  ctl_->send("ContainerList", list);
  // The pass that the list runs at once derives no command.
  ASSERT_TRUE(eventually([&] { return daemon_->output().find("num cmds: ") != std::string::npos; }, 90s)) << diag();
  const std::string out = daemon_->output();
  EXPECT_EQ(out.substr(out.find("num cmds: "), 13), "num cmds: 0 .") << diag();
  EXPECT_EQ(inspect(), before) << "created or started again";
}

}  // namespace
}  // namespace tarn
