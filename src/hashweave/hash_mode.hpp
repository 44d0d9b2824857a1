// The hashing of a hash tree's subtrees and parents (BLAKE3's plain mode with its chunk counters).
#pragma once

#include <cstdint>
#include <span>

#include "base/crypto/blake3.hpp"
#include "hashweave/tree.hpp"

namespace hashweave {

using Hash = base::crypto::blake3::Hash;

// The BLAKE3 mode used for all hashing of a tree; the system always uses the plain, unkeyed mode.
struct HashMode {
  // Hash of one aligned subtree (a chunk, a chunk group, or the whole blob when it fits in one group) whose
  // first chunk is start_chunk: the plain hash when is_root, else the non-root chaining value with chunk
  // counters continuing from start_chunk.
  Hash hash_subtree(ChunkNum start_chunk, std::span<const uint8_t> data, bool is_root) const;
  // The parent over two child chaining values, as the root or not.
  Hash parent_cv(const Hash& left, const Hash& right, bool is_root) const;
};

inline Hash hash_subtree(ChunkNum start_chunk, std::span<const uint8_t> data, bool is_root, HashMode mode = {}) {
  return mode.hash_subtree(start_chunk, data, is_root);
}
inline Hash parent_cv(const Hash& left, const Hash& right, bool is_root, HashMode mode = {}) {
  return mode.parent_cv(left, right, is_root);
}

}  // namespace hashweave
