// The controller stand-in itself: what the daemon's link tests rely on it for.
// A small daemon-side peer connects to it, sends lines and reads what the
// stand-in sends.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "foundation/delimiter.h"
#include "tests/support/controller_standin.h"
#include "tests/support/rig.h"
#include "tests/support/scratch.h"

namespace tarn {
namespace {

using asio::ip::tcp;
using json = nlohmann::json;
using standin::ControllerStandin;

const std::string kDelim(kMessageDelimiter);

// The daemon's end of one link, plain or TLS. Every wait is bounded so a
// stand-in fault fails the test instead of hanging it.
class Peer {
 public:
  using Handler = std::function<void(const asio::error_code&, size_t)>;

  // Cleartext peer.
  Peer() : plain_(io_) {}

  // TLS peer that verifies the chain against ca and the address 127.0.0.1.
  explicit Peer(const std::string& ca) : plain_(io_) {
    ctx_.emplace(asio::ssl::context::tls_client);
    ctx_->load_verify_file(ca);
    ctx_->set_verify_mode(asio::ssl::verify_peer);
    tls_.emplace(tcp::socket(io_), *ctx_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls_->native_handle()), "127.0.0.1");
  }

  tcp::socket& socket() { return tls_ ? tls_->next_layer() : plain_; }

  asio::error_code connect(int port) {
    asio::error_code ec;
    socket().connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
    return ec;
  }

  asio::error_code handshake() {
    return run([&](Handler h) { tls_->async_handshake(asio::ssl::stream_base::client, h_noarg(h)); });
  }

  void write(const std::string& bytes) {
    asio::error_code ec = run([&](Handler h) {
      if (tls_)
        asio::async_write(*tls_, asio::buffer(bytes), h);
      else
        asio::async_write(plain_, asio::buffer(bytes), h);
    });
    ASSERT_FALSE(ec) << ec.message();
  }

  // Exactly n bytes, or what came before an error.
  std::string read_exact(size_t n) {
    while (in_.size() < n) {
      if (fill()) break;
    }
    std::string out = in_.substr(0, n);
    in_.erase(0, out.size());
    return out;
  }

  // The next text before a delimiter ("" when the link failed first).
  std::string read_message() {
    size_t at;
    while ((at = in_.find(kDelim)) == std::string::npos) {
      if (fill()) return "";
    }
    std::string out = in_.substr(0, at);
    in_.erase(0, at + kDelim.size());
    return out;
  }

  // Reads until the link fails and returns how it failed.
  asio::error_code read_failure() {
    for (;;) {
      asio::error_code ec = fill();
      if (ec) return ec;
    }
  }

  size_t buffered() { return in_.size() + socket().available(); }

 private:
  static std::function<void(const asio::error_code&)> h_noarg(Handler h) {
    return [h](const asio::error_code& ec) { h(ec, 0); };
  }

  asio::error_code run(const std::function<void(Handler)>& start) {
    asio::error_code result;
    bool done = false;
    start([&](const asio::error_code& ec, size_t) {
      result = ec;
      done = true;
    });
    io_.restart();
    io_.run_for(std::chrono::seconds(30));
    if (!done) {
      ADD_FAILURE() << "peer operation did not finish";
      socket().close();
      io_.restart();
      io_.run();
      return asio::error::timed_out;
    }
    return result;
  }

  asio::error_code fill() {
    char buf[65536];
    size_t got = 0;
    asio::error_code ec = run([&](Handler h) {
      auto done = [&got, h](const asio::error_code& e, size_t n) {
        got = n;
        h(e, n);
      };
      if (tls_)
        tls_->async_read_some(asio::buffer(buf), done);
      else
        plain_.async_read_some(asio::buffer(buf), done);
    });
    in_.append(buf, got);
    return ec;
  }

