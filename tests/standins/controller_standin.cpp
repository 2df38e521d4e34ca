// Plays the marketplace controller on the loopback interface for the daemon's
// tests and for a local run of the daemon.
//
//   controller_standin --port 0 --port-file FILE --control-port-file FILE
//                      [--cert CERT --key KEY] [--record FILE.jsonl]
//                      [--parent-pid PID]
//
// TLS (1.2 or later) listens on 127.0.0.1:P and cleartext on P + 1, the
// controller's port convention; with --port 0 a P is picked whose P + 1 is
// free too. P goes to --port-file and the control port to
// --control-port-file, each through a rename so a reader never sees half a
// number. Without --cert/--key the TLS port stays reserved but refuses.
// With --parent-pid the program ends when that process does, so a test that
// crashes leaves no controller behind.
//
// Every newline-ended line the daemon sends is kept and appended to the record
// file (flushed per line) as {"conn":N,"via":"tls"|"plain","line":TEXT} plus
// "type" when the line is a JSON object with a string "type", and
// "partial":true for bytes left without a newline when the link closed.
//
// The control port takes one JSON command per line and answers one JSON line,
// {"ok":true,...} or {"ok":false,"error":TEXT}. Commands:
//   {"cmd":"send","type":T,"msg":M}            one framed message
//   {"cmd":"send","messages":[{"type":T,"msg":M},...]}   several, one write
//   {"cmd":"send_raw","data":TEXT | "data_b64":B64,"repeat":N}  bytes as given
//     send and send_raw also take "chunks":[sizes] and "pause_ms":MS: the bytes
//     go out in writes of those sizes (the rest in one last write) with a
//     pause between; the answer lists the sizes written ("writes").
//   {"cmd":"drop","reset":false}               close the current daemon link
//   {"cmd":"refuse","on":true,"which":"tls"|"plain"|"both"}
//   {"cmd":"reset_after_accept","on":true,"which":...}   RST right after accept
//   {"cmd":"wait_lines","count":N,"timeout_ms":T,"type":T?}  -> "lines"
//   {"cmd":"wait_connections","count":N,"timeout_ms":T}     -> "connections"
//     (counts links whose fate is known: open, closed, reset or failed in
//     the TLS handshake)
//   {"cmd":"connections"}   each link: conn, via, state, lines, current, error
// wait_* answer "ok":false with what they have when the time runs out. A send
// answers once every byte is written, so a peer in the same thread as the
// control client must read meanwhile.
// Messages go to the current link: the one most recently accepted (and, for
// TLS, handshaken) that is still open. Older links keep being recorded.
// SIGTERM or SIGINT ends the program with status 0.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/delimiter.h"

namespace tarn::standin {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Texts from the daemon may hold bytes that are not UTF-8; they must not stop
// the record or an answer.
std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

auto with_ec(asio::error_code& ec) { return asio::redirect_error(use_awaitable, ec); }

// Wakes the coroutines that wait for a change (a new line, a connection, a
// free writer); each waiter checks its own condition again.
class Notifier {
 public:
  awaitable<void> wait_until(Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    waiting_.insert(&timer);
    struct Leave {
      std::set<asio::steady_timer*>& set;
      asio::steady_timer* t;
      ~Leave() { set.erase(t); }
    } leave{waiting_, &timer};
    asio::error_code ec;
    co_await timer.async_wait(with_ec(ec));
  }
  void notify() {
    for (auto* t : waiting_) t->cancel();
  }

 private:
  std::set<asio::steady_timer*> waiting_;
};

// One accepted daemon connection.
struct Link {
  int id = 0;
  std::string via;  // "tls" or "plain"
  std::string state = "accepted";  // then "open", "closed", "handshake_failed", "reset"
  std::string error;
  size_t lines = 0;
  bool dropped = false;
  std::optional<asio::ssl::stream<tcp::socket>> tls;
  std::optional<tcp::socket> plain;
  bool writing = false;
  Notifier writer_free;

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }

  awaitable<size_t> read_some(asio::mutable_buffer b, asio::error_code& ec) {
    if (tls) co_return co_await tls->async_read_some(b, with_ec(ec));
    co_return co_await plain->async_read_some(b, with_ec(ec));
  }
  awaitable<void> write(asio::const_buffer b) {
    if (tls)
      co_await asio::async_write(*tls, b, use_awaitable);
    else
      co_await asio::async_write(*plain, b, use_awaitable);
  }
  json describe() const {
    json d = {{"conn", id}, {"via", via}, {"state", state}, {"lines", lines}};
    if (!error.empty()) d["error"] = error;
    return d;
  }
};

struct Listener {
  std::string via;
  unsigned short port = 0;
  std::shared_ptr<tcp::acceptor> acceptor;  // set while listening
  std::optional<tcp::acceptor> holder;      // bound, not listening: refuses, keeps the port ours
  bool reset_after_accept = false;
};

