// Chunk range sets and their truncation, splitting and rounding.
#include "hashweave/ranges.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace hashweave {
namespace {

// split_at hands out spans over this array, so it needs static storage to outlive the call.
constexpr uint64_t kAllBoundary[1] = {0};
const ChunkRangesRef kAll{std::span<const uint64_t>(kAllBoundary)};

// The boundaries of the set whose members are those for which keep(in a, in b) holds. Both inputs are
// strictly increasing, and so is the result.
template <class Keep>
BoundaryList combine(std::span<const uint64_t> a, std::span<const uint64_t> b, Keep keep) {
  // The two lists are merged like sorted sequences, with a flag for being inside each set and one
  // for being inside the result. For [0, 4) | [4, 8), both inputs flip at 4, the result stays
  // inside, and {0, 8} comes out.
  BoundaryList out;
  size_t i = 0, j = 0;
  bool in_a = false, in_b = false, in = false;
  while (i < a.size() || j < b.size()) {
    // The smaller head is next. Testing j first keeps b[j] from being read past its end, and the
    // loop condition then ensures that a[i] exists.
    const uint64_t x = j >= b.size() || (i < a.size() && a[i] <= b[j]) ? a[i] : b[j];
    if (i < a.size() && a[i] == x) {
      in_a = !in_a;
      ++i;
    }
    if (j < b.size() && b[j] == x) {
      in_b = !in_b;
      ++j;
    }
    // The result flag starts false, so keep(false, false) must be false. A boundary is written
    // just where membership changes, after both inputs have moved past x; asking between the two
    // flips would write x twice for touching ranges.
    if (keep(in_a, in_b) != in) {
      in = !in;
      out.push_back(x);
    }
  }
  return out;
}

}  // namespace

bool ChunkRangesRef::contains(ChunkNum c) const {
  // The number of boundaries at or below c is odd exactly when c lies inside a range.
  size_t n = static_cast<size_t>(std::upper_bound(boundaries.begin(), boundaries.end(), c.value) - boundaries.begin());
  // An end equal to c is counted too, which makes ends exclusive: with {1, 3}, chunk 1 counts 1
  // and is inside, chunk 3 counts 2 and is outside.
  return n % 2 == 1;
}

bool operator==(ChunkRangesRef a, ChunkRangesRef b) {
  return std::equal(a.boundaries.begin(), a.boundaries.end(), b.boundaries.begin(), b.boundaries.end());
}

// --- BoundaryList ---------------------------------------------------------------------------------------------

BoundaryList::BoundaryList(std::span<const uint64_t> b) {
  if (b.size() > 2) {
    heap_ = new uint64_t[b.size()];
    cap_ = b.size();
  }
  std::copy(b.begin(), b.end(), heap_ ? heap_ : inline_);
  size_ = b.size();
}

BoundaryList::BoundaryList(BoundaryList&& o) noexcept
    : heap_(std::exchange(o.heap_, nullptr)), cap_(std::exchange(o.cap_, 2)), size_(std::exchange(o.size_, 0)) {
  // The source is left empty with its inline capacity of 2, so its destructor frees nothing and it
  // can be filled again.
  std::copy(o.inline_, o.inline_ + 2, inline_);
}

BoundaryList& BoundaryList::operator=(const BoundaryList& o) {
  // The copy is built in a temporary first, so if its allocation throws this list keeps its
  // contents.
  if (this != &o) *this = BoundaryList(o);
  return *this;
}

BoundaryList& BoundaryList::operator=(BoundaryList&& o) noexcept {
  // Without this test a self-move would free the very list it is about to take.
  if (this != &o) {
    delete[] heap_;
    heap_ = std::exchange(o.heap_, nullptr);
    cap_ = std::exchange(o.cap_, 2);
    size_ = std::exchange(o.size_, 0);
    std::copy(o.inline_, o.inline_ + 2, inline_);
  }
  return *this;
}

// Order is not checked here: the caller must push strictly increasing values for the list to be a
// valid set.
void BoundaryList::push_back(uint64_t v) {
  if (size_ == cap_) {
    const size_t cap = cap_ * 2;
    uint64_t* grown = new uint64_t[cap];
    std::copy(data(), data() + size_, grown);
    // The old block is freed after the copy, because data() still reads from it.
    delete[] heap_;
    heap_ = grown;
    cap_ = cap;
  }
  (heap_ ? heap_ : inline_)[size_++] = v;
}

// --- ChunkRanges ----------------------------------------------------------------------------------------------

ChunkRanges ChunkRanges::range(ChunkNum start, ChunkNum end) {
  if (end <= start) return {};
  return ChunkRanges(BoundaryList{start.value, end.value});
}

std::optional<ChunkRanges> ChunkRanges::from_boundaries(std::span<const uint64_t> boundaries) {
  // Starting at 1 lets empty and single-boundary lists through.
  for (size_t i = 1; i < boundaries.size(); ++i)
    if (boundaries[i] <= boundaries[i - 1]) return std::nullopt;
  return ChunkRanges(BoundaryList(boundaries));
}

