// Typed tables against a std::map model over commits, aborts and reopens; ranges, removal, extract-if,
// retain-in, their edge cases, and the errors of opening tables.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include "vorn/table.hpp"
#include "vorn/testing/test_values.hpp"
#include "vorn/testing/txn_db.hpp"

namespace vorn {
namespace {

using testing::POISONED;
using testing::TxnDb;
using U64 = Integer<uint64_t>;
using Model = std::map<uint64_t, uint64_t>;
using B = TableBound<U64>;

// Drains a range from either end into a map. The map sorts its keys, so a backward walk gives the
// same result as a forward one and comparisons check content, not order. emplace keeps the first
// of two equal keys, so a repeated key would not show in the map itself; callers that also compare
// the table's length with the map's size catch it.
template <class R>
Model collect(R& range, bool backward = false) {
  Model out;
  for (;;) {
    auto n = backward ? range.next_back() : range.next();
    EXPECT_TRUE(n.has_value());
    // The outer level is empty on an error, which the EXPECT above has already reported, and the
    // inner level is empty at the end of the range. Both must stop the loop before the
    // dereferences below.
    if (!n || !*n) break;
    auto k = (*n)->first.value();
    auto v = (*n)->second.value();
    EXPECT_TRUE(k && v);
    if (!k || !v) break;
    out.emplace(*k, *v);
  }
  return out;
}

// Reads the table through a read transaction of its own. A table that cannot be opened gives an
// empty model, so the caller's comparison reports it only when it expects rows.
Model read_all(db::Database& d, std::string_view name) {
  auto r = d.begin_read();
  EXPECT_TRUE(r.has_value());
  auto t = open_table<U64, U64>(**r, name);
  if (!t) return {};
  auto it = t->iter();
  EXPECT_TRUE(it.has_value());
  Model m = collect(*it);
  EXPECT_EQ(t->len(), m.size());
  return m;
}

// Both ends are inclusive: lower_bound gives the first key at or above lo, upper_bound the first
// key above hi. It needs lo <= hi, or the two iterators would be in reverse order; the caller
// builds hi by adding to lo.
Model slice(const Model& m, uint64_t lo, uint64_t hi) {
  return Model(m.lower_bound(lo), m.upper_bound(hi));
}

// Each round copies `committed` into `model`, applies the same operations to the model and the
// table, and copies the model back only after a commit. An aborted round therefore leaves
// `committed` as the expected state.
TEST(Table, RandomWorkloadAgreesWithAMapOverCommitsAbortsAndReopens) {
  TxnDb t;
  t.open();
  Model committed;
  // The fixed seed repeats the same sequence of operations on each run, so a failing round can be
  // reproduced.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 24; ++round) {
    Model model = committed;
    auto txn = t.db().begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      // The handle lives in its own block so that it is destroyed before the transaction commits
      // or aborts.
      auto table = open_table<U64, U64>(**txn, "t");
      ASSERT_TRUE(table.has_value());
      for (int op = 0; op < 300; ++op) {
        // With 2000 possible keys and 300 operations a round, lookups and removals meet both
        // present and absent keys.
        const uint64_t k = rng() % 2000;
        switch (rng() % 8) {
          case 0: case 1: case 2: {
            const uint64_t v = rng();
            auto old = table->insert(k, v);
            ASSERT_TRUE(old.has_value());
            auto it = model.find(k);
            ASSERT_EQ(old->has_value(), it != model.end());
            if (*old) {
              EXPECT_EQ(*(*old)->value(), it->second);
            }
            model[k] = v;
            break;
          }
          case 3: {
            auto removed = table->remove(k);
            ASSERT_TRUE(removed.has_value());
            auto it = model.find(k);
            ASSERT_EQ(removed->has_value(), it != model.end());
            if (*removed) {
              EXPECT_EQ(*(*removed)->value(), it->second);
              model.erase(it);
            }
            break;
          }
          case 4: {
            auto got = table->get(k);
            ASSERT_TRUE(got.has_value());
            auto it = model.find(k);
            ASSERT_EQ(got->has_value(), it != model.end());
            if (*got) {
              EXPECT_EQ(*(*got)->value(), it->second);
            }
            break;
          }
          case 5: {
            // The upper bound can pass the largest key ever inserted, for example 1999 + 299 =
            // 2298; a bound need not name a stored key.
            const uint64_t hi = k + rng() % 300;
            auto r = table->range(B::included(k), B::included(hi));
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(collect(*r, rng() % 2 == 0), slice(model, k, hi));
            break;
          }
          case 6: {
            // Extract the odd values of a small range; stop after a few items: only those are removed.
            const uint64_t hi = k + 200;
            // Runs from 0 to 5. With 0 the extractor is created and destroyed without yielding
            // anything, and the table must stay as it was.
            const int stop_after = static_cast<int>(rng() % 6);
            Model taken;
            {
              // The inner block destroys the extractor before the model is updated and before the
              // table is used again. The end bound is exclusive here, unlike in the range and
              // retain cases.
              auto x = table->extract_from_if(B::included(k), B::excluded(hi),
                                              [](uint64_t, uint64_t v) { return v % 2 == 1; });
              ASSERT_TRUE(x.has_value());
              for (int i = 0; i < stop_after; ++i) {
                auto n = x->next();
                ASSERT_TRUE(n.has_value());
                if (!*n) break;
                taken.emplace(*(*n)->first.value(), *(*n)->second.value());
              }
            }
            // Only yielded entries leave the model. If five entries match and two were pulled, the
            // other three stay in it, so an extractor that removed more than it yielded fails the
            // full comparison at the end of the round.
            for (auto [tk, tv] : taken) {
              ASSERT_TRUE(tk >= k && tk < hi && tv % 2 == 1);
              ASSERT_EQ(model.at(tk), tv);
              model.erase(tk);
            }
            break;
          }
          case 7: {
            const uint64_t hi = k + 100;
            ASSERT_TRUE(table->retain_in(B::included(k), B::included(hi),
                                         [](uint64_t key, uint64_t) { return key % 3 != 0; }));
            // Does the same removal on the model: erase returns the following iterator, which is
            // why the loop header has no increment. For k = 10 the bounds are 10 to 110, and the
            // keys 12, 15, ... 108 go if present.
            for (auto it = model.lower_bound(k); it != model.end() && it->first <= hi;)
              it = it->first % 3 == 0 ? model.erase(it) : std::next(it);
            break;
          }
        }
      }
      // The length and the full contents are compared while the changes are still uncommitted, so
      // a mismatch here points at the operations rather than at commit or reopen.
      EXPECT_EQ(table->len(), model.size());
      auto all = table->iter();
      ASSERT_TRUE(all.has_value());
      EXPECT_EQ(collect(*all), model);
    }
    // Rounds 3, 7, 11, 15, 19 and 23 abort; the others commit.
    if (round % 4 == 3) {
      ASSERT_TRUE((*txn)->abort().has_value());
    } else {
      ASSERT_TRUE((*txn)->commit().has_value());
      committed = model;
    }
    // Destroys the transaction object before the database under it may be closed.
    txn->reset();
    // Reopens after rounds 5, 11, 17 and 23. Rounds 5 and 17 committed while 11 and 23 aborted, so
    // reopening is tried after both outcomes.
    if (round % 6 == 5) {
      t.close();
      t.open();
    }
    ASSERT_EQ(read_all(t.db(), "t"), committed) << "round " << round;
  }
}

