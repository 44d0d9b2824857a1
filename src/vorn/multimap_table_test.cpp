// Typed multimap tables against a std::map of sets over commits, aborts and reopens; the inline limit and the
// moves between an inline set and a value subtree; both ends of a key's values; remove_all and the pages it
// frees; kind mismatches on open; the stored definition of the document store's multimap table.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "vorn/db_internals.hpp"
#include "vorn/multimap_table.hpp"
#include "vorn/repair.hpp"
#include "vorn/tuple.hpp"
#include "vorn/testing/txn_db.hpp"
#include "vorn/tree_store/btree_entries.hpp"
#include "vorn/table_tree.hpp"
#include "vorn/tree_store/page_store/page_allocator.hpp"

namespace vorn {
namespace {

using testing::TxnDb;
using U64 = Integer<uint64_t>;
using MultimapModel = std::map<uint64_t, std::set<uint64_t>>;
using B = TableBound<U64>;

// Gathers the decoded values of a list of guards. The set swallows duplicates, so comparing its
// size with the number of guards catches a value yielded twice, and also one that failed to
// decode. These checks are not fatal, so the caller still gets whatever could be decoded.
template <class Guards>
std::set<uint64_t> decode(const Guards& gs) {
  std::set<uint64_t> out;
  for (const auto& g : gs) {
    auto v = g.value();
    EXPECT_TRUE(v.has_value());
    if (v) out.insert(*v);
  }
  EXPECT_EQ(out.size(), gs.size()) << "a value was yielded twice";
  return out;
}

// Every value of a MultimapValue, checking that `next` yields them in ascending order.
std::set<uint64_t> drain(std::expected<MultimapValue<U64>, StorageError> v) {
  EXPECT_TRUE(v.has_value());
  if (!v) return {};
  // Taken before collect uses the values up: the announced count must match what comes out, and
  // the collection must report itself empty afterwards.
  const uint64_t announced = v->len();
  auto all = v->collect();
  EXPECT_TRUE(all.has_value());
  if (!all) return {};
  std::vector<uint64_t> seq;
  for (const auto& g : *all) seq.push_back(*g.value());
  // is_sorted accepts equal neighbours, so a repeated value passes here and is left to decode,
  // whose set would come out smaller than the list.
  EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end()));
  EXPECT_EQ(announced, seq.size());
  EXPECT_TRUE(v->is_empty());
  return decode(*all);
}

// Turns the result of iter or range into the model's form so that the two compare directly. A
// failed range or collect records a test failure and gives an empty model. A key with no values is
// also a failure, since the models drop a key together with its last value.
template <class R>
MultimapModel to_model(R range) {
  EXPECT_TRUE(range.has_value());
  if (!range) return {};
  auto rows = range->collect();
  EXPECT_TRUE(rows.has_value());
  MultimapModel m;
  if (!rows) return m;
  for (const auto& [k, vs] : *rows) {
    auto key = k.value();
    EXPECT_TRUE(key.has_value());
    EXPECT_FALSE(vs.empty()) << "a key without values";
    if (key) m[*key] = decode(vs);
  }
  return m;
}

// Folds the success check and the flag into one condition: an error and the wrong flag both give
// false. For insert the flag says that the value was already there, for remove that it was there
// to take away.
template <class E>
bool yields(const E& r, bool want) {
  return r.has_value() && *r == want;
}
// Success maps to nullopt, so a single EXPECT_EQ can demand either a particular refusal or, by
// comparing with nullopt, that the open succeeded.
template <class E>
std::optional<TableErrorKind> kind_of(const E& r) {
  if (r.has_value()) return std::nullopt;
  return r.error().kind();
}

// A multimap table's len counts pairs of key and value, not keys: {1: {0, 1, 2}, 2: {5}} has
// length 4.
uint64_t pairs(const MultimapModel& m) {
  uint64_t n = 0;
  for (const auto& [k, vs] : m) n += vs.size();
  return n;
}

