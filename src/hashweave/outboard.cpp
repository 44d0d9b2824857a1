// Outboard computation and pair loading.
#include "hashweave/outboard.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "hashweave/traversal.hpp"

namespace hashweave {

HashPair parse_hash_pair(std::span<const uint8_t, 64> bytes) {
  HashPair p;
  std::memcpy(p.first.data(), bytes.data(), 32);
  std::memcpy(p.second.data(), bytes.data() + 32, 32);
  return p;
}

namespace {

// Bytes of whole chunk groups hashed side by side in one go.
constexpr uint64_t kBatchBytes = 256 * 1024;

IoError short_outboard() { return IoError(IoError::UnexpectedEof, "outboard shorter than its tree"); }

}  // namespace

PreOrderMemOutboard PreOrderMemOutboard::create(std::span<const uint8_t> data, BlockSize block_size) {
  WeaveTree tree(data.size(), block_size);
  std::vector<uint8_t> bytes(tree.outboard_size());
  auto root = outboard_with_mode(MemReader(data), tree, bytes);
  assert(root.has_value());  // in-memory data is exactly the tree's size
  return PreOrderMemOutboard(root.value_or(Hash{}), tree, std::move(bytes));
}

std::expected<std::optional<HashPair>, IoError> PreOrderMemOutboard::load(TreeNode node) const {
  if (!tree.block_size.is_supported()) return std::unexpected(unsupported_block_size());
  std::optional<uint64_t> offset = tree.pre_order_offset(node);
  if (!offset) return std::nullopt;
  if (*offset >= data.size() / 64) return std::unexpected(short_outboard());
  return parse_hash_pair(std::span<const uint8_t, 64>(data.data() + *offset * 64, 64));
}

std::expected<std::optional<HashPair>, IoError> PreOrderOutboard::load(TreeNode node) const {
  if (!tree.block_size.is_supported()) return std::unexpected(unsupported_block_size());
  std::optional<uint64_t> offset = tree.pre_order_offset(node);
  if (!offset) return std::nullopt;
  if (!data) return std::unexpected(short_outboard());
  uint8_t buf[64];
  auto bytes = data->read_exact_at(*offset * 64, buf);
  if (!bytes) return std::unexpected(bytes.error());
  return parse_hash_pair(std::span<const uint8_t, 64>(bytes->data(), 64));
}

std::expected<Hash, IoError> outboard_with_mode(const ReadAt& data, const WeaveTree& tree, std::span<uint8_t> outboard,
                                                HashMode mode) {
  if (!tree.block_size.is_supported()) return std::unexpected(unsupported_block_size());
  if (outboard.size() < tree.outboard_size())
    return std::unexpected(IoError(IoError::InvalidInput, "outboard buffer shorter than the tree's outboard size"));
  // Whole chunk groups are read and hashed in batches, side by side; leaves come in ascending order, so the
  // batch's hashes are handed out as its groups' items arrive. One buffer of at most a batch serves the whole
  // computation (no buffer at all is filled for data already in memory).
  const uint64_t group = tree.chunk_group_bytes();
  const uint64_t group_chunks = uint64_t{1} << tree.block_size.chunk_log;
  const uint64_t batch_groups = std::max<uint64_t>(1, kBatchBytes / group);
  std::vector<uint8_t> buffer(std::min(group * batch_groups, tree.size));
  std::vector<Hash> batch;
  size_t batch_pos = 0;
  uint64_t batch_start = 0;  // chunk number of the batch's first group
  // One hash per level at most: far fewer than 64 for any 64-bit size.
  Hash stack[64];
  size_t depth = 0;
  PostOrderChunkIter items(tree);
  while (std::optional<TraversalItem> item = items.next()) {
    if (const TraversalItem::Leaf* leaf = item->leaf()) {
      if (batch_pos < batch.size() && leaf->start_chunk.value == batch_start + batch_pos * group_chunks) {
        stack[depth++] = batch[batch_pos++];
        continue;
      }
      const uint64_t offset = leaf->start_chunk.to_bytes();
      if (!leaf->is_root && leaf->size == group) {
        const uint64_t n = std::min((tree.size - offset) / group, batch_groups);
        auto bytes = data.read_exact_at(offset, std::span(buffer).first(n * group));
        if (!bytes) return std::unexpected(bytes.error());
        batch.resize(n);
        base::crypto::blake3::hash_subtrees_non_root(*bytes, group_chunks, leaf->start_chunk.value, batch);
        batch_start = leaf->start_chunk.value;
        batch_pos = 0;
        stack[depth++] = batch[batch_pos++];
        continue;
      }
      auto bytes = data.read_exact_at(offset, std::span(buffer).first(leaf->size));
      if (!bytes) return std::unexpected(bytes.error());
      stack[depth++] = mode.hash_subtree(leaf->start_chunk, *bytes, leaf->is_root);
      continue;
    }
    const TraversalItem::Parent& parent = *item->parent();
    Hash right = stack[--depth];
    Hash left = stack[--depth];
    std::optional<uint64_t> offset = tree.pre_order_offset(parent.node);
    if (!offset) return std::unexpected(IoError(IoError::InvalidInput, "invalid node for this outboard"));
    uint8_t* at = outboard.data() + *offset * 64;
    std::memcpy(at, left.data(), 32);
    std::memcpy(at + 32, right.data(), 32);
    stack[depth++] = mode.parent_cv(left, right, parent.is_root);
  }
  return stack[0];
}

}  // namespace hashweave
