// Finding the controller and (re)opening the link to it.
//
// Sources of the address, in order: the configured server.ip/server.port, the
// cache file of the last good connection, the discovery service (behind a
// growing back-off kept in the value store). A controller takes TLS on a port
// P and cleartext on P + 1; server.port always holds P + 1.
//
// Everything here runs on the main thread of the process that owns the link.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/algorithm/string/trim.hpp>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "daemon/Ostrid.h"
#include "foundation/CertHelper.h"
#include "foundation/exec.h"
#include "foundation/fileutil.h"
#include "foundation/log.h"
#include "foundation/quote.h"
#include "foundation/store.h"
#include "foundation/strutil.h"

namespace tarn {
namespace {

// Name of the file, under state_path, that keeps the last good link as "ip:port"; the port there
// is the cleartext port P + 1, as handle_connection_success writes it.
constexpr const char* kCacheFile = "controller_connection";

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Always gives a value; the optional form fits the serializer that write_to_store takes.
std::optional<std::string> serialize_u64(unsigned long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lu", v);
  return std::string(buf);
}

// Only plain decimal digits pass, so a sign, a blank or an empty text gives no value; a number too
// big for unsigned long sets ERANGE in strtoul and also gives none.
std::optional<unsigned long> parse_u64(const std::string& text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  errno = 0;
  unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (errno) return std::nullopt;
  return v;
}

// Accepts only an IPv4 or IPv6 literal; a host name fails to parse and counts as not an address.
bool is_ip_address(const std::string& host) {
  asio::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The five-digit cap keeps strtol far from overflow; "0" and "65536" both fail the range test.
bool is_port_text(const std::string& p) {
  if (p.empty() || p.size() > 5) return false;
  for (char c : p)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  long v = std::strtol(p.c_str(), nullptr, 10);
  return v >= 1 && v <= 65535;
}

// A client context trusting exactly the CAs of the current bundle. Built for
// every attempt: a context kept for the process would only ever add CAs, so a
// CA removed from the bundle would stay trusted until a restart.
std::shared_ptr<asio::ssl::context> fresh_tls_context() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(asio::ssl::context::no_compression);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  const std::string bundle = tarn::trust::paths().bundle;
  asio::error_code ec;
  ctx->load_verify_file(bundle, ec);
  if (ec) get_deflog()->error("load_verify_file failed for {}: {}", bundle, ec.message());
  return ctx;
}

// Reads without inserting: conf_[key] would add an empty entry for a missing key.
std::string conf_value(const conf_t& conf, const char* key) {
  auto it = conf.find(key);
  return it == conf.end() ? std::string() : it->second;
}

}  // namespace

// The order matters: a process that does not own the link stops first, an open link stops next,
// then the configured address, the cache and finally discovery are tried. Always returns true,
// whatever happened to the link.
bool Ostrid::phone_home() {
  get_deflog()->info("connection_failed_count: {}", connection_failed_count);
  if (!owns_stream()) {
    // A forked child shares the parent's link; it must never replace it.
    get_deflog()->warn("phone_home: process {} does not own the controller link; not connecting", ::getpid());
    return true;
  }
  const std::string cache = state_path(kCacheFile);
  // Computed once, before the cache or discovery can write server.ip and server.port, so only an
  // operator-set address takes the failure count at the end.
  const bool configured = !conf_value(conf_, "server.ip").empty() && !conf_value(conf_, "server.port").empty();
  if (pserver_socket_->is_open()) return true;

  try {
    if (configured) {
      // server.port holds P + 1, so 8001 here gives a TLS attempt on 8000.
      attempt_controller_connection(conf_["server.ip"], std::strtol(conf_["server.port"].c_str(), nullptr, 10) - 1);
    } else if (!try_cached_controller(cache)) {
      // Back-off gate: with the last try at 1000 s and a delay of 8, discovery runs again only
      // after 1008 s.
      if (now_seconds() > last_try_get_controller + get_controller_delay) {
        if (!discover_controller_from_api()) {
          handle_connection_failure(cache);
          // Cleared so the next pass does not see a discovered address as configured and skip the
          // cache and discovery.
          conf_["server.ip"] = "";
          conf_["server.port"] = "";
        }
      }
    }
    auto ip = conf_.find("server.ip");
    get_deflog()->debug("SERVER IP: {} SERVER PORT: {}", ip == conf_.end() ? std::string("(none)") : ip->second,
                        pserver_socket_->remote_port());
    if (pserver_socket_->is_open()) {
      handle_connection_success(cache);
      connected_ = true;
      // Leftover partial input of the old link must not be joined to the first bytes of the new
      // one.
      partial_.clear();
      send_auth();
    } else {
      // The cache and discovery paths count their own failures, so only the configured path is
      // counted here.
      if (configured) handle_connection_failure(cache);
      connected_ = false;
    }
  } catch (const std::exception& e) {
    get_deflog()->error("Failed to connect: {}", e.what());
    // Reached, for example, when _attempt_controller_connection rejects a configured host that is
    // not an IP address.
    pserver_socket_->close();
    if (configured) handle_connection_failure(cache);
    connected_ = false;
  }
  return true;
}

// Returns true only when the cached address gave an open link; any other outcome removes the cache
// file, counts a failure and clears the address again.
bool Ostrid::try_cached_controller(const std::string& path) {
  std::string text = tarn::file_to_string(path);
  get_deflog()->info("cached_controller_connection: {}", text);
  if (text.empty()) return false;
  auto parts = split(text, ':');
  // The cache reaches a shell command: only an IP address and a port pass.
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty() || !is_ip_address(parts[0]) ||
      !is_port_text(parts[1])) {
    get_deflog()->warn("Invalid cached controller format: {}", text);
    return false;
  }
  const std::string host = parts[0], port = parts[1];
  conf_["server.ip"] = host;
  conf_["server.port"] = port;
  get_deflog()->info("Attempting to use controller cache! host: {} port: {}", host, port);

