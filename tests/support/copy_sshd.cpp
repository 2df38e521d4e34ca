/*
 * Runs a private sshd for a test. The constructor makes a directory under /var/lib with mkdtemp
 * and leaves `root` empty when that fails. start() makes a host key, writes a config, launches
 * sshd through spawn_logged and waits until sshd's own log reports the port. make_key() puts
 * client key pairs under keys/, and ssh() builds the client command for one of them. The
 * destructor terminates sshd and removes the tree. The expected order is: construct, check ok(),
 * make keys, start(), then run ssh().
 */
#include "tests/support/copy_sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "foundation/private_files.h"
#include "sync/rsync_sshd.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

extern char** environ;

namespace rig {

namespace {

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// The file actions run in the child in the order added: stdin first, then fd 1 opened on the log,
// then fd 2 duplicated from fd 1. The dup2 must come after the open, or stderr would keep the old
// stdout.
pid_t spawn_logged(const std::vector<std::string>& argv, const std::string& log, int in) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0)
    posix_spawn_file_actions_adddup2(&fa, in, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  // A process group of 0 makes the child lead a new group whose id is its own pid.
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&at, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so argv[0] must be a full path. On failure the caller gets
  // -1.
  if (posix_spawn(&pid, args[0], &fa, &at, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  return pid;
}

std::string CopySshd::missing() {
  std::string out;
  // Each tool that is absent or not executable adds " path". For example, lacking rsync and not
  // being root gives " /usr/bin/rsync root".
  for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen", "/usr/bin/rsync", "/usr/bin/bwrap",
                           "/usr/bin/sudo", "/usr/sbin/visudo"})
    if (::access(tool, X_OK) != 0) out += std::string(" ") + tool;
  if (::geteuid() != 0) out += " root";
  return out;
}

CopySshd::CopySshd(const std::string& tag) {
  // mkdtemp fills in the XXXXXX in place, which is why the string's own buffer is passed.
  std::string templ = "/var/lib/ostrid-" + tag + ".XXXXXX";
  if (!::mkdtemp(templ.data())) return;
  // If the chmod fails, the directory is removed and `root` stays empty, so ok() is false and the
  // destructor removes nothing.
  if (::chmod(templ.c_str(), 0755) != 0) {
    ::rmdir(templ.c_str());
    return;
  }
  root = templ;
  data_dir = root + "/data/";
  keys_file = root + "/.ssh/authorized_keys";
  // These subdirectories hold the data, the keys file, the client key pairs and the sessions'
  // home.
  for (const char* d : {"/data", "/.ssh", "/keys", "/home"}) ::mkdir((root + d).c_str(), 0755);
}

CopySshd::~CopySshd() {
  // This blocks until sshd has exited before the tree under it is removed.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!root.empty()) tarn::remove_tree(root);
}

bool CopySshd::start(const std::vector<std::string>& keys_files, int idle_seconds, int unused_connection_seconds) {
  std::string files;
  // An empty list falls back to keys_file. Each path gets a leading space, so two files give
  // "AuthorizedKeysFile /a /b".
  for (const auto& f : keys_files.empty() ? std::vector<std::string>{keys_file} : keys_files) files += " " + f;
  if (sh("ssh-keygen -q -t ed25519 -N '' -f " + root + "/hostkey") != 0) {
    error_ = "no host key";
    return false;
  }
  ::mkdir("/run/sshd", 0755);  // privilege separation; sshd exits 255 without it
  const std::string conf = root + "/sshd_config", log = root + "/sshd.log";
  // There are up to five tries, each with a new port and a rewritten config. A port that was free
  // when picked can be taken before sshd binds it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = free_port();
    std::string listen = "ListenAddress 127.0.0.1\n";
    for (const auto& a : also_listen) listen += "ListenAddress " + a + "\n";
    write_file(conf, listen + "Port " + std::to_string(port) + "\nHostKey " + root +
                         "/hostkey\nAuthorizedKeysFile" + files +
                         "\nStrictModes yes\nPermitRootLogin prohibit-password\nPubkeyAuthentication yes\n"
                         "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\nPidFile none\n"
                         "LogLevel VERBOSE\n" +
                         // A forced command runs through the account's shell, and bash
                         // reads ~/.bashrc when sshd starts it: the sessions log in with
                         // an empty home of their own, so what this machine's root runs
                         // at each login (a tool's set-up that can wait on a lock of its
                         // own for a minute) never delays or steers them.
                         "SetEnv HOME=" + root + "/home\n" + tarn::copy_session_bounds(idle_seconds) +
                         tarn::copy_connection_bounds(unused_connection_seconds));
    // -D keeps sshd in the foreground, so `pid` is the server itself. -e sends its log to stderr,
    // which lands in the log file read below.
    pid_t pid = spawn_logged({"/usr/sbin/sshd", "-D", "-e", "-f", conf}, log);
    if (pid <= 0) break;
    // Each try polls every 20 ms for up to 20 seconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      // Setting pid to -1 keeps the exited server from being killed below.
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {  // the port was taken meanwhile: the next one
        pid = -1;
        break;
      }
      // Our sshd's own word that it holds the port: a connection alone could
      // reach another test's server that took the same free port.
      if (read_file(log).find("Server listening on 127.0.0.1 port " + std::to_string(port) + ".") !=
              std::string::npos &&
          accepts(port)) {
        // pid_ is set only here, so pid() stays -1 after a failed start.
        pid_ = pid;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On a timeout the server is killed and reaped before the next port is tried.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The log is opened for appending, so this text holds the output of every try.
  error_ = "sshd did not start: " + read_file(log);
  return false;
}

std::string CopySshd::make_key(const std::string& name, const std::string& type) {
  const std::string path = root + "/keys/" + name;
  // The key pair is written to keys/name and keys/name.pub with the comment name@client. On
  // failure the result is "".
  if (sh("ssh-keygen -q -t " + type + " -N '' -C " + name + "@client -f " + path) != 0) return "";
  std::string pub = read_file(path + ".pub");
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  return pub;
}

std::string CopySshd::ssh(const std::string& name) const {
  // -F /dev/null ignores any user config. Host key checking is off because start() makes a new
  // host key each time. BatchMode makes the client fail instead of prompting.
  return "ssh -F /dev/null -i " + root + "/keys/" + name + " -p " + std::to_string(port) +
         " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes"
         " -o IdentitiesOnly=yes -o LogLevel=ERROR -o ConnectTimeout=20";
}

}  // namespace rig
