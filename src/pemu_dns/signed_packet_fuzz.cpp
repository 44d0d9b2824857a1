// Fuzz target: SignedPacket::from_bytes and the TXT texts of what verifies; the relay payload round trip.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/text.hpp"
#include "pemu_base/testing/allocation_cap.hpp"  // no allocation above 1 MiB
#include "pemu_dns/signed_packet.hpp"
#include "pemu_dns/txt_attrs.hpp"

// Feeds arbitrary bytes to the packet parser and aborts when a promise is broken. Input outside
// the size limits must fail with the matching size error; input that verifies must yield valid
// UTF-8 texts and survive a relay round trip.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const pemu_base::testing::AllocationCapArmed cap;
  auto p = pemu_dns::SignedPacket::from_bytes(std::span(data, size));
  if (!p) {
    // Sizes within the limits may fail with other kinds, so those are not checked.
    if (size < pemu_dns::kPacketHeaderLen && p.error().kind() != pemu_dns::SignedPacketVerifyErrorKind::TooShort)
      std::abort();
    if (size > pemu_dns::kMaxPacketLen && p.error().kind() != pemu_dns::SignedPacketVerifyErrorKind::TooLarge)
      std::abort();
    return 0;
  }
  for (const auto& t : p->txt_records("_pemu"))
    if (!base::is_valid_utf8(t)) std::abort();
  (void)pemu_dns::endpoint_info_from_signed_packet(*p);
  auto again = pemu_dns::SignedPacket::from_relay_payload(p->public_key(), p->to_relay_payload());
  if (!again || !(*again == *p)) std::abort();
  return 0;
}
