// Spare fixed-size byte blocks for the store's exports: a block comes back to the pool when the last holder of
// it lets go, so a steady stream of exports reuses memory that is already faulted in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pemu::blobs::store::fs {

class BlockPool {
 public:
  // Every block holds exactly block_bytes bytes; at most max_spare idle blocks are kept, the rest are freed.
  BlockPool(size_t block_bytes, size_t max_spare);

  // A block of block_bytes() bytes (contents unspecified). It returns to the pool when the last copy of the
  // pointer, or of a const pointer made from it, is dropped; it may outlive the pool (then it is freed).
  std::shared_ptr<std::vector<uint8_t>> take();

  size_t block_bytes() const { return block_bytes_; }
  size_t spare() const;

  // The pool of the store's exports: 1 MiB blocks, up to 16 kept.
  static BlockPool& exports();

 private:
  struct State;
  size_t block_bytes_;
  std::shared_ptr<State> state_;
};

}  // namespace pemu::blobs::store::fs
