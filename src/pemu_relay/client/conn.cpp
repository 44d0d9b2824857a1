// WsBytesFramed and Conn: binary message bodies over the WebSocket, then relay frames after the handshake.
#include "pemu_relay/client/conn.hpp"

#include "base/log.hpp"

namespace pemu::relay::client {

namespace {
// Carries relay messages over a WebSocket in two layers. WsBytesFramed reduces the connection to
// binary bodies and deals with control messages inside its read loop. Conn::make drives the
// handshake over it and then passes the same framed stream on to the Conn, which encodes on the
// way out and decodes on the way in. start_send merely queues, so a flush or close has to follow,
// and WebSocket errors are wrapped on the way up in the error type of the operation that met them.
const std::shared_ptr<spdlog::logger>& conn_log() {
  static const auto l = base::log::logger("pemu_relay::client::conn");
  return l;
}
}  // namespace

WsBytesFramed::WsBytesFramed(std::unique_ptr<ws::WsConnection> ws) : ws_(std::move(ws)) {}

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, ws::WsError>> WsBytesFramed::next() {
  for (;;) {
    // A pong (or a close answer) the reading side queued goes out now, even when nobody sends.
    if (ws_->flush_pending()) {
      auto f = co_await ws_->flush_owed();
      if (!f) co_return std::unexpected(f.error());
    }
    // The result has two layers: an outer error when the read failed, and an empty inner value
    // when the stream ended.
    auto m = co_await ws_->read_message();
    if (!m) co_return std::unexpected(m.error());
    if (!*m) co_return std::nullopt;
    switch ((*m)->kind) {
      case ws::Opcode::Binary: co_return std::move((*m)->payload);
      case ws::Opcode::Ping:
      // Going round the loop sends a pong queued by this read before the next read can start to
      // wait.
      case ws::Opcode::Pong: continue;
      case ws::Opcode::Close: {
        auto f = co_await ws_->flush_owed();
        (void)f;  // the answer to a close is a courtesy; the stream has ended either way
        co_return std::nullopt;
      }
      // Text lands here, as does any other kind not named above; it is an error for the caller,
      // not an end of the stream.
      default: co_return std::unexpected(ws::WsError(ws::WsError::UnsupportedMessage));
    }
  }
}

std::expected<void, ws::WsError> WsBytesFramed::start_send(std::span<const std::uint8_t> body) {
  return ws_->queue(ws::Opcode::Binary, body);
}

asio::awaitable<std::expected<void, ws::WsError>> WsBytesFramed::flush() { co_return co_await ws_->flush(); }

asio::awaitable<std::expected<void, ws::WsError>> WsBytesFramed::close() { co_return co_await ws_->close(); }

std::string_view describe(SendErrorKind kind) {
  switch (kind) {
    case SendErrorKind::StreamError: return "Stream error";
    case SendErrorKind::ExceedsMaxPacketSize: return "Exceeds max packet size";
  }
  // Reached only with a value outside the enumerators.
  return "send error";
}

SendError SendError::stream(ws::WsError e) { return SendError(StreamError, base::AnyError(std::move(e))); }

SendError SendError::exceeds(std::size_t size) {
  SendError e(ExceedsMaxPacketSize,
              "Exceeds max packet size (" + std::to_string(kMaxPacketSize) + "): " + std::to_string(size));
  // The size is also kept as a number, so that a caller need not parse it out of the text.
  e.size = size;
  return e;
}

std::string_view describe(RecvErrorKind kind) {
  switch (kind) {
    case RecvErrorKind::Protocol: return "";
    case RecvErrorKind::StreamError: return "Stream error";
  }
  return "receive error";
}

RecvError RecvError::protocol(proto::Error e) { return RecvError(Protocol, base::AnyError(std::move(e))); }
RecvError RecvError::stream(ws::WsError e) { return RecvError(StreamError, base::AnyError(std::move(e))); }

std::size_t measured_len(const ClientToRelayMsg& msg) {
  const auto* d = std::get_if<ClientDatagrams>(&msg);
  // A result of 0 lets these messages pass the size check in Conn::start_send.
  if (!d) return 0;
  // A segment size of 0 means there is none and takes no room. With 65500 bytes of contents and a
  // segment size of 1200 this gives 34 + 2 + 65500 = 65536, while 65503 bytes without one give
  // 65537.
  return 34 + (d->datagrams.segment_size != 0 ? 2 : 0) + d->datagrams.contents.size();
}

// Loops over receive, let the handshake judge, and answer if asked, until a step reports done or
// something fails. The key is taken by reference, so it has to be alive while the coroutine runs.
asio::awaitable<std::expected<Conn, handshake::Error>> Conn::make(WsBytesFramed framed,
                                                                  std::shared_ptr<const KeyCache> key_cache,
                                                                  const handshake::SigningKey& key,
                                                                  std::optional<std::string> bound_relay_url,
                                                                  ProtocolVersion version) {
  auto f = std::make_unique<WsBytesFramed>(std::move(framed));
  conn_log()->trace("server_handshake: started");
  handshake::ClientHandshake hs(key, std::move(bound_relay_url));
  for (;;) {
    auto m = co_await f->next();
    if (!m) co_return std::unexpected(handshake::Error::websocket(base::AnyError(m.error())));
    // An end of stream before the verdict is an error here, whereas Conn::next reports it as a
    // plain end.
    if (!*m) co_return std::unexpected(handshake::ClientHandshake::on_end());
    auto step = hs.on_message(**m);
    if (!step) co_return std::unexpected(step.error());
    if (step->send) {
      if (auto q = f->start_send(*step->send); !q) co_return std::unexpected(handshake::Error::websocket(q.error()));
      // Without this flush the answer would stay queued, and both sides would wait for each other.
      auto fl = co_await f->flush();
      if (!fl) co_return std::unexpected(handshake::Error::websocket(fl.error()));
    }
    // Looked at after sending, so a step that both answers and finishes still gets its answer out.
    if (step->done) break;
  }
  conn_log()->trace("server_handshake: done");
  co_return Conn(std::move(f), std::move(key_cache), version);
}

std::expected<void, SendError> Conn::start_send(const ClientToRelayMsg& msg) {
  const std::size_t len = measured_len(msg);
  // A frame of exactly kMaxPacketSize passes. The check comes before encoding, so a refused
  // message costs no copy and leaves the queue as it was.
  if (len > kMaxPacketSize) return std::unexpected(SendError::exceeds(len));
  auto bytes = to_bytes(msg);
  if (auto r = framed_->start_send(bytes); !r) return std::unexpected(SendError::stream(r.error()));
  return {};
}

asio::awaitable<std::expected<void, SendError>> Conn::flush() {
  auto r = co_await framed_->flush();
  if (!r) co_return std::unexpected(SendError::stream(r.error()));
  co_return std::expected<void, SendError>{};
}

asio::awaitable<std::expected<void, SendError>> Conn::close() {
  auto r = co_await framed_->close();
  if (!r) co_return std::unexpected(SendError::stream(r.error()));
  co_return std::expected<void, SendError>{};
}

// Gives nothing for the end, StreamError when the WebSocket read failed, and Protocol when the
// body did not decode.
asio::awaitable<std::optional<std::expected<RelayToClientMsg, RecvError>>> Conn::next() {
  auto m = co_await framed_->next();
  if (!m) co_return std::unexpected(RecvError::stream(m.error()));
  if (!*m) co_return std::nullopt;
  SharedBytes frame(std::move(**m));
  auto msg = relay_to_client_from_bytes(frame, *key_cache_, version_);
  // The bad body has already been taken off the stream, so the next call starts with the message
  // after it.
  if (!msg) co_return std::unexpected(RecvError::protocol(msg.error()));
  co_return std::move(*msg);
}

}  // namespace pemu::relay::client