  // Any output, including an error text merged in by 2>&1, lets the attempt go ahead; only a probe
  // that prints nothing skips it.
  std::string probe = tarn::cexec("timeout 2 nc -zv " + host + " " + port + " 2>&1", false);
  if (!probe.empty()) attempt_controller_connection(host, std::strtol(port.c_str(), nullptr, 10) - 1);

  if (pserver_socket_->is_open()) return true;
  handle_connection_failure(path);
  conf_["server.ip"] = "";
  conf_["server.port"] = "";
  return false;
}

// The time of the try is stamped before the request, so the back-off counts from the start of this
// attempt even when it fails.
bool Ostrid::discover_controller_from_api() {
  last_try_get_controller = now_seconds();
  std::string base = tarn::file_to_string(state_path("tarn_server"));
  if (base.empty()) base = kDefaultDiscoveryBase;
  // Trimming also strips a trailing newline from the state file.
  boost::algorithm::trim(base);

  std::string cmd = "curl -s --fail --proto =https --proto-redir =https --connect-timeout 10 --max-time 30";
  const std::string& ca = tarn::trust::settings().curl_ca_file;
  if (!ca.empty()) cmd += " --cacert " + shell_quote(ca);
  cmd += " " + shell_quote(base + "/api/v0/controllers/random/");
  // A failed request or an answer that is not what we asked for is a failed
  // attempt like any other: it grows the back-off below.
  std::string host;
  int port = 0;
  bool answered = false;
  try {
    const auto answer = nlohmann::json::parse(tarn::cexec(cmd, false));
    host = answer.at("host").get<std::string>();
    port = answer.at("port").get<int>();
    answered = true;
  } catch (const std::exception& e) {
    get_deflog()->error("discovery failed: {}", e.what());
  }

  if (!answered) {
    // Logged above.
  } else if (!is_ip_address(host)) {
    // Only an address we can check the controller's certificate against.
    get_deflog()->error("discovery answer rejected: host {} is not an IP address", host);
  } else if (port < 1 || port > 65534) {
    get_deflog()->error("discovery answer rejected: port {} is out of range", port);
  } else {
    conf_["server.ip"] = host;
    // Stored as P + 1 to match the configured convention.
    conf_["server.port"] = std::to_string(port + 1);
    attempt_controller_connection(host, port);
    if (pserver_socket_->is_open()) return true;
  }

  // The delay grows by a factor of 1.44 until it reaches 300: starting from 8 it runs 11.52,
  // 16.59, … 212.97, then 306.7, and stays there. Both values are stored truncated to whole
  // seconds, so 11.52 is kept as 11.
  if (get_controller_delay < 300.0) {
    get_controller_delay *= 1.44;
    get_deflog()->debug("get_controller_delay: {}", get_controller_delay);
    write_to_store(wd_path("last_try_get_controller"), static_cast<unsigned long>(last_try_get_controller),
                   serialize_u64, parse_u64, std::nullopt, true);
    write_to_store(wd_path("get_controller_delay"), static_cast<unsigned long>(get_controller_delay),
                   serialize_u64, parse_u64, std::nullopt, true);
  }
  return false;
}

// port is the TLS port P. With TLS first, only TLS is tried. Otherwise cleartext on P + 1 is
// tried, then TLS on P. Returns whether the installed stream is open.
bool Ostrid::attempt_controller_connection(const std::string& host, int port) {
  if (use_tls_first_checker(conf_)) {
    _attempt_controller_connection(host, port, true);
    // Never retried in cleartext: a refused TLS link may be an attacker.
    if (!pserver_socket_->is_open()) get_deflog()->warn("TLS connect failed; not falling back to cleartext");
  } else {
    _attempt_controller_connection(host, port + 1, false);
    if (pserver_socket_->is_open()) {
      conf_["server.port"] = std::to_string(port + 1);
      return true;
    }
    get_deflog()->warn("Clear connect failed; falling back to TLS");
    _attempt_controller_connection(host, port, true);
  }
  // Whichever path ran, server.port ends up holding P + 1.
  conf_["server.port"] = std::to_string(port + 1);
  return pserver_socket_->is_open();
}

