// Fuzz target: endpoint tickets from their wire bytes (with their transport addresses) and from text. What
// decodes re-encodes to bytes and text that decode to an equal ticket.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "pemu_tickets/endpoint_ticket.hpp"
#include "pemu_base/testing/allocation_cap.hpp"  // no allocation above 1 MiB

using pemu::tickets::EndpointTicket;

namespace {

void check_round_trip(const EndpointTicket& t) {
  if (t.endpoint_addr().addrs().size() > pemu_base::kMaxTransportAddrs) std::abort();
  auto again = EndpointTicket::decode_bytes(t.encode_bytes());
  if (!again || !(*again == t)) std::abort();
  auto from_text = EndpointTicket::from_str(t.to_string());
  if (!from_text || !(*from_text == t)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const pemu_base::testing::AllocationCapArmed cap;
  if (auto t = EndpointTicket::decode_bytes(std::span(data, size))) check_round_trip(*t);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = EndpointTicket::from_str(text)) check_round_trip(*t);
  return 0;
}
