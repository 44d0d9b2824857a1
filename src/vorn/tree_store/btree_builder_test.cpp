// Leaf and branch builders: fit rules, page sizes, the split cut tables, separators and allocation failures.
#include <gtest/gtest.h>

#include "vorn/testing/btree_fixtures.hpp"
#include "vorn/tree_store/btree_branch_builder.hpp"
#include "vorn/tree_store/btree_leaf_builder.hpp"

#include <algorithm>

namespace vorn::tree_store {
namespace {

using testing::Buf;
using testing::bytes_of;

// Page size used wherever a test does not set its own. The expected sizes and page orders below
// are worked out from these 4096 bytes.
constexpr uint32_t P = 4096;

// Each test, and each table row that splits or fails, makes a fresh one, so allocation counts and
// injected failures start from zero.
struct BuilderFixture {
  MemoryPageAllocator alloc{P};
  PageTracker tracker;
};

TEST(LeafFitRule, Table) {
  struct Case {
    const char* name;
    uint64_t n, bytes;
    // A missing width means variable length and costs 4 bytes per pair for an end offset. A given
    // width, even 0, costs no offset.
    Width k, v;
    bool split;
  };
  // A leaf needs 4 bytes plus its offsets plus its payload. Two variable pairs take 4 + 2 * 8 = 20
  // bytes of overhead, so 4076 payload bytes fill the page exactly and one more forces a split. A
  // lone pair cannot be divided and so is not split at any size, and 65536 pairs are too many even
  // when they hold no bytes.
  const Case cases[] = {
      {"one pair of 10 pages", 1, 10 * P, std::nullopt, std::nullopt, false},
      {"65536 tiny pairs", 65536, 0, 0, 0, true},
      {"65535 tiny pairs", 65535, 0, 0, 0, false},
      {"exactly a page", 2, P - 4 - 16, std::nullopt, std::nullopt, false},
      {"one byte more", 2, P - 4 - 16 + 1, std::nullopt, std::nullopt, true},
      {"fixed widths exactly a page", 2, P - 4, 8, 8, false},
      {"zero pairs", 0, 0, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(leaf_split_required(c.n, c.bytes, c.k, c.v, P), c.split) << c.name;
}

TEST(LeafBuilder, SingleLargePairGetsAMultiPageLeaf) {
  BuilderFixture f;
  Buf value(10 * P, 0x5A);
  Buf key = bytes_of("k");
  LeafBuilder b(f.alloc, f.tracker, 1, std::nullopt, std::nullopt);
  b.push(key, value);
  EXPECT_FALSE(b.should_split());
  auto page = std::move(b).build();
  ASSERT_TRUE(page);
  // The leaf needs 4 + 8 + 1 + 40960 = 40973 bytes. Order 3 gives 8 pages, or 32768 bytes, which
  // is too small, so the next power of two is taken.
  EXPECT_EQ(page->get_page_number().page_order, 4);  // 16 pages
  EXPECT_EQ(page->memory().size(), 16u * P);
  LeafAccessor leaf(page->memory(), std::nullopt, std::nullopt);
  EXPECT_EQ(leaf.total_length(), 4 + 8 + 1 + 10 * P);
  EXPECT_EQ(leaf.entry(0)->value.size(), value.size());
}

TEST(LeafBuilder, CountAndSizeLimitsOfShouldSplit) {
  BuilderFixture f;
  Buf empty;
  // With both widths 0 the leaf stays at 4 bytes however many pairs are pushed, so the change at
  // pair 65536 can come from the count limit alone.
  LeafBuilder b(f.alloc, f.tracker, 65536, 0, 0);
  for (int i = 0; i < 65535; ++i) b.push(empty, empty);
  EXPECT_FALSE(b.should_split());
  b.push(empty, empty);
  EXPECT_TRUE(b.should_split());

  // The first pair brings 1 + 4075 payload bytes and the second brings none, yet the second still
  // costs its two 4-byte offsets. Leaving those out of the sum would put the limit in the wrong
  // place.
  Buf big(P - 4 - 16 - 1, 1), one = bytes_of("x");
  LeafBuilder c(f.alloc, f.tracker, 2, std::nullopt, std::nullopt);
  c.push(one, big);
  c.push(Buf{}, Buf{});
  EXPECT_FALSE(c.should_split());  // needed size P - 1 + 1 = P
  auto page = std::move(c).build();
  ASSERT_TRUE(page);
  EXPECT_EQ(LeafAccessor(page->memory(), std::nullopt, std::nullopt).total_length(), P);
}

TEST(LeafBuilder, VariableKeysFixedValuesLayout) {
  BuilderFixture f;
  Buf k1 = bytes_of("ab"), k2 = bytes_of("cde"), v1(8, 1), v2(8, 2);
  LeafBuilder b(f.alloc, f.tracker, 2, std::nullopt, 8);
  b.push(k1, v1);
  b.push(k2, v2);
  auto page = std::move(b).build();
  ASSERT_TRUE(page);
  LeafAccessor leaf(page->memory(), std::nullopt, 8);
  // Only keys need offsets here: 4 header bytes, two 4-byte key ends and 5 key bytes put the first
  // value at 17. Key ends count from the start of the page, not of the key area, so they read 12 +
  // 2 = 14 and 14 + 3 = 17. Two 8-byte values then end the leaf at 33.
  EXPECT_EQ(leaf.offset_of_first_value(), 4u + 4 * 2 + 5);
  EXPECT_EQ(load_u32(page->memory().data() + 4), 14u);
  EXPECT_EQ(load_u32(page->memory().data() + 8), 17u);
  EXPECT_EQ(leaf.total_length(), 33u);
}

// The worked cuts: each pair is an empty key and a value of the listed size.
TEST(LeafSplit, CutTable) {
  struct Case {
    const char* name;
    std::vector<uint64_t> sizes;  // run-length: (size, count) flattened below
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    // Pairs expected in the left leaf; the right leaf must hold all the others.
    uint64_t left;
  };
  // The cut aims at the middle of the bytes, but both sides must get at least one pair and neither
  // may get more than 65535. With 100000 pairs the byte midpoint falls after pair 10, which would
  // leave 99990 on the right, so the cut moves to 100000 - 65535 = 34465. With 131070 pairs, twice
  // 65535, only one cut is possible, however the bytes lie.
  const Case cases[] = {
      {"large first", {}, {{1000, 1}, {1, 3}}, 1},
      {"large last", {}, {{1, 3}, {1000, 1}}, 3},
      {"even", {}, {{10, 4}}, 2},
      {"all empty", {}, {{0, 3}}, 1},
      {"two pairs of any size", {}, {{5000, 1}, {1, 1}}, 1},
      {"100000 one-byte pairs", {}, {{1, 100000}}, 50000},
      {"131070 pairs, the first huge", {}, {{1000000, 1}, {1, 131069}}, 65535},
      {"131070 equal pairs", {}, {{2, 131070}}, 65535},
      {"midpoint at pair 10", {}, {{10000, 20}, {0, 99980}}, 34465},
      {"3000-byte pair then ten small", {}, {{3000, 1}, {10, 10}}, 1},
      {"three of 0.6 pages", {}, {{P * 6 / 10, 3}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuilderFixture f;
    uint64_t largest = 0, n = 0;
    for (auto [size, count] : c.runs) largest = std::max(largest, size), n += count;
    // All pairs take a prefix of this one buffer, sized for the largest run, so the rows with more
    // than a hundred thousand pairs need no storage per value.
    Buf value(largest, 0x33);
    LeafBuilder b(f.alloc, f.tracker, n, std::nullopt, std::nullopt);
    for (auto [size, count] : c.runs)
      for (uint64_t i = 0; i < count; ++i) b.push(Bytes{}, Bytes(value).first(size));
    // Several rows would fit in a single page. build_split cuts them all the same; deciding
    // whether a split is needed is left to should_split and the caller.
    auto split = std::move(b).build_split<keys::ByteString>();
    ASSERT_TRUE(split);
    LeafAccessor left(split->left.memory(), std::nullopt, std::nullopt);
    LeafAccessor right(split->right.memory(), std::nullopt, std::nullopt);
    EXPECT_EQ(left.num_pairs(), c.left);
    EXPECT_EQ(right.num_pairs(), n - c.left);
    EXPECT_TRUE(left.validate(split->left.get_page_number()));
    EXPECT_TRUE(right.validate(split->right.get_page_number()));
  }
}

TEST(LeafSplit, HalfOfOnePointTwoPagesGetsATwoPageLeaf) {
  BuilderFixture f;
  Buf value(P * 6 / 10, 7);
  Buf keys[3] = {bytes_of("a"), bytes_of("b"), bytes_of("c")};
  LeafBuilder b(f.alloc, f.tracker, 3, std::nullopt, std::nullopt);
  for (auto& k : keys) b.push(k, value);
  ASSERT_TRUE(b.should_split());
  auto split = std::move(b).build_split<keys::ByteString>();
  ASSERT_TRUE(split);
  // Each value is 2457 bytes. The cut puts two pairs on the left, 4 + 16 + 2 * 2458 = 4936 bytes,
  // which takes two pages, while the right leaf needs 4 + 8 + 2458 = 2470 and stays in one. A
  // split half may therefore still be larger than a page.
  EXPECT_EQ(split->left.get_page_number().page_order, 1);
  EXPECT_EQ(split->right.get_page_number().page_order, 0);
}

TEST(LeafSplit, SeparatorRules) {
  struct Case {
    const char* name;
    const char* left;
    const char* right;
    int rule;  // 0 byte string, 1 text, 2 no rule of its own
    std::string expected;
  };
  // A separator must be at least the last left key and less than the first right key. The shortest
  // prefix of the right key that is greater than the left key meets this if it is a proper prefix:
  // apple and apricot give apr. For ab and abc it would be the whole right key, so the left key is
  // used instead. Text also extends the prefix to a character boundary, so caf plus the first byte
  // of a two-byte character takes the second byte too.
  const Case cases[] = {
      {"apple | banana", "apple", "banana", 0, "b"},
      {"apple | apricot", "apple", "apricot", 0, "apr"},
      {"ab | abc", "ab", "abc", 0, "ab"},
      {"a | b", "a", "b", 0, "a"},
      {"no rule: apple | banana", "apple", "banana", 2, "apple"},
      {"text across a two-byte character", "cafeteria", "caf\xC3\xA9s", 1, "caf\xC3\xA9"},
      {"text reaching the end of right", "cafeteria", "caf\xC3\xA9", 1, "cafeteria"},
      {"text ascii", "apple", "apricot", 1, "apr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuilderFixture f;
    Buf l = bytes_of(c.left), r = bytes_of(c.right), v = bytes_of("v");
    LeafBuilder b(f.alloc, f.tracker, 2, std::nullopt, std::nullopt);
    b.push(l, v);
    b.push(r, v);
    // The key type passed to build_split selects the separator rule. FixedBytes<0> stands for a
    // type without one, for which the last left key is returned unshortened.
    auto split = c.rule == 0   ? std::move(b).build_split<keys::ByteString>()
                 : c.rule == 1 ? std::move(b).build_split<keys::Text>()
                               : std::move(b).build_split<keys::FixedBytes<0>>();
    ASSERT_TRUE(split);
    Bytes s = split->separator.bytes();
    EXPECT_EQ(std::string(s.begin(), s.end()), c.expected);
    // The separator is a view and not a copy, so the bytes it refers to must outlive the split
    // result. Here the key buffers are still in scope.
    EXPECT_FALSE(split->separator.is_owned());
  }
}

TEST(LeafBuilder, PushAllExcept) {
  BuilderFixture f;
  testing::Pairs pairs{{bytes_of("a"), bytes_of("1")}, {bytes_of("b"), bytes_of("22")}, {bytes_of("c"), bytes_of("333")}};
  Buf src = testing::leaf_image(pairs, std::nullopt, std::nullopt, 128);
  LeafAccessor acc(src, std::nullopt, std::nullopt);
  struct Case {
    std::vector<uint64_t> skip;
    std::vector<size_t> kept;
  };
  // The skip lists are in ascending order and cover none, the last, both ends and the middle, so
  // copied runs start and stop at each edge of the source leaf.
  for (const auto& c : {Case{{}, {0, 1, 2}}, Case{{2}, {0, 1}}, Case{{0, 2}, {1}}, Case{{1}, {0, 2}}}) {
    LeafBuilder b(f.alloc, f.tracker, 3, std::nullopt, std::nullopt);
    b.push_all_except_indexes(acc, c.skip);
    auto page = std::move(b).build();
    ASSERT_TRUE(page);
    testing::Pairs kept;
    for (size_t i : c.kept) kept.push_back(pairs[i]);
    // The source image is 128 bytes and the built page 4096. Comparing whole pages also checks
    // that the offsets were recomputed for the kept pairs and that the tail is zero.
    Buf expected = testing::leaf_image(kept, std::nullopt, std::nullopt, P);
    EXPECT_EQ(Buf(page->memory().begin(), page->memory().end()), expected);
  }
  LeafBuilder whole(f.alloc, f.tracker, 3, std::nullopt, std::nullopt);
  // The single-index form takes an optional index: none copies all three pairs, while 2 drops the
  // last.
  whole.push_all_except(acc, std::nullopt);
  EXPECT_EQ(whole.num_pairs(), 3u);
  LeafBuilder last(f.alloc, f.tracker, 3, std::nullopt, std::nullopt);
  last.push_all_except(acc, 2);
  EXPECT_EQ(last.num_pairs(), 2u);
}

// Writing over a page of the transaction: the pairs may come from that very page; the result is the image build
// writes, zero to the end of the page whatever lay there before. Pairs that need more than the page are refused
// and the page is left as it was.
TEST(LeafBuilder, WriteOverMatchesAFreshImageOrRefuses) {
  BuilderFixture f;
  testing::Pairs pairs;
  for (int i = 0; i < 6; ++i) pairs.push_back({testing::u64_key(i), Buf(100 + 10 * i, uint8_t(i))});
  auto page = f.alloc.allocate(P, f.tracker);
  ASSERT_TRUE(page);
  {
    MutBytes m = page->memory_mut();
    // The filler makes leftovers visible. The image covers just the first 1024 bytes, so any byte
    // that write_over fails to clear would still show 0xEE in the comparison.
    std::fill(m.begin(), m.end(), uint8_t{0xEE});
    const Buf image = testing::leaf_image(pairs, 8, std::nullopt, 1024);
    std::copy(image.begin(), image.end(), m.begin());
  }
  const Buf extra_value(300, 0x5A);
  const Buf extra_key = testing::u64_key(9);
  {
    // The accessor reads from the page that is about to be overwritten. Pairs 0, 2, 3 and 5 move
    // towards the front while the new pair goes behind them, so write_over has to keep source
    // bytes from being overwritten before they are read. The leaf grows from 826 to 864 bytes.
    LeafAccessor own(page->memory(), 8, std::nullopt);
    LeafBuilder b(f.alloc, f.tracker, 6, 8, std::nullopt);
    const uint64_t skip[] = {1, 4};
    b.push_all_except_indexes(own, skip);
    b.push(extra_key, extra_value);
    ASSERT_TRUE(std::move(b).write_over(*page));
  }
  testing::Pairs want{pairs[0], pairs[2], pairs[3], pairs[5], {extra_key, extra_value}};
  EXPECT_EQ(Buf(page->memory().begin(), page->memory().end()), testing::leaf_image(want, 8, std::nullopt, P));

  // The snapshot shows that the size is checked before the first byte is written. The seven pairs
  // need 4288 bytes, and a refusal found halfway would already have damaged the live page.
  const Buf before(page->memory().begin(), page->memory().end());
  LeafBuilder big(f.alloc, f.tracker, 8, 8, std::nullopt);
  const Buf large(600, 1);
  for (int i = 0; i < 7; ++i) big.push(testing::u64_key(20 + i), large);  // 4 + 7 * 612 bytes
  ASSERT_TRUE(big.should_split());
  EXPECT_FALSE(std::move(big).write_over(*page));
  EXPECT_EQ(Buf(page->memory().begin(), page->memory().end()), before);
}

TEST(LeafSplit, AllocationFailuresAreReturnedAndSourcesUntouched) {
  // A split takes two pages, so 0 makes the first allocation fail and 1 makes the second fail,
  // after the left page has been obtained.
  for (uint64_t succeed : {0, 1}) {
    BuilderFixture f;
    testing::Pairs pairs;
    for (int i = 0; i < 8; ++i) pairs.push_back({testing::u64_key(i), Buf(600, uint8_t(i))});
    // Eight pairs need 4 + 8 * 612 = 4900 bytes, more than one page, so the source image is given
    // two.
    Buf src = testing::leaf_image(pairs, 8, std::nullopt, 2 * P);
    const Buf before = src;
    LeafAccessor acc(src, 8, std::nullopt);
    LeafBuilder b(f.alloc, f.tracker, 9, 8, std::nullopt);
    b.push_all_except(acc, std::nullopt);
    ASSERT_TRUE(b.should_split());
    f.alloc.fail_after(succeed);
    auto split = std::move(b).build_split<keys::U64>();
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error().kind(), StorageError::Io);
    EXPECT_EQ(src, before);
    EXPECT_EQ(f.alloc.allocations(), succeed);  // a written first page stays allocated, unreferenced
  }
}

TEST(MemoryPageAllocator, OrdersUncommittedPagesAndTracking) {
  struct Case {
    uint64_t size;
    std::optional<uint8_t> order;
  };
  // The order is the smallest power of two of pages that holds the size: 3 pages round up to 4,
  // order 2, and one byte over 4 pages gives order 3. Order 20 is the last; one byte beyond it
  // yields no order at all.
  for (auto c : {Case{0, 0}, Case{1, 0}, Case{P, 0}, Case{P + 1, 1}, Case{3 * P, 2}, Case{4 * P + 1, 3},
                 Case{uint64_t(P) << 20, 20}, Case{(uint64_t(P) << 20) + 1, std::nullopt}})
    EXPECT_EQ(order_for_size(c.size, P), c.order) << c.size;
  BuilderFixture f;
  PageNumber n;
  {
    auto page = f.alloc.allocate(P + 1, f.tracker);
    ASSERT_TRUE(page);
    n = page->get_page_number();
    EXPECT_EQ(page->memory().size(), 2u * P);
    EXPECT_TRUE(std::all_of(page->memory().begin(), page->memory().end(), [](uint8_t b) { return b == 0; }));
    page->memory_mut()[0] = 1;
  }
  EXPECT_TRUE(f.alloc.uncommitted(n));
  // Closing the tracker hands back the pages recorded through it, which must include the one
  // allocated above.
  auto closed = f.tracker.close();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->contains(n));
  auto read = f.alloc.get_page(n, ReadHint::MaybeDirty);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->memory()[0], 1);
  {
    auto again = f.alloc.get_page_mut(n);
    ASSERT_TRUE(again);
    again->memory_mut()[0] = 2;  // the reader above keeps its own copy
  }
  EXPECT_EQ(read->memory()[0], 1);
  // A new read sees the second write, while the handle taken before it still shows 1.
  EXPECT_EQ(f.alloc.get_page(n, ReadHint::MaybeDirty)->memory()[0], 2);
  f.alloc.commit_all();
  EXPECT_FALSE(f.alloc.uncommitted(n));
  // Freeing: a committed page waits on the freed-later list, an uncommitted one goes at once.
  PageTracker tracker;
  std::vector<PageNumber> later;
  f.alloc.conditional_free(n, later, tracker);
  EXPECT_EQ(later, std::vector<PageNumber>{n});
  PageNumber fresh;
  {
    auto page = f.alloc.allocate(P, tracker);
    ASSERT_TRUE(page);
    fresh = page->get_page_number();
  }
  // The uncommitted page is not added to the list. It leaves the allocator at once, so a lookup
  // fails, and it also leaves the tracker, which would otherwise still list a page that no longer
  // exists.
  f.alloc.conditional_free(fresh, later, tracker);
  EXPECT_EQ(later, std::vector<PageNumber>{n});
  EXPECT_FALSE(f.alloc.uncommitted(fresh));
  EXPECT_FALSE(f.alloc.get_page(fresh, ReadHint::MaybeDirty));
  EXPECT_TRUE(tracker.is_empty());
}

// A page past the largest order (here 16-byte pages, so 16 MiB) is refused before anything is allocated.
TEST(Builders, OversizedPagesAreRefusedWithValueTooLarge) {
  MemoryPageAllocator alloc(16);
  PageTracker tracker;
  const uint64_t limit = max_node_bytes(16);
  ASSERT_EQ(limit, 16u << 20);
  Buf key = bytes_of("k"), huge(limit, 'v'), half(limit / 2, 'k'), half2(limit / 2, 'l');
  EXPECT_FALSE(check_pair_fits(key.size(), huge.size(), std::nullopt, std::nullopt, 16));
  LeafBuilder leaf(alloc, tracker, 1, std::nullopt, std::nullopt);
  leaf.push(key, huge);
  auto built = std::move(leaf).build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), StorageError::ValueTooLarge);
  // The reported size is the key plus the value, 1 byte more than the limit, without the leaf
  // header and offsets.
  EXPECT_EQ(built.error().size(), 1 + limit);

  // An 8 MiB key is refused up front although it is only half the limit. Two such keys in one
  // branch already make 16 MiB before the header and child entries, which is the case the branch
  // builder has to refuse next.
  EXPECT_FALSE(check_pair_fits(half.size(), 0, std::nullopt, std::nullopt, 16));
  BranchBuilder branch(alloc, tracker, 3, std::nullopt);
  branch.push_child(PageNumber{0, 1, 0}, 0);
  branch.push_key(half);
  branch.push_child(PageNumber{0, 2, 0}, 0);
  branch.push_key(half2);
  branch.push_child(PageNumber{0, 3, 0}, 0);
  auto b = std::move(branch).build();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), StorageError::ValueTooLarge);
  EXPECT_EQ(alloc.allocations(), 0u);
}

