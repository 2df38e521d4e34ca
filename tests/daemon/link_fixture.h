// Shared set-up of the controller-link tests: a daemon in a directory of its
// own (working directory, state root, trust bundle), and a plain loopback
// listener that plays a controller's TCP end.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "daemon/Ostrid.h"
#include "foundation/CertHelper.h"
#include "foundation/fileutil.h"
#include "tests/support/rig.h"

namespace tarn::testing {

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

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
    write_text(state + "/tls/tarn-trust-bundle.pem", ca_pem.empty() ? std::string("no certificate\n") : ca_pem);
    write_text(state + "/tls/tarn-trust-bundle.ts", std::to_string(std::time(nullptr)));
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

inline std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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

}  // namespace tarn::testing
