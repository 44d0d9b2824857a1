// Chunk range sequences: compaction, iteration, the builder and the run-length wire form.
#include "pemu_blobs/protocol/range_spec.hpp"

#include <algorithm>
#include <limits>

namespace pemu::blobs::protocol {

namespace codec = base::codec;

// Converts chunk selections between three shapes: sets of boundaries, run lengths for the wire,
// and a step function over blob indices. Encoding turns absolute offsets and boundaries into
// differences, and decoding sums them up again, modulo 2^64. The iterators walk the step function
// without expanding it, while the builder first lays out a dense list and then compacts it. The
// shared empty set here stands for indices no entry covers; being static, it can be handed out by
// reference.
const ChunkRanges& chunk_ranges_empty() {
  static const ChunkRanges empty;
  return empty;
}

// --- RangeSpec ------------------------------------------------------------------------------------------------

RangeSpec::RangeSpec(const ChunkRanges& ranges) {
  const auto& b = ranges.boundaries();
  runs_.reserve(b.size());
  uint64_t prev = 0;
  for (uint64_t x : b) {
    // The set {2..5} has boundaries 2 and 5 and becomes the runs 2, 3; a set starting at chunk 0
    // gets a leading 0, which keeps the alternation in step.
    runs_.push_back(x - prev);
    prev = x;
  }
}

// Replays the runs as alternating gaps and selections, collects the selected intervals and merges
// them. Runs {2, 0, 0, 3} move to 2, drop an empty selection, skip an empty gap and select 2..5.
ChunkRanges RangeSpec::to_chunk_ranges() const {
  struct Interval {
    uint64_t start, end;
    bool open;
  };
  std::vector<Interval> v;
  uint64_t position = 0;
  bool selected = false;
  for (uint64_t d : runs_) {
    const uint64_t end = position + d;  // modulo 2^64
    // A zero-length run, or one whose sum wraps below its start, selects nothing, but the position
    // and the alternation still move on.
    if (selected && position < end) v.push_back({position, end, false});
    selected = !selected;
    position = end;
  }
  // An odd count means the last run read was a gap, so everything from the position on is
  // selected; the end of 0 is a filler that open intervals do not use.
  if (runs_.size() % 2 == 1) v.push_back({position, 0, true});
  // The union, in one pass over the intervals sorted by start.
  std::sort(v.begin(), v.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });
  std::vector<uint64_t> bounds;
  for (size_t i = 0; i < v.size();) {
    Interval cur = v[i++];
    // Touching intervals merge as well as overlapping ones: 0..4 and 4..6 become 0..6, so no
    // boundary appears twice.
    while (i < v.size() && (cur.open || v[i].start <= cur.end)) {
      cur.open = cur.open || v[i].open;
      cur.end = std::max(cur.end, v[i].end);
      ++i;
    }
    bounds.push_back(cur.start);
    if (cur.open) break;  // nothing follows an open range
    bounds.push_back(cur.end);
  }
  // The merge leaves the bounds strictly increasing, and taking the value unchecked relies on
  // that.
  return std::move(ChunkRanges::from_boundaries(std::move(bounds))).value();
}

void RangeSpec::encode(codec::Writer& w) const {
  w.varint(runs_.size());
  for (uint64_t r : runs_) w.varint(r);
}

codec::Result<RangeSpec> RangeSpec::decode(codec::Reader& r) {
  // A run takes at least one byte, hence the 1 as the smallest element size.
  auto n = r.count(1);
  if (!n) return std::unexpected(n.error());
  std::vector<uint64_t> runs;
  runs.reserve(*n);  // bounded by the remaining input
  for (size_t i = 0; i < *n; ++i) {
    auto v = r.varint();
    if (!v) return std::unexpected(v.error());
    runs.push_back(*v);
  }
  return RangeSpec(std::move(runs));
}

// --- RangeSpecSeq ---------------------------------------------------------------------------------------------

void RangeSpecSeq::encode(codec::Writer& w) const {
  w.varint(entries_.size());
  for (const auto& [delta, spec] : entries_) {
    w.varint(delta);
    spec.encode(w);
  }
}

codec::Result<RangeSpecSeq> RangeSpecSeq::decode(codec::Reader& r) {
  auto n = r.count(2);  // a delta and a run count at least
  if (!n) return std::unexpected(n.error());
  std::vector<std::pair<uint64_t, RangeSpec>> entries;
  entries.reserve(*n);
  for (size_t i = 0; i < *n; ++i) {
    auto delta = r.varint();
    if (!delta) return std::unexpected(delta.error());
    auto spec = RangeSpec::decode(r);
    if (!spec) return std::unexpected(spec.error());
    entries.emplace_back(*delta, std::move(*spec));
  }
  return RangeSpecSeq(std::move(entries));
}

// --- ChunkRangesSeq -------------------------------------------------------------------------------------------

std::pair<std::vector<ChunkRangesSeq::Entry>, uint64_t> ChunkRangesSeq::from_ranges_inner(
    std::span<const ChunkRanges> ranges) {
  std::vector<Entry> entries;
  uint64_t i = 0;
  for (const ChunkRanges& r : ranges) {
    // Comparing with the empty set before any entry exists is what drops leading empty sets. The
    // reference points into entries, so it must not be used after the emplace_back below, which
    // may reallocate.
    const ChunkRanges& last = entries.empty() ? chunk_ranges_empty() : entries.back().second;
    if (r != last) entries.emplace_back(i, r);
    // Counts skipped sets too, so offsets stay true blob indices: {r, r, s} gives entries at 0 and
    // 2 and a count of 3.
    ++i;
  }
  return {std::move(entries), i};
}

