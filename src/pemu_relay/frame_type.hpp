// Relay frame types: the table of the whole protocol and their QUIC variable-length integer encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace pemu::relay {

enum class FrameType : std::uint8_t {
  ServerChallenge = 0,
  ClientAuth = 1,
  ServerConfirmsAuth = 2,
  ServerDeniesAuth = 3,
  ClientToRelayDatagram = 4,
  ClientToRelayDatagramBatch = 5,
  RelayToClientDatagram = 6,
  RelayToClientDatagramBatch = 7,
  EndpointGone = 8,
  Ping = 9,
  Pong = 10,
  Health = 11,
  Restarting = 12,
  Status = 13,
};
inline constexpr std::uint64_t kFrameTypeCount = 14;

std::string_view name(FrameType t);
// Names between square brackets, separated by ", ": "[ServerConfirmsAuth, ServerDeniesAuth]".
std::string names(std::span<const FrameType> types);

enum class FrameTypeErrorKind { UnexpectedEnd, UnknownFrameType };
std::string_view describe(FrameTypeErrorKind kind);
struct FrameTypeError : base::Error<FrameTypeErrorKind> {
  using Error::Error;
  using enum FrameTypeErrorKind;
  std::uint64_t tag = 0;  // the decoded value, for UnknownFrameType
};

struct DecodedFrameType {
  FrameType type;
  std::size_t length;  // bytes the encoding took: 1, 2, 4 or 8
};

// Reads the frame type at the start of a frame; every encoded length is accepted.
std::expected<DecodedFrameType, FrameTypeError> read_frame_type(std::span<const std::uint8_t> frame);

// Writers always emit the one-byte form.
inline void write_frame_type(std::vector<std::uint8_t>& out, FrameType t) {
  out.push_back(static_cast<std::uint8_t>(t));
}

}  // namespace pemu::relay
