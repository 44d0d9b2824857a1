// Fuzz target: the reconciliation message codec. What decodes re-encodes to exactly the bytes it was read from,
// its computed size agrees, and every key it holds has a namespace and an author.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pemu_docs/ranger/ranger.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pemu::docs::ranger;
  base::codec::Reader r(std::span(data, size));
  auto m = Message::decode(r);
  if (!m) return 0;
  base::codec::Writer w;
  m->encode(w);
  const auto bytes = w.take();
  if (bytes.size() != r.position() || !std::equal(bytes.begin(), bytes.end(), data)) std::abort();
  if (bytes.size() != m->encoded_size()) std::abort();
  for (const auto& part : m->parts) {
    const Range& range = std::visit([](const auto& p) -> const Range& { return p.range; }, part);
    if (range.start.as_bytes().size() < 64 || range.end.as_bytes().size() < 64) std::abort();
  }
  return 0;
}