// --- branches ------------------------------------------------------------------------------------------------

TEST(BranchBuilder, SplitShapes) {
  struct Case {
    uint64_t k, d, right_keys;
    uint32_t page_size;
  };
  // The key at index d = k / 2 moves up and is in neither half, so the left keeps d keys and the
  // right k - d - 1. With 5 keys, key 20 moves up, 0 and 10 stay on the left, and 30 and 40 go
  // right. Only the 65536-key row requires a split; the small ones show that build_split works
  // without that.
  for (auto c : {Case{3, 1, 1, P}, Case{4, 2, 1, P}, Case{5, 2, 2, P}, Case{65536, 32768, 32767, 1u << 21}}) {
    SCOPED_TRACE(c.k);
    MemoryPageAllocator alloc(c.page_size);
    PageTracker tracker;
    std::vector<Buf> keys;
    for (uint64_t i = 0; i < c.k; ++i) keys.push_back(testing::u64_key(i * 10));
    BranchBuilder b(alloc, tracker, c.k + 1, 8);
    for (uint64_t i = 0; i <= c.k; ++i) {
      // Page index and checksum both encode the child's position, so the checks below can tell
      // exactly which child landed where. Children and keys alternate, starting and ending with a
      // child.
      b.push_child(PageNumber{0, uint32_t(1000 + i), 0}, Checksum(i));
      if (i < c.k) b.push_key(keys[i]);
    }
    EXPECT_EQ(b.should_split(), c.k == 65536) << "needed " << branch_needed_size(c.k, 8 * c.k, 8);
    auto split = std::move(b).build_split();
    ASSERT_TRUE(split);
    EXPECT_EQ(keys::U64::from_bytes(split->separator.bytes()), c.d * 10);
    BranchAccessor left(split->left.memory(), 8), right(split->right.memory(), 8);
    EXPECT_EQ(left.num_keys(), c.d);
    EXPECT_EQ(right.num_keys(), c.right_keys);
    // Child d, left of the separator, closes the left half, and child d + 1 opens the right half.
    // An error of one here would send lookups to the wrong subtree.
    EXPECT_EQ(left.child_page(c.d), (PageNumber{0, uint32_t(1000 + c.d), 0}));
    EXPECT_EQ(right.child_page(0), (PageNumber{0, uint32_t(1000 + c.d + 1), 0}));
    EXPECT_EQ(right.child_checksum(right.num_keys()), Checksum(c.k));
    EXPECT_EQ(keys::U64::from_bytes(*right.key(0)), (c.d + 1) * 10);
    EXPECT_TRUE(left.validate(split->left.get_page_number()));
    EXPECT_TRUE(right.validate(split->right.get_page_number()));
  }
}

