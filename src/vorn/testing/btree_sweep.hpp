// Byte-flip sweeps over valid node pages: every damaged page must read as valid or as a corruption error.
#pragma once

#include <cstdint>
#include <vector>

#include "vorn/tree_store/btree_page.hpp"

namespace vorn::tree_store::testing {

struct SweepCounts {
  uint64_t pages = 0;
  uint64_t valid = 0;
  uint64_t corrupted = 0;
  uint64_t wrong_error = 0;  // any error other than Corrupted
};

// Opens `page` as a leaf (or branch) the way a read path does; when it passes, exercises every reader,
// the checksum, a copy through the builders and a search; when it fails, checks the error's kind.
void read_leaf_like_disk(const std::vector<uint8_t>& page, Width key, Width value, SweepCounts& counts);
void read_branch_like_disk(const std::vector<uint8_t>& page, Width key, SweepCounts& counts);

// Every byte of the first `span` bytes of `page`, each changed by every pattern in `patterns` (XOR masks;
// 0x100 stands for "set to zero").
SweepCounts flip_sweep(const std::vector<uint8_t>& page, bool leaf, Width key, Width value, uint64_t span,
                       const std::vector<uint32_t>& patterns);

}  // namespace vorn::tree_store::testing