// Reads through a new read transaction, so only committed changes show up. A table that cannot be
// opened comes back as an empty model with no failure recorded; a caller that expects emptiness
// must check separately that the table exists.
MultimapModel read_all_of(db::Database& d, std::string_view name) {
  auto r = d.begin_read();
  EXPECT_TRUE(r.has_value());
  auto t = open_multimap_table<U64, U64>(**r, name);
  if (!t) return {};
  MultimapModel m = to_model(t->iter());
  // The length the table reports is compared with the pairs actually found by walking it, so a
  // count that drifts from the contents is noticed on every such read.
  EXPECT_EQ(t->len(), pairs(m));
  return m;
}
MultimapModel read_all(db::Database& d) { return read_all_of(d, "mm"); }

// The committed trees, every multimap subtree included, pass their checksum checks.
bool verifies(db::Database& d) {
  // A storage error during the check counts as failed verification, just like a mismatch.
  auto ok = db::primary_verifies(db::DatabaseInternals::memory(d));
  return ok.has_value() && *ok;
}

// A failed assertion here returns from this helper only; the calling test is marked as failed but
// keeps running.
void commit(std::unique_ptr<WriteTransaction>& txn) {
  auto c = txn->commit();
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
}

// One committed write transaction that runs `change` on the multimap table `name`.
template <Key K, Key V, class Fn>
void in_table(TxnDb& t, std::string_view name, Fn&& change) {
  auto txn = t.db().begin_write();
  ASSERT_TRUE(txn.has_value());
  {
    // The inner scope ends the table handle before the commit, because changes to a key can be
    // held in memory while the handle lives.
    auto table = open_multimap_table<K, V>(**txn, name);
    ASSERT_TRUE(table.has_value()) << table.error().to_string();
    // A fatal assertion inside `change` leaves only that callable, so the commit below still runs
    // with whatever was changed up to then.
    change(*table);
  }
  commit(*txn);
}

// Values 0..n-1 under each key of [first, last).
void fill(MultimapTable<U64, U64>& table, uint64_t first, uint64_t last, uint64_t n) {
  // Inserts in ascending order, keys outside and values inside. For example, first 2, last 6 and n
  // 3000 give keys 2 to 5 and 12,000 pairs.
  for (uint64_t k = first; k < last; ++k)
    for (uint64_t v = 0; v < n; ++v) ASSERT_TRUE(table.insert(k, v).has_value());
}

// `committed` mirrors the last commit, while `model` is a copy that follows the changes of one
// round. A commit promotes the copy and an abort drops it, so the read at the end of each round
// must match `committed` either way. The fixed seed makes a failing run repeatable.
TEST(MultimapTable, RandomWorkloadAgreesWithAMapOfSetsOverCommitsAbortsAndReopens) {
  TxnDb t;
  t.open();
  MultimapModel committed;
  std::mt19937_64 rng(11);
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    MultimapModel model = committed;
    {
      auto txn = t.db().begin_write();
      ASSERT_TRUE(txn.has_value());
      {
        auto table = open_multimap_table<U64, U64>(**txn, "mm");
        ASSERT_TRUE(table.has_value()) << table.error().to_string();
        for (int op = 0; op < 400; ++op) {
          // Few keys and many values: sets grow past the inline limit and shrink back.
          const uint64_t k = rng() % 6;
          const uint64_t v = rng() % 700;
          const uint64_t pick = rng() % 16;
          if (pick < 5) {
            auto r = table->remove(k, v);
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, model[k].erase(v) == 1);
            // The lookup above creates an empty set for an absent key. Dropping it keeps
            // model.empty() and the comparisons right, as the table has no keys without values.
            if (model[k].empty()) model.erase(k);
          } else if (pick == 5 && rng() % 4 == 0) {
            // About one operation in 64 takes a whole set. The expected set is copied before the
            // model loses the key, and contains is asked first so that an absent key gains no
            // entry.
            auto expected = model.contains(k) ? model[k] : std::set<uint64_t>{};
            EXPECT_EQ(drain(table->remove_all(k)), expected);
            model.erase(k);
          } else {
            auto r = table->insert(k, v);
            ASSERT_TRUE(r.has_value()) << r.error().to_string();
            EXPECT_EQ(*r, !model[k].insert(v).second) << "insert reports whether the value was there";
          }
        }
        // These reads run inside the write transaction and must already see its uncommitted
        // changes. A key without values reads as an empty collection, not as an error.
        for (uint64_t k = 0; k < 6; ++k)
          EXPECT_EQ(drain(table->get(k)), model.contains(k) ? model[k] : std::set<uint64_t>{});
        // Included 2 and excluded 5 select keys 2, 3 and 4, the same half-open stretch that the
        // two lower_bound calls cut from the model.
        EXPECT_EQ(to_model(table->range(B::included(2), B::excluded(5))),
                  MultimapModel(model.lower_bound(2), model.lower_bound(5)));
        EXPECT_EQ(table->len(), pairs(model));
        EXPECT_EQ(table->is_empty(), model.empty());
      }
      // Rounds 3, 7, 11 and 15 abort. `committed` stays as it was, so the read below fails if
      // anything of the aborted round survives.
      if (round % 4 == 3) {
        ASSERT_TRUE((*txn)->abort().has_value());
      } else {
        commit(*txn);
        committed = model;
      }
    }
    // Reopens after rounds 4, 9 and 14, each of which committed. The transaction's scope has ended
    // by then, so none is alive when the database closes.
    if (round % 5 == 4) {
      t.close();
      t.open();
    }
    EXPECT_EQ(read_all(t.db()), committed);
  }
  // Verification walks every subtree.
  EXPECT_TRUE(verifies(t.db()));
}

