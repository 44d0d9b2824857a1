// Fuzz target: the serialised endpoint address, and custom addresses and relay URLs from text. What decodes
// encodes to bytes that decode to an equal value; a parsed custom address writes a text that parses back to it.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "pemu_base/endpoint_addr.hpp"
#include "pemu_base/testing/allocation_cap.hpp"  // no allocation above 1 MiB

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const pemu_base::testing::AllocationCapArmed cap;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = pemu_base::CustomAddr::parse(text)) {
    auto again = pemu_base::CustomAddr::parse(c->to_string());
    if (!again || !(*again == *c)) std::abort();
  }
  if (auto relay = pemu_base::RelayUrl::parse(text)) {
    if (auto canonical = relay->signature_canonical(); canonical && !canonical->ends_with('/')) std::abort();
  }
  base::codec::Reader r(std::span(data, size));
  auto addr = pemu_base::EndpointAddr::decode(r);
  if (!addr) return 0;
  base::codec::Writer w;
  addr->encode(w);
  const auto bytes = w.take();
  base::codec::Reader r2(bytes);
  auto again = pemu_base::EndpointAddr::decode(r2);
  if (!again || !(*again == *addr) || !r2.empty()) std::abort();
  for (const auto& a : addr->addrs())
    if (auto* relay = a.relay(); relay && !relay->url().has_opaque_path() && !relay->url().pathname().ends_with('/'))
      std::abort();
  return 0;
}
