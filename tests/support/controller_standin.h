// Test-side handle of the controller stand-in program (tests/standins/
// controller_standin.cpp): starts it on free loopback ports, drives it through
// its control port and stops it when the handle goes away.
//
// A daemon under test reaches it through its configuration, server.ip =
// 127.0.0.1 and server.port = plain_port() (the cleartext port, P + 1; TLS is
// on tls_port(), P). To exercise discovery and the trust bundle instead, run
// tests/standins/web_standin.py with --tls OSTRID_SERVER_CERT OSTRID_SERVER_KEY
// and a route "GET /api/v0/controllers/random/" answering {"host":
// "127.0.0.1", "port": tls_port()}, put its https address in the daemon's
// tarn_server file and serve OSTRID_CA_CERT as the bundle under the daemon's
// public_bundle_url; the daemon then finds this stand-in through it.
//
// Calls block the calling thread; several threads may use one handle (each
// call is its own control connection). Make the handle on a thread that
// outlives it: the program ends with the thread that started it. Failures
// (program not starting, control errors, time-outs) throw std::runtime_error.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tarn::standin {

// One line the daemon sent, as the stand-in recorded it.
struct Line {
  int conn = 0;         // connection number, 1 for the first accepted link
  std::string via;      // "tls" or "plain"
  std::string text;     // the line without its newline
  std::string type;     // its "type" when it is a JSON object with one, else ""
  bool partial = false; // bytes without a newline left when the link closed

  nlohmann::json parsed() const { return nlohmann::json::parse(text); }
};

class ControllerStandin {
 public:
  struct Options {
    std::string dir;   // working directory for port, record and log files (made when empty)
    std::string cert;  // TLS certificate chain and key; empty: the TLS port refuses
    std::string key;
  };

  explicit ControllerStandin(Options options);
  ~ControllerStandin();
  ControllerStandin(const ControllerStandin&) = delete;
  ControllerStandin& operator=(const ControllerStandin&) = delete;

  int tls_port() const { return port_; }
  int plain_port() const { return port_ + 1; }
  const std::string& dir() const { return dir_; }
  std::string record_path() const { return dir_ + "/record.jsonl"; }
  std::string log_path() const { return dir_ + "/standin.log"; }

  // One control command and its answer; throws unless the answer is "ok".
  nlohmann::json command(const nlohmann::json& cmd, int timeout_ms = 30000);

  // One framed message {"type","msg"} plus the delimiter, in one write.
  void send(const std::string& type, const nlohmann::json& msg);
  // Bytes as given, split into writes of the given sizes with a pause between.
  void send_raw(const std::string& bytes, const std::vector<size_t>& chunks = {}, int pause_ms = 0);
  // Closes the current daemon link (with an RST when reset is true).
  void drop(bool reset = false);
  // which: "tls", "plain" or "both".
  void refuse(bool on, const std::string& which = "both");
  void reset_after_accept(bool on, const std::string& which = "both");

  // Waits until at least count lines (of the given type, when not empty) were
  // recorded and returns them all; throws with what arrived on time-out.
  std::vector<Line> wait_lines(size_t count, int timeout_ms = 20000, const std::string& type = "");
  // The lines recorded so far, without waiting.
  std::vector<Line> lines();
  // Waits until count links were accepted and settled; returns every link as
  // {"conn","via","state","lines","current","error"?}.
  nlohmann::json wait_connections(size_t count, int timeout_ms = 20000);
  nlohmann::json connections();

 private:
  void stop();

  std::string dir_;
  bool own_dir_ = false;  // made here, so removed here
  pid_t pid_ = -1;
  int port_ = 0;
  int control_port_ = 0;
};

}  // namespace tarn::standin
