// The byte streams below the relay's WebSocket: an interface every layer implements (TCP, TLS, the proxied
// stream) and the plain TCP stream.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace pemu::relay::client {

enum class IoErrorKind {
  Io,      // the socket failed ("i/o error", caused by the system error's text)
  Tls,     // the TLS layer failed after its handshake ("tls error", caused by the engine's text)
  Closed,  // the stream was closed by this side ("stream closed")
};
std::string_view describe(IoErrorKind kind);
struct IoError : base::Error<IoErrorKind> {
  using Error::Error;
  using enum IoErrorKind;
  static IoError from(std::error_code ec);
  static IoError tls(std::string engine_text);
  // The system error of an Io case (eof, connection_reset, operation_aborted, ...); empty otherwise.
  std::error_code code;
};

template <class T>
using IoResult = std::expected<T, IoError>;

class TlsStream;

// A connected, ordered, reliable byte stream.
//
// One read and one write may be in progress at the same time (from two tasks, possibly on two threads); two
// reads, or two writes, at once are not allowed. close() may be called from anywhere at any time: it cancels
// what is in progress, which then ends with an error, and makes every later operation fail with Closed. A wait
// cancelled from outside (a deadline around the caller) ends by throwing asio's operation_aborted, as the run
// time's own waits do, so that a deadline sees the operation cancelled rather than finished.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Waits for at least one byte and gives how many were read into `buf` (at most its size); 0 at the end of
  // the stream. An empty `buf` gives 0 at once without reading.
  virtual asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
  // Writes all of `data` (nothing is buffered above the socket once it returns).
  virtual asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> data) = 0;
  // Ends the sending direction (a TLS close_notify, then the TCP FIN); reading goes on.
  virtual asio::awaitable<IoResult<void>> shutdown() = 0;
  // Thread-safe; idempotent. Shuts the socket down rather than closing it, so that the operations in progress
  // end with an error instead of racing with the release of the socket; the destructor releases it.
  virtual void close() = 0;

  // The TCP socket's addresses (for a proxied stream: the socket to the proxy).
  virtual std::optional<asio::ip::tcp::endpoint> local_endpoint() const = 0;
  virtual std::optional<asio::ip::tcp::endpoint> remote_endpoint() const = 0;
  // The TLS session of the outermost layer, when this stream is TLS (for exporting keying material).
  virtual TlsStream* tls() { return nullptr; }
};

// A plain TCP connection.
class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket);
  ~TcpStream() override;

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> data) override;
  asio::awaitable<IoResult<void>> shutdown() override;
  void close() override;
  std::optional<asio::ip::tcp::endpoint> local_endpoint() const override;
  std::optional<asio::ip::tcp::endpoint> remote_endpoint() const override;

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  std::atomic<bool> closed_{false};
};

}  // namespace pemu::relay::client