// Runs of changes to one key (held in memory between calls) with reads, other keys and the end of the handle in
// between, for values of one width and of varying widths, inline and in subtrees: every read sees every change.
TEST(MultimapTable, RunsOfChangesToOneKeyAreSeenByEveryReadAndByTheCommit) {
  using Str = std::map<uint64_t, std::set<std::string>>;
  TxnDb t;
  t.open();
  std::mt19937_64 rng(5);
  MultimapModel fixed;
  Str varying;
  // Builds strings of 2 to 40 bytes: v = 40 gives 4 letters 'o' and then the number, "oooo40". The
  // digits at the end keep strings for different v distinct, so both tables see the same pattern
  // of new and repeated values.
  auto value_of = [](uint64_t v) { return std::string(1 + v % 37, static_cast<char>('a' + v % 26)) + std::to_string(v); };
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    auto txn = t.db().begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto a = open_multimap_table<U64, U64>(**txn, "fixed");
      auto b = open_multimap_table<U64, ByteString>(**txn, "varying");
      ASSERT_TRUE(a.has_value() && b.has_value());
      for (int run = 0; run < 12; ++run) {
        const uint64_t k = rng() % 4;
        const uint64_t length = 1 + rng() % 120;  // long runs carry a set past the inline limit and back
        // The choice holds for the whole run, so a run consists purely of inserts or purely of
        // removals on one key, with no switch in the middle.
        const bool removing = rng() % 3 == 0;
        for (uint64_t i = 0; i < length; ++i) {
          const uint64_t v = rng() % 300;
          const std::string sv = value_of(v);
          const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(sv.data()), sv.size());
          if (removing) {
            EXPECT_TRUE(yields(a->remove(k, v), fixed[k].erase(v) == 1));
            EXPECT_TRUE(yields(b->remove(k, bytes), varying[k].erase(sv) == 1));
          } else {
            EXPECT_TRUE(yields(a->insert(k, v), !fixed[k].insert(v).second));
            EXPECT_TRUE(yields(b->insert(k, bytes), !varying[k].insert(sv).second));
          }
          if (fixed[k].empty()) fixed.erase(k);
          if (varying[k].empty()) varying.erase(k);
          // length / 2 is always below length, so a chosen run gets exactly one such read; a run
          // of length 1 is read at i = 0. The range covers the other keys too, not just the one
          // being changed.
          if (i == length / 2 && run % 3 == 0) {  // a read in the middle of a run
            EXPECT_EQ(drain(a->get(k)), fixed.contains(k) ? fixed[k] : std::set<uint64_t>{});
            EXPECT_EQ(to_model(a->range(B::unbounded(), B::unbounded())), fixed);
          }
        }
        EXPECT_EQ(a->len(), pairs(fixed));
      }
      // What the varying table holds, read through its range after the last run.
      auto rows = b->range(TableBound<U64>::unbounded(), TableBound<U64>::unbounded());
      ASSERT_TRUE(rows.has_value());
      auto all = rows->collect();
      ASSERT_TRUE(all.has_value());
      Str seen;
      for (const auto& [key, values] : *all)
        for (const auto& v : values) {
          const auto bytes = *v.value();
          seen[*key.value()].insert(std::string(bytes.begin(), bytes.end()));
        }
      EXPECT_EQ(seen, varying);
    }
    commit(*txn);
    EXPECT_EQ(read_all_of(t.db(), "fixed"), fixed);
  }
  EXPECT_TRUE(verifies(t.db()));
}

