/*
 * Keeps one sshd serving the copy access and builds its configuration text from the setup. A
 * running sshd may stay only when its pid file passes checks against /proc (exe link and command
 * line) and that pid holds a listening socket on the port. Listening sockets are found by taking
 * inodes from /proc/net/tcp and tcp6 and matching them against each process's descriptor links.
 * Otherwise the old sshd is ended, other port holders are killed, the configuration is rewritten,
 * and sshd is started and polled until it listens.
 */
#include "sync/rsync_sshd.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/trim.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/exec.h"
#include "foundation/fileutil.h"
#include "foundation/log.h"
#include "foundation/private_files.h"

namespace tarn {
namespace {

std::string ssh_dir(const SshdSetup& s) { return s.state_root + "/.ssh"; }

bool all_digits(const std::string& t) {
  if (t.empty()) return false;
  for (unsigned char ch : t)
    if (!std::isdigit(ch)) return false;
  return true;
}

// Inodes of listening TCP sockets on `port` in one /proc/net table.
void listening_inodes(const std::string& table, int port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  // The first line holds column titles. A missing table yields no lines, so no inodes.
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, tmo, inode;
    if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> tmo >> inode)) continue;
    // 0A is the kernel's TCP listen state, so connected sockets on the same port are ignored.
    if (st != "0A") continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The local address ends in the port in hexadecimal: "0100007F:1F90" gives 0x1F90 = 8080.
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
  }
}

// The "Port N" of a configuration text, -1 when none.
int configured_port(const std::string& text) {
  // Used only in the restart log line. An empty or missing configuration gives -1.
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Port ", 0) == 0) return std::atoi(line.c_str() + 5);
  return -1;
}

template <class Pred>
bool wait_until(int ms, Pred done) {
  // Polls every 20 ms. The predicate is tried before the deadline check, so even with ms 0 it runs
  // once.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A process counts as gone once signal 0 can no longer be delivered to it.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0; }

// The listening sshd keeps a descriptor for each connection that has not
// logged in yet; at its descriptor limit it stops accepting, which would
// stop the logins of everyone well before the startup bound.
void leave_room_for_startups() {
  // With kStartupsFull 2000 this asks for 2064 descriptors. The soft limit is raised at most to
  // the hard limit.
  constexpr rlim_t kWanted = kStartupsFull + 64;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kWanted) return;
  limit.rlim_cur = std::min<rlim_t>(kWanted, limit.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < kWanted)
    get_deflog()->warn("launch_rsync_sshd: descriptor limit {} is below the {} the startup bound needs",
                       limit.rlim_cur, kWanted);
}

}  // namespace

std::string sshd_config_path(const SshdSetup& s) { return ssh_dir(s) + "/rsync_sshd_config"; }
std::string sshd_pid_path(const SshdSetup& s) { return ssh_dir(s) + "/rsync_sshd.pid"; }

std::string copy_session_bounds(int idle_seconds) {
  // Clamped to at least one second. Idle 60 gives ClientAliveInterval 15 and ChannelTimeout
  // session:*=60; 0 or less gives 1 and 1.
  const int seconds = std::max(idle_seconds, 1);
  // Unanswered probes every quarter of the time: an unresponsive client is
  // dropped after about the whole of it.
  return "ClientAliveInterval " + std::to_string(std::max(seconds / 4, 1)) + "\nClientAliveCountMax 3\n" +
         "ChannelTimeout session:*=" + std::to_string(seconds) + "\n";
}

std::string copy_connection_bounds(int unused_connection_seconds) {
  // With the header's constants and 5 seconds, this gives, one per line: PerSourceMaxStartups 10,
  // PerSourceNetBlockSize 32:56, MaxStartups 1000:30:2000, LoginGraceTime 20,
  // UnusedConnectionTimeout 5.
  return "PerSourceMaxStartups " + std::to_string(kStartupsPerSource) + "\nPerSourceNetBlockSize " +
         std::to_string(kSourceBitsIPv4) + ":" + std::to_string(kSourceBitsIPv6) + "\n" +
         "MaxStartups " + std::to_string(kStartupsBegin) + ":" + std::to_string(kStartupsRate) + ":" +
         std::to_string(kStartupsFull) + "\nLoginGraceTime " + std::to_string(kLoginGraceSeconds) + "\n" +
         "UnusedConnectionTimeout " + std::to_string(std::max(unused_connection_seconds, 1)) + "\n";
}

