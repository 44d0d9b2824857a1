// The WebSocket opening handshake on both sides.
#include "pemu_relay/client/upgrade.hpp"

#include "base/base64.hpp"

namespace pemu::relay::client::ws {

namespace {
// Builds, sends and checks the HTTP heads that turn a connection into a WebSocket one. A client
// passes the head from upgrade_request to send_upgrade, then gives the answer and the same key to
// check_upgrade_answer, since send_upgrade accepts any status. A server passes the key returned by
// check_upgrade_request to switching_protocols. The checks stop at the first mismatch and name it
// in a HandshakeFailed error.
WsError handshake_failed(std::string what) { return WsError(WsError::HandshakeFailed, base::AnyError(std::move(what))); }
}  // namespace

// The key goes in as given, without a check here; check_upgrade_request on the other side refuses
// one that is not 16 bytes in base64.
http1::RequestHead upgrade_request(std::string_view host, std::string_view target, std::string_view key) {
  http1::RequestHead r;
  r.method = "GET";
  r.target = std::string(target);
  r.headers.add("Host", std::string(host));
  r.headers.add("Upgrade", "websocket");
  r.headers.add("Connection", "Upgrade");
  r.headers.add("Sec-WebSocket-Key", std::string(key));
  r.headers.add("Sec-WebSocket-Version", "13");
  return r;
}

asio::awaitable<std::expected<UpgradeAnswer, WsError>> send_upgrade(ByteStream& stream,
                                                                    const http1::RequestHead& request) {
  // Encoding comes first, so a request that cannot be encoded fails before any byte reaches the
  // stream.
  auto text = request.encode();
  if (!text) co_return std::unexpected(WsError(WsError::HandshakeFailed, base::AnyError(text.error())));
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  auto w = co_await stream.write_all(bytes);
  if (!w) co_return std::unexpected(WsError(WsError::Io, base::AnyError(w.error())));
  UpgradeAnswer a;
  // Bytes read past the head land in a.rest. They already belong to the WebSocket stream, so the
  // caller must use them before reading from `stream` again.
  auto head = co_await http1::read_response_head(stream, a.rest);
  if (!head) co_return std::unexpected(WsError(WsError::HandshakeFailed, base::AnyError(head.error())));
  a.head = std::move(*head);
  co_return a;
}

std::expected<void, WsError> check_upgrade_answer(const http1::ResponseHead& answer, std::string_view key) {
  // Status is checked first, so a refusal such as 401 is reported as "status 401" and not as a
  // missing field.
  if (answer.status != 101) return std::unexpected(handshake_failed("status " + std::to_string(answer.status)));
  if (!answer.headers.has_token("upgrade", "websocket"))
    return std::unexpected(handshake_failed("no \"Upgrade: websocket\" in the answer"));
  // Connection may hold a list such as "keep-alive, Upgrade", hence the token lookup instead of
  // comparing the whole value.
  if (!answer.headers.has_token("connection", "upgrade"))
    return std::unexpected(handshake_failed("no \"Connection: upgrade\" in the answer"));
  auto accept = answer.headers.get("sec-websocket-accept");
  if (!accept) return std::unexpected(handshake_failed("no Sec-WebSocket-Accept in the answer"));
  if (*accept != accept_for_key(key)) return std::unexpected(handshake_failed("wrong Sec-WebSocket-Accept"));
  return {};
}

std::expected<std::string, WsError> check_upgrade_request(const http1::RequestHead& request) {
  if (request.method != "GET") return std::unexpected(handshake_failed("method is not GET"));
  if (!request.headers.has_token("upgrade", "websocket"))
    return std::unexpected(handshake_failed("no \"Upgrade: websocket\" in the request"));
  if (!request.headers.has_token("connection", "upgrade"))
    return std::unexpected(handshake_failed("no \"Connection: upgrade\" in the request"));
  // A missing field compares as an empty optional, so it is refused just like a wrong version.
  if (request.headers.get("sec-websocket-version") != std::optional<std::string_view>("13"))
    return std::unexpected(handshake_failed("websocket version is not 13"));
  auto key = request.headers.get("sec-websocket-key");
  if (!key) return std::unexpected(handshake_failed("no Sec-WebSocket-Key"));
  auto raw = base::from_base64(*key);
  if (!raw || raw->size() != 16) return std::unexpected(handshake_failed("Sec-WebSocket-Key is not 16 bytes in base64"));
  // The key is returned as its original text, not the decoded bytes, because the accept value is
  // computed over that text.
  return std::string(*key);
}

http1::ResponseHead switching_protocols(std::string_view key, std::optional<std::string_view> protocol) {
  http1::ResponseHead r;
  r.status = 101;
  r.reason = "Switching Protocols";
  r.headers.add("Upgrade", "websocket");
  r.headers.add("Connection", "Upgrade");
  r.headers.add("Sec-WebSocket-Accept", accept_for_key(key));
  if (protocol) r.headers.add("Sec-WebSocket-Protocol", std::string(*protocol));
  return r;
}

}  // namespace pemu::relay::client::ws
