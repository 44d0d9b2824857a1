// A walk over the frames of a QUIC version 1 payload that picks out STOP_SENDING.
#include "pemu/quic/net/frame_scan.hpp"

#include <optional>

namespace pemu::quic::net::detail {

namespace {

// A cursor over bytes it does not own. Reads take from the front; varint(), skip() and byte()
// leave the position alone when they fail.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}
  bool empty() const { return p_.empty(); }

  // The top two bits of the first byte give the length: 1, 2, 4 or 8 bytes. For 0x41 0x00 they are
  // 01, so two bytes are read: 0x01 shifted by 8, plus 0, gives 256.
  std::optional<std::uint64_t> varint() {
    if (p_.empty()) return std::nullopt;
    const std::size_t n = std::size_t{1} << (p_[0] >> 6);
    if (p_.size() < n) return std::nullopt;
    std::uint64_t v = p_[0] & 0x3f;
    for (std::size_t i = 1; i < n; ++i) v = (v << 8) | p_[i];
    p_ = p_.subspan(n);
    return v;
  }
  bool skip(std::uint64_t n) {
    // Compared as 64 bits before the cast, so a huge length cannot be cut down to one that fits.
    if (n > p_.size()) return false;
    p_ = p_.subspan(static_cast<std::size_t>(n));
    return true;
  }
  // Stops at the first failure; the integers read before it stay consumed.
  bool varints(int n) {
    for (int i = 0; i < n; ++i) {
      if (!varint()) return false;
    }
    return true;
  }
  std::optional<std::uint8_t> byte() {
    if (p_.empty()) return std::nullopt;
    const std::uint8_t b = p_[0];
    p_ = p_.subspan(1);
    return b;
  }

 private:
  std::span<const std::uint8_t> p_;
};

// Skips the body of one frame of `type`; false when it does not parse or the type is unknown.
bool skip_frame(Reader& r, std::uint64_t type, std::vector<StopSendingFrame>& out) {
  switch (type) {
    case 0x00:  // PADDING
    case 0x01:  // PING
    case 0x1e:  // HANDSHAKE_DONE
      return true;
    case 0x02:
    case 0x03: {  // ACK
      if (!r.varints(2)) return false;
      const auto ranges = r.varint();
      // The range count is followed by the first range, which the count does not include.
      if (!ranges || !r.varint()) return false;
      // The count comes from the peer and may be enormous, but a pass takes at least two bytes or
      // fails, so the payload bounds the loop.
      for (std::uint64_t i = 0; i < *ranges; ++i) {
        if (!r.varints(2)) return false;
      }
      // Type 0x03 adds three ECN counts.
      return type == 0x02 || r.varints(3);
    }
    case 0x04: return r.varints(3);  // RESET_STREAM
    case 0x05: {                     // STOP_SENDING
      const auto id = r.varint();
      const auto code = r.varint();
      if (!id || !code) return false;
      // A varint holds at most 62 bits, so the id fits the signed type.
      out.push_back({static_cast<std::int64_t>(*id), *code});
      return true;
    }
    case 0x06: {  // CRYPTO
      if (!r.varint()) return false;
      const auto len = r.varint();
      return len && r.skip(*len);
    }
    case 0x07: {  // NEW_TOKEN
      const auto len = r.varint();
      return len && r.skip(*len);
    }
    case 0x10:  // MAX_DATA
    case 0x12:
    case 0x13:  // MAX_STREAMS
    case 0x14:  // DATA_BLOCKED
    case 0x16:
    case 0x17:  // STREAMS_BLOCKED
    case 0x19:  // RETIRE_CONNECTION_ID
      return r.varints(1);
    case 0x11:  // MAX_STREAM_DATA
    case 0x15:  // STREAM_DATA_BLOCKED
      return r.varints(2);
    case 0x18: {  // NEW_CONNECTION_ID
      if (!r.varints(2)) return false;
      const auto len = r.byte();
      // The id is followed by a 16-byte stateless reset token.
      return len && r.skip(*len + 16u);
    }
    case 0x1a:
    case 0x1b:  // PATH_CHALLENGE, PATH_RESPONSE
      return r.skip(8);
    case 0x1c:
    case 0x1d: {  // CONNECTION_CLOSE
      // Type 0x1c also names the frame type at fault, ahead of the reason length.
      if (!r.varints(type == 0x1c ? 2 : 1)) return false;
      const auto len = r.varint();
      return len && r.skip(*len);
    }
    default: break;
  }
  // The low bits shape the frame: 0x04 means an offset is present, 0x02 a length. 0x01 marks the
  // end of the stream and does not alter the layout.
  if (type >= 0x08 && type <= 0x0f) {  // STREAM
    if (!r.varint()) return false;
    if ((type & 0x04) && !r.varint()) return false;
    if (type & 0x02) {
      const auto len = r.varint();
      return len && r.skip(*len);
    }
    while (!r.empty()) r.byte();  // the data runs to the end of the packet
    return true;
  }
  // Frames have no common length field, so an unknown type cannot be stepped over.
  return false;
}

}  // namespace

// Keeps what is already in the output. A pass consumes at least the type, so the walk ends.
void scan_stop_sending(std::span<const std::uint8_t> payload, std::vector<StopSendingFrame>& out) {
  Reader r(payload);
  while (!r.empty()) {
    const auto type = r.varint();
    if (!type || !skip_frame(r, *type, out)) return;
  }
}

}  // namespace pemu::quic::net::detail