// Reversed or empty bounds must give a working range with no items, not an error.
TEST(Table, RangeBoundsThatAdmitNothingAndEqualIncludedBounds) {
  TxnDb t;
  t.open();
  auto txn = t.db().begin_write();
  ASSERT_TRUE(txn.has_value());
  auto table = open_table<U64, U64>(**txn, "t");
  ASSERT_TRUE(table.has_value());
  for (uint64_t k = 0; k < 10; ++k) ASSERT_TRUE(table->insert(k, k * 10));
  struct Case {
    B start, end;
    Model want;
  };
  // Equal bounds admit their key only when both sides include it: 5 to 5 yields {5, 50} if both
  // are included and nothing if either is excluded. Bounds beyond the last key, 9, are also just
  // empty.
  const Case cases[] = {
      {B::included(7), B::included(3), {}},
      {B::included(5), B::excluded(5), {}},
      {B::excluded(5), B::included(5), {}},
      {B::included(5), B::included(5), {{5, 50}}},
      {B::included(50), B::included(60), {}},
      {B::excluded(7), B::unbounded(), {{8, 80}, {9, 90}}},
      {B::unbounded(), B::excluded(2), {{0, 0}, {1, 10}}},
  };
  for (const auto& c : cases) {
    auto r = table->range(c.start, c.end);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(collect(*r), c.want);
  }
}

