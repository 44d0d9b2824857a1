// The endpoint ticket: one endpoint's address (its id and the ways to reach it) as a copy-and-paste text,
// "endpoint" followed by the lower-case base32 of its wire form.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pemu_base/endpoint_addr.hpp"
#include "pemu_tickets/ticket.hpp"

namespace pemu::tickets {

// Wire form: the format's case number 0 (one varint byte), the 32 key bytes, a varint count of transport
// addresses (at most pemu_base::kMaxTransportAddrs when decoding), each address in the set's order. No length,
// checksum or padding; bytes after the last address are ignored when decoding.
class EndpointTicket {
 public:
  static constexpr std::string_view kKind = "endpoint";

  explicit EndpointTicket(pemu_base::EndpointAddr addr) : addr_(std::move(addr)) {}

  const pemu_base::EndpointAddr& endpoint_addr() const { return addr_; }

  std::vector<uint8_t> encode_bytes() const;
  static std::expected<EndpointTicket, ParseError> decode_bytes(std::span<const uint8_t> bytes);

  // "endpoint" + lower-case unpadded base32 of the wire form.
  std::string to_string() const { return serialize(*this); }
  static std::expected<EndpointTicket, ParseError> from_str(std::string_view text) {
    return deserialize<EndpointTicket>(text);
  }

  friend bool operator==(const EndpointTicket&, const EndpointTicket&) = default;

 private:
  pemu_base::EndpointAddr addr_;
};
static_assert(Ticket<EndpointTicket>);

}  // namespace pemu::tickets
