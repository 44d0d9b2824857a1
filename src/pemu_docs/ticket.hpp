// Document tickets: a document's capability with the addresses of endpoints that hold it, as bytes and as the
// text "doc" + lower-case base32. A write ticket carries the namespace secret: its debug form never shows it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pemu_base/endpoint_addr.hpp"
#include "pemu_docs/capability.hpp"
#include "pemu_tickets/ticket.hpp"

namespace pemu::docs {

struct DocTicket {
  static constexpr std::string_view kKind = "doc";

  Capability capability;
  std::vector<pemu_base::EndpointAddr> nodes;  // never empty in a decoded ticket

  // Variant 0 (one byte 00), the capability, a varint count and each address.
  std::vector<uint8_t> encode_bytes() const;
  // Bytes after the value are ignored; no addresses is "verification failed: addressing info cannot be empty".
  static std::expected<DocTicket, pemu::tickets::ParseError> decode_bytes(std::span<const uint8_t> bytes);

  // The ticket text. It carries the secret of a write ticket: for the user to copy, never for a log line.
  std::string to_string() const { return pemu::tickets::serialize(*this); }
  static std::expected<DocTicket, pemu::tickets::ParseError> parse(std::string_view text) {
    return pemu::tickets::deserialize<DocTicket>(text);
  }
  // "DocTicket { capability: Write(NamespaceSecret(<id short>)), nodes: [..] }"
  std::string debug() const;

  friend bool operator==(const DocTicket&, const DocTicket&) = default;
};

}  // namespace pemu::docs
