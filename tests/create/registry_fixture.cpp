/*
 * Runs a private docker-registry for tests on a free loopback port, with logins taken from an
 * htpasswd file built by the htpasswd tool. The constructor stops at the first step that fails,
 * which leaves ok() false. If it gets as far as forking, it polls /v2/ for up to 30 seconds and
 * counts a 401 answer as "up". The destructor signals the child's process group only while a child
 * pid is still recorded, then removes the scratch directory.
 */
#include "tests/create/registry_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "foundation/quote.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace creat_test {

PrivateRegistry::PrivateRegistry(const std::vector<std::pair<std::string, std::string>>& accounts) {
  dir_ = rig::temp_dir("registry");
  if (dir_.empty()) return;
  std::string htpasswd = dir_ + "/htpasswd";
  for (size_t i = 0; i < accounts.size(); ++i) {
    // -i: the password on standard input, so this test's own set-up never
    // passes it through a shell either.
    rig::write_file(dir_ + "/pw", accounts[i].second);
    // The first account passes -c so htpasswd creates the file, and later ones append to it. If
    // htpasswd fails, the constructor returns before forking, so pid_ stays -1 and the destructor
    // only removes the directory.
    if (rig::sh("htpasswd -B -i " + std::string(i == 0 ? "-c " : "") + tarn::shell_quote(htpasswd) + " " +
                tarn::shell_quote(accounts[i].first) + " < " + tarn::shell_quote(dir_ + "/pw") +
                " 2>/dev/null") != 0)
      return;
  }
  ::unlink((dir_ + "/pw").c_str());
  int port = rig::free_port();
  address_ = "127.0.0.1:" + std::to_string(port);
  rig::write_file(dir_ + "/config.yml", "version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n"
                                        "    rootdirectory: " + dir_ + "/data\nhttp:\n  addr: " + address_ +
                                        "\nauth:\n  htpasswd:\n    realm: creat-test\n    path: " + htpasswd + "\n");
  pid_ = ::fork();
  // In the child, setpgid makes it the leader of its own process group, so the destructor's
  // kill(-pid_) also reaches anything the registry starts.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    std::string cfg = dir_ + "/config.yml";
    std::string log = dir_ + "/registry.log";
    // Exit status 126 means the log could not be opened; 127 means docker-registry could not be
    // executed.
    if (!std::freopen(log.c_str(), "a", stdout) || !std::freopen(log.c_str(), "a", stderr)) ::_exit(126);
    ::execlp("docker-registry", "docker-registry", "serve", cfg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    std::string code;
    rig::sh("curl -s -o /dev/null -w '%{http_code}' --connect-timeout 1 --max-time 2 http://" + address_ + "/v2/",
            &code);
    // A 401 proves the registry is listening and enforcing the htpasswd realm.
    if (code == "401") {
      ok_ = true;
      return;
    }
    // If the child has already exited, it is reaped here and pid_ is cleared, so the destructor
    // neither signals nor waits on a pid that may have been reused.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

PrivateRegistry::~PrivateRegistry() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // The directory holds the password scratch file, the config, the log and the registry data, and
  // all of it is removed.
  if (!dir_.empty()) rig::sh("rm -rf " + tarn::shell_quote(dir_));
}

}  // namespace creat_test
