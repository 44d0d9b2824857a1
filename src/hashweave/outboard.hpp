// Pre-order outboards: the hash pairs of a blob's tree kept apart from its data, their computation in one
// post-order pass, and reading pairs back from memory or from any positioned reader.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "hashweave/hash_mode.hpp"
#include "hashweave/io.hpp"
#include "hashweave/tree.hpp"

namespace hashweave {

// The chaining values of a node's left and right child.
using HashPair = std::pair<Hash, Hash>;

// Left hash = bytes 0 to 31, right hash = bytes 32 to 63.
HashPair parse_hash_pair(std::span<const uint8_t, 64> bytes);

// What readers of a tree need of an outboard: its root, its geometry and the pair of any node.
class Outboard {
 public:
  virtual ~Outboard() = default;
  virtual Hash root_hash() const = 0;
  virtual WeaveTree weave_tree() const = 0;
  // The pair of node n, none when n has no pair; a read failure, an outboard too short for its tree, or a tree
  // whose block size is above BlockSize::kMax, is an I/O error.
  virtual std::expected<std::optional<HashPair>, IoError> load(TreeNode node) const = 0;
};

// An outboard held in memory.
struct PreOrderMemOutboard final : Outboard {
  Hash root{};
  WeaveTree tree;
  std::vector<uint8_t> data;  // outboard_size bytes when well formed

  PreOrderMemOutboard() = default;
  PreOrderMemOutboard(Hash root_, WeaveTree tree_, std::vector<uint8_t> data_)
      : root(root_), tree(tree_), data(std::move(data_)) {}

  // Computes the root and the outboard of in-memory data.
  static PreOrderMemOutboard create(std::span<const uint8_t> data, BlockSize block_size);

  Hash root_hash() const override { return root; }
  WeaveTree weave_tree() const override { return tree; }
  std::expected<std::optional<HashPair>, IoError> load(TreeNode node) const override;
};

// An outboard whose bytes are read through a positioned reader (the blob store uses a file).
struct PreOrderOutboard final : Outboard {
  Hash root{};
  WeaveTree tree;
  std::shared_ptr<const ReadAt> data;

  PreOrderOutboard() = default;
  PreOrderOutboard(Hash root_, WeaveTree tree_, std::shared_ptr<const ReadAt> data_)
      : root(root_), tree(tree_), data(std::move(data_)) {}

  Hash root_hash() const override { return root; }
  WeaveTree weave_tree() const override { return tree; }
  std::expected<std::optional<HashPair>, IoError> load(TreeNode node) const override;
};

// Reads the data front to back, writes every pair at its pre-order position in `outboard` (which must be
// tree.outboard_size() bytes: a shorter one is an invalid-input error) and returns the root hash. Data shorter
// than the tree's size fails with the reader's error.
std::expected<Hash, IoError> outboard_with_mode(const ReadAt& data, const WeaveTree& tree, std::span<uint8_t> outboard,
                                                HashMode mode = {});

}  // namespace hashweave
