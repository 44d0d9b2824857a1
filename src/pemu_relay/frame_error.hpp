// The relay frame decoder's error: one case per way a received frame can be wrong.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "pemu_relay/endpoint_id.hpp"
#include "pemu_relay/frame_type.hpp"

namespace pemu::relay {

namespace proto {

enum class ErrorKind {
  FrameTypeError,
  FrameTooLarge,
  InvalidPublicKey,
  InvalidFrame,
  InvalidFrameType,
  InvalidProtocolMessageEncoding,
  FrameNotAllowedInVersion,
};
std::string_view describe(ErrorKind kind);

// The frame decoder's error. The FrameTypeError case shows its source's message.
struct Error : base::Error<ErrorKind> {
  using base::Error<ErrorKind>::Error;
  using enum ErrorKind;

  static Error frame_type(const relay::FrameTypeError& source);
  static Error too_large(std::size_t frame_len);
  static Error invalid_frame_type(FrameType t);
  static Error invalid_public_key(const KeyParsingError& source);

  std::optional<relay::FrameTypeError> frame_type_error;  // FrameTypeError
  std::size_t frame_len = 0;                       // FrameTooLarge
  std::optional<FrameType> invalid_type;           // InvalidFrameType
};

}  // namespace proto

}  // namespace pemu::relay
