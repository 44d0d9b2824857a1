// Fuzz target: a Bitfield's serialised form. What decodes is canonical, writes back to a form that reads as
// the same value, and merges with itself without change.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pemu_blobs/api/proto/bitfield.hpp"

using pemu::blobs::api::proto::Bitfield;
using pemu::blobs::api::proto::BitfieldChange;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::codec::Reader r(std::span(data, size));
  auto b = Bitfield::decode(r);
  if (!b) return 0;
  if (Bitfield::make(b->ranges(), b->size()) != *b) std::abort();  // canonical
  base::codec::Writer w;
  b->encode(w);
  base::codec::Reader r2(w.buf());
  auto again = Bitfield::decode(r2);
  if (!again || *again != *b || !r2.empty()) std::abort();
  Bitfield copy = *b;
  if (!std::holds_alternative<BitfieldChange::Unchanged>(copy.update(*b).change)) std::abort();
  if (b->total_bytes() > b->size()) std::abort();
  if (!b->diff(*b).ranges().is_empty()) std::abort();
  // A second bitfield from the rest of the input: merging either way gives the same ranges.
  auto other = Bitfield::decode(r);
  if (other) {
    Bitfield ab = Bitfield::combine(*b, *other), ba = Bitfield::combine(*other, *b);
    if (ab.ranges() != ba.ranges()) std::abort();
    if ((b->ranges() ^ b->diff(*other).ranges()) != other->ranges()) std::abort();
  }
  return 0;
}
