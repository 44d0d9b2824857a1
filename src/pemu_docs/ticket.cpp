// Document tickets.
#include "pemu_docs/ticket.hpp"

namespace pemu::docs {

std::vector<uint8_t> DocTicket::encode_bytes() const {
  base::codec::Writer w;
  w.variant(0);
  capability.encode(w);
  w.varint(nodes.size());
  for (const auto& n : nodes) n.encode(w);
  return w.take();
}

std::expected<DocTicket, pemu::tickets::ParseError> DocTicket::decode_bytes(std::span<const uint8_t> bytes) {
  using pemu::tickets::ParseError;
  base::codec::Reader r(bytes);
  auto version = r.varint32();
  if (!version) return std::unexpected(ParseError::binary(version.error()));
  if (*version != 0) return std::unexpected(ParseError::binary(base::codec::CodecError::BadVariant));
  auto cap = Capability::decode(r);
  if (!cap) return std::unexpected(ParseError::binary(cap.error()));
  auto n = r.count(33);  // an address is at least its 32 key bytes and a count
  if (!n) return std::unexpected(ParseError::binary(n.error()));
  std::vector<pemu_base::EndpointAddr> nodes;
  nodes.reserve(*n);
  for (size_t i = 0; i < *n; ++i) {
    auto a = pemu_base::EndpointAddr::decode(r);
    if (!a) return std::unexpected(ParseError::binary(a.error()));
    nodes.push_back(std::move(*a));
  }
  // The capability (and a secret in it) is wiped when it goes out of scope here.
  if (nodes.empty()) return std::unexpected(ParseError::verification_failed("addressing info cannot be empty"));
  return DocTicket{std::move(*cap), std::move(nodes)};
}

std::string DocTicket::debug() const {
  std::string out = "DocTicket { capability: " + capability.debug() + ", nodes: [";
  for (size_t i = 0; i < nodes.size(); ++i) out += (i ? ", " : "") + nodes[i].debug();
  return out + "] }";
}

}  // namespace pemu::docs