// The append split keeps all but the last two keys on the left, moves the second-to-last up and leaves the last
// key with its two children on the right.
TEST(BranchBuilder, AppendSplitShapes) {
  for (auto [k, page_size] : {std::pair<uint64_t, uint32_t>{3, P}, {5, P}, {20, P}, {65536, 1u << 21}}) {
    SCOPED_TRACE(k);
    MemoryPageAllocator alloc(page_size);
    PageTracker tracker;
    std::vector<Buf> keys;
    for (uint64_t i = 0; i < k; ++i) keys.push_back(testing::u64_key(i * 10));
    BranchBuilder b(alloc, tracker, k + 1, 8);
    for (uint64_t i = 0; i <= k; ++i) {
      b.push_child(PageNumber{0, uint32_t(1000 + i), 0}, Checksum(i));
      if (i < k) b.push_key(keys[i]);
    }
    auto split = std::move(b).build_append_split();
    ASSERT_TRUE(split);
    // With 5 keys d is 3: the left keeps 0, 10 and 20 with children 1000 to 1003, 30 moves up, and
    // 40 stays on the right with children 1004 and 1005. Three keys are the smallest row and leave
    // one key on each side.
    const uint64_t d = k - 2;
    EXPECT_EQ(keys::U64::from_bytes(split->separator.bytes()), d * 10);
    BranchAccessor left(split->left.memory(), 8), right(split->right.memory(), 8);
    EXPECT_EQ(left.num_keys(), d);
    EXPECT_EQ(right.num_keys(), 1u);
    EXPECT_EQ(keys::U64::from_bytes(*left.key(d - 1)), (d - 1) * 10);
    EXPECT_EQ(left.child_page(d), (PageNumber{0, uint32_t(1000 + d), 0}));
    EXPECT_EQ(right.child_page(0), (PageNumber{0, uint32_t(1000 + k - 1), 0}));
    EXPECT_EQ(right.child_page(1), (PageNumber{0, uint32_t(1000 + k), 0}));
    EXPECT_EQ(right.child_checksum(1), Checksum(k));
    EXPECT_EQ(keys::U64::from_bytes(*right.key(0)), (k - 1) * 10);
    EXPECT_TRUE(left.validate(split->left.get_page_number()));
    EXPECT_TRUE(right.validate(split->right.get_page_number()));
  }
}