// The document store's multimap table: 32-byte keys, values of a u64 and 32 bytes (40 bytes).
using PeerKey = ByteArray<32>;
using PeerValue = Tuple<U64, ByteArray<32>>;
using Peer = std::tuple<uint64_t, std::span<const uint8_t, 32>>;

// Supplies one key and n values ordered by their leading index. value and k return spans into this
// object's own arrays, so it must outlive whatever they return.
struct PeerData {
  std::array<uint8_t, 32> key{};
  std::vector<std::array<uint8_t, 32>> ids;
  explicit PeerData(size_t n) : ids(n) {
    key.fill(0xAB);
    // The fill byte wraps after 255, but the index in front of it in the tuple still keeps the
    // values distinct.
    for (size_t i = 0; i < n; ++i) ids[i].fill(static_cast<uint8_t>(i));
  }
  Peer value(size_t i) const { return Peer{i, std::span<const uint8_t, 32>(ids[i])}; }
  std::span<const uint8_t, 32> k() const { return key; }
};

// The stored collection of the only key of "sync-peers-1" as the last commit has it.
std::vector<uint8_t> stored_collection(db::Database& d) {
  auto r = d.begin_read();
  EXPECT_TRUE(r.has_value());
  const TableTree& tt = (*r)->table_tree();
  auto def = tt.get_table<PeerKey, PeerValue>("sync-peers-1", TableKind::Multimap);
  EXPECT_TRUE(def.has_value() && def->has_value());
  // Reads the table's own tree and not the multimap view, so the value comes back as raw stored
  // bytes. Keys are 32 bytes wide; no fixed value width is given, as the stored collection changes
  // size: 2,045 bytes inline, 33 as a subtree reference.
  auto entries = tree_store::collect_entries((*def)->root(), 32, std::nullopt, tt.memory(),
                                             tree_store::ReadHint::Committed);
  EXPECT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), 1u);
  return entries->empty() ? std::vector<uint8_t>{} : entries->front().value;
}

TEST(MultimapTable, FiftyOneFortyByteValuesStayInlineAndTheFiftySecondMovesTheSetToASubtree) {
  TxnDb t;
  t.open();
  const PeerData d(60);
  // Each step is a committed transaction of its own, because stored_collection looks at the last
  // commit.
  auto step = [&](auto&& change) { in_table<PeerKey, PeerValue>(t, "sync-peers-1", change); };
  step([&](auto& table) {
    for (size_t i = 0; i < 51; ++i) ASSERT_TRUE(yields(table.insert(d.k(), d.value(i)), false));
    EXPECT_TRUE(yields(table.insert(d.k(), d.value(7)), true));  // already there: nothing written
    EXPECT_EQ(table.len(), 51u);
  });
  {
    const auto c = stored_collection(t.db());
    ASSERT_EQ(c.size(), 1u + 4 + 51 * 40);  // type byte, then a 2,044-byte leaf image
    EXPECT_EQ(c[0], 1);
    EXPECT_EQ(c[1], 1);  // the image is a leaf
    // The leaf's count is little-endian in bytes 2 and 3 of the image, shifted by one for the type
    // byte: 51 is stored as 51, 0.
    EXPECT_EQ(c[3] | (c[4] << 8), 51);
  }
  // With one more value the image would be 4 + 52 * 40 = 2,084 bytes instead of 2,044, which no
  // longer stays inline.
  step([&](auto& table) { ASSERT_TRUE(yields(table.insert(d.k(), d.value(51)), false)); });
  {
    const auto c = stored_collection(t.db());
    ASSERT_EQ(c.size(), 33u);  // type byte and the subtree's root header
    EXPECT_EQ(c[0], 3);
    uint64_t count = 0;
    // The count is the last 8 bytes of the 32-byte header, little-endian, and starts at 1 + 24 =
    // 25 after the type byte. For 52, c[25] is 52 and the rest are zero.
    for (int i = 0; i < 8; ++i) count |= uint64_t{c[25 + i]} << (8 * i);
    EXPECT_EQ(count, 52u);
  }
  // Removing any one value leaves a 2,044-byte root leaf: the set is inline again.
  step([&](auto& table) { ASSERT_TRUE(yields(table.remove(d.k(), d.value(30)), true)); });
  {
    const auto c = stored_collection(t.db());
    ASSERT_EQ(c.size(), 1u + 4 + 51 * 40);
    EXPECT_EQ(c[0], 1);
  }
  auto r = t.db().begin_read();
  ASSERT_TRUE(r.has_value());
  auto table = open_multimap_table<PeerKey, PeerValue>(**r, "sync-peers-1");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->len(), 51u);
  auto values = table->get(d.k());
  ASSERT_TRUE(values.has_value());
  size_t expect = 0;
  for (;;) {
    auto v = values->next();
    ASSERT_TRUE(v.has_value());
    if (!*v) break;
    // Value 30 was removed, so after 29 the next index must be 31. The 51 remaining values
    // therefore end with expect at 52; a set cut short would stop lower.
    if (expect == 30) ++expect;
    auto decoded = (*v)->value();
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::get<0>(*decoded), expect);
    ++expect;
  }
  EXPECT_EQ(expect, 52u);
}

