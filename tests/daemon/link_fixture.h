// Shared set-up of the controller-link tests: a daemon in a directory of its
// own (working directory, state root, trust bundle), a plain loopback
// listener that plays a controller's TCP end, and a daemon link whose far end
// the test holds.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/Ostrid.h"
#include "foundation/CertHelper.h"
#include "foundation/fileutil.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace tarn::testing {

// Working directory, state root and a trust bundle that needs no download:
// the bundle holds `ca_pem` and its time stamp is fresh.
class DaemonDirs {
 public:
  explicit DaemonDirs(const std::string& tag, const std::string& ca_pem = "") {
    dir = rig::temp_dir(tag);
    work = dir + "/work";
    state = dir + "/state";
    ::mkdir(work.c_str(), 0755);
    ::mkdir(state.c_str(), 0755);
    ::mkdir((state + "/tls").c_str(), 0755);
    saved_ = tarn::trust::settings();
    tarn::trust::settings().state_root = state;
    rig::write_file(state + "/tls/tarn-trust-bundle.pem", ca_pem.empty() ? std::string("no certificate\n") : ca_pem);
    rig::write_file(state + "/tls/tarn-trust-bundle.ts", std::to_string(std::time(nullptr)));
  }
  ~DaemonDirs() {
    tarn::trust::settings() = saved_;
    if (!dir.empty()) rig::sh("rm -rf '" + dir + "'");
  }
  DaemonDirs(const DaemonDirs&) = delete;
  DaemonDirs& operator=(const DaemonDirs&) = delete;

  conf_t conf(const std::string& ip = "", int plain_port = 0) const {
    conf_t c{{"skip_nv", "true"},
             {"skip_dmi", "true"},
             {"installpath", work + "/"},
             {"machineid_fn", "machine_id"}};
    if (!ip.empty()) {
      c["server.ip"] = ip;
      c["server.port"] = std::to_string(plain_port);
    }
    return c;
  }
  // The stand-in of the text-to-JSON script the reports pipe their output
  // through, in the working directory where the daemon looks for it.
  void install_report_script() const {
    rig::write_file(work + "/otxt_tojson.py",
                    rig::read_file(std::string(OSTRID_SOURCE_DIR) + "/tests/standins/otxt_tojson.py"));
    ::chmod((work + "/otxt_tojson.py").c_str(), 0755);
  }
  OstridSeams seams() const {
    OstridSeams s;
    s.state_root = state;
    s.work_dir = work;
    return s;
  }

  std::string cache() const { return ::file_to_string(state + "/controller_connection"); }
  // The current text of a value-store key of the working directory.
  std::string stored(const std::string& key) const { return ::file_to_string(work + "/" + key + "/HEAD"); }

  std::string dir, work, state;

 private:
  tarn::trust::Settings saved_;
};

// A TCP listener on 127.0.0.1 with a port picked by the kernel.
class Listener {
 public:
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection within `ms`, or -1.
  int accept_within(int ms) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }

  int fd = -1;
  int port = 0;
};

// A loopback port with nothing listening on it.
inline int closed_port() {
  Listener l;
  return l.port;
}

// A cleartext link of the daemon whose far end the test holds: a connected
// socket pair, the daemon's end made its current stream.
class PeerLink {
 public:
  explicit PeerLink(Ostrid& o) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    auto ns = std::make_shared<NetStream>();
    ns->plain_->assign(asio::ip::tcp::v4(), sv[0]);
    o.pserver_socket_ = ns;
    o.owner_pid_ = ::getpid();
    peer = sv[1];
  }
  ~PeerLink() { ::close(peer); }
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;

  // Bytes as the controller sends them.
  void write(const std::string& bytes) const {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(peer, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("peer write failed");
      off += static_cast<size_t>(n);
    }
  }

  // One line the daemon wrote, without its newline; "<nothing>" when none
  // came within `ms`, "<closed>" when the daemon's end closed.
  std::string read_line(int ms = 20000) {
    for (;;) {
      auto nl = in_.find('\n');
      if (nl != std::string::npos) {
        std::string line = in_.substr(0, nl);
        in_.erase(0, nl + 1);
        return line;
      }
      if (int got = receive(ms); got <= 0) return got == 0 ? "<nothing>" : "<closed>";
    }
  }

  // Everything the daemon wrote so far, waiting up to `ms` for the first byte.
  std::string take(int ms = 0) {
    while (receive(in_.empty() ? ms : 0) > 0) {
    }
    std::string out;
    out.swap(in_);
    return out;
  }

  int peer = -1;

 private:
  // Appends what arrives within `ms` to in_: 1 when bytes came, 0 on time-out,
  // -1 when the daemon's end closed or failed.
  int receive(int ms) {
    pollfd p{peer, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return 0;
    char buf[65536];
    ssize_t n = ::recv(peer, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    in_.append(buf, static_cast<size_t>(n));
    return 1;
  }

  std::string in_;
};

// Names in a directory, without "." and ".."; none when it cannot be read.
inline std::vector<std::string> dir_entries(const std::string& path) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

}  // namespace tarn::testing
