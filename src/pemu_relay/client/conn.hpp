// The relay connection above the WebSocket: WsBytesFramed (binary message bodies in and out, pings answered, text
// refused) and Conn (the handshake, then relay frames: size-checked on the way out, decoded on the way in).
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "pemu_relay/client/ws_conn.hpp"
#include "pemu_relay/frame_error.hpp"
#include "pemu_relay/handshake.hpp"
#include "pemu_relay/key_cache.hpp"
#include "pemu_relay/messages.hpp"
#include "pemu_relay/protocol_version.hpp"

namespace pemu::relay::client {

// A WebSocket connection seen as a stream of binary message bodies and a sink of them.
//
// Receiving answers pings itself (their pongs are flushed from the receiving side at once, even when nobody
// sends), skips pongs, ends at a close message, and refuses text with "websocket message of unsupported type".
// Sending queues; nothing goes out before flush or close.
class WsBytesFramed {
 public:
  explicit WsBytesFramed(std::unique_ptr<ws::WsConnection> ws);

  // A message body; nothing at the end of the stream.
  asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, ws::WsError>> next();
  std::expected<void, ws::WsError> start_send(std::span<const std::uint8_t> body);
  asio::awaitable<std::expected<void, ws::WsError>> flush();
  asio::awaitable<std::expected<void, ws::WsError>> close();

  ws::WsConnection& ws() { return *ws_; }

 private:
  std::unique_ptr<ws::WsConnection> ws_;
};

enum class SendErrorKind {
  StreamError,           // "Stream error" (caused by the WebSocket error)
  ExceedsMaxPacketSize,  // "Exceeds max packet size (65536): {size}"
};
std::string_view describe(SendErrorKind kind);
struct SendError : base::Error<SendErrorKind> {
  using Error::Error;
  using enum SendErrorKind;
  static SendError stream(ws::WsError e);
  static SendError exceeds(std::size_t size);
  std::size_t size = 0;  // ExceedsMaxPacketSize
};

enum class RecvErrorKind {
  Protocol,     // shows the frame decoder's message
  StreamError,  // "Stream error" (caused by the WebSocket error)
};
std::string_view describe(RecvErrorKind kind);
struct RecvError : base::Error<RecvErrorKind> {
  using Error::Error;
  using enum RecvErrorKind;
  static RecvError protocol(proto::Error e);
  static RecvError stream(ws::WsError e);
};

// The encoded length of a datagram frame: 34 (frame type, destination id, ECN byte), 2 more with a segment
// size, and the contents. Ping and pong are not measured (0).
std::size_t measured_len(const ClientToRelayMsg& msg);

// An authenticated relay connection.
class Conn {
 public:
  // Runs the client's side of the handshake over `framed`; gives the connection once the relay confirmed.
  static asio::awaitable<std::expected<Conn, handshake::Error>> make(
      WsBytesFramed framed, std::shared_ptr<const KeyCache> key_cache, const handshake::SigningKey& key,
      std::optional<std::string> bound_relay_url, ProtocolVersion version);

  // Queues one message; a datagram frame longer than kMaxPacketSize is refused before anything is queued.
  std::expected<void, SendError> start_send(const ClientToRelayMsg& msg);
  asio::awaitable<std::expected<void, SendError>> flush();
  asio::awaitable<std::expected<void, SendError>> close();

  // The next relay message; nothing at the end of the stream. A frame that does not decode gives Protocol and
  // the stream can be read again.
  asio::awaitable<std::optional<std::expected<RelayToClientMsg, RecvError>>> next();

  ProtocolVersion version() const { return version_; }
  WsBytesFramed& framed() { return *framed_; }

 private:
  Conn(std::unique_ptr<WsBytesFramed> framed, std::shared_ptr<const KeyCache> key_cache, ProtocolVersion version)
      : framed_(std::move(framed)), key_cache_(std::move(key_cache)), version_(version) {}
  std::unique_ptr<WsBytesFramed> framed_;
  std::shared_ptr<const KeyCache> key_cache_;
  ProtocolVersion version_;
};

}  // namespace pemu::relay::client
