// Tests of chunk range sets: truncation to a size, splitting at nodes, rounding byte ranges, union.
#include "hashweave/ranges.hpp"

#include <gtest/gtest.h>

#include <random>

namespace hashweave {
namespace {

ChunkRanges r(uint64_t a, uint64_t b) { return ChunkRanges::range(ChunkNum(a), ChunkNum(b)); }
ChunkRanges from(uint64_t a) { return ChunkRanges::from(ChunkNum(a)); }
// Copies a borrowed list into an owned set, so that it can be compared with the expected one
// boundary by boundary.
ChunkRanges owned(ChunkRangesRef ref) { return ChunkRanges::from_ref(ref); }

TEST(ChunkRanges, TruncateToSize) {
  struct Case {
    ChunkRanges in;
    uint64_t size;
    ChunkRanges want;
  };
  // 3000 bytes are three chunks, so the last chunk is 2. A size of 0 behaves as if chunk 0 were
  // the last.
  const Case cases[] = {
      {from(5), 3000, from(5)},                  // past the end: kept open to prove the size
      {r(0, 100), 3000, ChunkRanges::all()},     // reaches the last chunk and beyond
      {r(0, 2), 3000, r(0, 2)},                  // wholly inside
      {r(3, 9), 3000, from(3)},                  // wholly past the end
      {ChunkRanges::empty(), 3000, ChunkRanges::empty()},
      {r(0, 2) | from(5), 3000, ChunkRanges::all()},
      {r(2, 3), 3000, from(2)},                  // last chunk exactly
      {from(0), 0, ChunkRanges::all()},
      {r(4, 5), 0, from(4)},
      {r(1, 2) | r(7, 9), 100000, r(1, 2) | r(7, 9)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(owned(truncate_ranges(c.in.ref(), c.size)), c.want) << c.in.debug() << " at " << c.size;
    // The owned form cuts in place, so it works on a copy and leaves the case's input as it was.
    ChunkRanges o = c.in;
    truncate_ranges_owned(o, c.size);
    EXPECT_EQ(o, c.want);
  }
}

TEST(ChunkRanges, SplitAtNode) {
  struct Case {
    ChunkRanges in;
    uint64_t node;
    ChunkRanges left, right;
  };
  // Node 31 starts at chunk 0 with mid 32; node 47 starts at 32 with mid 48. Parts are not trimmed
  // to the node: [8, 40) at 31 gives an open left part, since its end lies past mid, and at 47 the
  // left part keeps the start 8 that lies before the node.
  const Case cases[] = {
      {ChunkRanges::all(), 31, ChunkRanges::all(), ChunkRanges::all()},
      {ChunkRanges::all(), 4, ChunkRanges::all(), ChunkRanges::all()},
      {r(0, 48), 31, ChunkRanges::all(), r(0, 48)},
      {r(0, 48), 47, ChunkRanges::all(), ChunkRanges::empty()},
      {r(8, 40), 31, from(8), r(8, 40)},
      {r(8, 40), 47, r(8, 40), ChunkRanges::empty()},
      {ChunkRanges::empty(), 31, ChunkRanges::empty(), ChunkRanges::empty()},
      {from(40), 31, ChunkRanges::empty(), from(40)},
      {r(32, 40), 31, ChunkRanges::empty(), r(32, 40)},
      {from(32), 31, ChunkRanges::empty(), ChunkRanges::all()},
  };
  for (const Case& c : cases) {
    // Both parts borrow from the case's own boundary list, which must outlive them; splitting a
    // temporary set would leave them dangling.
    auto [left, right] = split(c.in.ref(), TreeNode(c.node));
    EXPECT_EQ(owned(left), c.left) << c.in.debug() << " at " << c.node;
    EXPECT_EQ(owned(right), c.right) << c.in.debug() << " at " << c.node;
  }
}

TEST(ChunkRanges, RoundUpBytesToChunks) {
  // Byte 1000 lies in chunk 0, and the end 1025 reaches one byte into chunk 1, so the exclusive
  // end is 2.
  EXPECT_EQ(round_up_to_chunks(ByteRanges::range(1000, 1025)), r(0, 2));
  EXPECT_EQ(round_up_to_chunks(ByteRanges{}), ChunkRanges::empty());
  EXPECT_EQ(round_up_to_chunks(ByteRanges::from(2048)), from(2));
  EXPECT_EQ(round_up_to_chunks(ByteRanges{{0, 10, 2000, 3000}}), r(0, 3));  // neighbouring pieces join
  // The exact end 1024 does not pull in chunk 1, and 5000 / 1024 rounds down to 4.
  EXPECT_EQ(round_up_to_chunks(ByteRanges{{0, 1024, 5000}}), r(0, 1) | from(4));
  // Rounding the end up must not wrap at the top of the range, as adding 1023 before dividing
  // would.
  EXPECT_EQ(round_up_to_chunks(ByteRanges{{UINT64_MAX - 1, UINT64_MAX}}),
            r(UINT64_MAX / 1024, UINT64_MAX / 1024 + 1));
}

TEST(ChunkRanges, SetOperations) {
  EXPECT_TRUE(ChunkRanges::all().is_all());
  EXPECT_FALSE(from(1).is_all());
  EXPECT_TRUE(r(5, 5).is_empty());
  // Touching ranges join into one, as equality compares boundary lists and {0, 4, 4, 8} would not
  // equal {0, 8}.
  EXPECT_EQ(r(0, 4) | r(4, 8), r(0, 8));
  EXPECT_EQ(r(0, 4) | from(2), ChunkRanges::all());
  // Four boundaries exceed the two inline slots, so this set lives on the heap.
  const ChunkRanges four = r(1, 3) | r(6, 9);
  EXPECT_EQ(std::vector<uint64_t>(four.boundaries().begin(), four.boundaries().end()),
            (std::vector<uint64_t>{1, 3, 6, 9}));
  EXPECT_TRUE((r(1, 3) | from(6)).contains(ChunkNum(100)));
  EXPECT_FALSE((r(1, 3) | from(6)).contains(ChunkNum(3)));
  EXPECT_TRUE((r(1, 3) | from(6)).contains(ChunkNum(1)));
  EXPECT_EQ((r(1, 3) | from(6)).debug(), "{1..3, 6..}");
  // A repeated boundary would describe an empty range, so it is refused just as a falling one is.
  EXPECT_FALSE(ChunkRanges::from_boundaries({1, 1}).has_value());
  EXPECT_FALSE(ChunkRanges::from_boundaries({5, 2}).has_value());
  EXPECT_EQ(ChunkRanges::from_boundaries({2, 5}), r(2, 5));
}

// Union, intersection and symmetric difference against a model: the members below 64, plus whether every
// number from 64 on is a member (the sets are built from boundaries below 64).
TEST(ChunkRanges, SetOperationsMatchAModel) {
  struct Model {
    uint64_t low = 0;
    bool tail = false;
  };
  // Asks contains() for each number below 64 and sets the matching bit, so the set operations can
  // be checked with plain bitwise ones.
  auto model = [](const ChunkRanges& c) {
    Model m;
    for (uint64_t i = 0; i < 64; ++i)
      if (c.contains(ChunkNum(i))) m.low |= uint64_t{1} << i;
    // No boundary reaches 64, so membership is constant from there on and one probe at 1000 stands
    // for the whole tail.
    m.tail = c.contains(ChunkNum(1000));
    return m;
  };
  std::mt19937_64 rng(9);
  auto random_set = [&] {
    std::vector<uint64_t> b;
    // Steps of at least 1 keep the list strictly increasing, which the value() below relies on.
    // The first x is below 8, so there is at least one boundary; an odd count leaves the set open,
    // and up to nine make the list use the heap.
    for (uint64_t x = rng() % 8; x < 64 && b.size() < 9; x += 1 + rng() % 12) b.push_back(x);
    return ChunkRanges::from_boundaries(b).value();
  };
  for (int round = 0; round < 500; ++round) {
    const ChunkRanges a = random_set(), b = random_set();
    const Model ma = model(a), mb = model(b);
    const Model u = model(a | b), i = model(a & b), x = model(a ^ b);
    EXPECT_EQ(u.low, ma.low | mb.low);
    EXPECT_EQ(u.tail, ma.tail || mb.tail);
    EXPECT_EQ(i.low, ma.low & mb.low);
    EXPECT_EQ(i.tail, ma.tail && mb.tail);
    // Symmetric difference is XOR on the bits and inequality on the tail: two open sets cancel out
    // there.
    EXPECT_EQ(x.low, ma.low ^ mb.low);
    EXPECT_EQ(x.tail, ma.tail != mb.tail);
    // Results are canonical: strictly increasing, and a copy equals the original.
    const ChunkRanges copy = a ^ b;
    // from_boundaries serves as the check here, as it refuses a list that is not strictly
    // increasing.
    EXPECT_TRUE(ChunkRanges::from_boundaries(copy.boundaries()).has_value());
    EXPECT_EQ(copy, a ^ b);
  }
  EXPECT_TRUE((ChunkRanges::all() ^ ChunkRanges::all()).is_empty());
  // At 4 the first set closes as the second opens, so no chunk is in both and nothing is written.
  EXPECT_TRUE((r(0, 4) & from(4)).is_empty());
}

}  // namespace
}  // namespace hashweave