// Throws invalid_argument for a host that is not an IP literal or a port outside 1..65535. A TLS
// stream replaces pserver_socket_ only after its handshake succeeds, so a failed TLS attempt
// leaves the previous, closed stream in place.
void Ostrid::_attempt_controller_connection(const std::string& host, int port, bool use_tls) {
  // Refreshed before fresh_tls_context reads the bundle, so this attempt trusts the current CAs.
  ensure_trust_bundle_fresh(public_bundle_url(conf_));

  asio::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) throw std::invalid_argument("controller host is not an IP address: " + host);
  if (port < 1 || port > 65535) throw std::invalid_argument("controller port out of range: " + std::to_string(port));
  const NetStream::tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  const std::string where = host + ":" + std::to_string(port);

  if (use_tls) {
    get_deflog()->info("TLS connecting to: " + where);
    auto ns = std::make_shared<NetStream>(fresh_tls_context());
    ns->write_limit = seams_.link_write_limit;
    ec = ns->connect(ep);
    if (ec) {
      get_deflog()->error("connect: {}", ec.message());
      ns->close();
      return;
    }
    SSL* ssl = ns->tls_->native_handle();
    if (!SSL_set_tlsext_host_name(ssl, host.c_str())) get_deflog()->warn("SNI set failed; continuing without SNI");
    ns->tls_->set_verify_mode(asio::ssl::verify_peer);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Host-name matching is turned off; set1_ip_asc below makes the peer certificate match this IP
    // address instead.
    X509_VERIFY_PARAM_set_hostflags(param, 0);
    if (!X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())) {
      // Without the address check any certificate of the bundle's CAs would do.
      get_deflog()->error("Failed to set IP verification to {}", host);
      ns->close();
      return;
    }
    ec = ns->handshake();
    if (ec) {
      get_deflog()->error("TLS handshake failure: {}", ec.message());
      ns->close();
      return;
    }
    ns->tls_->next_layer().set_option(asio::socket_base::keep_alive(true));
    ns->tls_->next_layer().set_option(NetStream::tcp::no_delay(true));
    {
      // Swapped under the stream mutex, which the relay of child messages in the loop also holds
      // while it writes.
      std::lock_guard<std::mutex> g(stream_mutex_);
      pserver_socket_ = ns;
      owner_pid_ = ::getpid();
    }
    get_deflog()->debug("tls_sock.use_count={}", ns->tls_.use_count());
    get_deflog()->debug("pserver_socket_.get()={}, NetStream holds={}", static_cast<const void*>(pserver_socket_.get()),
                        static_cast<const void*>(ns->tls_.get()));
  } else {
    get_deflog()->info("clear connecting to: " + where);
    auto ns = std::make_shared<NetStream>();
    ns->write_limit = seams_.link_write_limit;
    // Connected before it is installed, so no sender meets a half-open socket.
    ec = ns->connect(ep);
    {
      std::lock_guard<std::mutex> g(stream_mutex_);
      pserver_socket_ = ns;
      owner_pid_ = ::getpid();
    }
    // Unlike the TLS path, a failed cleartext stream is already installed and is closed in place.
    if (ec) {
      get_deflog()->error("clear connect failed: {}", ec.message());
      pserver_socket_->close();
      return;
    }
  }
  get_deflog()->info("finished connecting to: " + where);
  get_deflog()->debug("NetStream using_tls={} is_open={} raw?={} tls?={}", pserver_socket_->using_tls(),
                      pserver_socket_->is_open(), pserver_socket_->plain_ != nullptr,
                      pserver_socket_->tls_ != nullptr);
}

// Resets the back-off to 8 and the failure count to 0. last_contact_ is set to now so the loop's
// silence check does not close the fresh link for time spent before it existed.
void Ostrid::handle_connection_success(const std::string& path) {
  const std::string line = conf_["server.ip"] + ":" + conf_["server.port"];
  get_deflog()->debug("connection succeeded.");
  tarn::string_to_file(line, path);
  get_deflog()->info("Cached controller connection: {}", line);
  get_controller_delay = 8;
  write_to_store(wd_path("get_controller_delay"), 8UL, serialize_u64, parse_u64, std::nullopt, true);
  connection_failed_count = 0;
  last_contact_ = loop_now();
}

void Ostrid::handle_connection_failure(const std::string& path) {
  ++connection_failed_count;
  // A missing cache file makes unlink fail, which is ignored.
  if (::unlink(path.c_str()) == 0) get_deflog()->info("Removed stale controller cache");
  // The process exits on the 10th failure counted since the last success.
  if (connection_failed_count > 9) {
    get_deflog()->error("Too many connection errors, exiting!");
    std::exit(1);
  }
}

}  // namespace tarn