TEST(MultimapTable, BothEndsOfAKeysValuesMeetOnceInlineAndInASubtree) {
  TxnDb t;
  t.open();
  in_table<U64, U64>(t, "mm", [](auto& table) {
    fill(table, 1, 2, 10);    // inline
    fill(table, 2, 3, 3000);  // a subtree of pages
  });
  auto r = t.db().begin_read();
  ASSERT_TRUE(r.has_value());
  auto table = open_multimap_table<U64, U64>(**r, "mm");
  ASSERT_TRUE(table.has_value());
  for (const auto& [key, n] : {std::pair<uint64_t, uint64_t>{1, 10}, {2, 3000}}) {
    SCOPED_TRACE(key);
    auto v = table->get(key);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->len(), n);
    // lo is the next value due from the front and hi is one past the next due from the back. With
    // n = 10, a front step must give 0 and a back step 9. Whichever end first reports nothing
    // left, lo and hi must have met, so neither a gap nor an overlap goes unnoticed.
    uint64_t lo = 0;
    uint64_t hi = n;
    std::mt19937 rng(static_cast<unsigned>(key));
    for (;;) {
      const bool front = rng() % 2 == 0;
      auto s = front ? v->next() : v->next_back();
      ASSERT_TRUE(s.has_value());
      if (!*s) break;
      const uint64_t got = *(*s)->value();
      if (front) {
        EXPECT_EQ(got, lo++);
      } else {
        EXPECT_EQ(got, --hi);
      }
    }
    EXPECT_EQ(lo, hi) << "the two ends met after every value was yielded once";
    EXPECT_EQ(v->len(), 0u);
  }
  // An absent key gives an empty collection, and asking that for its last value yields nothing
  // instead of an error.
  auto none = table->get(3);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->is_empty());
  auto s = none->next_back();
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->has_value());
}

