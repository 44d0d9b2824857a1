// The byte stream's error and the plain TCP stream.
#include "pemu_relay/client/byte_stream.hpp"

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>

namespace pemu::relay::client {

// Wraps a connected TCP socket in coroutines that return socket failures as IoResult values. Reads
// and writes look at closed_ before they start and again after their wait, so that once close()
// has run the caller gets Closed and not whatever the woken socket reported. An outside
// cancellation is the exception: it leaves as a thrown system_error.
std::string_view describe(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::Io: return "i/o error";
    case IoErrorKind::Tls: return "tls error";
    case IoErrorKind::Closed: return "stream closed";
  }
  return "i/o error";
}

// Keeps the error twice: its text as the cause for display, and the code itself so that a caller
// can still compare it.
IoError IoError::from(std::error_code ec) {
  IoError e(Io, base::AnyError(ec.message()));
  e.code = ec;
  return e;
}

IoError IoError::tls(std::string engine_text) { return IoError(Tls, base::AnyError(std::move(engine_text))); }

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  std::error_code ignored;
  // Turns Nagle's algorithm off so that small writes are not held back for an acknowledgement. A
  // failure here costs latency only, so it is ignored.
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

TcpStream::~TcpStream() = default;

asio::awaitable<IoResult<std::size_t>> TcpStream::read_some(std::span<std::uint8_t> buf) {
  if (closed_.load(std::memory_order_acquire)) co_return std::unexpected(IoError(IoError::Closed));
  if (buf.empty()) co_return std::size_t{0};
  std::error_code ec;
  std::size_t n = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  // Must come before the look at ec: close() shuts the socket down, which a waiting read sees as
  // eof, and the caller would take the resulting 0 for the peer's end of stream.
  if (closed_.load(std::memory_order_acquire)) co_return std::unexpected(IoError(IoError::Closed));
  // A cancelled wait (a deadline around the caller) ends the caller as cancelled, not with a value.
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(IoError::from(ec));
  co_return n;
}

asio::awaitable<IoResult<void>> TcpStream::write_all(std::span<const std::uint8_t> data) {
  if (closed_.load(std::memory_order_acquire)) co_return std::unexpected(IoError(IoError::Closed));
  std::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  // Comes first here too, so a write that went out in full still gives Closed if close() ran
  // meanwhile.
  if (closed_.load(std::memory_order_acquire)) co_return std::unexpected(IoError(IoError::Closed));
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  if (ec) co_return std::unexpected(IoError::from(ec));
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> TcpStream::shutdown() {
  if (closed_.load(std::memory_order_acquire)) co_return std::unexpected(IoError(IoError::Closed));
  // ENOTCONN counts as success, since a socket that is no longer connected has no sending
  // direction left to end.
  if (::shutdown(socket_.native_handle(), SHUT_WR) != 0 && errno != ENOTCONN)
    co_return std::unexpected(IoError::from(std::error_code(errno, std::system_category())));
  co_return IoResult<void>{};
}

void TcpStream::close() {
  // The flag is set before the socket is shut down, so an operation woken by the shutdown already
  // finds it set. The exchange lets the first call alone go on.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // A shutdown wakes the operations in progress (reads see the end, writes fail) without touching the socket
  // object they use; the descriptor is released with the stream.
  ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

std::optional<asio::ip::tcp::endpoint> TcpStream::local_endpoint() const {
  std::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  if (ec) return std::nullopt;
  return ep;
}

std::optional<asio::ip::tcp::endpoint> TcpStream::remote_endpoint() const {
  std::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return ep;
}

}  // namespace pemu::relay::client