TEST(BranchBuilder, ThreeFixedKeysFitAndTwoLongKeysDoNotSplit) {
  BuilderFixture f;
  std::vector<Buf> keys{testing::u64_key(1), testing::u64_key(2), testing::u64_key(3)};
  BranchBuilder b(f.alloc, f.tracker, 4, 8);
  for (int i = 0; i < 4; ++i) {
    b.push_child(PageNumber{0, uint32_t(i), 0}, 0);
    if (i < 3) b.push_key(keys[i]);
  }
  // A branch needs 8 bytes, 24 for each child and its key bytes: 8 + 4 * 24 + 3 * 8 = 128.
  // Variable keys add a 4-byte end offset each.
  EXPECT_EQ(branch_needed_size(3, 24, 8), 128u);
  EXPECT_FALSE(b.should_split());

  Buf long_a(3000, 'a'), long_b(3000, 'b');
  BranchBuilder two(f.alloc, f.tracker, 3, std::nullopt);
  two.push_child(PageNumber{0, 1, 0}, 1);
  two.push_key(long_a);
  two.push_child(PageNumber{0, 2, 0}, 2);
  two.push_key(long_b);
  two.push_child(PageNumber{0, 3, 0}, 3);
  // The branch needs 6088 bytes, more than a page, but a split moves one key up and two keys
  // cannot leave one on each side. It gets a two-page node instead.
  EXPECT_FALSE(two.should_split());
  auto page = std::move(two).build();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_page_number().page_order, 1);
  BranchAccessor acc(page->memory(), std::nullopt);
  EXPECT_EQ(acc.key_section_start(), 32u + 28 * 2);
  // The key ends follow the three child entries, at 8 + 3 * 24 = 80. As in leaves they count from
  // the start of the page, so the first is 88 + 3000.
  EXPECT_EQ(load_u32(page->memory().data() + 32 + 24 * 2), 32u + 28 * 2 + 3000);
  EXPECT_EQ(acc.total_length(), 32u + 56 + 6000);
}

