// Geometry of a blob's BLAKE3 hash tree: chunk numbers, in-order tree nodes, chunk groups and the pre-order
// positions of the hash pairs that an outboard stores.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace hashweave {

inline constexpr uint64_t kChunkLen = 1024;

// A chunk number; chunk c covers bytes [c * 1024, (c + 1) * 1024).
struct ChunkNum {
  uint64_t value = 0;

  constexpr ChunkNum() = default;
  constexpr explicit ChunkNum(uint64_t v) : value(v) {}
  friend constexpr auto operator<=>(ChunkNum, ChunkNum) = default;

  // Number of chunks of `size` bytes: ceil(size / 1024).
  static constexpr ChunkNum chunks(uint64_t size) { return ChunkNum(size / kChunkLen + (size % kChunkLen != 0)); }
  // Number of whole chunks of `size` bytes: floor(size / 1024).
  static constexpr ChunkNum full_chunks(uint64_t size) { return ChunkNum(size / kChunkLen); }
  // First byte of the chunk, saturated at the largest 64-bit value.
  uint64_t to_bytes() const;

  std::string debug() const;      // "7"
  std::string debug_alt() const;  // "ChunkNum(7)" with the number in lower-case hex
};

// Base-2 logarithm of the number of chunks in a chunk group. Storage and transfer always use 4 (16 KiB groups).
// Readers size one chunk-group buffer from it, so a larger value (from stored data, say) is refused.
struct BlockSize {
  uint8_t chunk_log = 4;

  static constexpr uint8_t kMax = 4;
  // None above kMax.
  static constexpr std::optional<BlockSize> from_chunk_log(uint8_t log) {
    if (log > kMax) return std::nullopt;
    return BlockSize{log};
  }
  static constexpr BlockSize standard() { return BlockSize{4}; }
  constexpr bool is_supported() const { return chunk_log <= kMax; }
  // requires: is_supported()
  constexpr uint64_t bytes() const { return kChunkLen << chunk_log; }
  friend constexpr bool operator==(BlockSize, BlockSize) = default;
};

// A node of an in-order numbered binary tree over chunks. The level of node n is the number of trailing one
// bits of n; node n of level L covers chunks [n + 1 - 2^L, n + 1 + 2^L), and its mid chunk is n + 1.
struct TreeNode {
  uint64_t value = 0;

  constexpr TreeNode() = default;
  constexpr explicit TreeNode(uint64_t v) : value(v) {}
  friend constexpr auto operator<=>(TreeNode, TreeNode) = default;

  uint32_t level() const;
  bool is_leaf() const { return (value & 1) == 0; }
  // Children of a node of level > 0.
  std::optional<TreeNode> left_child() const;
  std::optional<TreeNode> right_child() const;
  // The parent by the numbering alone (it may lie outside a given tree); none above the top of the numbering.
  std::optional<TreeNode> parent() const;
  ChunkNum mid() const;
  ChunkNum chunk_start() const;
  ChunkNum chunk_end() const;  // saturated
  // Byte offsets of start, mid and end, saturated at the largest 64-bit value.
  uint64_t byte_start() const;
  uint64_t byte_mid() const;
  uint64_t byte_end() const;

  std::string debug() const;      // "TreeNode(5)"
  std::string debug_alt() const;  // "TreeNode::Branch(5, level=1)" or "TreeNode::Leaf(4)"
};

// The tree geometry of one blob: its size in bytes and its block size. Every quantity is computed from these
// two fields; sizes up to the largest 64-bit value are handled without overflow.
struct WeaveTree {
  uint64_t size = 0;
  BlockSize block_size{};

  constexpr WeaveTree() = default;
  constexpr WeaveTree(uint64_t size_, BlockSize block_size_) : size(size_), block_size(block_size_) {}
  friend constexpr bool operator==(const WeaveTree&, const WeaveTree&) = default;

  uint64_t chunk_group_bytes() const { return block_size.bytes(); }
  ChunkNum chunks() const { return ChunkNum::chunks(size); }
  // Number of chunk groups, at least 1 (an empty blob has one empty group).
  uint64_t blocks() const;
  // Number of shifted level-0 nodes (pairs of chunk groups).
  uint64_t pairs() const { return (blocks() + 1) / 2; }
  // The shifted root and the shifted filled size (a shifted node exists only below it).
  std::pair<TreeNode, TreeNode> shifted() const;
  TreeNode shifted_root() const { return shifted().first; }
  uint64_t shifted_filled_size() const { return shifted().second.value; }
  // The root in the unshifted numbering.
  TreeNode root() const;
  // 64 bytes for every parent node above the chunk groups.
  uint64_t outboard_size() const;

  // Conversions between the unshifted numbering and the shifted one (chunk groups as unit).
  TreeNode shift(TreeNode node) const { return TreeNode(node.value >> block_size.chunk_log); }
  TreeNode unshift(TreeNode shifted_node) const;
  bool is_shifted_root(TreeNode s) const { return s == shifted_root(); }
  // The nearest ancestor of shifted node s that exists in this tree; none for the root.
  std::optional<TreeNode> restricted_parent(TreeNode s) const;
  // The right child of shifted node s, then its left child while that does not exist.
  std::optional<TreeNode> right_descendant(TreeNode s) const;

  // Whether node n carries a hash pair: level above B, or level B with its mid inside the blob.
  bool is_persisted(TreeNode node) const;
  // Position of the node's hash pair among the persisted nodes in pre-order; none if it has no pair.
  std::optional<uint64_t> pre_order_offset(TreeNode node) const;
  // (start, min(size, mid), min(size, end)) in bytes of a node of level B.
  std::tuple<uint64_t, uint64_t, uint64_t> leaf_byte_ranges3(TreeNode node) const;
};

}  // namespace hashweave
