// Tests of chunk range sequences: compaction, the builder, both iterations and the run-length wire form.
#include "pemu_blobs/protocol/range_spec.hpp"

#include <gtest/gtest.h>

#include <random>

namespace pemu::blobs::protocol {
namespace {

// Checks the compaction, iteration, building and encoding of chunk range sequences against small
// hand-worked tables, then sends random sequences through the wire form. The short helpers build
// bounded, open-ended and empty sets. Iteration results are gathered into plain vectors, so they
// can be compared whole. Several cases use forms the library would not build itself, such as odd
// runs or a sequence without a closing empty entry.
ChunkRanges chunks(uint64_t a, uint64_t b) { return ChunkRanges::range(ChunkNum(a), ChunkNum(b)); }
ChunkRanges from(uint64_t a) { return ChunkRanges::from(ChunkNum(a)); }
const ChunkRanges kEmpty;

// Copies the ranges out, since the iterator gives pointers. The limit ends the loop for sequences
// that never run out.
std::vector<std::pair<uint64_t, ChunkRanges>> non_empty(const ChunkRangesSeq& s, size_t limit = 10) {
  std::vector<std::pair<uint64_t, ChunkRanges>> out;
  auto it = s.iter_non_empty_infinite();
  while (out.size() < limit) {
    auto item = it.next();
    if (!item) break;
    out.emplace_back(item->first, *item->second);
  }
  return out;
}

TEST(ChunkRangesSeq, FromRanges) {
  const ChunkRanges r = chunks(2, 5), s = from(8);
  struct Case {
    std::vector<ChunkRanges> sets;
    std::vector<ChunkRangesSeq::Entry> want;
  };
  const Case cases[] = {
      {{kEmpty}, {}},
      {{r}, {{0, r}, {1, kEmpty}}},
      {{r, r, s}, {{0, r}, {2, s}, {3, kEmpty}}},
      {{kEmpty, r}, {{1, r}, {2, kEmpty}}},
      {{r, kEmpty}, {{0, r}, {1, kEmpty}}},
  };
  // In the third case the equal neighbours share the entry at 0, s starts at 2, and the empty set
  // at 3 closes the list.
  for (const Case& c : cases) EXPECT_EQ(ChunkRangesSeq::from_ranges(c.sets).entries(), c.want);
  EXPECT_TRUE(ChunkRangesSeq::from_ranges(std::vector{r}).is_blob());
  EXPECT_FALSE(ChunkRangesSeq::from_ranges(std::vector{r, s}).is_blob());
  // all() has a single entry without a closing one, so it selects every blob and not just the
  // first.
  EXPECT_FALSE(ChunkRangesSeq::all().is_blob());
  auto [entries, n] = ChunkRangesSeq::from_ranges_inner(std::vector{r, r, s});
  // The inner form counts all three sets but leaves out the closing entry, which explains two
  // entries here and three in the table.
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(entries.size(), 2u);
}

TEST(ChunkRangesSeq, Iteration) {
  const ChunkRanges r = chunks(2, 5);
  // Infinite: every index gets the whole set.
  auto all = non_empty(ChunkRangesSeq::all(), 4);
  ASSERT_EQ(all.size(), 4u);
  for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(all[i], std::pair(i, ChunkRanges::all()));
  EXPECT_TRUE(non_empty(ChunkRangesSeq()).empty());
  EXPECT_EQ(non_empty(ChunkRangesSeq::from_ranges(std::vector{r})),
            (std::vector<std::pair<uint64_t, ChunkRanges>>{{0, r}}));
  // The gap at index 2 must be stepped over without ending the iteration, because an entry at 3 is
  // still to come.
  EXPECT_EQ(non_empty(ChunkRangesSeq::from_ranges(std::vector{kEmpty, r, kEmpty, from(1)})),
            (std::vector<std::pair<uint64_t, ChunkRanges>>{{1, r}, {3, from(1)}}));
  // The infinite iteration: empty before the first entry, the last entry's set after it.
  ChunkRangesSeq seq({{2, r}, {4, from(1)}});
  auto it = seq.iter_infinite();
  const ChunkRanges want[] = {kEmpty, kEmpty, r, r, from(1), from(1), from(1)};
  for (const ChunkRanges& w : want) EXPECT_EQ(it.next(), w);
  // Far offsets are reached without counting through the indices before them, and the last index is never given.
  ChunkRangesSeq far({{UINT64_MAX - 2, r}});
  EXPECT_EQ(non_empty(far), (std::vector<std::pair<uint64_t, ChunkRanges>>{{UINT64_MAX - 2, r}, {UINT64_MAX - 1, r}}));
}

TEST(ChunkRangesSeq, Builder) {
  const ChunkRanges r = chunks(2, 5);
  // An index given only an empty set leaves no trace.
  EXPECT_TRUE(ChunkRangesSeqBuilder().offset(3, kEmpty).build().is_empty());
  EXPECT_TRUE(ChunkRangesSeqBuilder().build0().empty());
  ChunkRangesSeqBuilder b;
  b.offset(2, r);
  EXPECT_EQ(b.build().entries(), (std::vector<ChunkRangesSeq::Entry>{{2, r}, {3, kEmpty}}));
  EXPECT_EQ(b.build0(), (std::vector<ChunkRanges>{kEmpty, kEmpty, r}));
  b.offset(2, from(10)).offset(0, r).offset(7, kEmpty);
  // Index 2 now holds the union of both calls and index 1 is a gap between two selections. The
  // empty set at 7 does not lengthen the list, so the closing entry stays at 3.
  EXPECT_EQ(b.build().entries(),
            (std::vector<ChunkRangesSeq::Entry>{{0, r}, {1, kEmpty}, {2, r | from(10)}, {3, kEmpty}}));
}

TEST(RangeSpec, RunsAndSets) {
  struct Case {
    ChunkRanges set;
    std::vector<uint64_t> runs;
  };
  const Case cases[] = {
      {ChunkRanges::all(), {0}},
      {chunks(2, 5), {2, 3}},
      {from(8), {8}},
      {kEmpty, {}},
      {chunks(0, 4) | from(6), {0, 4, 2}},
      {chunks(1, 2) | chunks(4, 6), {1, 1, 2, 2}},
  };
  // Both directions are checked with the same table. For 0..4 with 6 and up, the runs say: no gap,
  // 4 selected, a gap of 2, then an odd count that leaves the rest open.
  for (const Case& c : cases) {
    EXPECT_EQ(RangeSpec(c.set).runs(), c.runs) << c.set.debug();
    EXPECT_EQ(RangeSpec::from_runs(c.runs).to_chunk_ranges(), c.set) << c.set.debug();
  }
  // Runs no set would give: zero-length runs, a sum that wraps, a selected run ending before it starts.
  EXPECT_EQ(RangeSpec::from_runs({2, 0, 0, 3}).to_chunk_ranges(), chunks(2, 5));
  // 5 plus UINT64_MAX wraps to 4, so that selection ends before it starts and is dropped; the gap
  // of 3 leads to 7, where the odd count opens the range.
  EXPECT_EQ(RangeSpec::from_runs({5, UINT64_MAX, 3}).to_chunk_ranges(), from(7));
  // The third run wraps from 10 back to 5, so the second selection, 5..11, overlaps the first and
  // the union is 0..11.
  EXPECT_EQ(RangeSpec::from_runs({0, 10, UINT64_MAX - 4, 6}).to_chunk_ranges(), chunks(0, 10) | chunks(5, 11));
  // A gap and a selection that are both empty leave nothing, unlike the single run 0, which
  // selects everything.
  EXPECT_EQ(RangeSpec::from_runs({0, 0}).to_chunk_ranges(), kEmpty);
}

TEST(RangeSpecSeq, WireForm) {
  ChunkRangesSeq seq = ChunkRangesSeq::from_ranges(std::vector{chunks(2, 5)});
  base::codec::Writer w;
  seq.encode(w);
  // Two entries: delta 0 with two runs, 2 and 3, then delta 1 with no runs, which is the closing
  // empty set.
  EXPECT_EQ(w.buf(), (std::vector<uint8_t>{0x02, 0x00, 0x02, 0x02, 0x03, 0x01, 0x00}));
  base::codec::Reader r(w.buf());
  EXPECT_EQ(ChunkRangesSeq::decode(r).value(), seq);
  EXPECT_TRUE(r.empty());
  // Counts beyond the input, truncated varints.
  for (std::vector<uint8_t> bad :
       {std::vector<uint8_t>{0x05, 0x00}, std::vector<uint8_t>{0x01, 0x00, 0xff},
        std::vector<uint8_t>{0x01, 0x00, 0x02, 0x01}, std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0x0f}}) {
    base::codec::Reader br(bad);
    // The last input claims 4294967295 entries with no bytes behind the count.
    EXPECT_FALSE(ChunkRangesSeq::decode(br).has_value());
  }
  // Random sequences survive the wire unchanged.
  std::mt19937_64 rng(5);
  for (int round = 0; round < 200; ++round) {
    std::vector<ChunkRanges> sets;
    for (int i = 0, n = static_cast<int>(rng() % 6); i < n; ++i) {
      ChunkRanges s;
      for (int k = 0, m = static_cast<int>(rng() % 3); k < m; ++k) {
        uint64_t a = rng() % 100;
        // Each range is 1 to 20 chunks long and never empty; overlapping ones merge in the set.
        s |= chunks(a, a + 1 + rng() % 20);
      }
      // About one set in five gets an open end, which exercises odd run counts.
      if (rng() % 5 == 0) s |= from(rng() % 200);
      sets.push_back(s);
    }
    ChunkRangesSeq s = ChunkRangesSeq::from_ranges(sets);
    base::codec::Writer sw;
    s.encode(sw);
    base::codec::Reader sr(sw.buf());
    EXPECT_EQ(ChunkRangesSeq::decode(sr).value(), s) << s.debug();
  }
}

}  // namespace
}  // namespace pemu::blobs::protocol
