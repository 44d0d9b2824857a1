// A batch of QUIC datagrams for or from one endpoint: payload slice, optional segment size, ECN codepoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "pemu_relay/frame_error.hpp"
#include "pemu_relay/shared_bytes.hpp"

namespace pemu::relay {

// The two bits of the IP header's ECN field.
enum class Ecn : std::uint8_t { None = 0, Ect1 = 1, Ect0 = 2, Ce = 3 };

struct Datagrams {
  // Without a segment size one datagram; with segment size s, datagrams of s bytes, the last possibly shorter.
  SharedBytes contents;
  std::uint16_t segment_size = 0;  // 0: none
  Ecn ecn = Ecn::None;

  // Parses a datagram body (after the endpoint id); `batch` says whether a segment size field is present.
  static std::expected<Datagrams, proto::Error> from_bytes(const SharedBytes& body, bool batch) {
    return from_bytes(body, 0, batch);
  }
  // The same for a body that starts at `offset` of `buf`; the payload is one slice of `buf`.
  static std::expected<Datagrams, proto::Error> from_bytes(const SharedBytes& buf, std::size_t offset, bool batch);

  // Splits off the first n datagrams as a batch of their own; see the segment-size rules in the .cpp.
  Datagrams take_segments(std::size_t n);

  // Shows ecn and segment_size, never the payload.
  std::string debug_string() const;

  friend bool operator==(const Datagrams&, const Datagrams&) = default;
};

}  // namespace pemu::relay
