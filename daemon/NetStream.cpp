#include "daemon/NetStream.h"

#include <functional>
#include <thread>

#include "foundation/log.h"

namespace tarn {

NetStream::NetStream()
    : ioc_(std::make_shared<asio::io_context>()),
      plain_(std::make_shared<tcp::socket>(*ioc_)) {}

NetStream::NetStream(asio::ssl::context& ctx)
    : ioc_(std::make_shared<asio::io_context>()),
      tls_(std::make_shared<tls_stream>(*ioc_, ctx)) {}

NetStream::~NetStream() {
  get_deflog()->debug("NetStream destructor called");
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
    asio::error_code ignored;
    lowest_().close(ignored);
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

void NetStream::close() {
  std::lock_guard<std::mutex> g(mutex_);
  get_deflog()->debug("send thread_id={}", std::hash<std::thread::id>{}(std::this_thread::get_id()));
  asio::error_code ec;
  if (tls_) {
    if (handshaken_ && tls_->next_layer().is_open()) {
      run_bounded_([&](auto handler) { tls_->async_shutdown(handler); }, kShutdownLimit);
    }
    handshaken_ = false;
    tls_->next_layer().close(ec);
  } else if (plain_) {
    plain_->shutdown(tcp::socket::shutdown_both, ec);
    plain_->close(ec);
  }
}

}  // namespace tarn
