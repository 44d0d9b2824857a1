// The WebSocket opening handshake over HTTP/1.1, both sides: the client's upgrade request and the check of the
// server's answer (status 101, Upgrade, Connection, Sec-WebSocket-Accept), the server's check of a request and its
// 101 answer.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu_relay/client/byte_stream.hpp"
#include "pemu_relay/client/http1.hpp"
#include "pemu_relay/client/ws_frame.hpp"

namespace pemu::relay::client::ws {

// A GET request for `target` on `host` with the upgrade fields, the key and version 13; the caller adds its own
// fields (sub-protocols, authorization) after these.
http1::RequestHead upgrade_request(std::string_view host, std::string_view target, std::string_view key);

// The server's answer to an upgrade request and the bytes that arrived after it.
struct UpgradeAnswer {
  http1::ResponseHead head;
  std::vector<std::uint8_t> rest;
};
// Writes `request` and reads the answer's head (any status). Fails with HandshakeFailed caused by the HTTP error
// (a request that cannot be written, an answer that does not parse, the stream's failure).
asio::awaitable<std::expected<UpgradeAnswer, WsError>> send_upgrade(ByteStream& stream,
                                                                    const http1::RequestHead& request);

// Checks a 101 answer against the key sent: "Upgrade: websocket", "Connection: upgrade" and the accept value.
// HandshakeFailed (caused by which one was wrong) otherwise.
std::expected<void, WsError> check_upgrade_answer(const http1::ResponseHead& answer, std::string_view key);

// The server's side: a GET with "Upgrade: websocket", "Connection: upgrade", version 13 and a key of 16 bytes in
// base64; gives the key, or HandshakeFailed.
std::expected<std::string, WsError> check_upgrade_request(const http1::RequestHead& request);
// "101 Switching Protocols" with the upgrade fields and the accept value for `key`, and the selected
// sub-protocol when there is one.
http1::ResponseHead switching_protocols(std::string_view key, std::optional<std::string_view> protocol);

}  // namespace pemu::relay::client::ws