TEST(MultimapTable, RemoveAllReturnsTheSetAdjustsTheStoredLengthAndFreesTheSubtree) {
  TxnDb t;
  t.open();
  in_table<U64, U64>(t, "mm", [](auto& table) {
    fill(table, 1, 2, 3);
    fill(table, 2, 6, 3000);
    EXPECT_EQ(table.len(), 3u + 4 * 3000);
  });
  // The file length with the full table is the yardstick for the refill at the end of the test.
  const uint64_t full_len = t.file_len();
  {
    auto txn = t.db().begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto table = open_multimap_table<U64, U64>(**txn, "mm");
      ASSERT_TRUE(table.has_value());
      // Removing an absent key succeeds with an empty result and must leave the stored length
      // alone.
      auto absent = table->remove_all(9);
      ASSERT_TRUE(absent.has_value());
      EXPECT_TRUE(absent->is_empty());
      EXPECT_EQ(table->len(), 3u + 4 * 3000);
      EXPECT_EQ(drain(table->remove_all(1)), (std::set<uint64_t>{0, 1, 2}));
      for (uint64_t k = 2; k < 6; ++k) {
        auto removed = table->remove_all(k);
        ASSERT_TRUE(removed.has_value());
        EXPECT_EQ(removed->len(), 3000u);
        // The key is already gone from the table here, yet the returned collection must still be
        // able to yield all 3,000 of its values.
        EXPECT_EQ(drain(std::move(removed)).size(), 3000u);
      }
      EXPECT_EQ(table->len(), 0u);
      EXPECT_TRUE(drain(table->get(3)).empty());
    }
    commit(*txn);
  }
  EXPECT_EQ(read_all(t.db()), MultimapModel{});
  {
    // read_all also gives an empty model when the open fails, so this open shows that the emptied
    // table still exists and stores a length of 0.
    auto r = t.db().begin_read();
    ASSERT_TRUE(r.has_value());
    auto table = open_multimap_table<U64, U64>(**r, "mm");
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->len(), 0u);
  }
  // Once no snapshot needs them, the subtrees' pages are released: filling the table again reuses them.
  for (int i = 0; i < 2; ++i) {
    auto idle = t.db().begin_write();
    ASSERT_TRUE(idle.has_value());
    commit(*idle);
  }
  // Writes the 12,000 pairs of keys 2 to 5 again. If the old subtree pages were not available for
  // reuse, the file would have to grow to hold them.
  in_table<U64, U64>(t, "mm", [](auto& table) { fill(table, 2, 6, 3000); });
  EXPECT_LE(t.file_len(), full_len);
  EXPECT_TRUE(verifies(t.db()));
}

TEST(MultimapTable, OpeningATableAsTheOtherKindIsRefused) {
  TxnDb t;
  t.open();
  auto txn = t.db().begin_write();
  ASSERT_TRUE(txn.has_value());
  { ASSERT_TRUE((open_table<U64, U64>(**txn, "plain").has_value())); }
  { ASSERT_TRUE((open_multimap_table<U64, U64>(**txn, "multi").has_value())); }
  {
    // The handles from the two opens above ended with their braces, so a table still being open
    // cannot be the reason for refusal here.
    EXPECT_EQ(kind_of(open_multimap_table<U64, U64>(**txn, "plain")), TableErrorKind::TableIsNotMultimap);
    // The kind is checked before the types.
    EXPECT_EQ(kind_of(open_table<ByteString, U64>(**txn, "multi")), TableErrorKind::TableIsMultimap);
    auto held = open_multimap_table<U64, U64>(**txn, "multi");
    ASSERT_TRUE(held.has_value());
    // `held` is still alive, and a second handle on the same table within one transaction is
    // refused even though kind and types match.
    EXPECT_EQ(kind_of(open_multimap_table<U64, U64>(**txn, "multi")), TableErrorKind::TableAlreadyOpen);
    // In a write transaction, opening an unknown name creates the table, so there is no error. The
    // read transaction below reports TableDoesNotExist for an unknown name instead.
    EXPECT_EQ(kind_of(open_multimap_table<ByteString, U64>(**txn, "other")), std::nullopt);
  }
  commit(*txn);
  auto r = t.db().begin_read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(kind_of(open_multimap_table<U64, U64>(**r, "plain")), TableErrorKind::TableIsNotMultimap);
  EXPECT_EQ(kind_of(open_table<U64, U64>(**r, "multi")), TableErrorKind::TableIsMultimap);
  EXPECT_EQ(kind_of(open_multimap_table<U64, U64>(**r, "absent")), TableErrorKind::TableDoesNotExist);
  EXPECT_EQ(kind_of(open_multimap_table<ByteString, U64>(**r, "multi")), TableErrorKind::TableTypeMismatch);
  // Nothing was ever inserted into "multi"; opening it in the committed write transaction was
  // enough to make it exist.
  auto created = open_multimap_table<U64, U64>(**r, "multi");
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(created->is_empty());
}

