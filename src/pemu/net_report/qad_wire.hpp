// The address-discovery stream: after the handshake the client opens one bidirectional stream and the server
// writes one record at once and another on every change of the address it sees the client at. A record is a
// varint sequence number (LEB128), a family byte (4 or 6), the 4 or 16 address bytes and the port, big-endian.
#pragma once

#include "base/error.hpp"
#include "pemu_base/endpoint_addr.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pemu::net_report {

// The ALPN of the address-discovery service.
inline constexpr std::string_view kQadAlpn = "/pemu-qad/0";

// The longest record: a 10-byte varint, the family byte, 16 address bytes and the port.
inline constexpr std::size_t kQadRecordMax = 10 + 1 + 16 + 2;

struct QadRecord {
  std::uint64_t sequence = 0;
  pemu_base::SocketAddr addr;  // flow information and scope id are not carried (0)
  friend bool operator==(const QadRecord&, const QadRecord&) = default;
};

enum class QadRecordErrorKind { BadSequence, BadFamily };
std::string_view describe(QadRecordErrorKind kind);
struct QadRecordError : base::Error<QadRecordErrorKind> {
  using Error::Error;
  using enum QadRecordErrorKind;
};

std::vector<std::uint8_t> encode_qad_record(const QadRecord& record);

// A record taken from the front of `in`, with the bytes it used.
struct DecodedQadRecord {
  QadRecord record;
  std::size_t used = 0;
};
// The first record of `in`; nullopt when `in` holds only the start of one (more bytes are needed); an error when
// the bytes can be no record (a varint longer than ten bytes or beyond 64 bits, or a family byte other than 4
// and 6).
std::expected<std::optional<DecodedQadRecord>, QadRecordError> decode_qad_record(std::span<const std::uint8_t> in);

}  // namespace pemu::net_report
