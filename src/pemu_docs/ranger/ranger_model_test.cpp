// The seeded model of reconciliation over a few hundred seeds, and fixtures of the cases that do not settle.
#include <gtest/gtest.h>

#include "pemu_docs/testing/ranger_model.hpp"

namespace pemu::docs::ranger {
namespace {

using testing::make_entry;
using testing::make_marker;

TEST(RangerModel, ConvergesWithinTwoExchanges) {
  size_t second = 0;
  for (uint64_t seed = 1; seed <= 150; ++seed) {
    auto r = testing::run_model(seed, false);
    EXPECT_TRUE(r.converged) << "seed " << seed << ": " << r.failure;
    EXPECT_LE(r.exchanges, 2u) << "seed " << seed;
    EXPECT_FALSE(r.bad_crossed) << "seed " << seed;
    EXPECT_LE(r.max_messages, r.message_bound) << "seed " << seed;
    second += r.needed_second;
  }
  RecordProperty("second_exchange_needed", static_cast<int>(second));
}

TEST(RangerModel, WithMarkersConvergesWithinTwoExchanges) {
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    auto r = testing::run_model(seed, true);
    EXPECT_TRUE(r.converged) << "seed " << seed << ": " << r.failure;
    EXPECT_LE(r.exchanges, 2u) << "seed " << seed;
    EXPECT_FALSE(r.bad_crossed) << "seed " << seed;
    EXPECT_LE(r.max_messages, r.message_bound) << "seed " << seed;
  }
}

struct Pair {
  NamespaceSecret ns = testing::namespace_from_seed(3);
  Author author = testing::author_from_seed(1);
  MemoryStore a{ns.id()}, b{ns.id()};
  Callbacks cb = testing::validating_callbacks(ns.id());
  void dial(bool from_a) {
    auto r = from_a ? testing::exchange(a, b, cb, cb) : testing::exchange(b, a, cb, cb);
    ASSERT_FALSE(r.error) << r.error->to_string();
  }
};

// An older entry under the empty key used to replace a newer one there (the store's prefix lookup skips the
// empty key), so the two crossed on every exchange.
TEST(RangerModel, EmptyKeyKeepsItsNewerEntry) {
  Pair p;
  const auto older = make_entry(p.ns, p.author, "", 7, "p"), newer = make_entry(p.ns, p.author, "", 19, "p");
  ASSERT_TRUE(p.a.entry_put(older));
  ASSERT_TRUE(p.b.entry_put(newer));
  p.dial(true);
  EXPECT_EQ(p.a.entries(), std::vector{newer});
  EXPECT_EQ(p.b.entries(), std::vector{newer});
}

// An entry under a longer key with the timestamp and hash of the author's empty-key entry: the empty-key entry
// removes it on arrival, and it used to come back in, on every exchange.
TEST(RangerModel, EmptyKeyEntryKeepsOutAnEqualLongerKey) {
  Pair p;
  const auto root = make_entry(p.ns, p.author, "", 5, "p"), leaf = make_entry(p.ns, p.author, "a", 5, "p");
  ASSERT_TRUE(p.a.entry_put(root));
  ASSERT_TRUE(p.b.entry_put(leaf));
  p.dial(true);
  p.dial(false);
  EXPECT_EQ(p.a.entries(), std::vector{root});
  EXPECT_EQ(p.b.entries(), std::vector{root});
}

// A side deletes a prefix after one of its entries under it has reached the other side (a write during an
// exchange): whichever side dials next, the next exchange leaves both with the marker alone. A marker used to
// keep out no older entry under its key, so the entry came back to the deleting side while the marker removed
// it from the other, and the two kept trading places.
TEST(RangerModel, AMarkerWrittenAfterItsEntryCrossedSettlesInTheNextExchange) {
  for (bool deleter_dials : {true, false}) {
    SCOPED_TRACE(deleter_dials ? "the deleting side dials" : "the other side dials");
    Pair p;
    const auto entry = make_entry(p.ns, p.author, "del/x", 10, "p"), marker = make_marker(p.ns, p.author, "del/", 24);
    ASSERT_TRUE(put(p.a, entry));
    p.dial(true);
    ASSERT_EQ(p.b.entries(), std::vector{entry});
    auto removed = put(p.a, marker);
    ASSERT_TRUE(removed && std::holds_alternative<Inserted>(*removed));
    EXPECT_EQ(std::get<Inserted>(*removed).removed, 1u);
    p.dial(deleter_dials);
    EXPECT_EQ(p.a.entries(), std::vector{marker});
    EXPECT_EQ(p.b.entries(), std::vector{marker});
  }
}

// A marker and an older entry under its own key: the marker wins on both sides whoever dials, and stays put
// (they used to trade places on every exchange).
TEST(RangerModel, AMarkerKeepsOutAnOlderEntryUnderItsKey) {
  Pair p;
  const auto marker = make_marker(p.ns, p.author, "k", 24), entry = make_entry(p.ns, p.author, "k", 10, "p");
  ASSERT_TRUE(p.a.entry_put(marker));
  ASSERT_TRUE(p.b.entry_put(entry));
  for (bool from_a : {true, false, true}) {
    p.dial(from_a);
    EXPECT_EQ(p.a.entries(), std::vector{marker});
    EXPECT_EQ(p.b.entries(), std::vector{marker});
  }
}

// Left as it is: the fingerprint leaves the length out, so two entries that differ only in it agree and are
// never exchanged; no insertion rule reaches them without a change of the fingerprint.
TEST(RangerModel, LengthOnlyDifferenceIsNeverExchanged) {
  Pair p;
  const auto short_one = make_entry(p.ns, p.author, "k", 5, "p", 1), long_one = make_entry(p.ns, p.author, "k", 5, "p", 99);
  ASSERT_TRUE(p.a.entry_put(short_one));
  ASSERT_TRUE(p.b.entry_put(long_one));
  auto r = testing::exchange(p.a, p.b, p.cb, p.cb);
  EXPECT_EQ(r.messages, 1u);
  EXPECT_EQ(p.a.entries(), std::vector{short_one});
  EXPECT_EQ(p.b.entries(), std::vector{long_one});
}

}  // namespace
}  // namespace pemu::docs::ranger
