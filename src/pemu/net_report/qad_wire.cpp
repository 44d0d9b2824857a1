/*
 * Turns an address record into its wire bytes and back. The decoder looks at the front of a buffer
 * and gives a record with its length, nullopt for a start that may still become one, or an error.
 * A caller drops the used bytes and decodes again; no state is kept between calls.
 */
#include "pemu/net_report/qad_wire.hpp"

#include "base/codec.hpp"

#include <algorithm>

namespace pemu::net_report {

std::string_view describe(QadRecordErrorKind kind) {
  switch (kind) {
    case QadRecordErrorKind::BadSequence: return "malformed sequence number in address record";
    case QadRecordErrorKind::BadFamily: return "unknown address family in address record";
  }
  return "malformed address record";
}

std::vector<std::uint8_t> encode_qad_record(const QadRecord& record) {
  std::vector<std::uint8_t> out;
  base::codec::Writer w(out);
  w.varint(record.sequence);
  const std::size_t n = record.addr.v6 ? 16 : 4;
  w.byte(record.addr.v6 ? 6 : 4);
  w.raw(std::span<const std::uint8_t>(record.addr.ip.data(), n));
  w.byte(static_cast<std::uint8_t>(record.addr.port >> 8));
  w.byte(static_cast<std::uint8_t>(record.addr.port & 0xff));
  return out;
}

std::expected<std::optional<DecodedQadRecord>, QadRecordError> decode_qad_record(std::span<const std::uint8_t> in) {
  using base::codec::CodecError;
  base::codec::Reader r(in);
  auto seq = r.varint();
  if (!seq) {
    // A varint cut short by the end of what has arrived is only incomplete.
    if (seq.error().kind() == CodecError::UnexpectedEnd) return std::nullopt;
    return std::unexpected(QadRecordError(QadRecordError::BadSequence));
  }
  // The varint's length is what the reader consumed: sequence 300 takes 2 bytes, so the family
  // byte is in[2].
  const std::size_t seq_len = in.size() - r.remaining();
  if (in.size() == seq_len) return std::nullopt;
  const std::uint8_t family = in[seq_len];
  // Checked before the length, so a bad family fails at once instead of waiting for more bytes.
  if (family != 4 && family != 6) return std::unexpected(QadRecordError(QadRecordError::BadFamily));
  const std::size_t n = family == 6 ? 16 : 4;
  // Sequence 1 with an IPv4 address gives 1 + 1 + 4 + 2 = 8 bytes.
  const std::size_t total = seq_len + 1 + n + 2;
  if (in.size() < total) return std::nullopt;
  DecodedQadRecord out;
  out.record.sequence = *seq;
  out.record.addr.v6 = family == 6;
  std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(seq_len + 1), n, out.record.addr.ip.begin());
  out.record.addr.port = static_cast<std::uint16_t>(in[seq_len + 1 + n] << 8 | in[seq_len + 2 + n]);
  out.used = total;
  return out;
}

}  // namespace pemu::net_report