TEST(BranchBuilder, CountLimitSplitsEvenWhenSmall) {
  MemoryPageAllocator alloc(1u << 22);
  PageTracker tracker;
  BranchBuilder b(alloc, tracker, 65537, 0);
  for (int i = 0; i <= 65536; ++i) {
    b.push_child(PageNumber{0, uint32_t(i), 0}, 0);
    if (i < 65536) b.push_key(Bytes{});
  }
  // Zero-width keys leave 8 + 65537 * 24 = 1572896 bytes, well under the 4 MiB page, so only the
  // key count can ask for the split.
  EXPECT_LT(branch_needed_size(65536, 0, 0), 1u << 22);
  EXPECT_TRUE(b.should_split());
}

TEST(BranchBuilder, SingleChildPartsAndOwnedSeparators) {
  BuilderFixture f;
  BranchBuilder one(f.alloc, f.tracker, 1, std::nullopt);
  one.push_child(PageNumber{0, 5, 0}, 55);
  EXPECT_EQ(one.to_single_child(), (ChildRef{PageNumber{0, 5, 0}, 55}));
  one.push_key(bytes_of("x"));
  one.push_child(PageNumber{0, 6, 0}, 66);
  // A builder with a key and a second child no longer collapses to a single child, so the result
  // is empty.
  EXPECT_FALSE(one.to_single_child());

  // into_parts copies borrowed keys: they outlive the source page.
  auto src = std::make_unique<Buf>(128, 0);
  {
    RawBranchBuilder raw(*src, std::nullopt, 2, {PageNumber{0, 1, 0}, 1});
    raw.write_nth_key(bytes_of("kiwi"), {PageNumber{0, 2, 0}, 2}, 0);
    raw.write_nth_key(bytes_of("lime"), {PageNumber{0, 3, 0}, 3}, 1);
  }
  BranchBuilder from_page(f.alloc, f.tracker, 3, std::nullopt);
  from_page.push_all(BranchAccessor(*src, std::nullopt));
  EXPECT_EQ(from_page.total_key_bytes(), 8u);
  from_page.replace_child(1, PageNumber{0, 9, 0}, DEFERRED_CHECKSUM);
  auto parts = std::move(from_page).into_parts();
  // Overwriting the source before freeing it means that a key still pointing into the page would
  // read wrong bytes here.
  std::fill(src->begin(), src->end(), 0xEE);
  src.reset();
  ASSERT_EQ(parts.keys.size(), 2u);
  EXPECT_EQ(parts.keys[0], bytes_of("kiwi"));
  EXPECT_EQ(parts.keys[1], bytes_of("lime"));
  EXPECT_EQ(parts.children[1], (ChildRef{PageNumber{0, 9, 0}, DEFERRED_CHECKSUM}));

  // An owned middle key comes back as its own copy.
  std::optional<BranchSplit> split;
  {
    // The builder dies at the end of this block, before the separator is read, so the separator
    // has to carry its own bytes. Of the keys p, q and r, the middle one moves up.
    BranchBuilder b(f.alloc, f.tracker, 4, std::nullopt);
    for (int i = 0; i < 4; ++i) {
      b.push_child(PageNumber{0, uint32_t(i), 0}, 0);
      if (i < 3) b.push_key(KeyBytes::owned(bytes_of(std::string(1, char('p' + i)))));
    }
    auto r = std::move(b).build_split();
    ASSERT_TRUE(r);
    split.emplace(std::move(*r));
  }
  EXPECT_TRUE(split->separator.is_owned());
  EXPECT_EQ(Buf(split->separator.bytes().begin(), split->separator.bytes().end()), bytes_of("q"));
}

