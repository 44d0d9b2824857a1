// In-place editing against the builder: every edit leaves exactly the image the builder writes for the same
// pairs; sufficiency boundaries; branch child patching; owned entry buffers and sizing helpers.
#include "vorn/tree_store/btree_edit.hpp"

#include <gtest/gtest.h>

#include "vorn/testing/btree_fixtures.hpp"
#include "vorn/tree_store/btree_branch_builder.hpp"
#include "vorn/tree_store/btree_leaf_builder.hpp"

namespace vorn::tree_store {
namespace {

using testing::Buf;
using testing::bytes_of;
using testing::Pairs;

// An empty optional means variable width; name labels the failing case in the test trace.
struct WidthCase {
  const char* name;
  Width key, value;
};
// Between them the cases cover both offset tables, either one alone, and none. The zero-width
// value case adds value ranges that are empty, where starts and ends coincide.
const WidthCase kWidths[] = {{"var/var", std::nullopt, std::nullopt},
                             {"var/fixed", std::nullopt, 8},
                             {"fixed/var", 8, std::nullopt},
                             {"fixed/fixed", 8, 8},
                             {"var/zero", std::nullopt, 0}};

// Order 0, so the sufficiency test permits inserts before existing pairs and not just appends.
const PageNumber kOrder0{0, 1, 0};

// The used prefix of `page` equals the builder's image of `pairs`.
void expect_builder_image(const Buf& page, const Pairs& pairs, Width k, Width v) {
  const uint64_t used = testing::leaf_used(pairs, k, v);
  Buf expected = testing::leaf_image(pairs, k, v, page.size());
  // Length comes first: a wrong count or last offset would make the byte comparison below cover
  // the wrong range.
  ASSERT_EQ(LeafAccessor(page, k, v).total_length(), used);
  // Only the used prefix is compared, because edits may leave stale bytes behind it. The first two
  // bytes match as well, since the page began as a builder image and no edit writes below byte 2.
  ASSERT_TRUE(std::equal(page.begin(), page.begin() + used, expected.begin()))
      << "first difference at " << (std::mismatch(page.begin(), page.begin() + used, expected.begin()).first - page.begin());
}

TEST(LeafMutator, NamedBoundariesMatchTheBuilder) {
  // A fixed seed keeps the generated pairs the same from run to run.
  std::mt19937_64 rng(11);
  for (const auto& w : kWidths) {
    SCOPED_TRACE(w.name);
    Pairs pool = testing::random_pairs(rng, 7, w.key, w.value, 6);
    Pairs base(pool.begin(), pool.begin() + 6);
    const auto extra = pool[6];  // the greatest key
    // Front, middle and append: 6 equals the pair count, the case where nothing follows the new
    // pair.
    for (uint64_t pos : {0u, 3u, 6u}) {
      SCOPED_TRACE(pos);
      Pairs model = base;
      // Insert `extra` at pos (the builder does not compare keys; in-place must produce the same bytes).
      model.insert(model.begin() + pos, extra);
      // Rebuilt for each position because the edit changes the page itself.
      Buf page = testing::leaf_image(base, w.key, w.value, 512);
      ASSERT_TRUE(LeafMutator::sufficient_insert_inplace_space(page, kOrder0, pos, w.key, w.value, extra.key, extra.value));
      LeafMutator(page, w.key, w.value).insert(pos, extra.key, extra.value);
      expect_builder_image(page, model, w.key, w.value);
    }
    // First, middle and last pair, so the kept ranges on either side of the gap are empty in turn.
    for (uint64_t pos : {0u, 2u, 5u}) {
      SCOPED_TRACE(pos);
      Pairs model = base;
      model.erase(model.begin() + pos);
      Buf page = testing::leaf_image(base, w.key, w.value, 512);
      LeafMutator(page, w.key, w.value).remove(pos);
      expect_builder_image(page, model, w.key, w.value);
    }
    // A one-element removal list must give the same bytes as remove, although the two compute
    // their shifts separately.
    Buf a = testing::leaf_image(base, w.key, w.value, 512), b = a;
    LeafMutator(a, w.key, w.value).remove(0);
    const uint64_t zero[] = {0};
    LeafMutator(b, w.key, w.value).remove_indices(zero);
    const uint64_t used = LeafAccessor(a, w.key, w.value).total_length();
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + used, b.begin()));
    // n - 1 positions leave a valid one-pair leaf.
    Buf c = testing::leaf_image(base, w.key, w.value, 512);
    // Five of six positions is the longest list accepted, with gaps on both sides of the survivor.
    const uint64_t all_but_third[] = {0, 1, 3, 4, 5};
    LeafMutator(c, w.key, w.value).remove_indices(all_but_third);
    expect_builder_image(c, {base[2]}, w.key, w.value);
    EXPECT_TRUE(LeafAccessor::open(c, kOrder0, w.key, w.value));
  }
}

