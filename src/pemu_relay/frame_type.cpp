// Relay frame types.
#include "pemu_relay/frame_type.hpp"

#include "base/endian.hpp"

namespace pemu::relay {

// Maps frame types to text and decodes the type that starts a frame, a QUIC variable-length
// integer. The decoder reports how many bytes the type took, so that a caller can find the body
// behind it. Failures are either too few bytes or a value beyond the known types, and the latter
// keeps the number it read.
std::string_view name(FrameType t) {
  switch (t) {
    case FrameType::ServerChallenge: return "ServerChallenge";
    case FrameType::ClientAuth: return "ClientAuth";
    case FrameType::ServerConfirmsAuth: return "ServerConfirmsAuth";
    case FrameType::ServerDeniesAuth: return "ServerDeniesAuth";
    case FrameType::ClientToRelayDatagram: return "ClientToRelayDatagram";
    case FrameType::ClientToRelayDatagramBatch: return "ClientToRelayDatagramBatch";
    case FrameType::RelayToClientDatagram: return "RelayToClientDatagram";
    case FrameType::RelayToClientDatagramBatch: return "RelayToClientDatagramBatch";
    case FrameType::EndpointGone: return "EndpointGone";
    case FrameType::Ping: return "Ping";
    case FrameType::Pong: return "Pong";
    case FrameType::Health: return "Health";
    case FrameType::Restarting: return "Restarting";
    case FrameType::Status: return "Status";
  }
  // Reached only by a value outside the enumeration, such as one made by a cast.
  return "Unknown";
}

std::string names(std::span<const FrameType> types) {
  std::string out = "[";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i) out += ", ";
    out += name(types[i]);
  }
  return out + "]";
}

std::string_view describe(FrameTypeErrorKind kind) {
  switch (kind) {
    case FrameTypeErrorKind::UnexpectedEnd: return "not enough bytes to parse frame type";
    case FrameTypeErrorKind::UnknownFrameType: return "frame type unknown";
  }
  return "frame type error";
}

// GCC 12 warns, wrongly, that moving the error's disengaged optional text may read it uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::expected<DecodedFrameType, FrameTypeError> read_frame_type(std::span<const std::uint8_t> frame) {
  if (frame.empty()) return std::unexpected(FrameTypeError(FrameTypeError::UnexpectedEnd));
  // The top two bits of the first byte give the length as a power of two. For the bytes 40 09 they
  // are 01, so the length is 2, and masking 0x4009 with 0x3fff leaves 9, a Ping.
  const std::size_t len = std::size_t{1} << (frame[0] >> 6);
  if (frame.size() < len) return std::unexpected(FrameTypeError(FrameTypeError::UnexpectedEnd));
  std::uint64_t value = 0;
  switch (len) {
    // No mask is needed, since a one-byte encoding has both top bits clear.
    case 1: value = frame[0]; break;
    case 2: value = base::endian::load_be<std::uint16_t>(frame.data()) & 0x3fff; break;
    case 4: value = base::endian::load_be<std::uint32_t>(frame.data()) & 0x3fff'ffff; break;
    default: value = base::endian::load_be<std::uint64_t>(frame.data()) & 0x3fff'ffff'ffff'ffffULL; break;
  }
  // This has to come before the cast: the enumeration is one byte wide, so 256 would otherwise
  // narrow to 0 and pass as ServerChallenge. It also relies on the types being numbered from 0
  // without gaps.
  if (value >= kFrameTypeCount) {
    std::expected<DecodedFrameType, FrameTypeError> unknown(std::unexpect, FrameTypeError::UnknownFrameType);
    unknown.error().tag = value;
    return unknown;
  }
  return DecodedFrameType{static_cast<FrameType>(value), len};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace pemu::relay
