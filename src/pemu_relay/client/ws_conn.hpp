// A WebSocket connection (RFC 6455) over a byte stream, in either role: messages assembled from frames, pings
// answered, close handled, a receive size limit (close 1009 above it), and sends that are queued until flushed.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pemu_relay/client/byte_stream.hpp"
#include "pemu_relay/client/ws_frame.hpp"

namespace pemu::relay::client::ws {

struct WsConfig {
  // Outgoing data messages longer than this are split into several frames.
  std::size_t max_send_frame = 4 * 1024 * 1024;
  // Incoming messages (all their frames together) longer than this are refused: close 1009 is sent and the read
  // fails with MessageTooLarge.
  std::size_t max_message = 1024 * 1024;
};

struct Message {
  Opcode kind = Opcode::Binary;  // Binary, Text, Ping, Pong or Close
  std::vector<std::uint8_t> payload;
  std::optional<std::uint16_t> close_code;  // Close
};

// One reader task and one writer task may use a connection at the same time: read_message (and flush_owed) on
// one side; queue, flush and close on the other. Writes meet at a two-party write lock. A ping's pong and the
// answer to a close are queued by read_message; WsBytesFramed sends them from the reading side at once.
class WsConnection {
 public:
  // `already_read` holds bytes that arrived behind the upgrade response; they are decoded first.
  WsConnection(std::unique_ptr<ByteStream> stream, Role role, WsConfig config,
               std::vector<std::uint8_t> already_read = {});
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // The next message: data messages whole, control messages as they come. Nothing at the end of the stream
  // (after a close message was given, or when the stream ended). A malformed frame fails with Protocol (close 1002
  // is queued), a message over the limit with MessageTooLarge (close 1009 is queued and flushed).
  asio::awaitable<std::expected<std::optional<Message>, WsError>> read_message();

  // Queues one message (no I/O). Data messages above max_send_frame become several frames. Fails with Closed
  // once a close was queued.
  std::expected<void, WsError> queue(Opcode kind, std::span<const std::uint8_t> payload);
  // Writes everything queued (waiting for a flush in progress to end first).
  asio::awaitable<std::expected<void, WsError>> flush();
  // The reading side's flush of what it owes (pongs, a close): writes now when no flush is in progress, and
  // otherwise leaves the bytes to the flush in progress, which writes them before it ends. Never waits for
  // that flush, which may itself wait until this side reads on.
  asio::awaitable<std::expected<void, WsError>> flush_owed();
  // Queues a close (once), flushes, and ends the sending direction of the stream.
  asio::awaitable<std::expected<void, WsError>> close(std::uint16_t code = kCloseNormal, std::string_view reason = {});
  // Whether queued bytes wait for a flush.
  bool flush_pending() const;

  Role role() const;
  ByteStream& stream();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace pemu::relay::client::ws
