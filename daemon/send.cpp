// Every message to the controller leaves through Ostrid::send: compact JSON
// {"msg":...,"type":...} plus a newline. The process that owns the link
// writes to the stream under the stream mutex; a forked child drops one
// packet into the socket pair and the main loop relays it.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "daemon/Ostrid.h"
#include "foundation/exec.h"
#include "foundation/json_out.h"
#include "foundation/log.h"
#include "foundation/quote.h"
#include "foundation/version.h"

namespace tarn {

bool Ostrid::send(const std::string& type, const std::string& text) {
  if (!owns_stream()) {
    // Never blocks the child: a full pair drops the message.
    if (sock_child_ >= 0) ::send(sock_child_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return false;
  }
  std::lock_guard<std::mutex> g(stream_mutex_);
  NetStream& s = *pserver_socket_;
  const int port = s.remote_port();
  get_deflog()->info("sending {} of size {} to {}:{}", type, text.size(), s.peer_host_,
                     port >= 0 ? port : s.peer_port_);
  if (!s.is_open()) {
    get_deflog()->info("socket closed.");
    return false;
  }
  get_deflog()->debug("send() using_tls={} is_open={} socket_port={}", s.using_tls(), s.is_open(), port);
  get_deflog()->debug("send {} thread_id={}", type, std::hash<std::thread::id>{}(std::this_thread::get_id()));

  const asio::error_code ec = s.write_all(text.data(), text.size());
  if (!ec) return true;

  get_deflog()->info("socket write error: " + ec.message());
  s.close();
  get_deflog()->info("socket write error: {} msg_type={} size={}", ec.message(), type, text.size());
  if (++write_error_count_ > 9) {
    get_deflog()->error("Too many socket write errors, exiting!");
    std::exit(1);
  }
  return false;
}

bool Ostrid::sendmsg(const std::string& type, const nlohmann::json& msg) {
  // nlohmann's objects keep their keys in byte order: "msg" before "type".
  nlohmann::json env = nlohmann::json::object();
  env["msg"] = msg;
  env["type"] = type;
  // Payloads carry outside bytes (a renter's files, command output): one
  // that is not UTF-8 is sent with U+FFFD in its place, never refused with an
  // exception that would cost the link.
  return send(type, json_out(env) + "\n");
}

bool Ostrid::send_auth() {
  try {
    get_deflog()->info("send_auth machine_uuid:{} version:{}", key_fingerprint(machine_id_), get_version());
    sendmsg("Identify", {{"api_key", ""}, {"machine_uuid", machine_id_}, {"version", get_version()}});
    nlohmann::json args = nlohmann::json::object();
    for (const auto& [k, v] : conf_) args[k] = v;
    sendmsg("metadata", {{"args", args}, {"startup_time", start_time_}, {"version", get_version()}});
  } catch (const std::exception& e) {
    get_deflog()->error(std::string("[410] exception send_auth: ") + e.what());
  } catch (...) {
    get_deflog()->error("[411] exception(unknown) send_auth: ");
  }
  return true;
}

bool Ostrid::send_something(const std::string& cmd, bool async, bool as_json, std::string type) {
  if (type.empty()) type = cmd;
  if (async) {
    std::thread([this, cmd, as_json, type] {
      try {
        std::string out = tarn::cexec(cmd, false);
        nlohmann::json payload = as_json ? nlohmann::json::parse(out) : nlohmann::json(out);
        get_deflog()->debug("!  send_something async {}", type);
        sendmsg(type, payload);
      } catch (const std::exception& e) {
        get_deflog()->error(std::string("![441] send_something exception : ") + e.what());
      } catch (...) {
        get_deflog()->error("![442] send_something exception(unknown): ");
      }
    }).detach();
    return true;
  }

  try {
    if (!owns_stream()) {
      // The retry loop reconnects; only the owner of the link may.
      get_deflog()->warn("send_something {}: process {} does not own the controller link; not sent", type,
                         ::getpid());
      return false;
    }
    std::string out = tarn::cexec(cmd, false);
    nlohmann::json payload = as_json ? nlohmann::json::parse(out) : nlohmann::json(out);
    int pause = 1;
    for (int attempt = 1;; ++attempt) {
      get_deflog()->debug("pid:{}  send_something sync {} ", ::getpid(), type);
      if (sendmsg(type, payload)) return true;
      // The main thread runs this: it must get back to its loop, which
      // reconnects and sends the next report on its own.
      if (attempt >= kSendAttempts) {
        get_deflog()->error("send_something {}: not sent after {} attempts; giving up", type, attempt);
        return false;
      }
      if (seams_.sleep)
        seams_.sleep(pause);
      else
        std::this_thread::sleep_for(std::chrono::seconds(pause));
      phone_home();
      if (pause < 8) ++pause;
    }
  } catch (const std::exception& e) {
    get_deflog()->error(std::string("[476] send_something exception : ") + e.what());
  } catch (...) {
    get_deflog()->error("[476] send_something exception(unknown): ");
  }
  return false;
}

bool Ostrid::send_something_thru_helper(const std::string& cmd, bool async, bool as_json, const std::string& type,
                                        const std::string& prefix) {
  // The command sits between single quotes: one of its own would end them.
  if (cmd.find('\'') != std::string::npos) {
    get_deflog()->error("send_something_thru_helper: rejected command holding a single quote: {}", cmd);
    return false;
  }
  return send_something(prefix + "bash -c '" + cmd + "' | " + shell_quote(script_path_) + " -c " + type + " 2>&1", async,
                        as_json, type);
}

}  // namespace tarn