ChunkRanges ChunkRanges::operator|(const ChunkRanges& other) const {
  return ChunkRanges(combine(boundaries(), other.boundaries(), [](bool a, bool b) { return a || b; }));
}

ChunkRanges ChunkRanges::operator&(const ChunkRanges& other) const {
  return ChunkRanges(combine(boundaries(), other.boundaries(), [](bool a, bool b) { return a && b; }));
}

ChunkRanges ChunkRanges::operator^(const ChunkRanges& other) const {
  return ChunkRanges(combine(boundaries(), other.boundaries(), [](bool a, bool b) { return a != b; }));
}

std::string ChunkRanges::debug() const {
  std::string s = "{";
  const std::span<const uint64_t> b = boundaries();
  for (size_t i = 0; i < b.size(); i += 2) {
    if (i) s += ", ";
    s += i + 1 < b.size() ? fmt::format("{}..{}", b[i], b[i + 1]) : fmt::format("{}..", b[i]);
  }
  return s + "}";
}

ChunkRangesRef truncate_ranges(ChunkRangesRef ranges, uint64_t size) {
  std::span<const uint64_t> b = ranges.boundaries;
  const size_t k = b.size();
  const uint64_t chunks = ChunkNum::chunks(size).value;
  // An empty blob is treated as having a chunk 0, so a request on it can still keep a range.
  const uint64_t last = chunks == 0 ? 0 : chunks - 1;
  // p counts the boundaries below the last chunk; an odd p means a range is open on arriving
  // there. For size 3000 the last chunk is 2.
  size_t p = static_cast<size_t>(std::lower_bound(b.begin(), b.end(), last) - b.begin());
  size_t keep;
  if (p < k && b[p] == last) {
    // A range starting at the last chunk loses its end: {2, 3} becomes {2}. A range ending there
    // stays whole if it is the final one, as {0, 2}; if more follows, its end is dropped, so {0,
    // 2, 5} becomes {0}, which also selects the last chunk.
    if (p % 2 == 0) keep = p + 1;
    else keep = p + 1 == k ? p + 1 : p;
  } else if (p % 2 == 0) {
    // No range covers the last chunk. A later one keeps its start alone, so {3, 9} becomes {3};
    // with none left the list is unchanged.
    keep = p < k ? p + 1 : p;
  } else {
    // The range covers the last chunk, so its end is dropped: {0, 100} becomes {0}.
    keep = p;
  }
  return {b.first(keep)};
}

void truncate_ranges_owned(ChunkRanges& ranges, uint64_t size) {
  ranges.truncate(truncate_ranges(ranges.ref(), size).boundaries.size());
}

std::pair<ChunkRangesRef, ChunkRangesRef> split_at(ChunkRangesRef ranges, ChunkNum start, ChunkNum mid) {
  std::span<const uint64_t> b = ranges.boundaries;
  const size_t k = b.size();
  const uint64_t m = mid.value;
  size_t i = static_cast<size_t>(std::lower_bound(b.begin(), b.end(), m) - b.begin());
  ChunkRangesRef left{b.first(i)};
  ChunkRangesRef right;
  if (i < k && b[i] == m) {
    // A start at mid belongs to the right part. An end at mid is skipped, since keeping it would
    // put an end at position 0 and turn the right part inside out.
    right = {i % 2 == 0 ? b.subspan(i) : b.subspan(i + 1)};
  } else {
    // With i odd a range crosses mid, and its start is repeated on the right to keep starts at
    // even positions: {8, 40} at mid 32 gives {8} and {8, 40}.
    right = {i % 2 == 1 ? b.subspan(i - 1) : b.subspan(i)};
  }
  // A lone start at or before a part's first chunk covers that part entirely, so it is replaced by
  // the whole set and is_all() holds further down the tree.
  if (left.boundaries.size() == 1 && left.boundaries[0] <= start.value) left = kAll;
  if (right.boundaries.size() == 1 && right.boundaries[0] <= m) right = kAll;
  return {left, right};
}

std::pair<ChunkRangesRef, ChunkRangesRef> split(ChunkRangesRef ranges, TreeNode node) {
  return split_at(ranges, node.chunk_start(), node.mid());
}

ChunkRanges round_up_to_chunks(const ByteRanges& ranges) {
  ChunkRanges out;
  const auto& b = ranges.boundaries;
  for (size_t i = 0; i < b.size(); i += 2) {
    ChunkNum start = ChunkNum::full_chunks(b[i]);
    if (i + 1 < b.size()) {
      // Empty byte ranges are skipped, because rounding would grow them: [5, 5) would become chunk
      // 0. The union joins pieces that touch or overlap once rounded.
      if (b[i + 1] > b[i]) out |= ChunkRanges::range(start, ChunkNum::chunks(b[i + 1]));
    } else {
      out |= ChunkRanges::from(start);
    }
  }
  return out;
}

}  // namespace hashweave