TEST(MultimapTable, TheDocumentStoresMultimapTableIsStoredWithItsTypeNames) {
  TxnDb t;
  t.open();
  // The empty callable changes nothing: opening the table and committing is what stores the
  // definition examined below.
  in_table<PeerKey, PeerValue>(t, "sync-peers-1", [](auto&) {});
  auto r = t.db().begin_read();
  ASSERT_TRUE(r.has_value());
  auto def = (*r)->table_tree().get_table_untyped("sync-peers-1", TableKind::Multimap);
  ASSERT_TRUE(def.has_value() && def->has_value());
  const InternalTableDefinition& d = **def;
  EXPECT_EQ(d.kind(), TableKind::Multimap);
  EXPECT_EQ(d.key_type().name, "[u8;32]");
  EXPECT_EQ(d.key_type().classification, TypeClassification::Internal3);
  EXPECT_EQ(d.key_width(), Width{32});
  EXPECT_EQ(d.value_type().name, "(u64,[u8;32])");
  EXPECT_EQ(d.value_type().classification, TypeClassification::Internal3);
  // A u64 of 8 bytes and an array of 32 make a fixed width of 40, so the tuple needs no stored
  // lengths.
  EXPECT_EQ(d.value_width(), Width{40});
  EXPECT_EQ(d.key_alignment(), 1u);
  EXPECT_EQ(d.value_alignment(), 1u);
  // Stored classification byte 4 for both.
  EXPECT_EQ(d.key_type().to_bytes().front(), 4);
  EXPECT_EQ(d.value_type().to_bytes().front(), 4);
  // A normal table's delete refuses it; the multimap delete removes it.
  auto w = t.db().begin_write();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(kind_of((*w)->delete_table("sync-peers-1")), TableErrorKind::TableIsMultimap);
  EXPECT_TRUE(yields((*w)->delete_multimap_table("sync-peers-1"), true));
  // Deleting a multimap table that is no longer there succeeds and returns false; it is not an
  // error.
  EXPECT_TRUE(yields((*w)->delete_multimap_table("sync-peers-1"), false));
  ASSERT_TRUE((*w)->abort().has_value());
}

TEST(MultimapTable, DeletingATableFreesItsSubtreePages) {
  TxnDb t;
  t.open();
  // Set in the first round, after the first fill. Later rounds are measured against it, which
  // leaves room for up to one more full table's worth of growth.
  std::optional<uint64_t> first_full_len;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    in_table<U64, U64>(t, "mm", [](auto& table) { fill(table, 0, 4, 3000); });
    // The pages of each deleted table are reused by later fills: the file stays within a bound that leaked
    // subtrees (a full table's pages per round) would pass after a few rounds.
    if (first_full_len) {
      EXPECT_LE(t.file_len(), 2 * *first_full_len);
    } else {
      first_full_len = t.file_len();
    }
    {
      auto del = t.db().begin_write();
      ASSERT_TRUE(del.has_value());
      {
        auto open = open_multimap_table<U64, U64>(**del, "mm");
        ASSERT_TRUE(open.has_value());
        // An open handle blocks the delete. Once the scope ends the same call succeeds, and
        // repeating it returns false.
        EXPECT_EQ(kind_of((*del)->delete_multimap_table("mm")), TableErrorKind::TableAlreadyOpen);
      }
      EXPECT_TRUE(yields((*del)->delete_multimap_table("mm"), true));
      EXPECT_TRUE(yields((*del)->delete_multimap_table("mm"), false));
      commit(*del);
    }
    // Empty commits after the delete let its freed pages become available before the next round
    // fills the table again.
    for (int j = 0; j < 4; ++j) {
      auto idle = t.db().begin_write();
      ASSERT_TRUE(idle.has_value());
      commit(*idle);
    }
    EXPECT_TRUE(verifies(t.db()));
  }
  auto r = t.db().begin_read();
  ASSERT_TRUE(r.has_value());
  // The last round ended with a committed delete, so a new read transaction must find no table of
  // that name.
  EXPECT_EQ(kind_of(open_multimap_table<U64, U64>(**r, "mm")), TableErrorKind::TableDoesNotExist);
}

}  // namespace
}  // namespace vorn
