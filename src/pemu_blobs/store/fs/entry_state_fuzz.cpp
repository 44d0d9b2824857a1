// Fuzz target: a stored entry state. What decodes encodes again to bytes that decode to the same state, and
// merging a state with itself never reports a mismatch.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pemu_blobs/store/fs/entry_state.hpp"

using namespace pemu::blobs::store::fs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = decode_entry_state(std::span(data, size));
  if (!s) return 0;
  std::vector<uint8_t> out;
  base::codec::Writer w(out);
  if (!encode(w, *s)) std::abort();  // decoded paths are UTF-8
  auto again = decode_entry_state(out);
  if (!again || *again != *s) std::abort();
  auto merged = union_states(*s, *s);
  if (!merged) std::abort();
  (void)debug(*s);
  return 0;
}
