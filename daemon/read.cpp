// The receiving half of the controller link: reading what has arrived,
// cutting it into messages at the delimiter and handing them on in order.
//
// The stream mutex is held for the read and the framing only, never for the
// dispatch: a handler may send (the instance diff reports failures through
// the output stream), and the mutex is not recursive.
//
// Reads never wait. The main loop calls them every pass, and a TLS link often
// has bytes that carry no application data (session tickets after every
// handshake, a record that is still arriving): "nothing yet" is not an error.
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "daemon/Ostrid.h"
#include "daemon/dispatch.h"
#include "foundation/delimiter.h"
#include "foundation/log.h"
#include "foundation/strutil.h"

namespace tarn {
namespace {

// A flood of TLS records ends the pass here; whatever is left waits for the
// next pass, where the socket or the TLS layer still counts it.
constexpr std::size_t kMaxBytesPerPass = 16 * Ostrid::kReadBufSize;

void flush_all() {
  for (const auto& l : get_deflog()->loggers) l->flush();
}

int socket_readable(int fd) {
  if (fd < 0) return 0;
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return 0;
  return std::max(n, 0);
}

bool no_data_yet(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

int readable_count(NetStream& stream) {
  std::lock_guard<std::mutex> g(stream.mutex());
  if (stream.tls_) {
    SSL* ssl = stream.tls_->native_handle();
    const int pending = SSL_pending(ssl);
    if (pending > 0) return pending;
    BIO* rbio = SSL_get_rbio(ssl);
    if (SSL_has_pending(ssl) || (rbio && BIO_ctrl_pending(rbio) > 0)) return static_cast<int>(Ostrid::kReadBufSize);
  }
  return socket_readable(stream.native_fd());
}

std::vector<std::string> take_messages(Ostrid& o, const asio::error_code& ec, std::size_t n) {
  std::vector<std::string> out;
  if (o.trace_level_ > 5) o.extra_trace("on_read[1403]");
  if (ec) {
    get_deflog()->error("on_read error: {} {} ", ec.message(), n);
    flush_all();
    o.pserver_socket_->close();
    return out;
  }
  n = std::min(n, o.read_buf_.size());
  const std::size_t before = o.partial_.size();
  o.partial_.append(o.read_buf_.data(), n);

  // Only the new bytes, and a delimiter that began in the old ones, can hold
  // a delimiter: the old text had none.
  const std::size_t from = before >= kMessageDelimiter.size() ? before - (kMessageDelimiter.size() - 1) : 0;
  if (o.partial_.find(kMessageDelimiter, from) == std::string::npos) {
    get_deflog()->debug("on_read {} partial", n);
    flush_all();
    if (o.partial_.size() > Ostrid::kReadBufSize) {
      o.partial_.clear();
      o.partial_.shrink_to_fit();
      get_deflog()->error("on_read {} partial incdata overflow! [1554]", n);
      flush_all();
    }
    return out;
  }

  if (o.trace_level_ > 5) o.extra_trace("on_read[1417]");
  std::vector<std::string> pieces = split(o.partial_, kMessageDelimiter);
  o.partial_ = std::move(pieces.back());
  pieces.pop_back();
  get_deflog()->debug("on_read {} partial", n);
  flush_all();
  for (auto& p : pieces)
    if (!p.empty()) out.push_back(std::move(p));
  if (o.trace_level_ > 5) o.extra_trace("on_read[1468]");
  return out;
}

void Ostrid::on_read(const asio::error_code& ec, std::size_t n) {
  for (const auto& m : take_messages(*this, ec, n)) handle_message(m);
}

std::size_t Ostrid::sync_read(std::shared_ptr<NetStream>& stream, int count) {
  std::shared_ptr<NetStream::tls_stream> tls;
  std::shared_ptr<NetStream::tcp::socket> plain;
  {
    std::lock_guard<std::mutex> g(stream_mutex_);
    if (!stream) return 0;
    tls = stream->tls_;
    plain = stream->plain_;
  }
  if (tls) return sync_read(tls, count);
  if (plain) return sync_read(plain, count);
  return 0;
}

std::size_t Ostrid::sync_read(std::shared_ptr<NetStream::tcp::socket> sock, int count) {
  if (count < 1 || !sock) return 0;
  std::vector<std::string> messages;
  std::size_t n = 0;
  {
    std::lock_guard<std::mutex> g(stream_mutex_);
    if (trace_level_ > 5) extra_trace("sync_read[1474]");
    if (!sock->is_open()) return 0;
    const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(count), kReadBufSize);
    ssize_t got;
    do {
      got = ::recv(sock->native_handle(), read_buf_.data(), want, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    asio::error_code ec;
    if (got > 0) {
      n = static_cast<std::size_t>(got);
    } else if (got == 0) {
      ec = asio::error::eof;
    } else {
      ec = asio::error_code(errno, asio::error::get_system_category());
      if (no_data_yet(ec)) return 0;
    }
    messages = take_messages(*this, ec, n);
  }
  for (const auto& m : messages) handle_message(m);
  return n;
}

std::size_t Ostrid::sync_read(std::shared_ptr<NetStream::tls_stream> tls, int count) {
  if (count < 1 || !tls) return 0;
  std::vector<std::string> messages;
  std::size_t total = 0;
  {
    std::lock_guard<std::mutex> g(stream_mutex_);
    auto& sock = tls->next_layer();
    if (!sock.is_open()) return 0;
    // Only for this read: with it, the TLS layer answers "would block" where
    // it would otherwise wait for the rest of a record. Writers hold the
    // stream mutex too, so none sees the flag.
    asio::error_code ignored;
    sock.non_blocking(true, ignored);
    std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(count), kReadBufSize);
    // Read until the TLS layer has nothing left: bytes it took off the socket
    // along with a record must not wait for the next message to arrive.
    while (total < kMaxBytesPerPass) {
      asio::error_code ec;
      std::size_t n = tls->read_some(asio::buffer(read_buf_.data(), want), ec);
      if (ec && no_data_yet(ec)) break;
      get_deflog()->debug("sync_read[tls] nread={} ec={}", n, ec ? ec.message() : std::string("OK"));
      for (auto& m : take_messages(*this, ec, n)) messages.push_back(std::move(m));
      if (ec) break;
      total += n;
      want = kReadBufSize;
    }
    if (sock.is_open()) sock.non_blocking(false, ignored);
  }
  for (const auto& m : messages) handle_message(m);
  return total;
}

void Ostrid::extra_trace(const std::string& step) {
  get_deflog()->info(" step {} ", step);
  flush_all();
}

}  // namespace tarn
