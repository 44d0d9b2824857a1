// Access guards: holder forms keep bytes alive, removal on release, reserve guards, and the count of editing
// guards that refuses checksums while one lives.
#include "vorn/tree_store/btree_guard.hpp"

#include <gtest/gtest.h>

#include "vorn/testing/btree_fixtures.hpp"
#include "vorn/testing/test_values.hpp"
#include "vorn/tree_store/btree_leaf_builder.hpp"

namespace vorn::tree_store {
namespace {

using vorn::testing::str;
using testing::Buf;
using testing::bytes_of;
using testing::Pairs;

// The leaf comes back as a page number only, so the handle from building it is gone on return and
// each test opens the page shared or mutable as it needs.
struct GuardTree {
  MemoryPageAllocator alloc{4096};
  PageTracker tracker;
  PageNumber build(const Pairs& pairs, Width k, Width v) {
    LeafBuilder b(alloc, tracker, pairs.size(), k, v);
    for (auto& p : pairs) b.push(p.key, p.value);
    auto page = std::move(b).build();
    EXPECT_TRUE(page);
    return page->get_page_number();
  }
  // Returns a copy, which stays readable after the page handle closes. An accessor over the
  // returned temporary is valid only within the same full expression.
  Buf bytes(PageNumber n) {
    auto p = alloc.get_page(n, ReadHint::MaybeDirty);
    return Buf(p->memory().begin(), p->memory().end());
  }
};

// Keys ascend, as the leaf builder is fed in this order, and value lengths 1, 2 and 3 differ, so a
// range taken from the wrong pair shows up.
const Pairs kPairs{{bytes_of("ant"), bytes_of("1")}, {bytes_of("bee"), bytes_of("22")}, {bytes_of("cat"), bytes_of("333")}};


TEST(AccessGuard, HolderFormsOutliveTheirPageSource) {
  std::optional<AccessGuard> key_guard, value_guard, shared_guard;
  {
    GuardTree t;
    PageNumber n = t.build(kPairs, std::nullopt, std::nullopt);
    auto page = *t.alloc.get_page(n, ReadHint::MaybeDirty);
    LeafAccessor leaf(page.memory(), std::nullopt, std::nullopt);
    auto r = *leaf.entry_ranges(2);
    key_guard.emplace(AccessGuard::from_range(page, {r.key_start, r.key_end}));
    value_guard.emplace(AccessGuard::from_range(page, {r.value_start, r.value_end}));
    // Takes a start and a length, unlike the start and end pairs above: 3 is the length of "cat".
    shared_guard.emplace(AccessGuard::shared(page.mem, r.key_start, 3));
  }  // allocator, cache and page handle gone
  EXPECT_EQ(str(key_guard->bytes()), "cat");
  // Dropping one guard first shows that the other two hold the page bytes in their own right.
  key_guard.reset();
  EXPECT_EQ(str(value_guard->bytes()), "333");
  EXPECT_EQ(str(shared_guard->bytes()), "cat");
  auto empty = AccessGuard::copied({});
  EXPECT_TRUE(empty.bytes().empty());
  auto unit = AccessGuard::copied({});
  (void)unit.bytes();
}

TEST(AccessGuard, CopyMadeBeforeAnInPlaceReplaceKeepsTheOldValue) {
  GuardTree t;
  PageNumber n = t.build(kPairs, std::nullopt, std::nullopt);
  // The lambda closes the read handle before the page is opened for writing, so only the copied
  // bytes carry the old value across.
  auto old = [&] {
    auto page = *t.alloc.get_page(n, ReadHint::MaybeDirty);
    auto v = LeafAccessor(page.memory(), std::nullopt, std::nullopt).entry(1)->value;
    return AccessGuard::copied(Buf(v.begin(), v.end()));
  }();
  {
    auto page = *t.alloc.get_page_mut(n);
    LeafMutator(page.memory_mut(), std::nullopt, std::nullopt).replace(1, bytes_of("ZZ"));
  }
  EXPECT_EQ(str(old.bytes()), "22");
  EXPECT_EQ(str(*LeafAccessor(t.bytes(n), std::nullopt, std::nullopt).entry(1).transform([](auto e) { return e.value; })), "ZZ");
}

TEST(AccessGuard, RemovalGuardRemovesOnReleaseAndBlocksChecksums) {
  // First, middle and last pair, since each leaves a different set of neighbours to close the gap.
  for (uint64_t pos : {0u, 1u, 2u}) {
    GuardTree t;
    PendingPageEdits edits;
    PageNumber n = t.build(kPairs, std::nullopt, std::nullopt);
    {
      auto guard = AccessGuard::remove_on_drop(*t.alloc.get_page_mut(n), pos, std::nullopt, std::nullopt, edits);
      EXPECT_TRUE(guard.removes_on_release());
      EXPECT_EQ(str(guard.bytes()), str(kPairs[pos].value));
      EXPECT_EQ(edits.live(), 1u);
      // Moving the guard moves the duty, not the count.
      auto moved = std::move(guard);
      EXPECT_EQ(edits.live(), 1u);
      EXPECT_EQ(str(moved.bytes()), str(kPairs[pos].value));

      auto refused = edits.ensure_none_live();
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind(), StorageError::Backend);
      ASSERT_TRUE(refused.error().backend_error());
      EXPECT_TRUE(refused.error().backend_error()->as<PageEditsPending>());
    }
    // The moved-to guard is destroyed first and removes the pair; the moved-from one follows and
    // must neither remove a second pair nor lower the count again.
    EXPECT_EQ(edits.live(), 0u);
    Pairs rest = kPairs;
    rest.erase(rest.begin() + pos);
    Buf page = t.bytes(n);
    Buf expected = testing::leaf_image(rest, std::nullopt, std::nullopt, page.size());
    const uint64_t used = testing::leaf_used(rest, std::nullopt, std::nullopt);
    // The comparison stops at the used length, so whatever lies behind the last remaining pair has
    // no say in the result.
    EXPECT_TRUE(std::equal(page.begin() + 2, page.begin() + used, expected.begin() + 2));
    EXPECT_EQ(LeafAccessor(page, std::nullopt, std::nullopt).num_pairs(), 2u);
  }
}

TEST(PendingPageEdits, DirtyChecksumsRefusedWhileEditingGuardsLive) {
  GuardTree t;
  PendingPageEdits edits;
  PageNumber n = t.build(kPairs, std::nullopt, std::nullopt);
  PageNumber reserve_page = t.build({{bytes_of("k"), Buf(8, 0)}}, std::nullopt, 8);
  {
    // The value starts at offset 9: 4 header bytes, 4 for the single key's end offset, 1 for the
    // key "k". Values of fixed width need no offsets, so the guard covers bytes 9 to 16.
    AccessGuardMutInPlace reserve(*t.alloc.get_page_mut(reserve_page), 4 + 4 + 1, 8, edits);
    EXPECT_TRUE(std::all_of(reserve.bytes().begin(), reserve.bytes().end(), [](uint8_t b) { return b == 0; }));
    std::fill(reserve.bytes_mut().begin(), reserve.bytes_mut().end(), 0xAB);

    auto page = *t.alloc.get_page_mut(n);
    // The guard edits a different page from the one hashed here. The refusal follows from the
    // shared count, not from which page is being edited.
    auto refused = dirty_leaf_checksum(page, std::nullopt, std::nullopt, edits);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("page edit guard(s) still alive"), std::string::npos);
  }
  EXPECT_EQ(edits.live(), 0u);
  {
    auto page = *t.alloc.get_page_mut(n);
    auto sum = dirty_leaf_checksum(page, std::nullopt, std::nullopt, edits);
    ASSERT_TRUE(sum);
    // The same checksum must come out of the dirty path, of raw bytes with an explicit page
    // number, and of a page handle, which supplies its own number.
    EXPECT_EQ(*sum, *leaf_checksum(page.memory(), n, std::nullopt, std::nullopt));
    EXPECT_EQ(*sum, *leaf_checksum(page, std::nullopt, std::nullopt));
    EXPECT_EQ(page_type_from(page), PageType::Leaf);
    auto read_only = *t.alloc.get_page(reserve_page, ReadHint::MaybeDirty);
    EXPECT_EQ(*leaf_checksum(read_only, std::nullopt, 8), *leaf_checksum(read_only.memory(), reserve_page, std::nullopt, 8));
  }
  // Index 7 is the value's last byte, so the fill through the guard reached the end of the
  // reserved range.
  EXPECT_EQ(LeafAccessor(t.bytes(reserve_page), std::nullopt, 8).entry(0)->value[7], 0xAB);
  // Copies of the counter share it.
  PendingPageEdits copy = edits;
  auto token = copy.enter();
  EXPECT_EQ(edits.live(), 1u);
  EXPECT_FALSE(edits.ensure_none_live());
  // An explicit release lowers the count at once, while the token itself is still in scope.
  token.release();
  EXPECT_TRUE(edits.ensure_none_live());
}

}  // namespace
}  // namespace vorn::tree_store
