// Fuzz target: the serialised capability and the hex text of author and namespace keys.
#include <cctype>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "pemu_docs/capability.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pemu::docs;
  base::codec::Reader r(std::span(data, size));
  if (auto cap = Capability::decode(r)) {
    base::codec::Writer w;
    cap->encode(w);
    const auto bytes = w.take();
    // Input after the capability is allowed, so only the consumed bytes are compared. A second
    // encoding of the same value that decode accepted would abort here.
    if (bytes.size() != r.position() || !std::equal(bytes.begin(), bytes.end(), data)) std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto id = AuthorId::from_str(text)) {
    std::string lower(text);
    // Hex digits may arrive in upper case while to_string writes lower case. tolower is undefined
    // for negative values, hence the unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (id->to_string() != lower) std::abort();
  }
  return 0;
}
