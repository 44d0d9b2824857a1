// Fuzz target: keys from z-base-32 text and from bytes, and signatures checked with any key. A key that parses
// writes back to the same text; verification never fails in any way but a refusal.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "pemu_base/key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pemu_base::PublicKey;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto k = PublicKey::from_z32(text); k && k->to_z32() != text) std::abort();
  if (size >= 32) {
    auto k = PublicKey::from_bytes(std::span<const std::uint8_t, 32>(data, 32));
    if (k && size >= 96) {
      auto sig = pemu_base::Signature::try_from(std::span(data + 32, 64));
      if (!sig) std::abort();
      (void)k->verify(std::span(data + 96, size - 96), *sig);
    }
  }
  return 0;
}
