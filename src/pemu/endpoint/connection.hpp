// An authenticated connection as every component above the endpoint sees it: the transport's connection with
// the peer's endpoint id and the negotiated ALPN read once, when the handshake completed.
#pragma once

#include "pemu/quic/transport.hpp"
#include "pemu_base/key.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pemu::socket::remote_map {
class PathStateReceiver;
}

namespace pemu {

// The peer's identity from the handshake is not an Ed25519 public key.
enum class RemoteEndpointIdErrorKind { NoRemoteId };
std::string_view describe(RemoteEndpointIdErrorKind kind);  // "Protocol error: no remote id available"
struct RemoteEndpointIdError : base::Error<RemoteEndpointIdErrorKind> {
  RemoteEndpointIdError() : Error(RemoteEndpointIdErrorKind::NoRemoteId) {}
};

class WeakConnectionHandle;

// ALPN bytes as text for logs; bytes outside printable ASCII become U+FFFD.
std::string alpn_text(std::span<const std::uint8_t> alpn);

// Copies share the connection and keep it open; the last copy (or stream half) closes it with 0 and no reason.
// Usable from many tasks at once.
class Connection {
 public:
  // The connection of a completed handshake. Fails, releasing `conn`, when the transport's remote id is not a
  // valid public key. Logs the debug event "pemu::_events::conn::connected".
  static std::expected<Connection, RemoteEndpointIdError> from_quic(quic::Connection conn);

  const pemu_base::PublicKey& remote_id() const { return remote_id_; }
  std::span<const std::uint8_t> alpn() const { return alpn_; }
  std::uint64_t stable_id() const { return conn_.stable_id(); }
  quic::Side side() const { return conn_.side(); }

  asio::awaitable<std::expected<quic::BiStream, quic::ConnectionError>> open_bi() { return conn_.open_bi(); }
  asio::awaitable<std::expected<quic::SendStream, quic::ConnectionError>> open_uni() { return conn_.open_uni(); }
  asio::awaitable<std::expected<quic::BiStream, quic::ConnectionError>> accept_bi() { return conn_.accept_bi(); }
  asio::awaitable<std::expected<quic::RecvStream, quic::ConnectionError>> accept_uni() { return conn_.accept_uni(); }

  // The peer sees ApplicationClosed with `code` and exactly `reason`; this side LocallyClosed.
  void close(quic::VarInt code, std::span<const std::uint8_t> reason) { conn_.close(code, reason); }
  std::optional<quic::ConnectionError> close_reason() const { return conn_.close_reason(); }
  asio::awaitable<quic::ConnectionError> closed() const { return conn_.closed(); }

  WeakConnectionHandle weak_handle() const;
  const quic::Connection& quic() const { return conn_; }

  // The connection's path watcher: the paths beneath it (open, selected, closed) and their events. Null for a
  // connection the endpoint did not register (and on handles from weak_handle().upgrade()).
  const std::shared_ptr<const socket::remote_map::PathStateReceiver>& paths() const { return paths_; }
  // Set once by the endpoint when the connection is registered with its socket.
  void set_paths(std::shared_ptr<const socket::remote_map::PathStateReceiver> paths) { paths_ = std::move(paths); }

 private:
  friend class WeakConnectionHandle;
  Connection(quic::Connection conn, pemu_base::PublicKey remote_id, quic::Bytes alpn)
      : conn_(std::move(conn)), remote_id_(remote_id), alpn_(std::move(alpn)) {}

  quic::Connection conn_;
  pemu_base::PublicKey remote_id_;
  quic::Bytes alpn_;
  std::shared_ptr<const socket::remote_map::PathStateReceiver> paths_;
};

// Does not keep the connection open; carries the handshake data for as long as it lives.
class WeakConnectionHandle {
 public:
  // A Connection with the same remote id and ALPN while the transport's state exists; nullopt once it is gone.
  std::optional<Connection> upgrade() const;
  const pemu_base::PublicKey& remote_id() const { return remote_id_; }
  std::span<const std::uint8_t> alpn() const { return alpn_; }

 private:
  friend class Connection;
  WeakConnectionHandle(quic::WeakConnectionHandle weak, pemu_base::PublicKey remote_id, quic::Bytes alpn)
      : weak_(std::move(weak)), remote_id_(remote_id), alpn_(std::move(alpn)) {}
  quic::WeakConnectionHandle weak_;
  pemu_base::PublicKey remote_id_;
  quic::Bytes alpn_;
};

}  // namespace pemu
