// The endpoint ticket's wire form.
#include "pemu_tickets/endpoint_ticket.hpp"

namespace pemu::tickets {

// Writes case number 0, then the address in its own encoding; the order must match decode_bytes.
std::vector<uint8_t> EndpointTicket::encode_bytes() const {
  base::codec::Writer w;
  w.variant(0);
  addr_.encode(w);
  return w.take();
}

// Reads the case number before the address and refuses a non-zero one. The reader's remainder goes
// unchecked, so trailing bytes pass.
std::expected<EndpointTicket, ParseError> EndpointTicket::decode_bytes(std::span<const uint8_t> bytes) {
  base::codec::Reader r(bytes);
  auto version = r.varint32();
  if (!version) return std::unexpected(ParseError::binary(version.error()));
  if (*version != 0) return std::unexpected(ParseError::binary(base::codec::CodecError::BadVariant));
  auto addr = pemu_base::EndpointAddr::decode(r);
  if (!addr) return std::unexpected(ParseError::binary(addr.error()));
  return EndpointTicket(std::move(*addr));
}

}  // namespace pemu::tickets