  asio::io_context io_;
  tcp::socket plain_;
  std::optional<asio::ssl::context> ctx_;
  std::optional<asio::ssl::stream<tcp::socket>> tls_;
  std::string in_;
};

using rig::read_file;

// ---- Cleartext: needs no certificates, so no rig.

TEST(ControllerStandin, RecordsEveryLineWithItsLinkAndType) {
  ControllerStandin c({});
  Peer first;
  ASSERT_FALSE(first.connect(c.plain_port()));
  // One line split over writes, two lines in one write, then a tail without
  // its newline that the stand-in keeps as partial when the link closes.
  first.write("{\"msg\":{},\"ty");
  first.write("pe\":\"Identify\"}\n");
  first.write("{\"msg\":\"\",\"type\":\"keepalive\"}\nnot json\n");
  first.write("{\"msg\":1");
  first.socket().close();

  auto lines = c.wait_lines(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "{\"msg\":{},\"type\":\"Identify\"}");
  EXPECT_EQ(lines[0].type, "Identify");
  EXPECT_EQ(lines[1].type, "keepalive");
  EXPECT_EQ(lines[2].text, "not json");
  EXPECT_EQ(lines[2].type, "");
  EXPECT_EQ(lines[3].text, "{\"msg\":1");
  EXPECT_TRUE(lines[3].partial);
  for (const auto& l : lines) {
    EXPECT_EQ(l.conn, 1);
    EXPECT_EQ(l.via, "plain");
  }
  EXPECT_FALSE(lines[0].partial);

  Peer second;
  ASSERT_FALSE(second.connect(c.plain_port()));
  second.write("{\"msg\":\"x\",\"type\":\"uptime\"}\n");
  auto typed = c.wait_lines(1, 20000, "uptime");
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_EQ(typed[0].conn, 2);

  // The record file holds the same five lines, one JSON object each.
  std::string record = read_file(c.record_path());
  std::vector<json> records;
  size_t start = 0, nl;
  while ((nl = record.find('\n', start)) != std::string::npos) {
    records.push_back(json::parse(record.substr(start, nl - start)));
    start = nl + 1;
  }
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[1].at("line"), "{\"msg\":\"\",\"type\":\"keepalive\"}");
  EXPECT_EQ(records[4].at("conn"), 2);
  EXPECT_EQ(records[4].at("type"), "uptime");
}

TEST(ControllerStandin, SendFramesMessagesWithTheDelimiter) {
  ASSERT_EQ(kDelim.size(), 17u);
  ASSERT_EQ(kDelim.back(), '\n');
  ControllerStandin c({});
  Peer p;
  ASSERT_FALSE(p.connect(c.plain_port()));
  c.wait_connections(1);

  c.send("Heartbeat", {{"a", 1}});
  std::string first = p.read_message();
  EXPECT_EQ(first.rfind("{\"type\":\"Heartbeat\",", 0), 0u) << first;
  EXPECT_EQ(json::parse(first), json({{"type", "Heartbeat"}, {"msg", {{"a", 1}}}}));

  // Several messages in one write, and one above 64 KiB.
  // The stand-in answers once all is written, so the peer reads meanwhile.
  std::string big(200 * 1024, 'b');
  auto sent = std::async(std::launch::async, [&] {
    return c.command({{"cmd", "send"},
                      {"messages", {{{"type", "ImgList"}, {"msg", json::array()}}, {{"type", "Command"}, {"msg", big}}}}});
  });
  EXPECT_EQ(json::parse(p.read_message()).at("type"), "ImgList");
  json second = json::parse(p.read_message());
  EXPECT_EQ(second.at("type"), "Command");
  EXPECT_EQ(second.at("msg"), big);
  EXPECT_EQ(sent.get().at("writes").size(), 1u);
  EXPECT_EQ(p.buffered(), 0u);
}

