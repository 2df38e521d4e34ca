/*
 * Starts the Python server as a child process, learns its port from a file the server writes, and
 * talks with it only through files in the test's directory: routes.json is rewritten whole on
 * every route change, requests.jsonl is read back and parsed line by line, and the log is quoted
 * in start-up errors. stop_ ends the child with SIGTERM, then SIGKILL after a grace period.
 */
#include "tests/support/web_standin.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/scratch.h"

namespace standin {
namespace {

// The server reads the table on every request: it must never see half of it.
void write_atomically(const std::string& path, const std::string& text) {
  // The temporary file sits in the same directory, so the rename replaces the table in one step.
  std::string tmp = path + ".tmp";
  {
    // The inner scope closes and flushes the stream before the rename.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace

WebStandin::WebStandin(std::string dir, Options opts) : dir_(std::move(dir)) {
  tls_ = !opts.cert.empty() && !opts.key.empty();
  // The port file is removed before the start, so one left by an earlier run is never taken for
  // this server's port.
  const std::string port_file = dir_ + "/web_standin.port";
  const std::string log_file = dir_ + "/web_standin.log";
  ::unlink(port_file.c_str());
  // The table exists before the server starts, so its first requests already find one.
  set_routes(nlohmann::json::object());

  // Port 0 lets the server pick a free port, which it then writes to the port file.
  std::vector<std::string> args{"python3", OSTRID_SOURCE_DIR "/tests/standins/web_standin.py",
                                "--port", "0",
                                "--routes", dir_ + "/routes.json",
                                "--record", dir_ + "/requests.jsonl",
                                "--port-file", port_file};
  if (tls_) args.insert(args.end(), {"--tls", opts.cert, opts.key});
  std::vector<char*> argv;
  // argv points into the strings of args, which stay alive until execvp.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("web stand-in: fork failed");
  if (pid_ == 0) {
    ::signal(SIGCHLD, SIG_DFL);
    // When the log cannot be opened, the child keeps the streams it inherited.
    int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }

  // Polls every 20 ms for at most 60 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = rig::read_file(port_file);
    if (!text.empty()) {
      port_ = std::stoi(text);
      return;
    }
    int status = 0;
    // This waitpid reaps the ended child, so pid_ is cleared and nothing is left to signal.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("web stand-in ended before listening: " + rig::read_file(log_file));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A constructor that throws gets no destructor call, so the child is stopped here.
  stop_();
  throw std::runtime_error("web stand-in did not report its port: " + rig::read_file(log_file));
}

WebStandin::~WebStandin() { stop_(); }

void WebStandin::stop_() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 250 tries 20 ms apart give the server about 5 s to exit on SIGTERM.
  for (int i = 0; i < 250; ++i) {
    // A caller that ignores SIGCHLD never sees the status: ECHILD is the end.
    const pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string WebStandin::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void WebStandin::set_routes(const nlohmann::json& routes) {
  // routes_ keeps the whole table, so set_route and remove_route change one key and write
  // everything again.
  routes_ = routes;
  write_atomically(dir_ + "/routes.json", routes_.dump());
}

void WebStandin::set_route(const std::string& method_path, const nlohmann::json& answer) {
  routes_[method_path] = answer;
  write_atomically(dir_ + "/routes.json", routes_.dump());
}

void WebStandin::remove_route(const std::string& method_path) {
  routes_.erase(method_path);
  write_atomically(dir_ + "/routes.json", routes_.dump());
}

std::vector<nlohmann::json> WebStandin::requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(rig::read_file(dir_ + "/requests.jsonl"));
  std::string line;
  while (std::getline(lines, line)) {
    // A line that is not valid JSON makes parse throw.
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::vector<nlohmann::json> WebStandin::requests(const std::string& method, const std::string& path) const {
  std::vector<nlohmann::json> out;
  for (auto& r : requests()) {
    std::string p = r.value("path", "");
    // The query is dropped before comparing: "/a?x=1" matches the path "/a".
    p = p.substr(0, p.find('?'));
    if (r.value("method", "") == method && p == path) out.push_back(r);
  }
  return out;
}

void WebStandin::clear_requests() {
  // Opening with trunc empties the record; the stream closes at once.
  std::ofstream f(dir_ + "/requests.jsonl", std::ios::trunc);
}

}  // namespace standin