// Removing an absent key succeeds with an empty result, so the outer level of the result tells
// success and the inner one whether there was a value.
TEST(Table, NeverWrittenTableIsEmptyAndEmptyAgainAfterItsOnlyKeyIsRemoved) {
  TxnDb t;
  t.open();
  auto txn = t.db().begin_write();
  ASSERT_TRUE(txn.has_value());
  auto table = open_table<U64, U64>(**txn, "t");
  ASSERT_TRUE(table.has_value());
  auto it = table->iter();
  ASSERT_TRUE(it.has_value());
  EXPECT_TRUE(collect(*it).empty());
  EXPECT_EQ(table->is_empty(), true);
  ASSERT_TRUE(table->insert(4, 1));
  EXPECT_EQ(table->is_empty(), false);
  auto gone = table->remove(4);
  ASSERT_TRUE(gone && *gone);
  EXPECT_EQ(table->is_empty(), true);
  auto missing = table->remove(4);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST(Table, ExtractIfAcrossManyLeavesRemovesEverythingItYields) {
  TxnDb t;
  t.open();
  auto txn = t.db().begin_write();
  ASSERT_TRUE(txn.has_value());
  auto table = open_table<U64, U64>(**txn, "t");
  ASSERT_TRUE(table.has_value());
  for (uint64_t k = 0; k < 3000; ++k) ASSERT_TRUE(table->insert(k, k));
  uint64_t yielded = 0;
  {
    // The bounds cover 100 to 2899, which is 2800 of the 3000 keys. The extractor is gone by the
    // time the length is checked.
    auto x = table->extract_from_if(B::included(100), B::excluded(2900), [](uint64_t, uint64_t) { return true; });
    ASSERT_TRUE(x.has_value());
    for (;;) {
      auto n = x->next();
      ASSERT_TRUE(n.has_value());
      if (!*n) break;
      // Keys must come in ascending order without gaps: the first yield is 100, the next 101.
      EXPECT_EQ(*(*n)->first.value(), 100 + yielded);
      ++yielded;
    }
  }
  EXPECT_EQ(yielded, 2800u);
  EXPECT_EQ(table->len(), 200u);
  auto all = table->iter();
  ASSERT_TRUE(all.has_value());
  Model m = collect(*all);
  EXPECT_EQ(m.size(), 200u);
  EXPECT_EQ(m.begin()->first, 0u);
  // The survivors are 0 to 99 and 2900 to 2999, so the entry at index 100 is the first one above
  // the gap.
  EXPECT_EQ(std::next(m.begin(), 100)->first, 2900u);
}

TEST(Table, RetainInRejectingEverythingEmptiesExactlyTheBounds) {
  TxnDb t;
  t.open();
  auto txn = t.db().begin_write();
  ASSERT_TRUE(txn.has_value());
  auto table = open_table<U64, U64>(**txn, "t");
  ASSERT_TRUE(table.has_value());
  for (uint64_t k = 0; k < 1000; ++k) ASSERT_TRUE(table->insert(k, k));
  // The start is exclusive and the end inclusive, so 11 to 989 go. That leaves 0 to 10 (11 keys)
  // and 990 to 999 (10 keys), 21 in all.
  ASSERT_TRUE(table->retain_in(B::excluded(10), B::included(989), [](uint64_t, uint64_t) { return false; }));
  auto all = table->iter();
  ASSERT_TRUE(all.has_value());
  Model m = collect(*all);
  ASSERT_EQ(m.size(), 21u);
  EXPECT_EQ(m.rbegin()->first, 999u);
  EXPECT_TRUE(m.contains(10) && !m.contains(11) && m.contains(990));
}

// The exception must come back as an error result instead of leaving the call, and the later
// commit must then fail with the poison message. Each variant gets its own database.
TEST(Table, AThrowingPredicatePoisonsTheTransaction) {
  for (bool use_retain : {false, true}) {
    TxnDb t;
    t.open();
    auto txn = t.db().begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto table = open_table<U64, U64>(**txn, "t");
      ASSERT_TRUE(table.has_value());
      for (uint64_t k = 0; k < 50; ++k) ASSERT_TRUE(table->insert(k, k));
      // For the other keys, true means "extract" to extract_if and "keep" to retain, so one
      // predicate reaches key 20 in both variants.
      auto thrower = [](uint64_t k, uint64_t) -> bool {
        if (k == 20) throw std::runtime_error("boom");
        return true;
      };
      if (use_retain) {
        EXPECT_FALSE(table->retain(thrower).has_value());
      } else {
        auto x = table->extract_if(thrower);
        ASSERT_TRUE(x.has_value());
        bool failed = false;
        // The limit of 60 exceeds the 50 rows, so the loop ends even if neither an error nor the
        // end of the range ever appears. Reaching the end without an error leaves `failed` false
        // and fails the test.
        for (int i = 0; i < 60 && !failed; ++i) {
          auto n = x->next();
          failed = !n.has_value();
          if (n && !*n) break;
        }
        EXPECT_TRUE(failed);
      }
    }
    auto c = (*txn)->commit();
    ASSERT_FALSE(c.has_value());
    EXPECT_NE(c.error().to_string().find(POISONED), std::string::npos) << c.error().to_string();
  }
}