std::string sshd_config_text(int port, const SshdSetup& s) {
  // The caller compares this text byte for byte with the file on disk, so any setting change
  // forces a restart.
  std::string t = "Port " + std::to_string(port) + "\n";
  if (!s.listen_address.empty()) t += "ListenAddress " + s.listen_address + "\n";
  t += "AuthorizedKeysFile " + ssh_dir(s) + "/authorized_keys " + ssh_dir(s) + "/authorized_keys_python\n";
  t += "AllowUsers " + s.login + "\n";
  t += "PasswordAuthentication no\n";
  t += "KbdInteractiveAuthentication no\n";
  t += "UsePAM yes\n";
  t += "PidFile " + sshd_pid_path(s) + "\n";
  t += copy_session_bounds(s.idle_seconds);
  t += copy_connection_bounds(s.unused_connection_seconds);
  // Only key files this process can read are named. A key type missing on the host is left out.
  for (const char* k : {"ssh_host_rsa_key", "ssh_host_ecdsa_key", "ssh_host_ed25519_key"}) {
    const std::string path = s.host_key_dir + "/" + k;
    if (::access(path.c_str(), R_OK) == 0) t += "HostKey " + path + "\n";
  }
  return t;
}

std::optional<pid_t> checked_pid(const std::string& text) {
  const std::string t = boost::algorithm::trim_copy(text);
  // At most nine digits keeps the value inside pid_t. Signs, inner blanks and empty text are
  // refused.
  if (!all_digits(t) || t.size() > 9) return std::nullopt;
  const long v = std::strtol(t.c_str(), nullptr, 10);
  // 0 is refused because kill on 0 would signal the caller's own process group; 1 is refused
  // because it is init.
  if (v <= 1) return std::nullopt;
  const pid_t pid = static_cast<pid_t>(v);
  const pid_t group = ::getpgid(pid);
  // getpgid fails for a pid that does not exist. A process in the caller's own group is refused,
  // so the caller never signals itself or its group.
  if (group < 0 || group == ::getpgrp()) return std::nullopt;
  return pid;
}

bool is_our_sshd(pid_t pid, const SshdSetup& s) {
  const std::string proc = s.proc_root + "/" + std::to_string(pid);
  char exe[4096];
  // The exe link must match the configured sshd path exactly. An exe link that cannot be read
  // counts as not ours.
  ssize_t n = ::readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
  if (n <= 0 || std::string(exe, static_cast<size_t>(n)) != s.sshd) return false;
  const std::string cmdline = ::file_to_string(proc + "/cmdline");
  const std::string nul(1, '\0');
  // /proc cmdline separates arguments with NUL and ends with one; with the defaults this is
  // "/usr/sbin/sshd", "-f" and the configuration path.
  if (cmdline == s.sshd + nul + "-f" + nul + sshd_config_path(s) + nul) return true;
  // The listening sshd retitles itself: "sshd: SSHD -f FILE [listener] ...".
  return cmdline.rfind("sshd: " + s.sshd + " -f " + sshd_config_path(s) + " [listener]", 0) == 0;
}

std::vector<pid_t> port_holders(int port, const std::string& proc_root) {
  std::set<std::string> inodes;
  listening_inodes(proc_root + "/net/tcp", port, inodes);
  listening_inodes(proc_root + "/net/tcp6", port, inodes);
  std::vector<pid_t> out;
  // With no listening socket on the port, the scan of every process is skipped.
  if (inodes.empty()) return out;
  std::set<std::string> wanted;
  for (const auto& i : inodes) wanted.insert("socket:[" + i + "]");
  DIR* d = ::opendir(proc_root.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (!all_digits(e->d_name)) continue;
    const std::string fd_dir = proc_root + "/" + e->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    bool holds = false;
    while (dirent* f = ::readdir(fds)) {
      char target[128];
      // Socket descriptors read as "socket:[INODE]", the form built above. A process is listed
      // once, however many matching descriptors it holds.
      ssize_t n = ::readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      if (wanted.count(std::string(target, static_cast<size_t>(n)))) {
        holds = true;
        break;
      }
    }
    ::closedir(fds);
    if (holds) out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
  }
  ::closedir(d);
  return out;
}

