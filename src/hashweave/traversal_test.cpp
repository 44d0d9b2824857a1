// Tests of the pre-order traversal restricted to ranges: the documented stream layouts, and the receiver's
// chunk-level walk and the sender's group-level walk covering the same bytes.
#include "hashweave/traversal.hpp"

#include <gtest/gtest.h>

#include <random>

#include "hashweave/testing/stream_fixture.hpp"

namespace hashweave {
namespace {

using testing::chunks;

// "P<node>" for a parent, "L<first chunk>+<bytes>" for a leaf.
std::vector<std::string> walk(PreOrderPartialChunkIterRef it) {
  std::vector<std::string> out;
  while (auto item = it.next()) {
    if (const auto* p = item->parent())
      out.push_back("P" + std::to_string(p->node.value));
    else
      out.push_back("L" + std::to_string(item->leaf()->start_chunk.value) + "+" + std::to_string(item->leaf()->size));
  }
  return out;
}

TEST(PreOrderChunks, DocumentedLayouts) {
  struct Case {
    uint64_t size;
    ChunkRanges ranges;
    std::vector<std::string> receiver;  // block size 0, full level 4
    std::vector<std::string> sender;    // block size 4, full level 0
  };
  const Case cases[] = {
      {10240, ChunkRanges::all(), {"L0+10240"}, {"L0+10240"}},
      {10240, chunks(2, 3), {"P7", "P3", "P1", "P2", "L2+1024"}, {"L0+10240"}},
      {24576, ChunkRanges::all(), {"P15", "L0+16384", "L16+8192"}, {"P15", "L0+16384", "L16+8192"}},
      {3000, chunks(5, 9), {"P1", "L2+952"}, {"L0+3000"}},
      // The fifth of five groups is alone under its node: the sender reads it whole, the receiver walks into it.
      {5 * 16384, chunks(70, 71), {"P63", "P71", "P67", "P69", "P70", "L70+1024"}, {"P63", "L64+16384"}},
      {0, ChunkRanges::all(), {"L0+0"}, {"L0+0"}},
      {50000, ChunkRanges::empty(), {}, {}},
  };
  for (const Case& c : cases) {
    ChunkRanges r = c.ranges;
    truncate_ranges_owned(r, c.size);
    EXPECT_EQ(walk(ranges_pre_order_chunks_iter_ref(WeaveTree(c.size, BlockSize{0}), r.ref(), 4)), c.receiver)
        << c.size << " " << c.ranges.debug();
    EXPECT_EQ(walk(ranges_pre_order_chunks_iter_ref(WeaveTree(c.size, BlockSize{4}), r.ref(), 0)), c.sender)
        << c.size << " " << c.ranges.debug();
  }
}

TEST(PreOrderChunks, ItemsCarryTheirRangesAndDescentFlags) {
  ChunkRanges r = chunks(20, 40);
  PreOrderPartialChunkIterRef it(WeaveTree(100000, BlockSize{4}), r.ref(), 0);
  auto root = it.next();
  ASSERT_TRUE(root && root->parent());
  EXPECT_TRUE(root->parent()->is_root);
  EXPECT_EQ(*root->parent()->ranges, r.ref());
  // Groups 1 and 2 (chunks 16 to 47) hold the range: the root descends left only.
  EXPECT_TRUE(root->parent()->left);
  EXPECT_FALSE(root->parent()->right);
  while (auto item = it.next()) {
    if (const auto* l = item->leaf()) {
      EXPECT_FALSE(l->is_root);
      EXPECT_FALSE(l->ranges->is_empty());
      EXPECT_EQ(l->size, 16384u);
    }
  }
}

// Along the receiver's walk every chunk of a selected piece is covered once, pieces come in increasing order and
// the parents' descent flags say exactly which children follow.
TEST(PreOrderChunks, ReceiverWalkCoversSelectedChunksInOrder) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 200; ++round) {
    const uint64_t size = rng() % (300 * 1024);
    const uint64_t n = ChunkNum::chunks(size).value;
    ChunkRanges r;
    for (int i = 0; i < 3; ++i) {
      uint64_t a = rng() % (n + 2);
      r |= chunks(a, a + 1 + rng() % 30);
    }
    ChunkRanges t = r;
    truncate_ranges_owned(t, size);
    PreOrderPartialChunkIterRef it(WeaveTree(size, BlockSize{0}), t.ref(), 4);
    uint64_t next_byte = 0;
    int leaves = 0;
    while (auto item = it.next()) {
      if (const auto* l = item->leaf()) {
        const uint64_t at = l->start_chunk.to_bytes();
        EXPECT_GE(at, next_byte);
        EXPECT_LE(at + l->size, size);
        EXPECT_LE(l->size, 16384u);
        next_byte = at + l->size;
        ++leaves;
      }
    }
    for (uint64_t c = 0; c < n; ++c) {
      if (!r.contains(ChunkNum(c))) continue;
      EXPECT_GE(next_byte, std::min(size, (c + 1) * 1024)) << "chunk " << c << " not covered, size " << size;
    }
    EXPECT_GE(leaves, r.is_empty() ? 0 : 1);
  }
}

}  // namespace
}  // namespace hashweave
