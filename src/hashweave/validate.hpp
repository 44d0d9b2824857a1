// Validation of stored data against an outboard: which chunk ranges of the data agree with the blob's root hash.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "hashweave/io.hpp"
#include "hashweave/outboard.hpp"
#include "hashweave/ranges.hpp"

namespace hashweave {

// A verified run of chunks [start, end).
struct ChunkRange {
  ChunkNum start;
  ChunkNum end;
  friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
};

// The valid ranges of a stored blob, produced lazily: each call to next reads only what it needs. Items come in
// increasing chunk order; hash mismatches only omit ranges, and a read error is the last item (the only one
// for a tree whose block size is above BlockSize::kMax). The outboard and the data reader must outlive the
// sequence.
class ValidRanges {
 public:
  ValidRanges(const Outboard& outboard, const ReadAt& data, const ChunkRanges& ranges);
  // Pending steps point into this object's own copy of the ranges: it may be moved, not copied.
  ValidRanges(ValidRanges&&) = default;
  ValidRanges(const ValidRanges&) = delete;
  ValidRanges& operator=(const ValidRanges&) = delete;

  std::optional<std::expected<ChunkRange, IoError>> next();

 private:
  struct Frame {
    Hash expected;
    bool is_root = false;
    bool piece = false;  // a data piece [a, e) rather than a node
    TreeNode shifted;
    ChunkRangesRef ranges;
    uint64_t a = 0, e = 0;
  };
  // Reads [a, e) and compares its hash; a range when it verifies.
  std::optional<std::expected<ChunkRange, IoError>> check_piece(uint64_t a, uint64_t e, const Hash& expected,
                                                               bool is_root);

  const Outboard& outboard_;
  const ReadAt& data_;
  WeaveTree tree_;
  ChunkRanges ranges_;  // truncated to the size; frames point into it
  std::vector<Frame> stack_;
  std::vector<uint8_t> scratch_;
  bool single_group_ = false;
  bool refused_ = false;  // a block size above BlockSize::kMax: the only item is an error
  bool done_ = false;
};

inline ValidRanges valid_ranges(const Outboard& outboard, const ReadAt& data, const ChunkRanges& ranges) {
  return ValidRanges(outboard, data, ranges);
}

}  // namespace hashweave
