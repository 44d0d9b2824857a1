// Chunk range sets and their truncation, splitting and rounding.
#include "hashweave/ranges.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace hashweave {
namespace {

constexpr uint64_t kAllBoundary[1] = {0};
const ChunkRangesRef kAll{std::span<const uint64_t>(kAllBoundary)};

struct Interval {
  uint64_t start = 0;
  uint64_t end = 0;
  bool open = false;  // no end: the interval runs to infinity
};

std::vector<Interval> intervals(std::span<const uint64_t> b) {
  std::vector<Interval> out;
  for (size_t i = 0; i < b.size(); i += 2)
    out.push_back(i + 1 < b.size() ? Interval{b[i], b[i + 1], false} : Interval{b[i], 0, true});
  return out;
}

// The canonical boundary list of the union of intervals.
std::vector<uint64_t> normalise(std::vector<Interval> v) {
  std::erase_if(v, [](const Interval& i) { return !i.open && i.end <= i.start; });
  std::sort(v.begin(), v.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });
  std::vector<uint64_t> out;
  bool have = false;  // whether cur holds an interval
  Interval cur;
  for (const Interval& i : v) {
    if (have && (cur.open || i.start <= cur.end)) {
      cur.open = cur.open || i.open;
      cur.end = std::max(cur.end, i.end);
      continue;
    }
    if (have) {
      out.push_back(cur.start);
      out.push_back(cur.end);
    }
    cur = i;
    have = true;
  }
  if (have) {
    out.push_back(cur.start);
    if (!cur.open) out.push_back(cur.end);
  }
  return out;
}

}  // namespace

bool ChunkRangesRef::contains(ChunkNum c) const {
  // The number of boundaries at or below c is odd exactly when c lies inside a range.
  size_t n = static_cast<size_t>(std::upper_bound(boundaries.begin(), boundaries.end(), c.value) - boundaries.begin());
  return n % 2 == 1;
}

bool operator==(ChunkRangesRef a, ChunkRangesRef b) {
  return std::equal(a.boundaries.begin(), a.boundaries.end(), b.boundaries.begin(), b.boundaries.end());
}

ChunkRanges ChunkRanges::range(ChunkNum start, ChunkNum end) {
  if (end <= start) return {};
  return ChunkRanges({start.value, end.value});
}

std::optional<ChunkRanges> ChunkRanges::from_boundaries(std::vector<uint64_t> boundaries) {
  for (size_t i = 1; i < boundaries.size(); ++i)
    if (boundaries[i] <= boundaries[i - 1]) return std::nullopt;
  return ChunkRanges(std::move(boundaries));
}

ChunkRanges ChunkRanges::operator|(const ChunkRanges& other) const {
  std::vector<Interval> all = intervals(bounds_);
  std::vector<Interval> more = intervals(other.bounds_);
  all.insert(all.end(), more.begin(), more.end());
  return ChunkRanges(normalise(std::move(all)));
}

std::string ChunkRanges::debug() const {
  std::string s = "{";
  for (size_t i = 0; i < bounds_.size(); i += 2) {
    if (i) s += ", ";
    s += i + 1 < bounds_.size() ? fmt::format("{}..{}", bounds_[i], bounds_[i + 1]) : fmt::format("{}..", bounds_[i]);
  }
  return s + "}";
}

ChunkRangesRef truncate_ranges(ChunkRangesRef ranges, uint64_t size) {
  std::span<const uint64_t> b = ranges.boundaries;
  const size_t k = b.size();
  const uint64_t chunks = ChunkNum::chunks(size).value;
  const uint64_t last = chunks == 0 ? 0 : chunks - 1;
  size_t p = static_cast<size_t>(std::lower_bound(b.begin(), b.end(), last) - b.begin());
  size_t keep;
  if (p < k && b[p] == last) {
    if (p % 2 == 0) keep = p + 1;
    else keep = p + 1 == k ? p + 1 : p;
  } else if (p % 2 == 0) {
    keep = p < k ? p + 1 : p;
  } else {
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
    right = {i % 2 == 0 ? b.subspan(i) : b.subspan(i + 1)};
  } else {
    right = {i % 2 == 1 ? b.subspan(i - 1) : b.subspan(i)};
  }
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
      if (b[i + 1] > b[i]) out |= ChunkRanges::range(start, ChunkNum::chunks(b[i + 1]));
    } else {
      out |= ChunkRanges::from(start);
    }
  }
  return out;
}

}  // namespace hashweave
