#include "tests/support/rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

namespace {

// Why `dir`, or a directory on the way to it, is no place for the tests'
// directories (the tests run as root and run programs from them): it is a
// link or no directory, another account owns it, or others can write it
// without the sticky bit that keeps them from renaming what is ours. Empty
// when it is fit.
std::string unfit_dir(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return "not an absolute path";
  std::string path;
  std::size_t at = 0;
  while (at != std::string::npos) {
    const std::size_t next = dir.find('/', at + 1);
    path = dir.substr(0, next);
    at = next;
    if (path.empty() || path.back() == '/') continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return path + " is missing";
    if (S_ISLNK(st.st_mode)) return path + " is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return path + " is not a directory";
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
      return path + " belongs to uid " + std::to_string(st.st_uid);
    if ((st.st_mode & 022) && !(st.st_mode & S_ISVTX)) {
      char mode[16];
      std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
      return "others can write " + path + " (mode " + mode + ")";
    }
  }
  return std::string();
}

}  // namespace

std::string temp_dir(const std::string& tag) {
  // Under the rig's directory, which is root's alone; without the rig, fresh
  // in /tmp: a fixed name there is one another account can make first.
  const std::string rig_dir = get("OSTRID_RIG_DIR");
  std::string root = "/tmp";
  std::string prefix = "ostrid-";
  if (!rig_dir.empty()) {
    root = rig_dir + "/scratch";
    prefix.clear();
    ::mkdir(root.c_str(), 0755);
  }
  const std::string why = unfit_dir(root);
  if (!why.empty()) {
    std::fprintf(stderr, "temp_dir: refusing the scratch root %s: %s\n", root.c_str(), why.c_str());
    return std::string();
  }
  std::string templ = root + "/" + prefix + tag + ".XXXXXX";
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

std::set<std::string> my_children() {
  std::ifstream in("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/children");
  std::set<std::string> out;
  std::string pid;
  while (in >> pid) out.insert(pid);
  return out;
}

}  // namespace rig
