#include "tests/support/rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

namespace rig {

std::string get(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool available() { return !get("OSTRID_RIG_DIR").empty(); }

bool required() {
  return get("OSTRID_REQUIRE_RIG") == "1" || get("CI") == "true";
}

std::string temp_dir(const std::string& tag) {
  std::string root = get("OSTRID_RIG_DIR");
  if (root.empty()) root = "/tmp";
  root += "/scratch";
  ::mkdir(root.c_str(), 0755);
  std::string templ = root + "/" + tag + ".XXXXXX";
  if (!::mkdtemp(templ.data())) return std::string();
  return templ;
}

unsigned long unique_instance_number() {
  static std::atomic<unsigned long> counter{0};
  std::random_device rd;
  // High digits from the process and a random draw, low from a counter: two
  // test programs running at once do not collide.
  unsigned long base = (static_cast<unsigned long>(::getpid()) % 100000) * 100000 +
                       (rd() % 1000) * 100;
  return 900000000000UL + base + (counter++ % 100);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

int sh(const std::string& cmd, std::string* out) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int st = ::pclose(p);
  if (out) *out = text;
  if (st == -1) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int engine_cpus() {
  std::string out;
  if (sh("docker info --format '{{.NCPU}}' 2>/dev/null", &out) == 0) {
    try {
      const int n = std::stoi(out);
      if (n > 0) return n;
    } catch (const std::exception&) {
    }
  }
  return static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace rig