tcp::acceptor bound_acceptor(asio::io_context& io, unsigned short port) {
  tcp::acceptor a(io);
  a.open(tcp::v4());
  // Re-listening after "refuse" must not trip over links in TIME_WAIT.
  a.set_option(tcp::acceptor::reuse_address(true));
  a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  return a;
}

std::string decode_base64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  int n = 0, tail = 0;
  EVP_DecodeInit(ctx);
  int rc = EVP_DecodeUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
  if (rc >= 0) rc = EVP_DecodeFinal(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  EVP_ENCODE_CTX_free(ctx);
  if (rc < 0) throw std::runtime_error("data_b64 is not base64");
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(asio::io_context& io, std::optional<asio::ssl::context> tls, const std::string& record_path)
      : io_(io), tls_ctx_(std::move(tls)), control_(io) {
    listeners_[0].via = "tls";
    listeners_[1].via = "plain";
    if (!record_path.empty()) {
      record_.open(record_path, std::ios::app | std::ios::binary);
      if (!record_) throw std::runtime_error("cannot open record file " + record_path);
    }
  }

  // Binds P and P + 1 (P picked when port is 0) and the control port.
  void start(unsigned short port) {
    for (int attempt = 0;; ++attempt) {
      try {
        tcp::acceptor first = bound_acceptor(io_, port);
        unsigned short p = first.local_endpoint().port();
        if (p == 65535) throw std::runtime_error("no room for P + 1");
        tcp::acceptor second = bound_acceptor(io_, static_cast<unsigned short>(p + 1));
        listeners_[0].port = p;
        listeners_[1].port = static_cast<unsigned short>(p + 1);
        listeners_[0].holder.emplace(std::move(first));
        listeners_[1].holder.emplace(std::move(second));
        break;
      } catch (const std::exception&) {
        if (port != 0 || attempt >= 50) throw;
      }
    }
    if (tls_ctx_) listen(listeners_[0]);
    listen(listeners_[1]);

    control_.open(tcp::v4());
    control_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    control_.listen();
    asio::co_spawn(io_, control_accept_loop(shared_from_this()), asio::detached);
  }

  unsigned short port() const { return listeners_[0].port; }
  unsigned short control_port() const { return control_.local_endpoint().port(); }

 private:
  void listen(Listener& l) {
    if (l.acceptor) return;
    l.holder.reset();
    auto a = std::make_shared<tcp::acceptor>(bound_acceptor(io_, l.port));
    a->listen();
    l.acceptor = a;
    asio::co_spawn(io_, accept_loop(shared_from_this(), &l, a), asio::detached);
  }

  void refuse(Listener& l) {
    if (l.acceptor) {
      l.acceptor->close();
      l.acceptor.reset();
    }
    if (!l.holder) l.holder.emplace(bound_acceptor(io_, l.port));
  }

  static awaitable<void> accept_loop(std::shared_ptr<Server> self, Listener* l,
                                     std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
      asio::error_code ec;
      tcp::socket sock = co_await acceptor->async_accept(with_ec(ec));
      if (!acceptor->is_open()) co_return;
      if (ec) continue;
      auto link = std::make_shared<Link>();
      link->id = self->next_id_++;
      link->via = l->via;
      self->links_.push_back(link);
      if (l->reset_after_accept) {
        asio::error_code ignored;
        sock.set_option(asio::socket_base::linger(true, 0), ignored);
        sock.close(ignored);
        link->state = "reset";
        self->changed_.notify();
        continue;
      }
      if (l->via == "tls")
        link->tls.emplace(std::move(sock), *self->tls_ctx_);
      else
        link->plain.emplace(std::move(sock));
      self->changed_.notify();
      asio::co_spawn(self->io_, run_link(self, link), asio::detached);
    }
  }

  static awaitable<void> run_link(std::shared_ptr<Server> self, std::shared_ptr<Link> link) {
    asio::error_code ec;
    if (link->tls) {
      co_await link->tls->async_handshake(asio::ssl::stream_base::server, with_ec(ec));
      if (ec) {
        link->state = "handshake_failed";
        link->error = ec.message();
        asio::error_code ignored;
        link->socket().close(ignored);
        self->changed_.notify();
        co_return;
      }
    }
    link->state = "open";
    self->current_ = link;
    self->changed_.notify();

    std::string pending;
    std::vector<char> buf(65536);
    for (;;) {
      size_t n = co_await link->read_some(asio::buffer(buf), ec);
      if (ec) break;
      pending.append(buf.data(), n);
      size_t start = 0, nl;
      while ((nl = pending.find('\n', start)) != std::string::npos) {
        self->record(*link, pending.substr(start, nl - start), false);
        start = nl + 1;
      }
      pending.erase(0, start);
    }
    if (!pending.empty()) self->record(*link, pending, true);
    link->state = "closed";
    link->error = link->dropped ? "dropped by the stand-in" : ec.message();
    asio::error_code ignored;
    link->socket().close(ignored);
    if (self->current_ == link) self->current_.reset();
    self->changed_.notify();
  }

  void record(Link& link, const std::string& line, bool partial) {
    json r = {{"conn", link.id}, {"via", link.via}, {"line", line}};
    json parsed = json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.contains("type") && parsed["type"].is_string())
      r["type"] = parsed["type"];
    if (partial) r["partial"] = true;
    if (record_.is_open()) record_ << dump(r) << '\n' << std::flush;
    ++link.lines;
    lines_.push_back(std::move(r));
    changed_.notify();
  }

  static awaitable<void> control_accept_loop(std::shared_ptr<Server> self) {
    for (;;) {
      asio::error_code ec;
      tcp::socket sock = co_await self->control_.async_accept(with_ec(ec));
      if (!self->control_.is_open()) co_return;
      if (!ec) asio::co_spawn(self->io_, control_session(self, std::move(sock)), asio::detached);
    }
  }

  static awaitable<void> control_session(std::shared_ptr<Server> self, tcp::socket sock) {
    std::string in;
    for (;;) {
      asio::error_code ec;
      size_t n = co_await asio::async_read_until(sock, asio::dynamic_buffer(in), '\n', with_ec(ec));
      if (ec) co_return;
      std::string line = in.substr(0, n - 1);
      in.erase(0, n);
      json answer;
      try {
        answer = co_await self->handle(json::parse(line));
      } catch (const std::exception& e) {
        answer = {{"ok", false}, {"error", e.what()}};
      }
      std::string out = dump(answer) + "\n";
      co_await asio::async_write(sock, asio::buffer(out), with_ec(ec));
      if (ec) co_return;
    }
  }

  std::vector<Listener*> which(const json& cmd) {
    std::string w = cmd.value("which", "both");
    if (w == "tls") return {&listeners_[0]};
    if (w == "plain") return {&listeners_[1]};
    if (w == "both") return {&listeners_[0], &listeners_[1]};
    throw std::runtime_error("which must be tls, plain or both");
  }

  json connections() const {
    json list = json::array();
    for (const auto& l : links_) {
      json d = l->describe();
      d["current"] = (l == current_);
      list.push_back(std::move(d));
    }
    return list;
  }

  awaitable<json> handle(const json& cmd) {
    const std::string name = cmd.at("cmd").get<std::string>();
    if (name == "send" || name == "send_raw") {
      std::string payload;
      if (name == "send") {
        json messages = cmd.contains("messages") ? cmd.at("messages") : json::array({cmd});
        for (const auto& m : messages) {
          payload += "{\"type\":" + m.at("type").dump() + ",\"msg\":" + m.value("msg", json()).dump() +
                     "}" + std::string(kMessageDelimiter);
        }
      } else {
        std::string data = cmd.contains("data_b64") ? decode_base64(cmd.at("data_b64").get<std::string>())
                                                    : cmd.at("data").get<std::string>();
        long repeat = cmd.value("repeat", 1L);
        if (repeat < 0) throw std::runtime_error("repeat must not be negative");
        payload.reserve(data.size() * static_cast<size_t>(repeat));
        for (long i = 0; i < repeat; ++i) payload += data;
      }
      std::vector<size_t> chunks = cmd.value("chunks", std::vector<size_t>{});
      long pause_ms = cmd.value("pause_ms", 0L);
      co_return co_await write_current(std::move(payload), chunks, std::chrono::milliseconds(pause_ms));
    }
    if (name == "drop") {
      if (!current_) throw std::runtime_error("no daemon link");
      auto link = current_;
      current_.reset();
      link->dropped = true;
      asio::error_code ignored;
      if (cmd.value("reset", false))
        link->socket().set_option(asio::socket_base::linger(true, 0), ignored);
      else
        link->socket().shutdown(tcp::socket::shutdown_both, ignored);
      link->socket().close(ignored);
      co_return json{{"ok", true}, {"conn", link->id}};
    }
    if (name == "refuse") {
      bool on = cmd.value("on", true);
      for (Listener* l : which(cmd)) {
        if (on)
          refuse(*l);
        else if (l->via == "plain" || tls_ctx_)
          listen(*l);
      }
      co_return json{{"ok", true}};
    }
    if (name == "reset_after_accept") {
      for (Listener* l : which(cmd)) l->reset_after_accept = cmd.value("on", true);
      co_return json{{"ok", true}};
    }
    if (name == "wait_lines" || name == "wait_connections") {
      size_t count = cmd.at("count").get<size_t>();
      auto deadline = Clock::now() + std::chrono::milliseconds(cmd.value("timeout_ms", 10000L));
      std::string type = cmd.value("type", "");
      auto found = [&] {
        size_t n = 0;
        if (name == "wait_connections") {
          // Only links whose fate is known: a TLS link counts once its handshake ended.
          for (const auto& l : links_) n += l->state != "accepted";
          return n;
        }
        for (const auto& r : lines_)
          if (type.empty() || r.value("type", "") == type) ++n;
        return n;
      };
      while (found() < count && Clock::now() < deadline) co_await changed_.wait_until(deadline);
      json answer = {{"ok", found() >= count}};
      if (found() < count) answer["error"] = "timed out";
      if (name == "wait_connections") {
        answer["connections"] = connections();
      } else {
        json lines = json::array();
        for (const auto& r : lines_)
          if (type.empty() || r.value("type", "") == type) lines.push_back(r);
        answer["lines"] = std::move(lines);
      }
      co_return answer;
    }
    if (name == "connections") co_return json{{"ok", true}, {"connections", connections()}};
    throw std::runtime_error("unknown command " + name);
  }

  // Writes to the current link, one sender at a time so that messages never
  // interleave, in the given chunk sizes with a pause between chunks.
  awaitable<json> write_current(std::string payload, const std::vector<size_t>& chunks,
                                std::chrono::milliseconds pause) {
    auto link = current_;
    if (!link) throw std::runtime_error("no daemon link");
    while (link->writing) co_await link->writer_free.wait_until(Clock::time_point::max());
    link->writing = true;
    struct Release {
      Link& l;
      ~Release() {
        l.writing = false;
        l.writer_free.notify();
      }
    } release{*link};

    // The write plan: the given sizes while bytes remain, then the rest.
    std::vector<size_t> sizes;
    size_t planned = 0;
    for (size_t c : chunks) {
      if (planned >= payload.size()) break;
      sizes.push_back(std::min(c, payload.size() - planned));
      planned += sizes.back();
    }
    if (planned < payload.size() || sizes.empty()) sizes.push_back(payload.size() - planned);

    size_t pos = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (i > 0 && pause.count() > 0) {
        asio::steady_timer timer(io_, pause);
        co_await timer.async_wait(use_awaitable);
      }
      co_await link->write(asio::buffer(payload.data() + pos, sizes[i]));
      pos += sizes[i];
    }
    json writes = sizes;
    co_return json{{"ok", true}, {"conn", link->id}, {"bytes", payload.size()}, {"writes", writes}};
  }

  asio::io_context& io_;
  std::optional<asio::ssl::context> tls_ctx_;
  Listener listeners_[2];
  tcp::acceptor control_;
  std::ofstream record_;
  std::vector<json> lines_;
  std::vector<std::shared_ptr<Link>> links_;
  std::shared_ptr<Link> current_;
  int next_id_ = 1;
  Notifier changed_;
};

