// Fuzz target: strict base32 decoding in both alphabets. What decodes encodes back to the same text, and any
// bytes encode to a text that decodes back to them.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/base32.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace base::base32;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Alphabet a : {Alphabet::Rfc4648, Alphabet::ZBase32}) {
    auto bytes = decode(text, a);
    if (bytes) {
      if (encode(*bytes, a) != text) std::abort();
    } else if (bytes.error().position > size) {
      std::abort();
    }
    const std::string encoded = encode(std::span(data, size), a);
    auto back = decode(encoded, a);
    if (!back || !std::equal(back->begin(), back->end(), data, data + size) || back->size() != size) std::abort();
  }
  return 0;
}