TEST(Table, InsertReturnsTheOldValueAndCountsOnlyNewKeys) {
  TxnDb t;
  t.open();
  auto txn = t.db().begin_write();
  ASSERT_TRUE(txn.has_value());
  auto table = open_table<Str, ByteString>(**txn, "strings");
  ASSERT_TRUE(table.has_value());
  const std::vector<uint8_t> a{1, 2, 3}, b{9};
  auto first = table->insert("k", Bytes(a));
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  auto second = table->insert("k", Bytes(b));
  ASSERT_TRUE(second && *second);
  // The returned value must still hold the first bytes, {1, 2, 3}, although the key now maps to
  // {9}.
  auto old = (*second)->value();
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(std::vector<uint8_t>(old->begin(), old->end()), a);
  EXPECT_EQ(table->len(), 1u);
}

TEST(Table, OpeningErrors) {
  TxnDb t;
  t.open();
  {
    auto r = t.db().begin_read();
    ASSERT_TRUE(r.has_value());
    auto missing = open_table<U64, U64>(**r, "nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), TableErrorKind::TableDoesNotExist);
    EXPECT_NE(missing.error().to_string().find("Table 'nope' does not exist"), std::string::npos);
  }
  {
    auto w = t.db().begin_write();
    ASSERT_TRUE(w.has_value());
    {
      // Must stay directly above the open_table call: __LINE__ + 1 has to be the line of that
      // call, or the location checks below fail.
      const uint32_t first_line = __LINE__ + 1;
      auto meta = open_table<Str, ByteString>(**w, "meta");
      ASSERT_TRUE(meta.has_value());
      // A second open while the first handle lives names the first call, whatever types it asks for.
      const auto refused = [&](const auto& again) {
        // An ASSERT inside the lambda returns from the lambda only, so the second refused open is
        // still tried if the first check fails.
        ASSERT_FALSE(again.has_value());
        const TableError& e = again.error();
        EXPECT_EQ(e.kind(), TableErrorKind::TableAlreadyOpen);
        EXPECT_EQ(e.table(), "meta");
        EXPECT_TRUE(e.location().file.ends_with("table_test.cpp")) << e.location().file;
        EXPECT_EQ(e.location().line, first_line);
        EXPECT_NE(e.to_string().find("table_test.cpp:" + std::to_string(first_line) + ":"), std::string::npos)
            << e.to_string();
      };
      refused(open_table<Str, ByteString>(**w, "meta"));
      refused(open_table<U64, U64>(**w, "meta"));
      // A zero-length value is still an entry; the length of 1 checked at the end depends on it.
      ASSERT_TRUE(meta->insert("x", Bytes()));
    }
    ASSERT_TRUE((*w)->commit().has_value());
  }
  auto r = t.db().begin_read();
  ASSERT_TRUE(r.has_value());
  // Only the key type differs from the stored definition, and that alone must be refused.
  auto wrong = open_table<ByteString, ByteString>(**r, "meta");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), TableErrorKind::TableTypeMismatch);
  auto text = wrong.error().to_string();
  EXPECT_NE(text.find("meta"), std::string::npos) << text;
  EXPECT_NE(text.find("&str"), std::string::npos) << text;
  // The stored names, not the requested ones.
  EXPECT_EQ(wrong.error().table(), "meta");
  EXPECT_EQ(wrong.error().key(), Str::type_name());
  EXPECT_EQ(wrong.error().value(), ByteString::type_name());
  EXPECT_EQ(wrong.error().key().to_bytes()[0], 1);
  // Two read-only handles on one table at once.
  auto h1 = open_table<Str, ByteString>(**r, "meta");
  // The first handle is still alive here. In the write transaction above that gave
  // TableAlreadyOpen; a read transaction accepts it.
  auto h2 = open_table<Str, ByteString>(**r, "meta");
  ASSERT_TRUE(h1 && h2);
  EXPECT_EQ(h1->len(), 1u);
  EXPECT_EQ(h2->len(), 1u);
}

}  // namespace
}  // namespace vorn
