// WebSocket frame encoding and decoding, and the opening handshake's key and accept values.
#include "pemu_relay/client/ws_frame.hpp"

#include <openssl/sha.h>

#include <cstring>

#include "base/base64.hpp"
#include "base/endian.hpp"
#include "base/random.hpp"
#include "base/text.hpp"

namespace pemu::relay::client::ws {

namespace {
// accept_for_key hashes this text right behind the client's key. Both ends of the handshake must
// use exactly these bytes, or their accept values differ.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Leaves out 3 to 7 and 11 to 15, so the cast to Opcode in decode_frame gives only values that the
// switch in read_message has a case for.
bool known_opcode(std::uint8_t op) { return op <= 0x2 || (op >= 0x8 && op <= 0xA); }
}  // namespace

// Tests one bit, which 8, 9 and 10 have set and 0 to 2 do not.
bool is_control(Opcode op) { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

std::string_view describe(WsErrorKind kind) {
  switch (kind) {
    case WsErrorKind::Protocol: return "websocket protocol error";
    case WsErrorKind::MessageTooLarge: return "websocket message too large";
    case WsErrorKind::UnsupportedMessage: return "websocket message of unsupported type";
    case WsErrorKind::HandshakeFailed: return "websocket handshake failed";
    case WsErrorKind::Io: return "websocket i/o error";
    case WsErrorKind::Closed: return "websocket connection closed";
  }
  return "websocket error";
}

WsError WsError::protocol(std::string what) { return WsError(Protocol, base::AnyError(std::move(what))); }

namespace {

// out[i] = in[i] ^ key[i % 4] for n bytes (`out` may be `in`), eight bytes at a time.
void apply_mask(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const std::array<std::uint8_t, 4>& key) {
  // The key is laid out twice so that one 64-bit XOR covers two rounds of it. Key and data are
  // both loaded with memcpy, so the result is the same on either byte order and neither pointer
  // has to be aligned.
  const std::array<std::uint8_t, 8> key8{key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  std::uint64_t k;
  std::memcpy(&k, key8.data(), sizeof k);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, in + i, sizeof w);
    w ^= k;
    std::memcpy(out + i, &w, sizeof w);
  }
  // The word loop stops at a multiple of eight, so the tail starts again at key[0]: with n = 11,
  // bytes 8, 9 and 10 take key[0], key[1] and key[2].
  for (; i < n; ++i) out[i] = in[i] ^ key[i & 3];
}

}  // namespace

// Appends one frame behind whatever `out` already holds, which is how several frames share a send
// queue. `payload` must not point into `out`, since growing the vector may move its bytes. The
// control frame limits are not checked here; they are up to the caller.
void encode_frame(std::vector<std::uint8_t>& out, FrameHeader header, std::span<const std::uint8_t> payload) {
  const std::uint64_t len = payload.size();
  out.push_back(static_cast<std::uint8_t>((header.fin ? 0x80 : 0) | ((header.rsv & 0x7) << 4) |
                                          static_cast<std::uint8_t>(header.opcode)));
  const std::uint8_t mask_bit = header.mask ? 0x80 : 0;
  // The shortest length form is required, as decode_frame refuses the others: 125 fits in the
  // second byte, 126 is written as 126 and two bytes, 65536 as 127 and eight bytes.
  if (len < 126) {
    out.push_back(static_cast<std::uint8_t>(mask_bit | len));
  } else if (len <= 0xFFFF) {
    out.push_back(mask_bit | 126);
    auto b = base::endian::to_be(static_cast<std::uint16_t>(len));
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(mask_bit | 127);
    auto b = base::endian::to_be(len);
    out.insert(out.end(), b.begin(), b.end());
  }
  if (header.mask) {
    const auto& m = *header.mask;
    out.insert(out.end(), m.begin(), m.end());
    // Taken after the key is appended, so that masking starts at the payload. out.data() is read
    // only after the resize, which may reallocate.
    const std::size_t start = out.size();
    out.resize(start + payload.size());
    apply_mask(payload.data(), out.data() + start, payload.size(), m);
  } else {
    out.insert(out.end(), payload.begin(), payload.end());
  }
}

void encode_frame_as(std::vector<std::uint8_t>& out, Role sender, Opcode opcode, bool fin,
                     std::span<const std::uint8_t> payload) {
  FrameHeader h;
  h.fin = fin;
  h.opcode = opcode;
  if (sender == Role::Client) {
    std::array<std::uint8_t, 4> m{};
    // A mask only has to be unpredictable to scripts in a browser; if the system's random source fails, a
    // fixed mask is still a valid frame.
    (void)base::random::fill(m);
    h.mask = m;
  }
  encode_frame(out, h, payload);
}

// Cuts consecutive four-byte keys from a block of random bytes and refills it once used up. The
// test for equality needs kBlock to be a multiple of four. There is no locking here; WsConnection
// calls it with its queue mutex held.
std::array<std::uint8_t, 4> MaskSource::next() {
  if (pos_ == kBlock) {
    if (!base::random::fill(bytes_)) return {};  // tried again at the next key; no key is used twice
    pos_ = 0;
  }
  std::array<std::uint8_t, 4> m;
  std::memcpy(m.data(), bytes_.data() + pos_, m.size());
  pos_ += m.size();
  return m;
}

void encode_frame_as(std::vector<std::uint8_t>& out, Role sender, Opcode opcode, bool fin,
                     std::span<const std::uint8_t> payload, MaskSource& masks) {
  FrameHeader h;
  h.fin = fin;
  h.opcode = opcode;
  // Only a client's frames carry a key; decode_frame refuses a masked frame when the receiver is a
  // client.
  if (sender == Role::Client) h.mask = masks.next();
  encode_frame(out, h, payload);
}

std::vector<std::uint8_t> close_payload(std::uint16_t code, std::string_view reason) {
  std::vector<std::uint8_t> p;
  auto b = base::endian::to_be(code);
  p.insert(p.end(), b.begin(), b.end());
  // The code takes two bytes of the control payload limit. Cutting between characters keeps a
  // shortened reason valid UTF-8, which parse_close_payload insists on.
  std::string_view cut = base::cut_at_char_boundary(reason, kMaxControlPayload - 2);
  p.insert(p.end(), cut.begin(), cut.end());
  return p;
}

// An empty optional means that more bytes are needed: nothing is consumed or remembered, and the
// caller tries again from the same start with a longer buffer. Header errors are reported as soon
// as the bytes showing them are there, without waiting for the payload.
std::expected<std::optional<DecodedFrame>, WsError> decode_frame(std::span<const std::uint8_t> buf, Role receiver,
                                                                 std::size_t max_payload) {
  if (buf.size() < 2) return std::nullopt;
  const std::uint8_t b0 = buf[0], b1 = buf[1];
  FrameHeader h;
  h.fin = (b0 & 0x80) != 0;
  h.rsv = (b0 >> 4) & 0x7;
  const std::uint8_t op = b0 & 0x0F;
  if (h.rsv != 0) return std::unexpected(WsError::protocol("reserved bits set"));
  if (!known_opcode(op)) return std::unexpected(WsError::protocol("unknown opcode " + std::to_string(op)));
  h.opcode = static_cast<Opcode>(op);
  const bool masked = (b1 & 0x80) != 0;
  if (receiver == Role::Server && !masked) return std::unexpected(WsError::protocol("unmasked client frame"));
  if (receiver == Role::Client && masked) return std::unexpected(WsError::protocol("masked server frame"));
  std::size_t pos = 2;
  std::uint64_t len = b1 & 0x7F;
  if (len == 126) {
    if (buf.size() < pos + 2) return std::nullopt;
    len = base::endian::load_be<std::uint16_t>(buf.data() + pos);
    pos += 2;
    if (len < 126) return std::unexpected(WsError::protocol("length not in its shortest form"));
  } else if (len == 127) {
    if (buf.size() < pos + 8) return std::nullopt;
    len = base::endian::load_be<std::uint64_t>(buf.data() + pos);
    pos += 8;
    if (len >> 63) return std::unexpected(WsError::protocol("length with the top bit set"));
    if (len <= 0xFFFF) return std::unexpected(WsError::protocol("length not in its shortest form"));
  }
  if (is_control(h.opcode)) {
    if (!h.fin) return std::unexpected(WsError::protocol("fragmented control frame"));
    if (len > kMaxControlPayload) return std::unexpected(WsError::protocol("control frame above 125 bytes"));
  }
  // Checked before the payload has arrived, so an oversized frame is never buffered whole.
  // `max_payload` is what the message has left: after 768 KiB of fragments under a 1 MiB limit,
  // 256 KiB. Control frames are exempt because they may come between fragments when little or
  // nothing is left.
  if (!is_control(h.opcode) && len > max_payload) return std::unexpected(WsError(WsError::MessageTooLarge));
  h.payload_len = len;
  if (masked) {
    if (buf.size() < pos + 4) return std::nullopt;
    std::array<std::uint8_t, 4> m;
    std::memcpy(m.data(), buf.data() + pos, 4);
    h.mask = m;
    pos += 4;
  }
  // The subtraction cannot wrap, because each step of `pos` was checked against buf.size() first.
  if (buf.size() - pos < len) return std::nullopt;
  DecodedFrame f;
  f.header = h;
  f.payload.assign(buf.begin() + static_cast<std::ptrdiff_t>(pos),
                   buf.begin() + static_cast<std::ptrdiff_t>(pos + len));
  if (h.mask) {
    const auto& m = *h.mask;
    apply_mask(f.payload.data(), f.payload.data(), f.payload.size(), m);
  }
  // Counts header, extended length, key and payload: a masked frame with 5 payload bytes consumes
  // 2 + 4 + 5 = 11.
  f.consumed = pos + static_cast<std::size_t>(len);
  return f;
}

std::expected<ClosePayload, WsError> parse_close_payload(std::span<const std::uint8_t> payload) {
  ClosePayload c;
  if (payload.empty()) return c;
  if (payload.size() == 1) return std::unexpected(WsError::protocol("close payload of one byte"));
  const std::uint16_t code = base::endian::load_be<std::uint16_t>(payload.data());
  // Among the refused codes are 1005 and 1006, which the protocol reserves for local reporting and
  // which never travel in a frame.
  const bool allowed = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
  if (!allowed) return std::unexpected(WsError::protocol("close code " + std::to_string(code) + " may not be sent"));
  auto reason = payload.subspan(2);
  if (!base::is_valid_utf8(reason)) return std::unexpected(WsError::protocol("close reason is not UTF-8"));
  c.code = code;
  c.reason.assign(reason.begin(), reason.end());
  return c;
}

std::string make_key() {
  std::array<std::uint8_t, 16> k{};
  // The key only guards against caches and confused servers; a failed random source still gives a valid one.
  (void)base::random::fill(k);
  return base::to_base64(k);
}

// The key is hashed as the base64 text it was sent as, not decoded first. The 20-byte digest
// becomes 28 characters.
std::string accept_for_key(std::string_view key) {
  std::string joined(key);
  joined += kAcceptGuid;
  std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
  return base::to_base64(digest);
}

}  // namespace pemu::relay::client::ws
