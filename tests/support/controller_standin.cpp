#include "tests/support/controller_standin.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <asio.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tests/support/rig.h"
#include "tests/support/scratch.h"

extern char** environ;

namespace tarn::standin {
namespace {

using json = nlohmann::json;
using asio::ip::tcp;
using namespace std::chrono_literals;

using rig::read_file;

// EVP_EncodeBlock writes 4 characters per started 3 bytes plus a NUL, so 5 bytes need 8 + 1; the
// resize to the returned count drops the NUL.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// True once the child is gone; also when the test process ignores SIGCHLD
// and the kernel reaped it already.
bool exited(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return true;
  // When the child was already reaped, waitpid fails, so signal 0 probes whether the pid still
  // exists.
  return r < 0 && ::kill(pid, 0) != 0;
}

// Records lack "type" and "partial" unless they apply, so these default to "" and false.
Line to_line(const json& r) {
  Line l;
  l.conn = r.at("conn").get<int>();
  l.via = r.at("via").get<std::string>();
  l.text = r.at("line").get<std::string>();
  l.type = r.value("type", "");
  l.partial = r.value("partial", false);
  return l;
}

}  // namespace

ControllerStandin::ControllerStandin(Options options) : dir_(options.dir) {
  if (dir_.empty()) {
    dir_ = rig::temp_dir("controller");
    if (dir_.empty()) throw std::runtime_error("controller stand-in: cannot make a directory");
    own_dir_ = true;
  }
  const std::string port_file = dir_ + "/port";
  const std::string control_file = dir_ + "/control_port";
  // Removing old port files keeps the poll below from reading the ports of an earlier run in the
  // same directory.
  std::filesystem::remove(port_file);
  std::filesystem::remove(control_file);

  // The program exits at once unless its parent's pid matches --parent-pid, and it gets SIGTERM
  // when the spawning thread ends.
  std::vector<std::string> args = {std::string(OSTRID_STANDIN_DIR) + "/controller_standin",
                                   "--port", "0",
                                   "--port-file", port_file,
                                   "--control-port-file", control_file,
                                   "--record", record_path(),
                                   "--parent-pid", std::to_string(::getpid())};
  if (!options.cert.empty() || !options.key.empty()) {
    args.insert(args.end(), {"--cert", options.cert, "--key", options.key});
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is opened on the log in append mode and 2 is duplicated from it, so both streams
  // land in one file.
  posix_spawn_file_actions_addopen(&actions, 1, log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawn takes argv[0] as a path and does not search PATH; it returns an error number
  // rather than setting errno.
  int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("controller stand-in: cannot start " + args[0] + ": " + std::strerror(rc));
  }

  // The program writes each port file through a rename once it listens.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    if (std::filesystem::exists(port_file) && std::filesystem::exists(control_file)) {
      port_ = std::stoi(read_file(port_file));
      control_port_ = std::stoi(read_file(control_file));
      return;
    }
    // Setting pid_ to -1 keeps stop() from signalling a pid that is already gone.
    if (exited(pid_)) {
      pid_ = -1;
      throw std::runtime_error("controller stand-in exited at start: " + read_file(log_path()));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // A constructor that throws never runs the destructor, so the child is stopped here.
      stop();
      throw std::runtime_error("controller stand-in did not start: " + read_file(log_path()));
    }
    std::this_thread::sleep_for(10ms);
  }
}

ControllerStandin::~ControllerStandin() {
  stop();
  if (own_dir_) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void ControllerStandin::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The program exits with status 0 on SIGTERM; a blocking waitpid after SIGKILL reaps it.
  while (!exited(pid_)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid_ = -1;
}

// Connecting and writing block with no limit; only reading the answer is bounded, because run_for
// returns once the read handler has run or the time is up.
json ControllerStandin::command(const json& cmd, int timeout_ms) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(control_port_)));
  asio::write(sock, asio::buffer(cmd.dump() + "\n"));

  std::string in;
  asio::error_code ec;
  bool done = false;
  asio::async_read_until(sock, asio::dynamic_buffer(in), '\n', [&](const asio::error_code& e, size_t) {
    ec = e;
    done = true;
  });
  io.run_for(std::chrono::milliseconds(timeout_ms));
  if (!done) throw std::runtime_error("controller stand-in: no answer to " + cmd.value("cmd", std::string()));
  if (ec) throw std::runtime_error("controller stand-in: control link: " + ec.message());

  // async_read_until may read past the newline, so only the first line is parsed.
  json answer = json::parse(in.substr(0, in.find('\n')));
  // The whole answer goes into the message, so a timed-out wait shows what did arrive.
  if (!answer.value("ok", false)) {
    throw std::runtime_error("controller stand-in: " + cmd.value("cmd", std::string()) + ": " +
                             answer.value("error", std::string("failed")) + " " + answer.dump());
  }
  return answer;
}

void ControllerStandin::send(const std::string& type, const json& msg) {
  command({{"cmd", "send"}, {"type", type}, {"msg", msg}});
}

void ControllerStandin::send_raw(const std::string& bytes, const std::vector<size_t>& chunks, int pause_ms) {
  // The budget grows with the pauses: 3 chunks at 200 ms give 30000 + 600 = 30600 ms.
  int pauses = chunks.empty() ? 0 : static_cast<int>(chunks.size());
  command({{"cmd", "send_raw"}, {"data_b64", base64(bytes)}, {"chunks", chunks}, {"pause_ms", pause_ms}},
          30000 + pauses * pause_ms);
}

void ControllerStandin::drop(bool reset) { command({{"cmd", "drop"}, {"reset", reset}}); }

void ControllerStandin::refuse(bool on, const std::string& which) {
  command({{"cmd", "refuse"}, {"on", on}, {"which", which}});
}

void ControllerStandin::reset_after_accept(bool on, const std::string& which) {
  command({{"cmd", "reset_after_accept"}, {"on", on}, {"which", which}});
}

std::vector<Line> ControllerStandin::wait_lines(size_t count, int timeout_ms, const std::string& type) {
  json cmd = {{"cmd", "wait_lines"}, {"count", count}, {"timeout_ms", timeout_ms}};
  if (!type.empty()) cmd["type"] = type;
  // Ten extra seconds let the program's own timed-out answer, with its lines, arrive before this
  // read gives up.
  json answer = command(cmd, timeout_ms + 10000);
  std::vector<Line> out;
  for (const auto& r : answer.at("lines")) out.push_back(to_line(r));
  return out;
}

// A count of 0 is met at once, so the answer is every recorded line.
std::vector<Line> ControllerStandin::lines() { return wait_lines(0, 0); }

json ControllerStandin::wait_connections(size_t count, int timeout_ms) {
  return command({{"cmd", "wait_connections"}, {"count", count}, {"timeout_ms", timeout_ms}},
                 timeout_ms + 10000)
      .at("connections");
}

json ControllerStandin::connections() { return command({{"cmd", "connections"}}).at("connections"); }

}  // namespace tarn::standin
