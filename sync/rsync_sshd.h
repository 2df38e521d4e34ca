// The copy-access sshd: one sshd on the top port of the host port range that
// serves the keys files of the rsync copy access. The daemon writes the
// sshd's whole configuration itself (the host's sshd_config is not read, so
// no host account gets password logins on the public top port), starts it as
// an argument vector, and finds it again by its pid file, checked against
// /proc, never by parsing the process table.
//
// Runs in a forked child of the timer job; touches only files under the
// state root's .ssh/ directory, the run directory and the processes it
// checked.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "create/rsync.h"

namespace tarn {

// What one source can hold of the copy-access sshd before logging in:
// unauthenticated connections per source (an IPv4 address, or an IPv6 /56,
// what one customer of a provider usually holds: its 256 /64s are one
// source), and of all sources together: from kStartupsBegin on new ones are
// refused at random (kStartupsRate %, rising), at kStartupsFull all, so that
// a hundred sources only begin to slow the others' logins and two hundred
// are needed to stop them (each such connection costs about 1.6 MiB); and
// how long a connection may take to log in.
constexpr int kStartupsPerSource = 10;
constexpr int kSourceBitsIPv4 = 32;
constexpr int kSourceBitsIPv6 = 56;
constexpr int kStartupsBegin = 1000;
constexpr int kStartupsRate = 30;
constexpr int kStartupsFull = 2000;
constexpr int kLoginGraceSeconds = 20;
// Seconds a logged-in connection may hold no channel (`ssh -N`) before sshd
// ends it: a client opens its session at once.
constexpr int kUnusedConnectionSeconds = 5;

struct SshdSetup {
  std::string state_root = "/var/lib/tarnix_ostrid";
  std::string sshd = "/usr/sbin/sshd";
  std::string host_key_dir = "/etc/ssh";
  // sshd's privilege-separation directory; made (0755) when missing.
  std::string run_dir = "/run/sshd";
  std::string proc_root = "/proc";
  // Empty: every address (the production form); tests use the loopback.
  std::string listen_address;
  // How long to wait for a started sshd to listen, and for an ended one to go.
  int wait_ms = 10000;
  // The one account renters log in as (the keys files name every key for
  // every account).
  std::string login = "root";
  // Seconds of silence after which a copy session ends.
  int idle_seconds = kCopyIdleSeconds;
  // Seconds a logged-in connection may hold no channel.
  int unused_connection_seconds = kUnusedConnectionSeconds;
};

// The configuration lines that end a copy session within `idle_seconds` of
// silence: a channel nothing crossed for that long is closed (a client that
// never sends anything leaves rsync waiting for its greeting, which rsync's
// own timeout does not cover), and a client that stops answering is
// dropped.
std::string copy_session_bounds(int idle_seconds);

// The configuration lines that bound what one source or connection holds:
// unauthenticated connections per source and in all (so one source that
// floods the port leaves the others their logins), the time to log in, and
// the time a logged-in connection may hold no channel.
std::string copy_connection_bounds(int unused_connection_seconds);

// Files under <state root>/.ssh/.
std::string sshd_config_path(const SshdSetup& s);
std::string sshd_pid_path(const SshdSetup& s);

// The configuration text for `port`: Port, the two keys files, logins of
// the copy login only, no password or keyboard-interactive logins, PAM on
// (a locked account would otherwise be refused even with a key), the pid
// file, the session and connection bounds, the host keys found in
// host_key_dir.
std::string sshd_config_text(int port, const SshdSetup& s);

// A copy login sshd's AllowUsers takes as one account name: a lower-case
// letter or "_", then up to 31 lower-case letters, digits, "_" or "-" (no
// pattern, host part or blank).
bool is_login_name(const std::string& name);

// A process id from a pid file's text that may be signalled: one number
// greater than 1, not in the caller's process group.
std::optional<pid_t> checked_pid(const std::string& text);

// True when the process runs `sshd` (its /proc exe) with our configuration:
// its command line is `sshd -f config`, or the title the listening sshd
// gives itself, "sshd: SSHD -f CONFIG [listener] ...".
bool is_our_sshd(pid_t pid, const SshdSetup& s);

// Processes holding a listening TCP socket (IPv4 or IPv6) on `port`.
std::vector<pid_t> port_holders(int port, const std::string& proc_root = "/proc");

// Makes `dir` (0755) when missing; true when it is a directory afterwards.
bool ensure_run_dir(const std::string& dir);

// Ensures our sshd listens on `port`: false when port < 1 or the login is no
// account name (nothing runs, logged), or when it does not run and listen
// afterwards. The sshd it starts may hold a descriptor for every connection
// that has not logged in yet (the caller's limit is raised to that, up to
// its hard limit; logged when it cannot be).
bool launch_rsync_sshd(int port, const SshdSetup& s = {});

}  // namespace tarn
