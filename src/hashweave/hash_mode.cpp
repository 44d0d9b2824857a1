// Subtree and parent hashing over BLAKE3's tree operations.
#include "hashweave/hash_mode.hpp"

#include <cassert>

namespace hashweave {

namespace b3 = base::crypto::blake3;

Hash HashMode::hash_subtree(ChunkNum start_chunk, std::span<const uint8_t> data, bool is_root) const {
  if (is_root) return b3::hash(data);
  b3::Hasher h;
  // Chunk numbers of a tree stay below 2^54, so the offset is always representable.
  [[maybe_unused]] bool ok = h.set_input_offset(start_chunk.value * kChunkLen);
  assert(ok);
  h.update(data);
  return h.finalize_non_root();
}

Hash HashMode::parent_cv(const Hash& left, const Hash& right, bool is_root) const {
  return b3::parent_cv(left, right, is_root);
}

}  // namespace hashweave