TEST(ControllerStandin, SendRawWritesBytesInTheGivenChunks) {
  ControllerStandin c({});
  Peer p;
  ASSERT_FALSE(p.connect(c.plain_port()));
  c.wait_connections(1);

  struct Case {
    std::vector<size_t> chunks;
    json writes;
  };
  const std::string bytes = "0123456789abcdefghij";
  for (const Case& k : {Case{{}, {20}}, Case{{5, 7}, {5, 7, 8}}, Case{{15, 15}, {15, 5}},
                       Case{{5, 15, 10}, {5, 15}}}) {
    json answer = c.command({{"cmd", "send_raw"}, {"data", bytes}, {"chunks", k.chunks}, {"pause_ms", 20}});
    EXPECT_EQ(answer.at("writes"), k.writes) << json(k.chunks);
    EXPECT_EQ(p.read_exact(bytes.size()), bytes);
  }

  // A payload above the daemon's 4 MiB read limit without a delimiter, then a
  // message: both arrive whole and in order.
  // The stand-in answers once all is written, so the peer reads meanwhile.
  const size_t n = 4194304 + 1;
  auto sent = std::async(std::launch::async, [&] {
    json answer = c.command({{"cmd", "send_raw"}, {"data", "x"}, {"repeat", n}});
    c.send("Heartbeat", nullptr);
    return answer;
  });
  EXPECT_EQ(p.read_exact(n), std::string(n, 'x'));
  EXPECT_EQ(json::parse(p.read_message()).at("type"), "Heartbeat");
  EXPECT_EQ(sent.get().at("bytes"), n);

  // Any bytes, delimiter included, through the client's base64 path.
  std::string raw = std::string("\0\xff{", 3) + kDelim;
  c.send_raw(raw, {1, 1}, 10);
  EXPECT_EQ(p.read_exact(raw.size()), raw);
}

TEST(ControllerStandin, NewestLinkIsCurrentAndDropClosesOnlyIt) {
  ControllerStandin c({});
  Peer old_link, new_link;
  ASSERT_FALSE(old_link.connect(c.plain_port()));
  c.wait_connections(1);
  ASSERT_FALSE(new_link.connect(c.plain_port()));
  c.wait_connections(2);

  c.send("Heartbeat", "to-newest");
  EXPECT_EQ(json::parse(new_link.read_message()).at("msg"), "to-newest");
  EXPECT_EQ(old_link.buffered(), 0u);

  c.drop();
  EXPECT_EQ(new_link.read_failure(), asio::error::eof);
  json conns = c.connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].at("state"), "open");
  EXPECT_EQ(conns[1].at("state"), "closed");
  EXPECT_EQ(conns[1].at("error"), "dropped by the stand-in");
  // The older link is not promoted: the daemon has only one.
  EXPECT_THROW(c.send("Heartbeat", nullptr), std::runtime_error);

  Peer reset_link;
  ASSERT_FALSE(reset_link.connect(c.plain_port()));
  c.wait_connections(3);
  c.drop(true);
  EXPECT_EQ(reset_link.read_failure(), asio::error::connection_reset);
}

TEST(ControllerStandin, RefuseAndResetAfterAcceptPerListener) {
  ControllerStandin c({});
  // Without a certificate the TLS port is held but refuses.
  Peer no_tls;
  EXPECT_EQ(no_tls.connect(c.tls_port()), asio::error::connection_refused);

  c.refuse(true, "plain");
  Peer refused;
  EXPECT_EQ(refused.connect(c.plain_port()), asio::error::connection_refused);
  c.refuse(false, "plain");
  Peer accepted;
  EXPECT_FALSE(accepted.connect(c.plain_port()));
  c.wait_connections(1);

  c.reset_after_accept(true, "plain");
  Peer reset;
  ASSERT_FALSE(reset.connect(c.plain_port()));
  EXPECT_EQ(reset.read_failure(), asio::error::connection_reset);
  json conns = c.wait_connections(2);
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[1].at("state"), "reset");
  // A reset link never becomes current: sends still reach the accepted one.
  c.send("Heartbeat", "still");
  EXPECT_EQ(json::parse(accepted.read_message()).at("msg"), "still");
}

