// Sets of chunk numbers as sorted boundary lists, and the range algebra of hash-tree traversals: truncation to
// a blob's size, splitting at a node, and rounding byte ranges out to chunks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "hashweave/tree.hpp"

namespace hashweave {

// A borrowed boundary list: positions 0, 2, 4, ... start a range, positions 1, 3, ... end one (exclusive); an odd
// count leaves the last range open. The whole set is exactly the single boundary 0; the empty set has none.
struct ChunkRangesRef {
  std::span<const uint64_t> boundaries;

  bool is_empty() const { return boundaries.empty(); }
  bool is_all() const { return boundaries.size() == 1 && boundaries[0] == 0; }
  bool contains(ChunkNum c) const;
  friend bool operator==(ChunkRangesRef a, ChunkRangesRef b);
};

// A boundary list that holds up to two boundaries in place (the empty set, one range, one open range and the
// whole set allocate nothing) and more on the heap.
class BoundaryList {
 public:
  BoundaryList() = default;
  BoundaryList(std::initializer_list<uint64_t> b) : BoundaryList(std::span<const uint64_t>(b.begin(), b.size())) {}
  explicit BoundaryList(std::span<const uint64_t> b);
  BoundaryList(const BoundaryList& o) : BoundaryList(o.span()) {}
  BoundaryList(BoundaryList&& o) noexcept;
  BoundaryList& operator=(const BoundaryList& o);
  BoundaryList& operator=(BoundaryList&& o) noexcept;
  ~BoundaryList() { delete[] heap_; }

  std::span<const uint64_t> span() const { return {data(), size_}; }
  const uint64_t* data() const { return heap_ ? heap_ : inline_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void push_back(uint64_t v);
  // Keeps the first n.
  void truncate(size_t n) { size_ = std::min(n, size_); }
  void clear() { size_ = 0; }

 private:
  uint64_t inline_[2] = {};
  uint64_t* heap_ = nullptr;  // when set, holds the boundaries, with room for cap_
  size_t cap_ = 2;
  size_t size_ = 0;
};

// An owned set of chunk numbers (strictly increasing boundaries).
class ChunkRanges {
 public:
  ChunkRanges() = default;
  static ChunkRanges empty() { return {}; }
  static ChunkRanges all() { return ChunkRanges(BoundaryList{0}); }
  // [start, end); empty when end <= start.
  static ChunkRanges range(ChunkNum start, ChunkNum end);
  // [start, infinity).
  static ChunkRanges from(ChunkNum start) { return ChunkRanges(BoundaryList{start.value}); }
  // A boundary list from outside: none unless strictly increasing.
  static std::optional<ChunkRanges> from_boundaries(std::span<const uint64_t> boundaries);
  static std::optional<ChunkRanges> from_boundaries(std::initializer_list<uint64_t> b) {
    return from_boundaries(std::span<const uint64_t>(b.begin(), b.size()));
  }
  static ChunkRanges from_ref(ChunkRangesRef r) { return ChunkRanges(BoundaryList(r.boundaries)); }

  ChunkRangesRef ref() const { return {bounds_.span()}; }
  std::span<const uint64_t> boundaries() const { return bounds_.span(); }
  bool is_empty() const { return bounds_.empty(); }
  bool is_all() const { return ref().is_all(); }
  bool contains(ChunkNum c) const { return ref().contains(c); }

  // Set union, intersection and symmetric difference, in one pass over both boundary lists.
  ChunkRanges operator|(const ChunkRanges& other) const;
  ChunkRanges operator&(const ChunkRanges& other) const;
  ChunkRanges operator^(const ChunkRanges& other) const;
  ChunkRanges& operator|=(const ChunkRanges& other) { return *this = *this | other; }

  // Keeps the first n boundaries.
  void truncate(size_t n) { bounds_.truncate(n); }

  friend bool operator==(const ChunkRanges& a, const ChunkRanges& b) { return a.ref() == b.ref(); }
  std::string debug() const;  // "{0..2, 5..}"

 private:
  explicit ChunkRanges(BoundaryList b) : bounds_(std::move(b)) {}
  BoundaryList bounds_;
};

// A set of byte offsets in the same boundary form.
struct ByteRanges {
  std::vector<uint64_t> boundaries;
  static ByteRanges range(uint64_t start, uint64_t end) {
    return end > start ? ByteRanges{{start, end}} : ByteRanges{};
  }
  static ByteRanges from(uint64_t start) { return ByteRanges{{start}}; }
};

// Cuts ranges at the chunk that holds the blob's last byte; a request reaching past the end keeps one open
// range that selects the last chunk (which proves the size). Returns a prefix of the boundary list.
ChunkRangesRef truncate_ranges(ChunkRangesRef ranges, uint64_t size);
void truncate_ranges_owned(ChunkRanges& ranges, uint64_t size);

// Splits ranges at node into the parts below and from its mid chunk. Each part is a sub-list of the boundaries
// or the canonical whole set; boundaries of the left part past the mid and of the right part before it are
// never meant to be consulted.
std::pair<ChunkRangesRef, ChunkRangesRef> split(ChunkRangesRef ranges, TreeNode node);
// The same split between chunk start (as the node's first chunk) and chunk mid.
std::pair<ChunkRangesRef, ChunkRangesRef> split_at(ChunkRangesRef ranges, ChunkNum start, ChunkNum mid);

// Each byte range [a, e) becomes the chunk range [a / 1024, ceil(e / 1024)) when not empty; an open byte range
// from a becomes the chunks from a / 1024 on.
ChunkRanges round_up_to_chunks(const ByteRanges& ranges);

}  // namespace hashweave
