// A copy-access sshd of a test's own: a root-owned directory under /var/lib
// (sshd's StrictModes refuses a keys file below the world-writable /tmp)
// holding the state root layout (.ssh/, data/), the sessions' empty home
// (home/), a host key, client key pairs,
// and /usr/sbin/sshd on a free loopback port serving the keys files given.
// The sshd is stopped and the directory removed with the holder. Root only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "create/rsync.h"
#include "sync/rsync_sshd.h"

namespace rig {

// Starts argv in a process group of its own, standard input from `in` (from
// /dev/null when -1), standard output and error appended to `log`; -1 when
// it cannot start.
pid_t spawn_logged(const std::vector<std::string>& argv, const std::string& log, int in = -1);

class CopySshd {
 public:
  // What this machine lacks for copy access (programs, root), "" when nothing.
  static std::string missing();

  // Makes the directory; ok() tells whether it could.
  explicit CopySshd(const std::string& tag);
  ~CopySshd();
  CopySshd(const CopySshd&) = delete;
  CopySshd& operator=(const CopySshd&) = delete;

  bool ok() const { return !root.empty(); }

  // Starts sshd serving `keys_files` (default: the state root's keys file),
  // with the session bounds of the copy-access sshd for `idle_seconds` and
  // its connection bounds for `unused_connection_seconds`, and waits until
  // it accepts connections. False with the reason in error().
  bool start(const std::vector<std::string>& keys_files = {}, int idle_seconds = tarn::kCopyIdleSeconds,
             int unused_connection_seconds = tarn::kUnusedConnectionSeconds);

  // The listening sshd, -1 before start().
  pid_t pid() const { return pid_; }

  // A fresh key pair of `type` (ssh-keygen -t) named `name` under keys/; the
  // public key line.
  std::string make_key(const std::string& name, const std::string& type = "ed25519");

  // The ssh command line that logs in with the key pair `name` (no user@host).
  std::string ssh(const std::string& name) const;

  const std::string& error() const { return error_; }

  std::string root;      // the state root: .ssh/, data/, keys/
  std::string data_dir;  // root + "/data/"
  std::string keys_file; // root + "/.ssh/authorized_keys"
  int port = -1;
  // What start() listens on besides 127.0.0.1 (addresses the test made).
  std::vector<std::string> also_listen;

 private:
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace rig