ChunkRangesSeq ChunkRangesSeq::from_ranges(std::span<const ChunkRanges> ranges) {
  auto [entries, n] = from_ranges_inner(ranges);
  // The last entry holds for all later indices, so a non-empty one needs an empty entry at n to
  // end the selection.
  if (!entries.empty() && !entries.back().second.is_empty()) entries.emplace_back(n, ChunkRanges());
  return ChunkRangesSeq(std::move(entries));
}

// The ranges at index 0 may be partial; only the shape of the sequence is tested.
bool ChunkRangesSeq::is_blob() const {
  return entries_.size() == 2 && entries_[0].first == 0 && entries_[1].first == 1 && entries_[1].second.is_empty();
}

RangeSpecSeq ChunkRangesSeq::to_range_spec_seq() const {
  std::vector<std::pair<uint64_t, RangeSpec>> out;
  out.reserve(entries_.size());
  uint64_t prev = 0;
  for (const auto& [offset, ranges] : entries_) {
    // Offsets 0, 2, 3 are written as 0, 2, 1.
    out.emplace_back(offset - prev, RangeSpec(ranges));
    prev = offset;
  }
  return RangeSpecSeq(std::move(out));
}

ChunkRangesSeq ChunkRangesSeq::from_range_spec_seq(const RangeSpecSeq& seq) {
  std::vector<Entry> entries;
  entries.reserve(seq.entries().size());
  uint64_t offset = 0;
  for (const auto& [delta, spec] : seq.entries()) {
    offset += delta;  // modulo 2^64
    // Entries are kept as received, without compaction: a zero delta repeats an offset and a
    // wrapping sum can give a smaller one.
    entries.emplace_back(offset, spec.to_chunk_ranges());
  }
  return ChunkRangesSeq(std::move(entries));
}

codec::Result<ChunkRangesSeq> ChunkRangesSeq::decode(codec::Reader& r) {
  auto seq = RangeSpecSeq::decode(r);
  if (!seq) return std::unexpected(seq.error());
  return from_range_spec_seq(*seq);
}

std::string ChunkRangesSeq::debug() const {
  std::string s = "[";
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i) s += ", ";
    s += "(" + std::to_string(entries_[i].first) + ", " + entries_[i].second.debug() + ")";
  }
  return s + "]";
}

// --- iteration ------------------------------------------------------------------------------------------------

ChunkRangesSeqIterInfinite::ChunkRangesSeqIterInfinite(const ChunkRangesSeq& seq)
    : seq_(&seq), current_(&chunk_ranges_empty()) {}

bool ChunkRangesSeqIterInfinite::entries_left() const { return pos_ < seq_->entries().size(); }

// Moves past entries whose offset the index has reached; where several share an offset, the last
// one counts. The returned reference points into the sequence or the static empty set, so the
// sequence must outlive its use.
const ChunkRanges& ChunkRangesSeqIterInfinite::next() {
  const auto& e = seq_->entries();
  while (pos_ < e.size() && e[pos_].first <= index_) current_ = &e[pos_++].second;
  // Stays at the largest index, since wrapping would restart the count at 0.
  if (index_ < std::numeric_limits<uint64_t>::max()) ++index_;
  return *current_;
}

void ChunkRangesSeqIterInfinite::skip_to_next_entry() {
  // The max keeps the index from going backwards when a decoded offset is smaller than the ones
  // before it.
  if (pos_ < seq_->entries().size()) index_ = std::max(index_, seq_->entries()[pos_].first);
}

std::optional<std::pair<uint64_t, const ChunkRanges*>> NonEmptyRequestRangeSpecIter::next() {
  while (!done_) {
    const uint64_t index = inner_.index();
    // The inner index sticks at this value, so going on would yield the same index for ever.
    if (index == std::numeric_limits<uint64_t>::max()) {
      done_ = true;
      break;
    }
    const ChunkRanges& r = inner_.next();
    if (!r.is_empty()) return std::pair{index, &r};
    // Empty ranges with no entry left to change them stay empty for all later indices.
    if (!inner_.entries_left()) done_ = true;
    // The indices up to the next entry are empty too: skip them rather than count through them.
    else
      inner_.skip_to_next_entry();
  }
  return std::nullopt;
}

// --- builder --------------------------------------------------------------------------------------------------

ChunkRangesSeqBuilder& ChunkRangesSeqBuilder::offset(uint64_t index, const ChunkRanges& ranges) {
  // A new index starts as the empty set, so the union also covers the first call.
  ranges_[index] |= ranges;
  return *this;
}

std::vector<ChunkRanges> ChunkRangesSeqBuilder::build0() const {
  std::optional<uint64_t> last;
  // The map runs in ascending order, so the last assignment is the largest index with ranges.
  for (const auto& [i, r] : ranges_)
    if (!r.is_empty()) last = i;
  std::vector<ChunkRanges> out;
  if (!last) return out;
  // The indices are the builder's own, so the list is as long as its caller made it.
  out.resize(*last + 1);
  // Empty sets beyond that index are left out: with ranges at 2 and an empty set at 7, the list
  // has 3 elements.
  for (const auto& [i, r] : ranges_)
    if (i <= *last) out[i] = r;
  return out;
}

ChunkRangesSeq ChunkRangesSeqBuilder::build() const {
  std::vector<ChunkRanges> list = build0();
  auto [entries, n] = ChunkRangesSeq::from_ranges_inner(list);
  if (!entries.empty() && !entries.back().second.is_empty()) entries.emplace_back(n, ChunkRanges());
  return ChunkRangesSeq(std::move(entries));
}

}  // namespace pemu::blobs::protocol