// A key of n bytes that differs with its tag.
Buf key_of(size_t n, uint8_t tag) {
  Buf k(n);
  // The sum wraps to one byte. Because 31 is odd, different tags give different first bytes, so a
  // misplaced key shows up unless it is empty.
  for (size_t b = 0; b < n; ++b) k[b] = static_cast<uint8_t>(tag * 31 + b);
  return k;
}

// A 1 KiB page filled with `fill` and written from scratch as a branch with these keys and children.
Buf branch_image(Width width, const std::vector<Buf>& keys, const std::vector<ChildRef>& children, uint8_t fill) {
  Buf page(1024, fill);
  // The first child goes to the constructor and each key is written with the child to its right,
  // so children must hold one entry more than keys.
  RawBranchBuilder raw(page, width, keys.size(), children[0]);
  for (size_t n = 0; n < keys.size(); ++n) raw.write_nth_key(keys[n], children[n + 1], n);
  return page;
}

// A branch grown where it lies is byte for byte the image written from scratch with the same children and keys,
// for fixed and variable key widths, at every position, and leaves the bytes past its end alone.
TEST(BranchGrowth, InPlaceMatchesAFreshImage) {
  struct Case {
    Width width;
    std::vector<size_t> key_lengths;  // of the keys before growth
    size_t separator_length;
  };
  const Case cases[] = {
      {std::nullopt, {3}, 5},
      {std::nullopt, {1, 7, 2, 9}, 4},
      {std::nullopt, {0, 4, 0}, 0},
      {std::nullopt, {6, 6, 6, 6, 6, 6, 6, 6, 6, 6}, 11},
      {16, {16}, 16},
      {16, {16, 16, 16, 16, 16, 16, 16, 16, 16}, 16},
      {8, {8, 8, 8}, 8},
  };
  for (const Case& c : cases) {
    const size_t k = c.key_lengths.size();
    // The bound includes k because the last child can split too, which adds its separator behind
    // all existing keys.
    for (size_t i = 0; i <= k; ++i) {
      SCOPED_TRACE(::testing::Message() << "width " << c.width.value_or(0) << " keys " << k << " at " << i);
      std::vector<Buf> keys;
      std::vector<ChildRef> children{{PageNumber{0, 100, 0}, 1000}};
      for (size_t n = 0; n < k; ++n) {
        keys.push_back(key_of(c.key_lengths[n], static_cast<uint8_t>(n + 1)));
        children.push_back({PageNumber{0, static_cast<uint32_t>(101 + n), 0}, 1001 + n});
      }
      Buf grown = branch_image(c.width, keys, children, 0xC5);
      const uint64_t used = *BranchAccessor(grown, c.width).total_length();
      const Buf separator = key_of(c.separator_length, 0xAB);
      const ChildRef left{PageNumber{1, 7, 0}, 77}, right{PageNumber{2, 8, 1}, 88};
      // Key count and used length describe the branch before growth. Child i becomes left, the
      // separator becomes key i and right goes in at i + 1. For one 3-byte key and a 5-byte
      // separator the image grows from 63 to 96 bytes: 24 for the child, 4 for the key end and 5
      // for the key. The later parts have to move without overwriting each other, and their
      // offsets change with them.
      grow_branch_image(grown, c.width, k, used, i, left, separator, right);

      std::vector<Buf> want_keys = keys;
      want_keys.insert(want_keys.begin() + static_cast<ptrdiff_t>(i), separator);
      std::vector<ChildRef> want_children = children;
      want_children[i] = left;
      want_children.insert(want_children.begin() + static_cast<ptrdiff_t>(i) + 1, right);
      const Buf want = branch_image(c.width, want_keys, want_children, 0xC5);
      // The comparison covers all 1024 bytes, filler included, so a write past the new end fails
      // as well.
      EXPECT_EQ(grown, want);
      BranchAccessor read(grown, c.width);
      ASSERT_EQ(read.num_keys(), k + 1);
      EXPECT_EQ(read.child_page(i + 1), right.page);
      const Bytes got = read.key(i).value_or(Bytes{});
      EXPECT_EQ(Buf(got.begin(), got.end()), separator);
    }
  }
}

