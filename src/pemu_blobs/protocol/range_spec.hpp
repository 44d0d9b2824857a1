// Chunk ranges per blob of a request: the blob itself at index 0 and the blobs its hash sequence lists after
// it, held as a step function over the indices, with their run-length wire form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/codec.hpp"
#include "hashweave/ranges.hpp"

namespace pemu::blobs::protocol {

using hashweave::ChunkNum;
using hashweave::ChunkRanges;

// The empty set handed out for indices before the first entry.
const ChunkRanges& chunk_ranges_empty();

// One ChunkRanges as run lengths: the first boundary, then the differences between neighbours; runs alternate
// between not selected (from chunk 0) and selected, and an odd count leaves the last selected run open.
class RangeSpec {
 public:
  RangeSpec() = default;
  explicit RangeSpec(const ChunkRanges& ranges);
  static RangeSpec from_runs(std::vector<uint64_t> runs) { return RangeSpec(std::move(runs)); }

  const std::vector<uint64_t>& runs() const { return runs_; }
  bool is_empty() const { return runs_.empty(); }
  bool is_all() const { return runs_.size() == 1 && runs_[0] == 0; }
  // Any runs make a valid set: zero-length runs, wrapping sums and unordered input are absorbed by the union.
  ChunkRanges to_chunk_ranges() const;

  // A varint count of runs, then each run as a varint.
  void encode(base::codec::Writer& w) const;
  static base::codec::Result<RangeSpec> decode(base::codec::Reader& r);
  friend bool operator==(const RangeSpec&, const RangeSpec&) = default;

 private:
  explicit RangeSpec(std::vector<uint64_t> runs) : runs_(std::move(runs)) {}
  std::vector<uint64_t> runs_;
};

class ChunkRangesSeq;

// The wire form of a ChunkRangesSeq: (offset delta, RangeSpec) per entry, the first delta the first offset.
class RangeSpecSeq {
 public:
  RangeSpecSeq() = default;
  explicit RangeSpecSeq(std::vector<std::pair<uint64_t, RangeSpec>> entries) : entries_(std::move(entries)) {}
  const std::vector<std::pair<uint64_t, RangeSpec>>& entries() const { return entries_; }

  // A varint count of entries, then each entry's delta as a varint and its RangeSpec.
  void encode(base::codec::Writer& w) const;
  static base::codec::Result<RangeSpecSeq> decode(base::codec::Reader& r);
  friend bool operator==(const RangeSpecSeq&, const RangeSpecSeq&) = default;

 private:
  std::vector<std::pair<uint64_t, RangeSpec>> entries_;
};

// Yields the ranges of index 0, 1, 2, ... without end.
class ChunkRangesSeqIterInfinite {
 public:
  explicit ChunkRangesSeqIterInfinite(const ChunkRangesSeq& seq);
  const ChunkRanges& next();
  // The index the next call yields for.
  uint64_t index() const { return index_; }
  bool entries_left() const;
  // Moves the index on to the next entry's offset (when the current ranges hold up to there, nothing changes
  // in what is yielded for the indices after it).
  void skip_to_next_entry();

 private:
  const ChunkRangesSeq* seq_;
  const ChunkRanges* current_;
  uint64_t index_ = 0;
  size_t pos_ = 0;
};

// Yields (index, ranges) for the indices with non-empty ranges, in increasing order: a finite sequence ends
// after its last selected blob, an infinite one goes on to the largest index.
class NonEmptyRequestRangeSpecIter {
 public:
  explicit NonEmptyRequestRangeSpecIter(const ChunkRangesSeq& seq) : inner_(seq) {}
  std::optional<std::pair<uint64_t, const ChunkRanges*>> next();

 private:
  ChunkRangesSeqIterInfinite inner_;
  bool done_ = false;
};

// Ranges per blob index: blob i gets the ranges of the entry with the greatest offset <= i, none before the
// first entry. Built here, offsets strictly increase and neighbouring entries differ.
class ChunkRangesSeq {
 public:
  using Entry = std::pair<uint64_t, ChunkRanges>;
  ChunkRangesSeq() = default;
  explicit ChunkRangesSeq(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  // The sets of indices 0, 1, ... and nothing after them.
  static ChunkRangesSeq from_ranges(std::span<const ChunkRanges> ranges);
  static ChunkRangesSeq all() { return ChunkRangesSeq({{0, ChunkRanges::all()}}); }
  // The entries of a list of sets (leading empty sets give none, equal neighbours collapse) and the count read.
  static std::pair<std::vector<Entry>, uint64_t> from_ranges_inner(std::span<const ChunkRanges> ranges);

  const std::vector<Entry>& entries() const { return entries_; }
  bool is_empty() const { return entries_.empty(); }
  // Ranges of blob 0 only: two entries, at 0 and at 1, the second empty.
  bool is_blob() const;
  ChunkRangesSeqIterInfinite iter_infinite() const { return ChunkRangesSeqIterInfinite(*this); }
  NonEmptyRequestRangeSpecIter iter_non_empty_infinite() const { return NonEmptyRequestRangeSpecIter(*this); }

  RangeSpecSeq to_range_spec_seq() const;
  static ChunkRangesSeq from_range_spec_seq(const RangeSpecSeq& seq);
  // Always through the RangeSpecSeq form.
  void encode(base::codec::Writer& w) const { to_range_spec_seq().encode(w); }
  static base::codec::Result<ChunkRangesSeq> decode(base::codec::Reader& r);

  friend bool operator==(const ChunkRangesSeq&, const ChunkRangesSeq&) = default;
  std::string debug() const;  // "[(0, {2..5}), (1, {})]"

 private:
  std::vector<Entry> entries_;
};

// Assembles a request's ranges blob by blob.
class ChunkRangesSeqBuilder {
 public:
  // Adds ranges to index's entry (their union with what is there).
  ChunkRangesSeqBuilder& offset(uint64_t index, const ChunkRanges& ranges);
  // Per index from 0 to the largest with non-empty ranges: its ranges or the empty set.
  std::vector<ChunkRanges> build0() const;
  ChunkRangesSeq build() const;

 private:
  std::map<uint64_t, ChunkRanges> ranges_;
};

}  // namespace pemu::blobs::protocol
