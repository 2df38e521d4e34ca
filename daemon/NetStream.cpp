#include "daemon/NetStream.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "foundation/link_fd.h"
#include "foundation/log.h"

namespace tarn {

NetStream::NetStream()
    : ioc_(std::make_shared<asio::io_context>()),
      plain_(std::make_shared<tcp::socket>(*ioc_)) {}

NetStream::NetStream(std::shared_ptr<asio::ssl::context> ctx)
    : ioc_(std::make_shared<asio::io_context>()),
      ctx_(std::move(ctx)),
      tls_(std::make_shared<tls_stream>(*ioc_, *ctx_)) {}

NetStream::~NetStream() {
  get_deflog()->debug("NetStream destructor called");
  const int fd = native_fd();
  if (fd >= 0) unregister_link_fd(fd);
  tls_.reset();
  plain_.reset();
}

NetStream::tcp::socket& NetStream::lowest_() {
  if (tls_) return tls_->next_layer();
  return *plain_;
}

const NetStream::tcp::socket* NetStream::lowest_ptr_() const {
  if (tls_) return &tls_->next_layer();
  return plain_.get();
}

bool NetStream::is_open() const {
  const tcp::socket* s = lowest_ptr_();
  return s && s->is_open();
}

int NetStream::remote_port() const {
  const tcp::socket* s = lowest_ptr_();
  if (!s) return -1;
  asio::error_code ec;
  auto ep = s->remote_endpoint(ec);
  if (ec) return -1;
  return ep.port();
}

int NetStream::native_fd() const {
  tcp::socket* s = const_cast<tcp::socket*>(lowest_ptr_());
  if (!s || !s->is_open()) return -1;
  return s->native_handle();
}

// Runs one asynchronous step on the stream's own context; when the limit
// strikes, closing the socket aborts the step.
template <class Start>
asio::error_code NetStream::run_bounded_(Start start, std::chrono::milliseconds limit) {
  asio::error_code result = asio::error::would_block;
  bool done = false;
  start([&](const asio::error_code& ec) {
    result = ec;
    done = true;
  });
  ioc_->restart();
  ioc_->run_for(limit);
  if (!done) {
    close_socket_();
    ioc_->restart();
    ioc_->run();
    result = asio::error::timed_out;
  }
  return result;
}

asio::error_code NetStream::connect(const tcp::endpoint& ep) {
  peer_host_ = ep.address().to_string();
  peer_port_ = ep.port();
  tcp::socket& s = lowest_();
  if (!s.is_open()) {
    // Opened close-on-exec in one step, so no program started by another
    // thread meanwhile inherits the link; forked children drop it through
    // close_link_after_fork.
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return asio::error_code(errno, asio::error::get_system_category());
    register_link_fd(fd);
    asio::error_code ec;
    s.assign(ep.protocol(), fd, ec);
    if (ec) {
      unregister_link_fd(fd);
      ::close(fd);
      return ec;
    }
  }
  return run_bounded_([&](auto handler) { s.async_connect(ep, handler); }, kConnectLimit);
}

asio::error_code NetStream::handshake() {
  if (!tls_) return asio::error::operation_not_supported;
  auto ec = run_bounded_(
      [&](auto handler) { tls_->async_handshake(asio::ssl::stream_base::client, handler); },
      kHandshakeLimit);
  handshaken_ = !ec;
  return ec;
}

asio::error_code NetStream::write_all(const void* data, std::size_t n) {
  std::lock_guard<std::mutex> g(mutex_);
  if (!is_open()) return asio::error::not_connected;
  const auto buf = asio::buffer(data, n);
  // Asynchronous on the stream's own context, so the limit covers a peer with
  // a closed window too (a synchronous write would wait in poll for ever).
  auto ec = run_bounded_(
      [&](auto handler) {
        auto done = [handler](const asio::error_code& e, std::size_t) { handler(e); };
        if (tls_)
          asio::async_write(*tls_, buf, done);
        else
          asio::async_write(*plain_, buf, done);
      },
      write_limit);
  if (ec) {
    if (tls_) handshaken_ = false;  // a TLS record may be cut: no close-notify after it
    close_socket_();
  }
  return ec;
}

void NetStream::close() {
  std::lock_guard<std::mutex> g(mutex_);
  get_deflog()->debug("send thread_id={}", std::hash<std::thread::id>{}(std::this_thread::get_id()));
  if (tls_) {
    if (handshaken_ && tls_->next_layer().is_open()) {
      run_bounded_([&](auto handler) { tls_->async_shutdown(handler); }, kShutdownLimit);
    }
    handshaken_ = false;
  }
  close_socket_();
}

void NetStream::close_socket_() {
  tcp::socket* s = tls_ ? &tls_->next_layer() : plain_.get();
  if (!s || !s->is_open()) return;
  asio::error_code ec;
  // The shutdown reaches the peer even while a child still holds a copy of
  // the descriptor.
  s->shutdown(tcp::socket::shutdown_both, ec);
  unregister_link_fd(s->native_handle());
  s->close(ec);
}

}  // namespace tarn
