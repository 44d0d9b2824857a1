// Read cursors and double-ended ranges against std::map: every kind of bound on each side, forwards, backwards
// and alternating, lazy positioning, failed and damaged page reads; and the bounded page-number walk.
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "vorn/testing/btree_check.hpp"
#include "vorn/testing/page_sources.hpp"
#include "vorn/testing/tree_db.hpp"
#include "vorn/tree_store/btree_page_iter.hpp"
#include "vorn/tree_store/btree_range.hpp"

namespace vorn::tree_store {
namespace {

using testing::Blob;
using testing::CountingPageSource;
using testing::ImagePageSource;
using testing::TreeDb;
using RangeTree = BtreeMutOf<keys::U64, keys::ByteString>;
using Range = BtreeCursorRange;
using Kind = Bound::Kind;

// Encodes with the tree's own key type, so bounds and inserted keys have the same byte form.
Blob range_key(uint64_t v) {
  auto a = keys::U64::encode(v);
  return Blob(a.begin(), a.end());
}
uint64_t u64_of(Bytes b) { return keys::U64::from_bytes(b); }
// Lengths cycle through 5 to 27 bytes, so leaves hold varying numbers of entries, and the fill
// byte ties a value to its key.
Blob value_of(uint64_t k) { return Blob(5 + k % 23, uint8_t(k)); }

// A tree of `n` even keys 0, 2, ... at a small page size (several levels), and its model.
struct RangeFixture {
  explicit RangeFixture(uint64_t n, uint32_t page_size = 512) : db(page_size) {
    tree = std::make_unique<RangeTree>(std::nullopt, db.ctx(), db.freed());
    // Only even keys are inserted, so an odd bound always falls between two entries or outside
    // them.
    for (uint64_t i = 0; i < n; ++i) {
      EXPECT_TRUE(tree->insert(range_key(2 * i), value_of(2 * i)));
      model[2 * i] = value_of(2 * i);
    }
  }
  // Each call gives a fresh counter over the same pages, so one test's read counts and injected
  // failures do not carry over to its next range.
  std::shared_ptr<CountingPageSource> counting() const {
    return std::make_shared<CountingPageSource>(page_source(db.mem()));
  }
  Range range(Bound s, Bound e, std::shared_ptr<const PageSource> src = nullptr) const {
    // A tree without entries has no root; passing that on as an absent root is what makes the
    // range finished from the start.
    std::optional<PageNumber> root;
    if (tree->root()) root = tree->root()->root;
    return Range::from_bounds(tree_types<keys::U64, keys::ByteString>(), std::move(s), std::move(e), root, src ? src : page_source(db.mem()),
                              ReadHint::MaybeDirty);
  }
  // Declared before `tree`, which is built from its context, so the tree is destroyed first.
  TreeDb db;
  std::unique_ptr<RangeTree> tree;
  std::map<uint64_t, Blob> model;
};

// `k` is ignored for an unbounded side.
Bound bound(Kind kind, uint64_t k) {
  if (kind == Kind::Unbounded) return Bound::unbounded();
  return kind == Kind::Included ? Bound::included(range_key(k)) : Bound::excluded(range_key(k));
}

// Filters the model entry by entry instead of seeking, so it shares no logic with the range.
// Reversed bounds need no special case: every key fails one of the filters.
std::vector<uint64_t> expected_keys(const std::map<uint64_t, Blob>& model, Kind sk, uint64_t s, Kind ek,
                                    uint64_t e) {
  std::vector<uint64_t> out;
  for (const auto& [k, v] : model) {
    if (sk == Kind::Included && k < s) continue;
    if (sk == Kind::Excluded && k <= s) continue;
    if (ek == Kind::Included && k > e) continue;
    if (ek == Kind::Excluded && k >= e) continue;
    out.push_back(k);
  }
  return out;
}

// Steps the range with the pattern (true: front) until both ends are done; returns the keys in model order.
std::vector<uint64_t> drain(Range& r, const std::map<uint64_t, Blob>& model, const std::function<bool()>& front) {
  // Keys from the back arrive in descending order, so they are kept apart and appended reversed.
  // If the ends overlapped or left a gap, the joined list would differ from the model.
  std::vector<uint64_t> head, tail;
  bool front_done = false, back_done = false;
  while (!front_done || !back_done) {
    // Once one end has reported its end, all further steps go to the other and the pattern is no
    // longer asked. The loop thus finishes only after each end has returned nothing itself.
    const bool f = front_done ? false : back_done ? true : front();
    auto step = f ? r.next() : r.next_back();
    EXPECT_TRUE(step) << step.error().to_string();
    // A failed range stays failed, so going on would loop forever without either end finishing.
    if (!step) break;
    if (!*step) {
      (f ? front_done : back_done) = true;
      continue;
    }
    const uint64_t k = u64_of((*step)->key());
    EXPECT_EQ(Blob((*step)->value().begin(), (*step)->value().end()), model.at(k));
    (f ? head : tail).push_back(k);
  }
  head.insert(head.end(), tail.rbegin(), tail.rend());
  return head;
}

TEST(BtreeRange, EveryBoundKindAndDirectionAgainstTheModel) {
  RangeFixture fx(600);
  const Kind kinds[] = {Kind::Included, Kind::Excluded, Kind::Unbounded};
  // Present keys, absent keys between them, below and above every key, and equal or adjacent pairs.
  const std::pair<uint64_t, uint64_t> pairs[] = {{0, 1198}, {1, 1199}, {100, 400}, {101, 399}, {500, 500},
                                                 {501, 501}, {500, 502}, {501, 503}, {700, 300}, {1300, 2000},
                                                 {0, 0},     {1198, 1198}};
  // A fixed seed keeps the random interleaving the same in every run.
  std::mt19937_64 rng(5);
  uint64_t checked = 0, empty = 0, single = 0;
  for (Kind sk : kinds)
    for (Kind ek : kinds)
      for (auto [s, e] : pairs) {
        const auto want = expected_keys(fx.model, sk, s, ek, e);
        empty += want.empty();
        single += want.size() == 1;
        // Shared by reference with the alternating pattern, which starts at the front for each
        // pair of bounds.
        int mode = 0;
        for (const std::function<bool()>& pattern : std::vector<std::function<bool()>>{
                 [] { return true; }, [] { return false; }, [&mode] { return mode++ % 2 == 0; },
                 [&rng] { return rng() % 2 == 0; }}) {
          SCOPED_TRACE(::testing::Message() << int(sk) << " " << s << " " << int(ek) << " " << e);
          Range r = fx.range(bound(sk, s), bound(ek, e));
          EXPECT_EQ(drain(r, fx.model, pattern), want);
          // A finished range must keep answering with nothing, from either end and without an
          // error.
          auto after_front = r.next();
          auto after_back = r.next_back();
          ASSERT_TRUE(after_front && after_back);
          EXPECT_FALSE(*after_front);
          EXPECT_FALSE(*after_back);
          ++checked;
        }
      }
  // Three start kinds, three end kinds, 12 pairs and 4 patterns make 432 runs.
  EXPECT_EQ(checked, 3u * 3 * std::size(pairs) * 4);
  // Guards the table of pairs: empty and one-entry results must really occur. For example, 500 to
  // 500 gives one key when both bounds are included, and 501 to 501 gives none.
  EXPECT_GT(empty, 10u);
  EXPECT_GT(single, 4u);
}

TEST(BtreeRange, EndsMeetAtEveryLeafBoundary) {
  RangeFixture fx(300);
  // Take i entries from the front and the rest from the back, for every i.
  for (uint64_t i = 0; i <= fx.model.size(); ++i) {
    Range r = fx.range(Bound::unbounded(), Bound::unbounded());
    uint64_t taken = 0;
    // True for the first i calls, then false, so the meeting point moves by one entry per round
    // and passes over every leaf edge, including the cases where one end takes everything.
    auto pattern = [&] { return taken++ < i; };
    std::vector<uint64_t> got = drain(r, fx.model, pattern);
    ASSERT_EQ(got.size(), fx.model.size()) << i;
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  }
}

TEST(BtreeRange, CreatingReadsNothingAndOneEndPositionsOnlyItself) {
  RangeFixture fx(600);
  auto src = fx.counting();
  Range r = fx.range(Bound::included(range_key(100)), Bound::included(range_key(900)), src);
  EXPECT_EQ(src->reads(), 0u);
  auto last = r.next_back();
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(u64_of((*last)->key()), 900u);
  // The back end's seek is the only work so far; the start bound was checked by comparing keys,
  // which needs no cursor at the front.
  const uint64_t one_descent = src->reads();
  EXPECT_GE(one_descent, 3u);  // root to leaf only: the front end was not positioned
  EXPECT_LE(one_descent, 5u);
  auto first = r.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(u64_of((*first)->key()), 100u);
  // The front's seek goes down the same number of levels, and comparing the two cursors' positions
  // added no read.
  EXPECT_EQ(src->reads(), 2 * one_descent);

  // Empty trees and bounds that admit no key are settled without a read.
  RangeFixture none(0);
  auto src2 = none.counting();
  Range e1 = none.range(Bound::unbounded(), Bound::unbounded(), src2);
  // Equal keys admit an entry only if both bounds are included, so this range is empty, as is the
  // next one with its start above its end.
  Range e2 = fx.range(Bound::excluded(range_key(4)), Bound::included(range_key(4)), src2);
  Range e3 = fx.range(Bound::included(range_key(9)), Bound::included(range_key(3)), src2);
  for (Range* r2 : {&e1, &e2, &e3}) {
    auto s = r2->next();
    ASSERT_TRUE(s);
    EXPECT_FALSE(*s);
  }
  EXPECT_EQ(src2->reads(), 0u);
}

TEST(BtreeRange, OneDirectionScanPastTheFarBoundFinishesTheRange) {
  RangeFixture fx(200);
  Range r = fx.range(Bound::included(range_key(10)), Bound::excluded(range_key(20)));
  std::vector<uint64_t> got;
  for (;;) {
    auto s = r.next();
    ASSERT_TRUE(s);
    if (!*s) break;
    got.push_back(u64_of((*s)->key()));
  }
  // The scan has to read key 20 to learn that it is outside. That step closes both ends, so the
  // back below returns nothing instead of seeking to 18 and yielding it again.
  EXPECT_EQ(got, (std::vector<uint64_t>{10, 12, 14, 16, 18}));
  auto back = r.next_back();
  ASSERT_TRUE(back);
  EXPECT_FALSE(*back);
  // No key strictly between two excluded neighbours: nothing, decided while stepping.
  Range gap = fx.range(Bound::excluded(range_key(10)), Bound::excluded(range_key(12)));
  auto g = gap.next_back();
  ASSERT_TRUE(g);
  EXPECT_FALSE(*g);
}

TEST(BtreeRange, FailedReadLatchesTheRangeWithPreviousIo) {
  RangeFixture fx(600);
  // Moving the failing read from 0 to 11 hits the back's first descent, then the front's, then
  // later leaf changes, so failures while seeking and while stepping are both covered.
  for (uint64_t fail = 0; fail < 12; ++fail) {
    auto src = fx.counting();
    src->fail_at = fail;
    Range r = fx.range(Bound::unbounded(), Bound::unbounded(), src);
    std::optional<StorageError> first_error;
    uint64_t steps = 0;
    for (; steps < 2000 && !first_error; ++steps) {
      // Step 0 goes to the back and two front steps follow each back step, so both cursors are in
      // use early.
      auto s = steps % 3 ? r.next() : r.next_back();
      if (!s) first_error = s.error();
      else if (!*s) break;
    }
    // Fails if the range ended normally, which would mean the injected failure was swallowed.
    ASSERT_TRUE(first_error) << fail;
    EXPECT_EQ(first_error->kind(), StorageError::Io);
    for (int i = 0; i < 3; ++i) {
      auto a = r.next();
      auto b = r.next_back();
      ASSERT_FALSE(a);
      ASSERT_FALSE(b);
      EXPECT_EQ(a.error().kind(), StorageError::PreviousIo);
      EXPECT_EQ(b.error().kind(), StorageError::PreviousIo);
    }
  }
}

TEST(BtreeCursor, FailedCursorStaysFailedUntilSeek) {
  RangeFixture fx(600);
  auto src = fx.counting();
  Cursor c(tree_types<keys::U64, keys::ByteString>(), fx.tree->root()->root, src, ReadHint::MaybeDirty);
  ASSERT_TRUE(c.seek_to(SeekFirst{}));
  // The seek has already loaded the first leaf, so the count so far is the number of the next
  // read.
  src->fail_at = src->reads();  // the next leaf change fails
  std::optional<StorageError> err;
  for (int i = 0; i < 1000 && !err; ++i) {
    auto s = c.next();
    if (!s) err = s.error();
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), StorageError::Io);
  EXPECT_EQ(c.next().error().kind(), StorageError::PreviousIo);
  EXPECT_EQ(c.prev().error().kind(), StorageError::PreviousIo);
  EXPECT_EQ(c.normalize_forward_gap().error().kind(), StorageError::PreviousIo);
  // A new seek clears the failed state and positions the cursor afresh; nothing of the old
  // position is needed.
  ASSERT_TRUE(c.seek_to(SeekBefore{range_key(30)}));
  auto s = c.next();
  ASSERT_TRUE(s && *s);
  EXPECT_EQ(u64_of((*s)->key()), 30u);
  auto p = c.prev();  // next then prev yields the same entry
  ASSERT_TRUE(p && *p);
  EXPECT_EQ(u64_of((*p)->key()), 30u);
}

// A page damaged in each way the structural check catches gives Corrupted, never a read past the page.
TEST(BtreeCursor, DamagedPagesGiveCorruption) {
  RangeFixture fx(600);
  // `only_leaves` restricts a damage to one page type: true for leaves, false for branches, empty
  // for both.
  struct Damage {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> apply;
    std::optional<bool> only_leaves;
  };
  const Damage damages[] = {
      {"type byte", [](std::vector<uint8_t>& p) { p[0] = 7; }},
      {"count beyond page", [](std::vector<uint8_t>& p) { p[2] = 0xff, p[3] = 0xff; }},
      {"zero count", [](std::vector<uint8_t>& p) { p[2] = 0, p[3] = 0; }},
      {"offsets beyond page", [](std::vector<uint8_t>& p) { std::fill(p.begin() + 4, p.begin() + 40, 0xff); },
       true},
      {"child page numbers", [](std::vector<uint8_t>& p) {
         // Children are one more than keys. Their page numbers follow the 8-byte header and 16
         // checksum bytes per child, so with one key they occupy bytes 40 to 56.
         const uint64_t children = p[2] + 256u * p[3] + 1;
         std::fill(p.begin() + 8 + 16 * children, p.begin() + 8 + 24 * children, 0xff);
       }, false},
  };
  for (const Damage& d : damages) {
    for (bool leaves : {true, false}) {
      if (d.only_leaves && *d.only_leaves != leaves) continue;
      SCOPED_TRACE(::testing::Message() << d.name << (leaves ? " leaf" : " branch"));
      auto src = fx.counting();
      uint64_t seen = 0;
      src->damage = [&](PageNumber, std::vector<uint8_t>& p) {
        // The count goes up only for pages of the wanted type, and the second such page is
        // damaged. The first is served intact, so in the branch case the descent gets through the
        // root before it meets the damage.
        if ((p[0] == LEAF) != leaves || ++seen != 2) return false;
        d.apply(p);
        return true;
      };
      Range r = fx.range(Bound::unbounded(), Bound::unbounded(), src);
      std::optional<StorageError> err;
      for (int i = 0; i < 2000 && !err; ++i) {
        auto s = r.next();
        if (!s) err = s.error();
        else if (!*s) break;
      }
      ASSERT_TRUE(err);
      EXPECT_EQ(err->kind(), StorageError::Corrupted) << err->to_string();
      // The front's failure also latches the back, which has not been stepped yet.
      EXPECT_EQ(r.next_back().error().kind(), StorageError::PreviousIo);
    }
  }
}

// Hand-written pages: a branch whose two children are itself (a cycle), or a chain of `levels` branches, each
// with the next as child 0 and one shared leaf as child 1.
ImagePageSource branch_chain(uint64_t levels, bool cycle) {
  ImagePageSource src;
  // Lies above every branch index used here, since branches take 0 to levels - 1.
  const uint64_t leaf_id = 1000;
  std::vector<uint8_t> leaf(64, 0);
  {
    // The block ends the builder's life before the finished page is copied into the source.
    RawLeafBuilder b(leaf, 1, 8, 0, 8);
    b.append(range_key(7), {});
  }
  src.pages[PageNumber{0, leaf_id, 0}.to_u64()] = leaf;
  for (uint64_t i = 0; i < levels; ++i) {
    std::vector<uint8_t> page(128, 0);
    const PageNumber self{0, uint32_t(i), 0};
    // The last branch points down to the leaf: with two levels, 0 leads to 1 and 1 leads to 1000.
    const PageNumber down{0, uint32_t(i + 1 < levels ? i + 1 : leaf_id), 0};
    const PageNumber right{0, uint32_t(leaf_id), 0};
    {
      RawBranchBuilder b(page, 8, 1, ChildRef{cycle ? self : down, 0});
      b.write_nth_key(range_key(9), ChildRef{cycle ? self : right, 0}, 0);
    }
    src.pages[PageNumber{0, uint32_t(i), 0}.to_u64()] = page;
  }
  return src;
}

TEST(BtreeCursor, DepthLimitAtItsBoundaryAndCycles) {
  using C = Cursor;
  // The limit counts branches above the leaf: 128 of them are still accepted and one more is
  // refused.
  for (auto [levels, ok] : {std::pair<uint64_t, bool>{128, true}, {129, false}}) {
    auto src = std::make_shared<ImagePageSource>(branch_chain(levels, false));
    C c(tree_types<keys::U64, keys::Unit>(), PageNumber{0, 0, 0}, src, ReadHint::MaybeDirty);
    auto r = c.seek_to(SeekFirst{});
    EXPECT_EQ(bool(r), ok) << levels;
    if (ok) {
      auto e = c.next();
      ASSERT_TRUE(e && *e);
      EXPECT_EQ(u64_of((*e)->key()), 7u);
    } else {
      EXPECT_EQ(r.error().to_string(), "DB corrupted: Btree exceeded maximum depth");
      // A seek that fails leaves the cursor failed, so it cannot be stepped from a half-built
      // path.
      EXPECT_EQ(c.next().error().kind(), StorageError::PreviousIo);
    }
  }
  auto cyc = std::make_shared<ImagePageSource>(branch_chain(1, true));
  C c(tree_types<keys::U64, keys::Unit>(), PageNumber{0, 0, 0}, cyc, ReadHint::MaybeDirty);
  // The last child is the page itself, so only the depth limit ends this descent.
  auto r = c.seek_to(SeekLast{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Corrupted);
}

TEST(BtreePageIter, PreOrderLeftToRightOverEveryPage) {
  RangeFixture fx(600);
  auto it = AllPageNumbersBtreeIter::over_memory(fx.tree->root()->root, 8, fx.db.mem(), ReadHint::MaybeDirty);
  std::vector<PageNumber> got;
  // An empty item ends the walk, while a failure arrives as an item holding an error; the two must
  // be told apart.
  while (auto item = it.next()) {
    ASSERT_TRUE(*item) << item->error().to_string();
    got.push_back(**item);
  }
  std::vector<PageNumber> want;
  // The tree's own visitor supplies the reference order; the last element of each path is the
  // visited page.
  ASSERT_TRUE(fx.tree->visit_all_pages([&](PagePath path) -> std::expected<void, StorageError> {
    want.push_back(path.back());
    return {};
  }));
  EXPECT_EQ(got, want);
  EXPECT_GT(got.size(), 20u);
  EXPECT_FALSE(it.next());
}

TEST(BtreePageIter, CyclesAndDeepChainsEndWithCorruption) {
  // A branch whose two children are itself: without bounds the walk never ends and `pending` doubles.
  ImagePageSource cyc = branch_chain(1, true);
  auto src = std::make_shared<ImagePageSource>(cyc);
  // The last argument caps the pages yielded, checked below as items minus errors. It is needed
  // besides the depth limit, since a branch that is both its own children doubles the paths at
  // every level.
  AllPageNumbersBtreeIter it(PageNumber{0, 0, 0}, 8, src, ReadHint::MaybeDirty, 1000);
  uint64_t items = 0, errors = 0;
  while (auto item = it.next()) {
    ++items;
    if (!*item) {
      ++errors;
      EXPECT_EQ(item->error().kind(), StorageError::Corrupted);
    }
    // Turns an endless walk into a test failure instead of a hang.
    ASSERT_LT(items, 5000u);
  }
  EXPECT_GE(errors, 1u);
  EXPECT_LE(items - errors, 1000u);

  // A chain of 127 branches over a leaf is walked; one level more is refused at the deepest branch.
  for (auto [levels, ok] : {std::pair<uint64_t, bool>{127, true}, {128, false}}) {
    auto chain = std::make_shared<ImagePageSource>(branch_chain(levels, false));
    // The page cap is far above the 255 pages of the longest accepted chain, so only depth can
    // stop this walk.
    AllPageNumbersBtreeIter walk(PageNumber{0, 0, 0}, 8, chain, ReadHint::MaybeDirty, 100000);
    uint64_t pages = 0;
    bool failed = false;
    while (auto item = walk.next()) {
      if (*item) ++pages;
      else failed = true;
    }
    EXPECT_EQ(failed, !ok) << levels;
    // The shared leaf is counted once per parent. 127 branches give 127 + 127 right leaves + 1
    // bottom leaf = 255. With 128, the deepest branch yields an error in place of its subtree, and
    // the walk still goes on to the pending right leaves: 127 + 127 = 254.
    EXPECT_EQ(pages, ok ? 2 * levels + 1 : 2 * levels - 2) << levels;
  }
}

}  // namespace
}  // namespace vorn::tree_store
