// Fuzz target: the wire form of chunk range sequences. Whatever decodes is written again and must read back as
// the same sequence, with the same bytes a second time; the non-empty iteration takes bounded steps however
// far apart the offsets are.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pemu_blobs/protocol/range_spec.hpp"

using namespace pemu::blobs::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::codec::Reader r(std::span(data, size));
  auto seq = ChunkRangesSeq::decode(r);
  if (!seq) return 0;
  base::codec::Writer w;
  seq->encode(w);
  base::codec::Reader r2(w.buf());
  auto again = ChunkRangesSeq::decode(r2);
  if (!again || !r2.empty()) std::abort();
  // A decoded set is canonical, so a second pass through the wire changes nothing.
  base::codec::Writer w2;
  again->encode(w2);
  if (w2.buf() != w.buf()) std::abort();
  for (const auto& [offset, ranges] : seq->entries())
    if (!ChunkRanges::from_boundaries(ranges.boundaries())) std::abort();
  auto it = seq->iter_non_empty_infinite();
  uint64_t prev = 0;
  for (int i = 0; i < 64; ++i) {
    auto item = it.next();
    if (!item) break;
    if (i > 0 && item->first <= prev) std::abort();
    if (item->second->is_empty()) std::abort();
    prev = item->first;
  }
  return 0;
}
