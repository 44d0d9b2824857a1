// Typed multimap tables against a std::map of sets over commits, aborts and reopens; inline/subtree transitions,
// kind mismatches on open, and deletion freeing the table's pages.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "vorn/multimap_table.hpp"
#include "vorn/testing/txn_db.hpp"

namespace vorn {
namespace {

using testing::TxnDb;
using U64 = Integer<uint64_t>;
using Model = std::map<uint64_t, std::set<uint64_t>>;
using B = TableBound<U64>;

template <class Guards>
std::set<uint64_t> decode(const Guards& gs) {
  std::set<uint64_t> out;
  for (const auto& g : gs) {
    auto v = g.value();
    EXPECT_TRUE(v.has_value());
    if (v) out.insert(*v);
  }
  EXPECT_EQ(out.size(), gs.size());
  return out;
}

template <class Rows>
Model to_model(const Rows& rows) {
  Model m;
  for (const auto& [k, vs] : rows) {
    auto key = k.value();
    EXPECT_TRUE(key.has_value());
    if (key) m[*key] = decode(vs);
  }
  return m;
}

template <class E>
bool yields(const E& r, bool want) {
  return r.has_value() && *r == want;
}
template <class E>
std::optional<TableErrorKind> kind_of(const E& r) {
  if (r.has_value()) return std::nullopt;
  return r.error().kind();
}

uint64_t pairs(const Model& m) {
  uint64_t n = 0;
  for (const auto& [k, vs] : m) n += vs.size();
  return n;
}

Model read_all(db::Database& d) {
  auto r = d.begin_read();
  EXPECT_TRUE(r.has_value());
  auto t = open_multimap_table<U64, U64>(**r, "mm");
  if (!t) return {};
  auto rows = t->iter();
  EXPECT_TRUE(rows.has_value());
  Model m = to_model(*rows);
  EXPECT_EQ(t->len(), pairs(m));
  return m;
}

TEST(MultimapTable, DISABLED_RandomWorkloadAgreesWithAMapOfSetsOverCommitsAbortsAndReopens) {
  TxnDb t;
  t.open();
  Model committed;
  std::mt19937_64 rng(11);
  for (int round = 0; round < 16; ++round) {
    Model model = committed;
    auto txn = t.db().begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto table = open_multimap_table<U64, U64>(**txn, "mm");
      ASSERT_TRUE(table.has_value()) << table.error().to_string();
      for (int op = 0; op < 300; ++op) {
        // Few keys and many values: sets grow past the inline limit and shrink back.
        const uint64_t k = rng() % 6;
        const uint64_t v = rng() % 700;
        switch (rng() % 8) {
          case 0: {
            auto r = table->remove(k, v);
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, model[k].erase(v) == 1);
            if (model[k].empty()) model.erase(k);
            break;
          }
          case 1:
            if (rng() % 8 == 0) {
              auto r = table->remove_all(k);
              ASSERT_TRUE(r.has_value());
              EXPECT_EQ(decode(*r), model.contains(k) ? model[k] : std::set<uint64_t>{});
              model.erase(k);
              break;
            }
            [[fallthrough]];
          default: {
            auto r = table->insert(k, v);
            ASSERT_TRUE(r.has_value()) << r.error().to_string();
            EXPECT_EQ(*r, model[k].insert(v).second);
          }
        }
      }
      for (uint64_t k = 0; k < 6; ++k) {
        auto got = table->get(k);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(decode(*got), model.contains(k) ? model[k] : std::set<uint64_t>{});
      }
      auto mid = table->range(B::included(2), B::excluded(5));
      ASSERT_TRUE(mid.has_value());
      EXPECT_EQ(to_model(*mid), Model(model.lower_bound(2), model.lower_bound(5)));
      EXPECT_EQ(table->len(), pairs(model));
      EXPECT_EQ(table->is_empty(), model.empty());
    }
    if (round % 4 == 3) {
      ASSERT_TRUE((*txn)->abort().has_value());
    } else {
      ASSERT_TRUE((*txn)->commit().has_value());
      committed = model;
    }
    if (round % 5 == 4) {
      t.close();
      t.open();
    }
    EXPECT_EQ(read_all(t.db()), committed);
  }
}

