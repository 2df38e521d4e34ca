// The stream to the controller: a plain TCP socket or a TLS stream over one.
//
// Always held through a shared pointer; a connection attempt builds a new one
// and never reuses an old one. Closing keeps both pointers; only the socket
// loses its descriptor. Writes, close and the main loop's count of buffered
// TLS bytes hold the stream's own mutex; the daemon's stream mutex orders
// whole messages and the replacement of the stream.
//
// Each stream has an I/O context of its own: the connect, the handshake, every
// write and the TLS shutdown run on it with a time limit, so no mutex is held
// across an unbounded wait (a peer that stops reading costs at most one write
// limit, then the link is closed), and a bounded wait never runs work that was
// posted to the daemon's strand.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace tarn {

class NetStream {
  // First members: the sockets and the TLS stream that use them are
  // destroyed before them.
  std::shared_ptr<asio::io_context> ioc_;
  std::shared_ptr<asio::ssl::context> ctx_;

 public:
  using tcp = asio::ip::tcp;
  using tls_stream = asio::ssl::stream<tcp::socket>;

  // Time limits of the blocking steps of the link.
  static constexpr std::chrono::milliseconds kConnectLimit{5000};
  static constexpr std::chrono::milliseconds kHandshakeLimit{10000};
  static constexpr std::chrono::milliseconds kShutdownLimit{2000};
  // Default time limit of one whole write.
  static constexpr std::chrono::milliseconds kWriteLimit{30000};

  // A cleartext stream with a new, unopened socket.
  NetStream();
  // A TLS stream over a new, unopened socket, verified through `ctx`, which
  // the stream keeps alive.
  explicit NetStream(std::shared_ptr<asio::ssl::context> ctx);
  ~NetStream();

  NetStream(const NetStream&) = delete;
  NetStream& operator=(const NetStream&) = delete;

  bool using_tls() const { return tls_ != nullptr; }
  // Open when the socket in use holds a descriptor.
  bool is_open() const;
  // The remote port of the connection, -1 when not connected.
  int remote_port() const;
  // The descriptor of the socket in use, -1 when closed.
  int native_fd() const;

  // Connects the socket in use within kConnectLimit. Returns the error.
  asio::error_code connect(const tcp::endpoint& ep);
  // Client handshake within kHandshakeLimit. Returns the error.
  asio::error_code handshake();

  // Writes all `n` bytes within write_limit. On a failure or when the limit
  // strikes the socket is closed (the caller's reconnection takes over) and
  // the error is returned: timed_out for the limit.
  asio::error_code write_all(const void* data, std::size_t n);

  // Time limit of one write_all.
  std::chrono::milliseconds write_limit = kWriteLimit;

  // TLS close-notify exchange (bounded, errors ignored) and socket close.
  void close();

  // Held by the main loop while it counts buffered TLS bytes.
  std::mutex& mutex() { return mutex_; }

  std::shared_ptr<tcp::socket> plain_;
  std::shared_ptr<tls_stream> tls_;

  // Address of the peer for log lines, so no thread needs the configuration
  // map while the main thread rewrites it.
  std::string peer_host_;
  int peer_port_ = -1;

 private:
  tcp::socket& lowest_();
  const tcp::socket* lowest_ptr_() const;

  // Shutdown (both directions) and close of the socket in use, which leaves
  // the process-wide list of link descriptors first.
  void close_socket_();

  template <class Start>
  asio::error_code run_bounded_(Start start, std::chrono::milliseconds limit);

  mutable std::mutex mutex_;
  bool handshaken_ = false;
};

}  // namespace tarn