void write_port_file(const std::string& path, unsigned short port) {
  if (path.empty()) return;
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << port << '\n';
    if (!f.flush()) throw std::runtime_error("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot rename " + tmp);
}

int run(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0 || i + 1 >= argc) {
      std::fprintf(stderr, "usage: controller_standin --port N --port-file F --control-port-file F "
                           "[--cert C --key K] [--record F] [--parent-pid PID]\n");
      return 2;
    }
    args[a.substr(2)] = argv[++i];
  }
  if (args.count("parent-pid")) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (std::to_string(::getppid()) != args["parent-pid"]) return 0;
  }
  std::optional<asio::ssl::context> tls;
  if (args.count("cert") || args.count("key")) {
    tls.emplace(asio::ssl::context::tls_server);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    tls->use_certificate_chain_file(args["cert"]);
    tls->use_private_key_file(args["key"], asio::ssl::context::pem);
  }

  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const asio::error_code&, int) { io.stop(); });

  unsigned short port = static_cast<unsigned short>(std::stoul(args.count("port") ? args["port"] : "0"));
  {
    auto server = std::make_shared<Server>(io, std::move(tls), args["record"]);
    server->start(port);
    write_port_file(args["control-port-file"], server->control_port());
    write_port_file(args["port-file"], server->port());
    std::fprintf(stderr, "controller_standin: tls %u, plain %u, control %u\n", server->port(),
                 server->port() + 1, server->control_port());
  }
  // The server now lives in its coroutines; stopping the context and then
  // destroying it releases them all.
  io.run();
  return 0;
}

}  // namespace
}  // namespace tarn::standin

int main(int argc, char** argv) {
  try {
    return tarn::standin::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "controller_standin: %s\n", e.what());
    return 1;
  }
}
