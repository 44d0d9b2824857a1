// Fuzz target: the serialised signed entry and its validation. What decodes re-encodes to exactly the bytes it
// was read from (the compact form has one encoding per value); validation only ever answers.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>

#include "pemu_docs/sync.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pemu::docs;
  base::codec::Reader r(std::span(data, size));
  auto entry = SignedEntry::decode(r);
  if (!entry) return 0;
  base::codec::Writer w;
  entry->encode(w);
  const auto bytes = w.take();
  if (bytes.size() != r.position() || !std::equal(bytes.begin(), bytes.end(), data)) std::abort();
  if (entry->entry.id.as_bytes().size() < 64) std::abort();
  UncachedKeys keys;
  const InsertOrigin origin = SyncOrigin{};
  (void)validate_entry(entry->timestamp(), keys, entry->namespace_id(), *entry, origin);
  (void)entry->debug();
  return 0;
}
