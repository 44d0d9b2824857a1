// The verified-stream encoder of the store's exports: the data of many chunk groups read in one block of pooled
// memory, and the groups of a block read and hashed on several threads.
#pragma once

#include "hashweave/encoder.hpp"
#include "pemu_blobs/store/fs/block_pool.hpp"

namespace base {
class WorkPool;
}

namespace pemu::blobs::store::fs {

struct EncodeOptions {
  // Parts a block large enough to share is cut into, read and hashed by the caller and idle workers.
  unsigned threads = 1;
  // Where blocks come from (BlockPool::exports() when null); a block holds the data of many chunk groups.
  BlockPool* pool = nullptr;
  // The threads that take parts beside the caller (base::WorkPool::shared() when null).
  base::WorkPool* workers = nullptr;
};

// Sends what hashweave::traverse_ranges_validated sends for the same inputs: the same items in the same order,
// ending at the same first error. Parents are checked against the outboard as the traversal reaches them; the
// leaves of a block are read and hashed together, and nothing of a block that follows its first mismatch or
// failed read is sent. Sent leaves are slices of pooled blocks, which go back to the pool when the last is
// dropped.
void encode_ranges_pooled(const hashweave::ReadAt& data, const hashweave::Outboard& outboard,
                          hashweave::ChunkRangesRef ranges, const hashweave::EncodedItemSink& send,
                          const EncodeOptions& options = {});

}  // namespace pemu::blobs::store::fs
