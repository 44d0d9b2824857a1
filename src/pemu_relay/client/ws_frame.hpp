// WebSocket frames (RFC 6455 section 5) for both roles: encoding, and decoding with the receiving role's
// masking rule (a server takes only masked frames, a client only unmasked ones), plus the opening handshake's
// key and accept values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace pemu::relay::client::ws {

enum class Role { Client, Server };

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};
bool is_control(Opcode op);

// Close codes this code sends or checks.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseUnsupportedData = 1003;
inline constexpr std::uint16_t kCloseMessageTooBig = 1009;

// Control frames carry at most 125 payload bytes.
inline constexpr std::size_t kMaxControlPayload = 125;
// The longest frame header: 2 bytes, an 8-byte length, a 4-byte mask.
inline constexpr std::size_t kMaxHeaderLen = 14;

enum class WsErrorKind {
  Protocol,            // "websocket protocol error" (caused by what was wrong)
  MessageTooLarge,     // "websocket message too large" (the peer was sent close 1009)
  UnsupportedMessage,  // "websocket message of unsupported type"
  HandshakeFailed,     // "websocket handshake failed" (caused by what was wrong)
  Io,                  // "websocket i/o error" (caused by the stream's error)
  Closed,              // "websocket connection closed" (sending after a close)
};
std::string_view describe(WsErrorKind kind);
struct WsError : base::Error<WsErrorKind> {
  using Error::Error;
  using enum WsErrorKind;
  // Protocol, with what was wrong as the cause.
  static WsError protocol(std::string what);
};

struct FrameHeader {
  bool fin = true;
  std::uint8_t rsv = 0;  // the three reserved bits, high to low; must be 0 without extensions
  Opcode opcode = Opcode::Binary;
  std::optional<std::array<std::uint8_t, 4>> mask;
  std::uint64_t payload_len = 0;
};

// The bytes of one frame: its header, then the payload, masked with `header.mask` when there is one.
// `header.payload_len` is taken from `payload`.
void encode_frame(std::vector<std::uint8_t>& out, FrameHeader header, std::span<const std::uint8_t> payload);
// Masking keys for one connection's frames: fresh bytes of the system's random source, fetched a block at a time
// rather than one call per frame, each key used once. Not thread-safe (a connection guards it with its send queue).
class MaskSource {
 public:
  // The next key; all zero (still a valid frame) when the random source fails.
  std::array<std::uint8_t, 4> next();

 private:
  static constexpr std::size_t kBlock = 256;  // 64 keys a fetch
  std::array<std::uint8_t, kBlock> bytes_{};
  std::size_t pos_ = kBlock;
};

// A frame as `sender` sends it: a client masks with a fresh random key, a server does not mask.
void encode_frame_as(std::vector<std::uint8_t>& out, Role sender, Opcode opcode, bool fin,
                     std::span<const std::uint8_t> payload);
// The same with the client's key taken from `masks`.
void encode_frame_as(std::vector<std::uint8_t>& out, Role sender, Opcode opcode, bool fin,
                     std::span<const std::uint8_t> payload, MaskSource& masks);
// A close frame's payload: the code (big-endian) and the reason (UTF-8, cut to fit 125 bytes).
std::vector<std::uint8_t> close_payload(std::uint16_t code, std::string_view reason);

// A frame taken off the front of a buffer: its header, its payload (unmasked) and the bytes it took.
struct DecodedFrame {
  FrameHeader header;
  std::vector<std::uint8_t> payload;
  std::size_t consumed = 0;
};

// Decodes the frame at the start of `buf` as `receiver` sees it: nothing while it is incomplete. Fails with
// Protocol on reserved bits, an unknown opcode, a fragmented or oversized (above 125) control frame, a length
// not in its shortest form or with the top bit set, or a masking bit the receiver's role does not allow;
// with MessageTooLarge when a data frame's payload length exceeds `max_payload` (decided from the header alone).
std::expected<std::optional<DecodedFrame>, WsError> decode_frame(std::span<const std::uint8_t> buf, Role receiver,
                                                                 std::size_t max_payload);

// A close frame's payload read back: no code for an empty payload; Protocol for a one-byte payload, a code
// that may not be sent (below 1000, 1004 to 1006, 1015, 1016 to 2999) or a reason that is not UTF-8.
struct ClosePayload {
  std::optional<std::uint16_t> code;
  std::string reason;
};
std::expected<ClosePayload, WsError> parse_close_payload(std::span<const std::uint8_t> payload);

// The opening handshake: a fresh Sec-WebSocket-Key (16 random bytes, base64) and the Sec-WebSocket-Accept a
// server must answer to a key (base64 of SHA-1 of the key and the fixed GUID).
std::string make_key();
std::string accept_for_key(std::string_view key);

}  // namespace pemu::relay::client::ws
