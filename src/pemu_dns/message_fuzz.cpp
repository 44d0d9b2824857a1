// Fuzz target: the DNS message decoder. What decodes encodes again and decodes to the same message.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pemu_base/testing/allocation_cap.hpp"  // no allocation above 1 MiB
#include "pemu_dns/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const pemu_base::testing::AllocationCapArmed cap;
  auto m = pemu_dns::decode(std::span(data, size));
  if (!m) return 0;
  auto wire = pemu_dns::encode(*m);
  if (!wire) std::abort();  // every decoded name, label and string is within the encoder's limits
  auto back = pemu_dns::decode(*wire);
  if (!back || !(*back == *m)) std::abort();
  return 0;
}
