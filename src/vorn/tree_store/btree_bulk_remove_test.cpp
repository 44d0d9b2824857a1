// Replacement of a run of leaf children and fault injection in bulk removal: the worked example of a run that
// absorbs its left neighbour and ends in a split pair of leaves; an error injected at every allocation and page
// read of a bulk removal is reported once, then PreviousIo, the transaction is poisoned and the committed tree
// is intact.
#include <gtest/gtest.h>

#include "vorn/testing/btree_bulk_model.hpp"
#include "vorn/testing/btree_bulk_sweep.hpp"

namespace vorn::tree_store {
namespace {

using testing::Blob;
using Bytes2 = keys::ByteString;

Blob text_key(int i) {
  auto s = fmt::format("k{:04}", i);
  return Blob(s.begin(), s.end());
}

TEST(ReplaceLeafChildren, RunAbsorbsItsLeftNeighbourAndEndsInASplitPair) {
  testing::BulkHarness<Bytes2, Bytes2> h(4096);
  WriteContext& ctx = h.tree->context();
  const Blob value(95, 7);  // 5-byte keys: 100 key and value bytes a pair
  auto leaf = [&](int first, int count) {
    LeafBuilder b(ctx.allocator(), ctx.tracker(), count, std::nullopt, std::nullopt);
    std::vector<Blob> keys;
    for (int i = 0; i < count; ++i) keys.push_back(text_key(first + i));
    for (const Blob& k : keys) b.push(k, value);
    auto built = std::move(b).build();
    EXPECT_TRUE(built);
    for (const Blob& k : keys) h.model[k] = value;
    return built->get_page_number();
  };
  // L0 30 pairs, L1 10, L2 5, L3 10, L4 10 under one root branch.
  const PageNumber l0 = leaf(0, 30), l1 = leaf(100, 10), l2 = leaf(200, 5), l3 = leaf(300, 10), l4 = leaf(400, 10);
  BranchBuilder bb(ctx.allocator(), ctx.tracker(), 5, std::nullopt);
  const PageNumber kids[] = {l0, l1, l2, l3, l4};
  const Blob seps[] = {text_key(29), text_key(109), text_key(204), text_key(309)};
  for (int i = 0; i < 5; ++i) {
    bb.push_child(kids[i], DEFERRED_CHECKSUM);
    if (i < 4) bb.push_key(Bytes(seps[i]));  // borrowed until build
  }
  PageNumber parent_number;
  {
    auto parent = std::move(bb).build();
    ASSERT_TRUE(parent);
    parent_number = parent->get_page_number();
  }
  h.tree->root_record() = BtreeHeader{parent_number, DEFERRED_CHECKSUM, 65};
  ASSERT_EQ(h.check(false), "");

  // The run covered L1 and L2: L1's 10 pairs survive, L2's 5 are removed.
  OwnedEntryBuffer buffer;
  {
    auto p1 = ctx.allocator().get_page(l1, ReadHint::MaybeDirty);
    ASSERT_TRUE(p1);
    buffer.extend_from_leaf(LeafAccessor(p1->memory(), std::nullopt, std::nullopt), {}, true);
  }
  for (int i = 200; i < 205; ++i) h.model.erase(text_key(i));
  std::vector<PathStep> path;
  auto root_page = ctx.allocator().get_page(parent_number, ReadHint::MaybeDirty);
  ASSERT_TRUE(root_page);
  path.push_back(PathStep{std::move(*root_page), 1});
  std::vector<PageNumber> freed;
  BulkRemoveHelper helper(tree_types<Bytes2, Bytes2>(), h.tree->root_record(), ctx.allocator(), freed, ctx.tracker(), ctx.edits());
  ASSERT_TRUE(helper.replace_leaf_children(std::move(path), 1, 3, buffer, 5));
  EXPECT_TRUE(freed.empty()) << "pages of this transaction are freed at once";

  const auto& root = *h.tree->root();
  EXPECT_EQ(root.length, 60u);
  auto page = ctx.allocator().get_page(root.root, ReadHint::MaybeDirty);
  ASSERT_TRUE(page);
  const BranchAccessor branch(page->memory(), std::nullopt);
  ASSERT_EQ(branch.count_children(), 4u);
  EXPECT_EQ(*branch.child_checksum(0), DEFERRED_CHECKSUM);
  EXPECT_EQ(*branch.child_checksum(1), DEFERRED_CHECKSUM);
  EXPECT_EQ(*branch.child_page(2), l3);
  EXPECT_EQ(*branch.child_page(3), l4);
  EXPECT_EQ(testing::blob_of(*branch.key(1)), text_key(109)) << "the right leaf of the pair keeps its last key";
  EXPECT_EQ(testing::blob_of(*branch.key(2)), text_key(309));
  uint64_t counts[2];
  for (int i = 0; i < 2; ++i) {
    auto leaf_page = ctx.allocator().get_page(*branch.child_page(i), ReadHint::MaybeDirty);
    ASSERT_TRUE(leaf_page);
    counts[i] = LeafAccessor(leaf_page->memory(), std::nullopt, std::nullopt).num_pairs();
  }
  EXPECT_EQ(counts[0] + counts[1], 40u);
  EXPECT_NEAR(double(counts[0]), 20.0, 2.0) << "the 37 + 3 cut is rebuilt as two leaves split by bytes";
  // L0, L1, L2 and the old parent are gone: every allocated page is reachable.
  EXPECT_EQ(h.check(false), "");
}

// A committed tree of u64 keys; the same bulk removal is run with a fault at each index of each page operation.
struct FaultCase {
  const char* name;
  testing::PageOp op;
  uint64_t lo, hi, modulus;  // removes k in [lo, hi) with k % modulus != 0 (modulus 0: all)
};

TEST(BulkRemovalFaults, EveryAllocationAndReadIndex) {
  const FaultCase cases[] = {
      {"allocations, thinning", testing::PageOp::Allocate, 100, 1400, 4},
      {"reads, thinning", testing::PageOp::GetPage, 100, 1400, 4},
      {"allocations, whole range", testing::PageOp::Allocate, 300, 1200, 0},
      {"reads, whole range", testing::PageOp::GetPage, 300, 1200, 0},
      {"writable pages, thinning", testing::PageOp::GetPageMut, 100, 1400, 4},
  };
  testing::BulkHarness<keys::U64, keys::ByteString> h(512);
  for (uint64_t i = 0; i < 1600; ++i) {
    Blob k = testing::encoded_key(i), v(12 + i % 9, uint8_t(i));
    ASSERT_TRUE(h.tree->insert(k, v));
    h.model[k] = v;
  }
  ASSERT_EQ(h.commit(), "");
  const auto committed = h.db.committed_root();
  // Uncommitted pages too: part of the tree rewritten in the running transaction before the removal.
  auto prepare = [&] {
    h.db.rollback();
    h.tree = std::make_unique<BtreeMutOf<keys::U64, keys::ByteString>>(committed, h.db.ctx(), h.db.freed());
    for (uint64_t i = 500; i < 700; i += 3) ASSERT_TRUE(h.tree->insert(testing::encoded_key(i), Blob(20, 1)));
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&]() -> std::vector<StorageError> {
      std::vector<StorageError> errors;
      auto ex = extract_if::extract_from_if(*h.tree, Bound::included(testing::encoded_key(c.lo)),
                                            Bound::excluded(testing::encoded_key(c.hi)),
                                            [&](uint64_t k, Bytes) { return c.modulus == 0 || k % c.modulus != 0; });
      for (int steps = 0; steps < 5000; ++steps) {
        auto r = ex.next();
        if (!r) {
          errors.push_back(r.error());
          if (errors.size() == 2) break;
          continue;
        }
        if (!*r) break;
      }
      if (auto closed = ex.close(); !closed) errors.push_back(closed.error());
      return errors;
    };
    prepare();
    h.db.faults().fail_at(c.op, std::nullopt);
    EXPECT_TRUE(run().empty());
    const uint64_t total = h.db.faults().calls(c.op);
    ASSERT_GT(total, 0u);
    uint64_t hit = 0;
    for (uint64_t i = 0; i < total; ++i) {
      SCOPED_TRACE(fmt::format("fault at call {} of {}", i, total));
      prepare();
      h.db.faults().fail_at(c.op, i);
      auto errors = run();
      if (!h.db.faults().injected()) continue;  // this call came after the run's end on this path
      ++hit;
      ASSERT_GE(errors.size(), 2u);
      EXPECT_NE(errors[0].kind(), StorageError::PreviousIo) << errors[0].to_string();
      for (size_t e = 1; e < errors.size(); ++e) EXPECT_EQ(errors[e].kind(), StorageError::PreviousIo);
      EXPECT_TRUE(h.db.ctx()->poisoned());
      EXPECT_FALSE(h.db.commit(h.tree->root()));
      h.db.rollback();
      h.tree = std::make_unique<BtreeMutOf<keys::U64, keys::ByteString>>(committed, h.db.ctx(), h.db.freed());
      ASSERT_EQ(h.check(true), "") << "the committed tree must be intact";
    }
    EXPECT_EQ(hit, total);
  }
}

}  // namespace
}  // namespace vorn::tree_store

namespace vorn::tree_store {
namespace {

// A stride through the bytes of every committed page (the full sweep runs with the slow tests).
TEST(BulkRemovalSweep, StrideThroughCommittedPages) {
  auto counts = testing::bulk_removal_flip_sweep(29);
  EXPECT_EQ(counts.wrong, "");
  EXPECT_GT(counts.corrupted, 0u);
  EXPECT_GT(counts.clean, 0u);
  auto multi = testing::multimap_flip_sweep(37);
  EXPECT_EQ(multi.wrong, "");
  EXPECT_GT(multi.corrupted, 0u);
}

}  // namespace
}  // namespace vorn::tree_store