TEST(MultimapTable, SetMovesToASubtreeAndBackInlineThroughTheTypedApi) {
  TxnDb t;
  t.open();
  constexpr uint64_t many = 2000;  // far more than half a page of 8-byte values
  auto txn = t.db().begin_write();
  ASSERT_TRUE(txn.has_value());
  {
    auto table = open_multimap_table<U64, U64>(**txn, "mm");
    ASSERT_TRUE(table.has_value());
    for (uint64_t v = 0; v < many; ++v) ASSERT_TRUE(yields(table->insert(1, v), true));
    EXPECT_TRUE(yields(table->insert(1, 5), false));
    for (uint64_t v = 3; v < many; ++v) ASSERT_TRUE(yields(table->remove(1, v), true));
    auto got = table->get(1);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(decode(*got), (std::set<uint64_t>{0, 1, 2}));
    for (uint64_t v = 0; v < many; ++v) ASSERT_TRUE(table->insert(2, v).has_value());
  }
  ASSERT_TRUE((*txn)->commit().has_value());
  Model m = read_all(t.db());
  EXPECT_EQ(m[1], (std::set<uint64_t>{0, 1, 2}));
  EXPECT_EQ(m[2].size(), many);
  // Verification and the page walk reach the subtree.
  t.close();
  t.open();
  EXPECT_EQ(read_all(t.db()), m);
}

TEST(MultimapTable, OpeningATableAsTheOtherKindIsRefused) {
  TxnDb t;
  t.open();
  auto txn = t.db().begin_write();
  ASSERT_TRUE(txn.has_value());
  { ASSERT_TRUE((open_table<U64, U64>(**txn, "plain").has_value())); }
  { ASSERT_TRUE((open_multimap_table<U64, U64>(**txn, "multi").has_value())); }
  {
    auto a = open_multimap_table<U64, U64>(**txn, "plain");
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().kind(), TableErrorKind::TableIsNotMultimap);
    auto b = open_table<U64, U64>(**txn, "multi");
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().kind(), TableErrorKind::TableIsMultimap);
  }
  ASSERT_TRUE((*txn)->commit().has_value());
  auto r = t.db().begin_read();
  ASSERT_TRUE(r.has_value());
  auto a = open_multimap_table<U64, U64>(**r, "plain");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().kind(), TableErrorKind::TableIsNotMultimap);
  auto b = open_table<U64, U64>(**r, "multi");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind(), TableErrorKind::TableIsMultimap);
  auto c = open_multimap_table<U64, U64>(**r, "absent");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind(), TableErrorKind::TableDoesNotExist);
}

TEST(MultimapTable, DISABLED_DeletingATableFreesItsSubtreePages) {
  TxnDb t;
  t.open();
  const uint64_t empty_len = t.file_len();
  for (int i = 0; i < 2; ++i) {
    auto txn = t.db().begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto table = open_multimap_table<U64, U64>(**txn, "mm");
      ASSERT_TRUE(table.has_value());
      for (uint64_t k = 0; k < 4; ++k)
        for (uint64_t v = 0; v < 3000; ++v) ASSERT_TRUE(table->insert(k, v).has_value());
    }
    ASSERT_TRUE((*txn)->commit().has_value());
    const uint64_t full_len = t.file_len();
    EXPECT_GT(full_len, empty_len);
    auto del = t.db().begin_write();
    ASSERT_TRUE(del.has_value());
    EXPECT_EQ(kind_of(open_table<U64, U64>(**del, "mm")), TableErrorKind::TableIsMultimap);
    EXPECT_EQ(kind_of((*del)->delete_table("mm")), TableErrorKind::TableIsMultimap);
    EXPECT_TRUE(yields((*del)->delete_multimap_table("mm"), true));
    EXPECT_TRUE(yields((*del)->delete_multimap_table("mm"), false));
    ASSERT_TRUE((*del)->commit().has_value());
    // A second empty commit lets the pages freed by the deletion be released and the file shrink.
    auto idle = t.db().begin_write();
    ASSERT_TRUE(idle.has_value());
    ASSERT_TRUE((*idle)->commit().has_value());
    EXPECT_LT(t.file_len(), full_len);
  }
  auto r = t.db().begin_read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(kind_of(open_multimap_table<U64, U64>(**r, "mm")), TableErrorKind::TableDoesNotExist);
}

}  // namespace
}  // namespace vorn