TEST(ControllerStandin, ControlErrorsAreAnswered) {
  ControllerStandin c({});
  // No daemon link yet.
  EXPECT_THROW(c.send("Heartbeat", nullptr), std::runtime_error);
  EXPECT_THROW(c.drop(), std::runtime_error);
  EXPECT_THROW(c.command({{"cmd", "nonsense"}}), std::runtime_error);
  EXPECT_THROW(c.command({{"cmd", "refuse"}, {"which", "udp"}}), std::runtime_error);
  EXPECT_THROW(c.command({{"cmd", "send_raw"}, {"data_b64", "!!!"}}), std::runtime_error);
  try {
    c.wait_lines(1, 50, "never");
    ADD_FAILURE() << "wait_lines did not time out";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  // The control port still answers after the errors.
  EXPECT_TRUE(c.lines().empty());
}

TEST(ControllerStandin, StartFailureCarriesTheProgramsText) {
  rig::TempDir tmp("controller-bad");
  const std::string& dir = tmp.path;
  try {
    ControllerStandin c({dir, dir + "/missing.crt", dir + "/missing.key"});
    ADD_FAILURE() << "started without a certificate file";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("exited at start"), std::string::npos) << e.what();
  }
}

// ---- TLS: the rig's certificates.

TEST(ControllerStandinRig, TlsLinkIsVerifiedRecordedAndDropped) {
  REQUIRE_RIG();
  ControllerStandin c({"", rig::get("OSTRID_SERVER_CERT"), rig::get("OSTRID_SERVER_KEY")});
  Peer p(rig::get("OSTRID_CA_CERT"));
  ASSERT_FALSE(p.connect(c.tls_port()));
  ASSERT_FALSE(p.handshake());

  p.write("{\"msg\":{\"api_key\":\"\"},");
  p.write("\"type\":\"Identify\"}\n");
  auto lines = c.wait_lines(1, 20000, "Identify");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].via, "tls");
  EXPECT_EQ(lines[0].parsed().at("msg").at("api_key"), "");

  c.send("ContainerList", json::array());
  EXPECT_EQ(json::parse(p.read_message()), json({{"type", "ContainerList"}, {"msg", json::array()}}));
  std::string framed = "{\"type\":\"Heartbeat\",\"msg\":null}" + kDelim;
  json answer = c.command({{"cmd", "send_raw"}, {"data", framed}, {"chunks", {3, 30}}, {"pause_ms", 20}});
  EXPECT_EQ(answer.at("writes"), json({3, 30, framed.size() - 33}));
  EXPECT_EQ(json::parse(p.read_message()).at("type"), "Heartbeat");

  c.drop();
  EXPECT_TRUE(p.read_failure());
  EXPECT_EQ(c.connections()[0].at("state"), "closed");
}

TEST(ControllerStandinRig, FailedHandshakeIsListedNotCurrent) {
  REQUIRE_RIG();
  ControllerStandin c({"", rig::get("OSTRID_SERVER_CERT"), rig::get("OSTRID_SERVER_KEY")});
  Peer foreign(rig::get("OSTRID_OTHER_CA_CERT"));
  ASSERT_FALSE(foreign.connect(c.tls_port()));
  EXPECT_TRUE(foreign.handshake());
  json conns = c.wait_connections(1);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].at("via"), "tls");
  EXPECT_EQ(conns[0].at("state"), "handshake_failed");
  EXPECT_THROW(c.send("Heartbeat", nullptr), std::runtime_error);

  // The cleartext port of the same stand-in still takes the fallback.
  Peer plain;
  ASSERT_FALSE(plain.connect(c.plain_port()));
  c.wait_connections(2);
  c.send("Heartbeat", "fallback");
  EXPECT_EQ(json::parse(plain.read_message()).at("msg"), "fallback");
}

}  // namespace
}  // namespace tarn