// A branch shrunk where it lies (children i and i + 1 merged, key i gone) is byte for byte the image written from
// scratch into a zero-filled page with the remaining children and keys, for fixed and variable key widths and
// every position.
TEST(BranchShrink, InPlaceMatchesAFreshImage) {
  struct Case {
    Width width;
    std::vector<size_t> key_lengths;  // of the keys before the edit
  };
  const Case cases[] = {
      {std::nullopt, {3, 5}},
      {std::nullopt, {1, 7, 2, 9}},
      {std::nullopt, {0, 4, 0}},
      {std::nullopt, {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 13}},
      {16, {16, 16}},
      {16, {16, 16, 16, 16, 16, 16, 16, 16, 16}},
      {8, {8, 8, 8}},
  };
  for (const Case& c : cases) {
    const size_t k = c.key_lengths.size();
    std::vector<Buf> keys;
    std::vector<ChildRef> children{{PageNumber{0, 100, 0}, 1000}};
    for (size_t n = 0; n < k; ++n) {
      keys.push_back(key_of(c.key_lengths[n], static_cast<uint8_t>(n + 1)));
      children.push_back({PageNumber{0, static_cast<uint32_t>(101 + n), 0}, 1001 + n});
    }
    // Unlike growth, this stops before k, since key i and child i + 1 must both exist to be
    // removed. Each row starts with at least two keys, so a key remains afterwards.
    for (size_t i = 0; i < k; ++i) {
      SCOPED_TRACE(::testing::Message() << "width " << c.width.value_or(0) << " keys " << k << " at " << i);
      const ChildRef merged{PageNumber{1, 7, 0}, 77};
      // The page is rebuilt for each position and starts out zero, so nonzero bytes behind the
      // shrunk branch can only be remains of the old image, which the shrink has to clear.
      Buf shrunk = branch_image(c.width, keys, children, 0);
      const uint64_t used = *BranchAccessor(shrunk, c.width).total_length();
      // Removing the first of the keys with lengths 3 and 5 takes the image from 96 to 65 bytes:
      // 24 for the child, 4 for the key end and 3 for the key. Those last 31 bytes must end up
      // zero.
      shrink_branch_image(shrunk, c.width, k, used, i, merged);
      std::vector<Buf> want_keys = keys;
      want_keys.erase(want_keys.begin() + static_cast<ptrdiff_t>(i));
      std::vector<ChildRef> want_children = children;
      want_children[i] = merged;
      want_children.erase(want_children.begin() + static_cast<ptrdiff_t>(i) + 1);
      EXPECT_EQ(shrunk, branch_image(c.width, want_keys, want_children, 0));
      BranchAccessor read(shrunk, c.width);
      ASSERT_EQ(read.num_keys(), k - 1);
      EXPECT_EQ(read.child_page(i), merged.page);
      EXPECT_EQ(read.child_checksum(i), merged.checksum);
    }
  }
}

TEST(BranchBuilder, SecondAllocationFailure) {
  BuilderFixture f;
  std::vector<Buf> keys{bytes_of("a"), bytes_of("b"), bytes_of("c")};
  BranchBuilder b(f.alloc, f.tracker, 4, std::nullopt);
  for (int i = 0; i < 4; ++i) {
    b.push_child(PageNumber{0, uint32_t(i), 0}, 0);
    if (i < 3) b.push_key(keys[i]);
  }
  // The left page is allocated and the right one is refused. The error is returned and the count
  // stays at 1.
  f.alloc.fail_after(1);
  auto r = std::move(b).build_split();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Io);
  EXPECT_EQ(f.alloc.allocations(), 1u);
}

}  // namespace
}  // namespace vorn::tree_store