bool ensure_run_dir(const std::string& dir) {
  // chmod runs after a successful mkdir so the umask cannot narrow the mode. An existing directory
  // keeps its mode.
  if (::mkdir(dir.c_str(), 0755) == 0) ::chmod(dir.c_str(), 0755);
  return tarn::is_directory(dir.c_str());
}

bool is_login_name(const std::string& name) {
  // For example, "root" and "_svc-1" pass; "Root", "1abc", "user@host" and "a b" fail.
  if (name.empty() || name.size() > 32 || !(std::islower(static_cast<unsigned char>(name[0])) || name[0] == '_'))
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (std::islower(b) || std::isdigit(b) || c == '_' || c == '-');
  });
}

bool launch_rsync_sshd(int port, const SshdSetup& s) {
  auto log = get_deflog();
  if (port < 1) return false;
  if (!is_login_name(s.login)) {
    log->error("launch_rsync_sshd: copy login {} is no account name, sshd not started", s.login);
    return false;
  }
  const std::string cfg = sshd_config_path(s);
  const std::string want = sshd_config_text(port, s);
  // Readable by every account: sshd reads the keys files as the user who
  // logs in. Never writable by others (StrictModes).
  ::mkdir(ssh_dir(s).c_str(), 0755);
  const std::string have = ::file_to_string(cfg);
  // The pid file counts only when both checked_pid and is_our_sshd accept it. Otherwise it is
  // treated as no sshd of ours.
  auto pid = checked_pid(::file_to_string(sshd_pid_path(s)));
  if (pid && !is_our_sshd(*pid, s)) pid.reset();
  if (pid) {
    const auto holders = port_holders(port, s.proc_root);
    const bool listens = std::find(holders.begin(), holders.end(), *pid) != holders.end();
    // When nothing changed and the sshd still listens, it is left running untouched.
    if (have == want && listens) return true;
    log->info("launch_rsync_sshd port change {} to {}", configured_port(have), port);
    ::kill(*pid, SIGTERM);
    // SIGTERM first, then SIGKILL when the process outlives wait_ms.
    if (!wait_until(s.wait_ms, [&] { return gone(*pid); })) ::kill(*pid, SIGKILL);
  }
  // Anything else still listening on the port would keep sshd from binding it. Holders that
  // checked_pid refuses (pid 1 or the caller's group) are only logged.
  for (pid_t h : port_holders(port, s.proc_root)) {
    auto ok = checked_pid(std::to_string(h));
    if (!ok) {
      log->warn("launch_rsync_sshd: process {} listens on port {} but may not be signalled", h, port);
      continue;
    }
    log->info("found process listening on port {}: pid {}\nkilling...", port, h);
    ::kill(h, SIGKILL);
  }
  // The result is not checked: a port that stays taken shows up in sshd's exit status or in the
  // final listening check.
  wait_until(s.wait_ms, [&] { return port_holders(port, s.proc_root).empty(); });
  if (!replace_file(cfg, want, 0600)) {
    log->error("launch_rsync_sshd: cannot write {}", cfg);
    return false;
  }
  if (!ensure_run_dir(s.run_dir)) {
    log->error("launch_rsync_sshd: no directory {}", s.run_dir);
    return false;
  }
  // Runs before the start so the new sshd inherits the raised descriptor limit.
  leave_room_for_startups();
  // sshd without -D detaches into the background, so a zero status means it started, not that it
  // already listens.
  auto [status, out] = tarn::execvp_checked_({s.sshd, "-f", cfg}, {});
  log->debug("result: {}", out);
  if (status != 0) {
    log->error("launch_rsync_sshd: {} exited with {}: {}", s.sshd, status, out);
    return false;
  }
  // The pid file is reread on every poll. sshd counts as up only once the file names our sshd and
  // that pid holds the listening socket.
  const bool up = wait_until(s.wait_ms, [&] {
    auto p = checked_pid(::file_to_string(sshd_pid_path(s)));
    if (!p || !is_our_sshd(*p, s)) return false;
    const auto holders = port_holders(port, s.proc_root);
    return std::find(holders.begin(), holders.end(), *p) != holders.end();
  });
  if (!up) log->error("launch_rsync_sshd: sshd does not listen on port {}", port);
  return up;
}

}  // namespace tarn