// Runs random edits on one page and on a plain vector of pairs, comparing the page with a fresh
// builder image after each edit. Errors that only build up over several edits show here.
TEST(LeafMutator, SeededRandomEditsMatchTheBuilder) {
  for (const auto& w : kWidths) {
    for (uint64_t seed = 1; seed <= 25; ++seed) {
      SCOPED_TRACE(::testing::Message() << w.name << " seed " << seed);
      std::mt19937_64 rng(seed);
      Pairs pool = testing::random_pairs(rng, 60, w.key, w.value, 24);
      if (pool.size() < 2) continue;
      std::vector<bool> present(pool.size(), false);
      // The page starts with one pair because an in-place insert refuses an empty leaf.
      Pairs model{pool[0]};
      present[0] = true;
      Buf page = testing::leaf_image(model, w.key, w.value, 1024);
      // The pool is in key order, so the number of present pairs before p is p's position in the
      // leaf. With pool entries 0, 2 and 5 present, entry 5 sits at index 2.
      auto index_of = [&](size_t p) {
        uint64_t i = 0;
        for (size_t j = 0; j < p; ++j) i += present[j];
        return i;
      };
      for (int step = 0; step < 200; ++step) {
        int op = std::uniform_int_distribution<int>(0, 3)(rng);
        size_t p = std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng);
        LeafMutator m(page, w.key, w.value);
        if (op == 0 && !present[p]) {
          uint64_t i = index_of(p);
          // A refusal is a legitimate answer when the page is full; the page is unchanged and the
          // next step is drawn.
          if (!LeafMutator::sufficient_insert_inplace_space(page, kOrder0, i, w.key, w.value, pool[p].key, pool[p].value))
            continue;
          m.insert(i, pool[p].key, pool[p].value);
          present[p] = true;
          model.insert(model.begin() + i, pool[p]);
        } else if (op == 1 && present[p]) {
          uint64_t i = index_of(p);
          // Fixed widths need a value of exactly that length; otherwise 0 to 40 bytes are drawn,
          // so values shrink, grow and become empty. Filling with the step number makes the new
          // bytes recognisable, and 199 still fits a byte.
          Buf v = w.value ? Buf(*w.value, uint8_t(step)) : Buf(std::uniform_int_distribution<size_t>(0, 40)(rng), uint8_t(step));
          if (!LeafMutator::sufficient_replace_inplace_space(page, kOrder0, i, w.key, w.value, v)) continue;
          m.replace(i, v);
          model[i].value = v;
        } else if (op == 2 && present[p] && model.size() >= 2) {
          uint64_t i = index_of(p);
          m.remove(i);
          present[p] = false;
          model.erase(model.begin() + i);
        } else if (op == 3 && model.size() >= 2) {
          std::vector<uint64_t> drop;
          // The bound on drop.size() leaves at least one pair in the leaf, and the rising i gives
          // the strictly ascending list that remove_indices demands.
          for (uint64_t i = 0; i < model.size() && drop.size() + 1 < model.size(); ++i)
            if (rng() % 3 == 0) drop.push_back(i);
          if (drop.empty()) continue;
          m.remove_indices(drop);
          // Erasing from the back keeps the smaller indices valid.
          for (auto it = drop.rbegin(); it != drop.rend(); ++it) model.erase(model.begin() + *it);
          // Presence is rebuilt by key alone, since a replaced value no longer equals the one in
          // the pool.
          std::fill(present.begin(), present.end(), false);
          for (auto& pr : model)
            for (size_t j = 0; j < pool.size(); ++j)
              if (pool[j].key == pr.key) present[j] = true;
        } else {
          continue;
        }
        expect_builder_image(page, model, w.key, w.value);
        // A failed ASSERT inside the helper returns only from the helper, so the loop has to stop
        // itself before editing a page that is already wrong.
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

TEST(LeafMutator, InsertSufficiencyBoundaries) {
  // 65535 pairs of zero-width keys and values fill only the header.
  Buf full(64, 0);
  full[0] = 1;
  store_u16(full.data() + 2, 65535);
  // An append that needs no bytes in a page with 60 free: only the limit on the number of pairs
  // can refuse it.
  EXPECT_FALSE(LeafMutator::sufficient_insert_inplace_space(full, kOrder0, 65535, 0, 0, {}, {}));

  Pairs one{{bytes_of("m"), bytes_of("v")}};
  Buf big = testing::leaf_image(one, std::nullopt, std::nullopt, 8192);
  const PageNumber order1{0, 2, 1};
  Buf k = bytes_of("a"), z = bytes_of("z"), v = bytes_of("1");
  // Space is ample, 14 of 8192 bytes used, so order and position decide. Order 1 refuses a pair
  // before the existing one, accepts an append, and order 0 accepts the front position.
  EXPECT_FALSE(LeafMutator::sufficient_insert_inplace_space(big, order1, 0, std::nullopt, std::nullopt, k, v));
  EXPECT_TRUE(LeafMutator::sufficient_insert_inplace_space(big, order1, 1, std::nullopt, std::nullopt, z, v));
  EXPECT_TRUE(LeafMutator::sufficient_insert_inplace_space(big, kOrder0, 0, std::nullopt, std::nullopt, k, v));

  // T = 14; page of 64: a pair needing exactly 50 bytes fits, 51 does not.
  Buf page = testing::leaf_image(one, std::nullopt, std::nullopt, 64);
  // The 50 bytes are 8 for two offset entries, 1 for the key and 41 for the value; one more value
  // byte would end at 65.
  Buf fits(50 - 8 - 1, 'x'), over(51 - 8 - 1, 'x');
  EXPECT_TRUE(LeafMutator::sufficient_insert_inplace_space(page, kOrder0, 1, std::nullopt, std::nullopt, z, fits));
  EXPECT_FALSE(LeafMutator::sufficient_insert_inplace_space(page, kOrder0, 1, std::nullopt, std::nullopt, z, over));
  // Carrying out the edit shows that the limit the test allows can be filled to the page's last
  // byte.
  LeafMutator(page, std::nullopt, std::nullopt).insert(1, z, fits);
  EXPECT_EQ(LeafAccessor(page, std::nullopt, std::nullopt).total_length(), 64u);
  expect_builder_image(page, {one[0], {z, fits}}, std::nullopt, std::nullopt);
}

TEST(LeafMutator, ReplaceSufficiencyAndShrinking) {
  Pairs pairs{{bytes_of("a"), bytes_of("1234")}, {bytes_of("b"), bytes_of("56")}};
  Buf page = testing::leaf_image(pairs, std::nullopt, std::nullopt, 40);  // T = 4 + 16 + 2 + 6 = 28
  const uint64_t free_bytes = 40 - 28;
  // The old value is 4 bytes, so a 16-byte replacement uses up the 12 free bytes exactly and a
  // 17-byte one does not fit.
  EXPECT_TRUE(LeafMutator::sufficient_replace_inplace_space(page, kOrder0, 0, std::nullopt, std::nullopt, Buf(4 + free_bytes, 'g')));
  EXPECT_FALSE(LeafMutator::sufficient_replace_inplace_space(page, kOrder0, 0, std::nullopt, std::nullopt, Buf(5 + free_bytes, 'g')));
  EXPECT_TRUE(LeafMutator::sufficient_replace_inplace_space(page, kOrder0, 0, std::nullopt, std::nullopt, Buf{}));

  Buf before = page;
  // Shrinks the first of two values by 3 bytes, so the second value and both value ends must move
  // down: 28 - 3 = 25.
  LeafMutator(page, std::nullopt, std::nullopt).replace(0, bytes_of("9"));
  EXPECT_EQ(LeafAccessor(page, std::nullopt, std::nullopt).total_length(), 25u);
  EXPECT_TRUE(std::equal(page.begin() + 25, page.end(), before.begin() + 25));  // stale tail kept
  expect_builder_image(page, {{bytes_of("a"), bytes_of("9")}, pairs[1]}, std::nullopt, std::nullopt);

  // Tables end at 20, keys at 22 and the first value at 26, which puts the second value at 26 to
  // 28. With equal lengths no offset may change.
  Buf same = testing::leaf_image(pairs, std::nullopt, std::nullopt, 40), orig = same;
  LeafMutator(same, std::nullopt, std::nullopt).replace(1, bytes_of("xy"));
  for (size_t i = 0; i < same.size(); ++i)
    if (i < 26 || i >= 28) {
      EXPECT_EQ(same[i], orig[i]) << i;  // only the value's two bytes changed
    }
}

TEST(BranchMutator, WriteChildPageTouchesOnlyThatChild) {
  Buf page(256, 0);
  {
    // Two keys and three children; the first child is given at construction, the others along with
    // the key to their left.
    RawBranchBuilder raw(page, std::nullopt, 2, {PageNumber{0, 1, 0}, 1});
    raw.write_nth_key(bytes_of("b"), {PageNumber{0, 2, 0}, 2}, 0);
    raw.write_nth_key(bytes_of("d"), {PageNumber{0, 3, 0}, 3}, 1);
  }
  // First and last child, the two ends of the checksum and page-number arrays.
  for (uint64_t child : {0u, 2u}) {
    Buf edited = page;
    BranchMutator(edited).write_child_page(child, PageNumber{4, 77, 2}, DEFERRED_CHECKSUM);
    size_t changed = 0;
    for (size_t i = 0; i < page.size(); ++i) changed += page[i] != edited[i];
    // One checksum of 16 bytes plus one page number of 8. It is an upper bound because a new byte
    // may happen to equal the old one.
    EXPECT_LE(changed, 24u);
    BranchAccessor acc(edited, std::nullopt);
    EXPECT_EQ(acc.child_page(child), (PageNumber{4, 77, 2}));
    EXPECT_EQ(acc.child_checksum(child), DEFERRED_CHECKSUM);
    EXPECT_EQ(Buf(acc.key(0)->begin(), acc.key(0)->end()), bytes_of("b"));
    EXPECT_EQ(Buf(acc.key(1)->begin(), acc.key(1)->end()), bytes_of("d"));
    // The middle child lies between the two that are edited, so a wrong slot index would most
    // likely damage it.
    EXPECT_EQ(acc.child_page(1), (PageNumber{0, 2, 0}));
  }
}

TEST(EditHelpers, OwnedEntryBufferSizingAndLargeValues) {
  Pairs left{{bytes_of("a"), bytes_of("1")}, {bytes_of("b"), bytes_of("2")}};
  Pairs right{{bytes_of("c"), bytes_of("3")}, {bytes_of("d"), bytes_of("44")}};
  Buf lp = testing::leaf_image(left, std::nullopt, std::nullopt, 64);
  Buf rp = testing::leaf_image(right, std::nullopt, std::nullopt, 64);
  OwnedEntryBuffer buf;
  const uint64_t skip_d[] = {1};
  // The right leaf goes in first and the left one in front of it, so the result must still read a,
  // b, c. Skipping index 1 drops "d".
  buf.extend_from_leaf(LeafAccessor(rp, std::nullopt, std::nullopt), skip_d, false);
  buf.extend_from_leaf(LeafAccessor(lp, std::nullopt, std::nullopt), {}, false);
  // Wiping both pages proves that the buffer holds its own copies.
  std::fill(lp.begin(), lp.end(), 0);
  std::fill(rp.begin(), rp.end(), 0);
  ASSERT_EQ(buf.size(), 3u);
  const char* expect_keys[] = {"a", "b", "c"};
  for (size_t i = 0; i < 3; ++i) {
    auto [k, v] = buf.entry(i);
    EXPECT_EQ(std::string(k.begin(), k.end()), expect_keys[i]);
    EXPECT_EQ(v.size(), 1u);
  }

  Buf p2 = testing::leaf_image(right, std::nullopt, std::nullopt, 64);
  LeafAccessor acc(p2, std::nullopt, std::nullopt);
  // Keys and values alone add up to 5 bytes, "c3" and "d44"; dropping the second pair leaves 2.
  EXPECT_EQ(retained_after_removals(acc, {}), (std::pair<uint64_t, uint64_t>{2, 5}));
  EXPECT_EQ(retained_after_removals(acc, skip_d), (std::pair<uint64_t, uint64_t>{1, 2}));

  const uint64_t P = 4096;
  for (auto [len, expect] : {std::pair<uint64_t, bool>{P, true}, {P - 1, false}}) {
    // Subtracting 4 header bytes, 8 bytes of offset entries and the 1-byte key makes the used
    // length exactly len, which tests both sides of the threshold.
    Buf value(len - 12 - 1, 'v');
    Buf page = testing::leaf_image({{bytes_of("k"), value}}, std::nullopt, std::nullopt, 2 * P);
    EXPECT_EQ(is_single_large_value(LeafAccessor(page, std::nullopt, std::nullopt), P), expect) << len;
  }
  // Well over the threshold, but a second pair, even with an empty value, rules it out.
  Buf two = testing::leaf_image({{bytes_of("k"), Buf(P, 'v')}, {bytes_of("l"), {}}}, std::nullopt, std::nullopt, 2 * P);
  EXPECT_FALSE(is_single_large_value(LeafAccessor(two, std::nullopt, std::nullopt), P));
}

// Broken preconditions of editors and builders are programming errors: the process stops.
TEST(EditPreconditionsDeathTest, CallerInvariantsStopTheProcess) {
  // Runs each death statement in a freshly started copy of the test program instead of a plain
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Buf one = testing::leaf_image({{bytes_of("a"), bytes_of("1")}}, std::nullopt, std::nullopt, 64);
  // Removing the only pair would leave an empty leaf, which remove refuses.
  EXPECT_DEATH(LeafMutator(one, std::nullopt, std::nullopt).remove(0), "in-place remove");
  Buf two = testing::leaf_image({{bytes_of("a"), bytes_of("1")}, {bytes_of("b"), bytes_of("2")}}, std::nullopt,
                                std::nullopt, 64);
  // Listing every pair breaks the same rule through remove_indices, whose list must be shorter
  // than the pair count.
  const uint64_t all[] = {0, 1};
  EXPECT_DEATH(LeafMutator(two, std::nullopt, std::nullopt).remove_indices(all), "removal list");
  Buf branch(64, 0);
  // Marks the page as a branch, so the leaf editor's constructor has to reject it before any edit.
  branch[0] = 2;
  EXPECT_DEATH(LeafMutator(branch, std::nullopt, std::nullopt), "not a leaf");
  // Empty keys and values take no bytes, so the pair count alone is at stake: 131071 is one more
  // than two leaves of 65535 pairs can hold.
  EXPECT_DEATH(
      {
        MemoryPageAllocator alloc;
        PageTracker tracker;
        LeafBuilder b(alloc, tracker, 131071, 0, 0);
        for (int i = 0; i < 131071; ++i) b.push(Bytes{}, Bytes{});
        (void)std::move(b).build_split<keys::Unit>();
      },
      "131070");
}

}  // namespace
}  // namespace vorn::tree_store
