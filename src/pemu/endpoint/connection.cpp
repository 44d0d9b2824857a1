// The endpoint's connection over the transport adapter.
#include "pemu/endpoint/connection.hpp"

#include "base/log.hpp"

namespace pemu {

std::string_view describe(RemoteEndpointIdErrorKind) { return "Protocol error: no remote id available"; }

// ALPN bytes as text for a log field; bytes outside printable ASCII become U+FFFD.
std::string alpn_text(std::span<const std::uint8_t> alpn) {
  std::string out;
  for (std::uint8_t b : alpn) {
    // The range stops short of 0x7f, the DEL control. Each byte outside it gives its own U+FFFD,
    // so 'h', 0xc3, 0xa9 becomes "h" and two marks.
    if (b >= 0x20 && b < 0x7f) out += static_cast<char>(b);
    else out += "\xef\xbf\xbd";
  }
  return out;
}

std::expected<Connection, RemoteEndpointIdError> Connection::from_quic(quic::Connection conn) {
  const quic::RemoteId raw = conn.remote_id();
  auto id = pemu_base::PublicKey::from_bytes(std::span<const std::uint8_t, 32>(raw));
  if (!id) return std::unexpected(RemoteEndpointIdError());
  // Copied out before `conn` is moved into the result below; the log line also needs `conn`
  // intact.
  quic::Bytes alpn = conn.alpn();
  static const auto log = base::log::logger("pemu::_events::conn::connected");
  // The level check skips building the short id and ALPN text when debug logging is off.
  if (log->should_log(spdlog::level::debug))
    log->debug("conn_id={} side={} remote_id={} alpn={}", conn.stable_id(),
               conn.side() == quic::Side::Dialler ? "client" : "server", id->fmt_short().view(), alpn_text(alpn));
  return Connection(std::move(conn), *id, std::move(alpn));
}

WeakConnectionHandle Connection::weak_handle() const { return WeakConnectionHandle(conn_.weak_handle(), remote_id_, alpn_); }

std::optional<Connection> WeakConnectionHandle::upgrade() const {
  auto conn = weak_.upgrade();
  if (!conn) return std::nullopt;
  // Built from the stored id and ALPN, so it bypasses from_quic: nothing is decoded or logged
  // again, and paths() starts out null.
  return Connection(std::move(*conn), remote_id_, alpn_);
}

}  // namespace pemu
