// Byte-flip sweep for bulk removal over committed trees: every byte of every page of a committed tree (or every
// stride-th byte), changed by each pattern in the page cache, then an extract-if from the front and a removal
// from the back run in a fresh write transaction that is rolled back; and the multimap walk and verification
// over a committed multimap table. Damage must give success or Corrupted (then PreviousIo), never a crash.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::tree_store::testing {

struct BulkSweepCounts {
  uint64_t trials = 0;
  uint64_t clean = 0;      // the run succeeded
  uint64_t corrupted = 0;  // the run reported Corrupted
  std::string wrong;       // the first error of another kind, if any
};

BulkSweepCounts bulk_removal_flip_sweep(uint64_t stride);
BulkSweepCounts multimap_flip_sweep(uint64_t stride);

}  // namespace vorn::tree_store::testing
