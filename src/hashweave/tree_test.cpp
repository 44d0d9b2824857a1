// Tests of the hash-tree geometry: chunk groups, the shifted tree, node navigation, pre-order offsets and the
// post-order traversal, against brute-force walks of the tree.
#include "hashweave/tree.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "hashweave/traversal.hpp"

#include "hashweave/testing/stream_fixture.hpp"

namespace hashweave {
namespace {

using testing::B4;
using testing::kGroup;

TEST(WeaveTree, GeometryTable) {
  struct Case {
    uint64_t size;
    uint64_t blocks, root, filled, outboard;
  };
  const uint64_t max = UINT64_MAX;
  const Case cases[] = {
      {0, 1, 0, 1, 0},
      {1, 1, 0, 1, 0},
      {16384, 1, 0, 1, 0},
      {16385, 2, 0, 1, 64},
      {24576, 2, 0, 1, 64},
      {5 * kGroup, 5, 3, 5, 256},
      {(1 << 20) + 1, 65, 63, 65, 64 * 64},
      {max, uint64_t{1} << 50, (uint64_t{1} << 49) - 1, (uint64_t{1} << 50) - 1, 64 * ((uint64_t{1} << 50) - 1)},
  };
  for (const Case& c : cases) {
    WeaveTree t(c.size, B4);
    SCOPED_TRACE(c.size);
    EXPECT_EQ(t.chunk_group_bytes(), kGroup);
    EXPECT_EQ(t.blocks(), c.blocks);
    auto [root, filled] = t.shifted();
    EXPECT_EQ(root.value, c.root);
    EXPECT_EQ(filled.value, c.filled);
    EXPECT_EQ(t.outboard_size(), c.outboard);
  }
  EXPECT_EQ(WeaveTree(3000, B4).chunks(), ChunkNum(3));
  EXPECT_EQ(WeaveTree(0, B4).chunks(), ChunkNum(0));
  EXPECT_EQ(WeaveTree(max, B4).chunks(), ChunkNum(uint64_t{1} << 54));
}

TEST(TreeNode, NavigationAndByteRanges) {
  TreeNode n5(5);  // level 1: chunks 4 to 7
  EXPECT_EQ(n5.level(), 1u);
  EXPECT_EQ(n5.left_child(), TreeNode(4));
  EXPECT_EQ(n5.right_child(), TreeNode(6));
  EXPECT_EQ(n5.parent(), TreeNode(3));
  EXPECT_EQ(TreeNode(3).parent(), TreeNode(7));
  EXPECT_EQ(TreeNode(4).left_child(), std::nullopt);
  EXPECT_EQ(n5.chunk_start(), ChunkNum(4));
  EXPECT_EQ(n5.mid(), ChunkNum(6));
  EXPECT_EQ(n5.chunk_end(), ChunkNum(8));
  EXPECT_EQ(n5.byte_start(), 4096u);
  EXPECT_EQ(n5.byte_mid(), 6144u);
  EXPECT_EQ(n5.byte_end(), 8192u);
  // Near the top of the numbering nothing wraps around.
  TreeNode top(UINT64_MAX >> 1);
  EXPECT_EQ(top.byte_end(), UINT64_MAX);
  EXPECT_EQ(top.parent(), std::nullopt);
  EXPECT_EQ(TreeNode(UINT64_MAX).parent(), std::nullopt);
}

TEST(TreeNode, DebugForms) {
  EXPECT_EQ(ChunkNum(7).debug(), "7");
  EXPECT_EQ(ChunkNum(7).debug_alt(), "ChunkNum(7)");
  EXPECT_EQ(ChunkNum(255).debug_alt(), "ChunkNum(ff)");
  EXPECT_EQ(TreeNode(5).debug(), "TreeNode(5)");
  EXPECT_EQ(TreeNode(5).debug_alt(), "TreeNode::Branch(5, level=1)");
  EXPECT_EQ(TreeNode(4).debug_alt(), "TreeNode::Leaf(4)");
}

// The persisted nodes of a tree of `groups` chunk groups in pre-order, as shifted node numbers, found by
// splitting group ranges the way BLAKE3's left-balanced tree does.
void brute_pre_order(uint64_t lo, uint64_t hi, std::vector<uint64_t>& out) {
  if (hi - lo <= 1) return;
  uint64_t split = lo + std::bit_floor(hi - lo - 1);
  out.push_back(split - 1);  // the shifted node whose mid group is `split`
  brute_pre_order(lo, split, out);
  brute_pre_order(split, hi, out);
}

TEST(WeaveTree, PreOrderOffsetsMatchBruteForce) {
  for (uint64_t groups = 1; groups <= 1000; ++groups) {
    for (uint64_t size : {groups * kGroup, groups * kGroup - (groups > 1 ? 5000 : 0)}) {
      WeaveTree t(size, B4);
      ASSERT_EQ(t.blocks(), groups);
      std::vector<uint64_t> want;
      brute_pre_order(0, groups, want);
      ASSERT_EQ(want.size() * 64, t.outboard_size());
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(t.pre_order_offset(t.unshift(TreeNode(want[i]))), i) << groups << " groups, node " << want[i];
      // No other node of the shifted tree has a pair.
      size_t with_pair = 0;
      for (uint64_t s = 0; s < t.shifted_filled_size() + 4; ++s)
        if (t.pre_order_offset(t.unshift(TreeNode(s)))) ++with_pair;
      ASSERT_EQ(with_pair, want.size()) << groups;
    }
  }
}

TEST(WeaveTree, PreOrderEdgeCases) {
  // Five groups: shifted nodes 3, 1, 0, 2 in that order; node 4 holds only the fifth group.
  WeaveTree five(5 * kGroup, B4);
  const uint64_t order[] = {3, 1, 0, 2};
  for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(five.pre_order_offset(five.unshift(TreeNode(order[i]))), i);
  EXPECT_EQ(five.pre_order_offset(five.unshift(TreeNode(4))), std::nullopt);

  // Size 0: no node has an offset.
  WeaveTree empty(0, B4);
  for (uint64_t n = 0; n < 256; ++n) EXPECT_EQ(empty.pre_order_offset(TreeNode(n)), std::nullopt) << n;

  // Levels below B never have one; a level-B node has one only when its mid lies before the end.
  WeaveTree t(3 * kGroup, B4);
  EXPECT_EQ(t.pre_order_offset(TreeNode(7)), std::nullopt);   // level 3
  EXPECT_EQ(t.pre_order_offset(TreeNode(14)), std::nullopt);  // level 0
  EXPECT_TRUE(t.pre_order_offset(TreeNode(15)).has_value());  // groups 0 and 1, mid 16 KiB < 48 KiB
  EXPECT_EQ(t.pre_order_offset(TreeNode(47)), std::nullopt);  // groups 2 and 3, mid 48 KiB = end
  WeaveTree t2(3 * kGroup + 1, B4);
  EXPECT_TRUE(t2.pre_order_offset(TreeNode(47)).has_value());

  // Nodes far outside the tree, up to the top of the numbering, have none and do not overflow.
  EXPECT_EQ(t.pre_order_offset(TreeNode(UINT64_MAX)), std::nullopt);
  EXPECT_EQ(t.pre_order_offset(TreeNode(UINT64_MAX >> 1)), std::nullopt);

  // The largest tree: its root is the first pair, and its byte ranges stop at the size.
  WeaveTree huge(UINT64_MAX, B4);
  EXPECT_EQ(huge.pre_order_offset(huge.root()), 0u);
  auto [start, mid, end] = huge.leaf_byte_ranges3(huge.unshift(TreeNode(huge.shifted_filled_size() - 1)));
  EXPECT_LT(start, mid);
  EXPECT_EQ(end, UINT64_MAX);
}

// Post-order items found by recursion over group ranges: leaves of each group, parents after their children.
struct Step {
  bool leaf;
  uint64_t a;  // leaf: first group; parent: the shifted node
  bool is_root;
};
void brute_post_order(uint64_t lo, uint64_t hi, bool is_root, std::vector<Step>& out) {
  if (hi - lo == 1) {
    out.push_back({true, lo, is_root});
    return;
  }
  uint64_t split = lo + std::bit_floor(hi - lo - 1);
  brute_post_order(lo, split, false, out);
  brute_post_order(split, hi, false, out);
  out.push_back({false, split - 1, is_root});
}

TEST(PostOrderChunkIter, MatchesBruteForce) {
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, kGroup, kGroup + 1, 5 * kGroup, 7 * kGroup + 3, 64 * kGroup,
                        100 * kGroup - 1}) {
    WeaveTree t(size, B4);
    std::vector<Step> want;
    brute_post_order(0, t.blocks(), true, want);
    PostOrderChunkIter it(t);
    size_t i = 0;
    while (auto item = it.next()) {
      ASSERT_LT(i, want.size()) << size;
      const Step& w = want[i++];
      ASSERT_EQ(item->leaf() != nullptr, w.leaf) << size << " step " << i;
      if (const auto* leaf = item->leaf()) {
        EXPECT_EQ(leaf->start_chunk, ChunkNum(w.a * 16));
        EXPECT_EQ(leaf->size, std::min(kGroup, size - w.a * kGroup));
        EXPECT_EQ(leaf->is_root, w.is_root);
      } else {
        EXPECT_EQ(item->parent()->node, t.unshift(TreeNode(w.a)));
        EXPECT_EQ(item->parent()->is_root, w.is_root);
      }
    }
    EXPECT_EQ(i, want.size()) << size;
  }
}

}  // namespace
}  // namespace hashweave
