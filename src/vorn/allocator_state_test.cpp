// The saved allocator state: reserve and save round trip, validity by transaction id, and refusal of every
// malformed saved state as corruption (which makes the open rebuild instead).
#include "vorn/allocator_state.hpp"

#include <gtest/gtest.h>

#include "vorn/testing/tree_db.hpp"

namespace vorn {
namespace {

using tree_store::testing::TreeDb;

std::array<uint8_t, 5> key(AllocatorStateKind kind, uint32_t region = 0) {
  return AllocatorStateKey::as_bytes({kind, region});
}

struct Fixture {
  // The database is declared before the tree because the tree's initialiser uses it. Members are
  // destroyed in reverse order, so the tree also goes first.
  TreeDb db{4096};
  AllocatorStateTree tree{std::nullopt, db.ctx(), db.freed()};

  // Each call opens the tree at its present root, so a test must ask for a new view after an
  // insert.
  AllocatorStateView view() {
    auto v = open_allocator_state_view(tree.root(), tree_store::ReadHint::MaybeDirty, nullptr, db.mem());
    EXPECT_TRUE(v.has_value());
    return std::move(*v);
  }
  TransactionId last() const { return db.mem()->get_last_committed_transaction_id(); }
};

TEST(AllocatorState, SavedStateRoundTripsAndIsValidForTheLatestCommitOnly) {
  Fixture f;
  // Nothing is committed in this test, so reserving with the last committed id makes the saved
  // state count as current.
  auto regions = reserve_allocator_state(*f.db.mem(), f.tree, f.last());
  ASSERT_TRUE(regions.has_value());
  EXPECT_EQ(*regions, f.db.mem()->get_layout().num_regions());
  auto saved = try_save_allocator_state(*f.db.mem(), f.tree, *regions);
  ASSERT_EQ(saved, true);
  // The copy is taken after the save, as the reserving inserts may have changed the allocators.
  // Loading then has to reproduce exactly this state.
  const auto before = f.db.mem()->allocators_copy();
  EXPECT_EQ(is_valid_allocator_state(*f.db.mem(), f.view()), true);
  ASSERT_TRUE(load_allocator_state(f.db.mem(), f.view()).has_value());
  const auto after = f.db.mem()->allocators_copy();
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->region_tracker, before->region_tracker);
  EXPECT_EQ(after->region_allocators, before->region_allocators);

  // A state saved for another id is stale: not valid, and loading it is refused.
  ASSERT_TRUE(f.tree.insert(key(AllocatorStateKind::TransactionId), Integer<uint64_t>::as_bytes(f.last().value + 1))
                  .has_value());
  // The id entry now holds the last id plus one while the regions and the tracker are still good,
  // so only the id can cause the refusal.
  EXPECT_EQ(is_valid_allocator_state(*f.db.mem(), f.view()), false);
  auto stale = load_allocator_state(f.db.mem(), f.view());
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().to_string(), "DB corrupted: Allocator state is stale");
}

TEST(AllocatorState, SaveRefusesAReservationThatNoLongerFits) {
  Fixture f;
  auto regions = reserve_allocator_state(*f.db.mem(), f.tree, f.last());
  ASSERT_TRUE(regions.has_value());
  // The count is compared before anything is written, so this refusal leaves the reservation
  // intact for the next step.
  EXPECT_EQ(try_save_allocator_state(*f.db.mem(), f.tree, *regions + 1), false) << "region count changed";
  // Replacing the tracker's reserved value with a single byte leaves too little room for its
  // serialised form. The region entries still fit, so the save gets as far as the tracker before
  // it returns false.
  ASSERT_TRUE(f.tree.insert(key(AllocatorStateKind::RegionTracker), std::vector<uint8_t>(1)).has_value());
  EXPECT_EQ(try_save_allocator_state(*f.db.mem(), f.tree, *regions), false) << "tracker outgrew its value";
}

TEST(AllocatorState, MalformedSavedStatesAreCorruption) {
  // Each case starts from real entries, leaves some out, and may then add or replace one entry. An
  // empty extra_key means that nothing is added.
  struct Case {
    const char* what;
    bool region;         // store the real region entries
    bool tracker;        // store the real tracker entry
    std::vector<uint8_t> extra_key;
    std::vector<uint8_t> extra_value;
    std::string text;
  };
  // Keys are turned into vectors because an array of five bytes could not be empty to mark the
  // absence of an extra entry.
  const auto vec = [](std::array<uint8_t, 5> a) { return std::vector<uint8_t>(a.begin(), a.end()); };
  const std::vector<uint8_t> region0 = vec(key(AllocatorStateKind::Region, 0));
  const std::vector<uint8_t> id_key = vec(key(AllocatorStateKind::TransactionId));
  const Case cases[] = {
      {"no tracker", true, false, {}, {}, "DB corrupted: Malformed allocator state"},
      {"no regions", false, true, {}, {}, "DB corrupted: Malformed allocator state"},
      {"garbage region", false, true, region0, {1, 2, 3}, "DB corrupted: Malformed allocator state"},
      {"id of seven bytes", true, true, id_key, std::vector<uint8_t>(7), "DB corrupted: Malformed allocator state"},
  };
  for (const Case& c : cases) {
    // A new database for each case keeps entries of one case from completing the state of the
    // next.
    Fixture f;
    const auto state = f.db.mem()->allocators_copy();
    ASSERT_TRUE(state.has_value());
    if (c.region) {
      for (uint32_t r = 0; r < state->region_allocators.size(); ++r) {
        ASSERT_TRUE(f.tree.insert(key(AllocatorStateKind::Region, r), state->region_allocators[r].to_vec()));
      }
    }
    if (c.tracker) {
      ASSERT_TRUE(f.tree.insert(key(AllocatorStateKind::RegionTracker), state->region_tracker.to_vec()));
    }
    // A matching id lets the load get past the staleness check, so the cases about regions and
    // trackers fail for their own reason. The seven-byte case overwrites this entry below.
    ASSERT_TRUE(f.tree.insert(key(AllocatorStateKind::TransactionId), Integer<uint64_t>::as_bytes(f.last().value)));
    if (!c.extra_key.empty()) {
      ASSERT_TRUE(f.tree.insert(c.extra_key, c.extra_value));
    }
    // The missing entries are noticed after the loop over the entries and the garbage region while
    // decoding it. The short id fails earlier, in is_valid_allocator_state, with the same message.
    auto r = load_allocator_state(f.db.mem(), f.view());
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().to_string(), c.text) << c.what;
  }
}

TEST(AllocatorState, WithoutAnIdEntryTheStateIsNotValid) {
  Fixture f;
  // The tree needs some entry to be non-empty. Its four bytes are never decoded, since the
  // validity check looks up only the id.
  ASSERT_TRUE(f.tree.insert(key(AllocatorStateKind::RegionTracker), std::vector<uint8_t>(4)).has_value());
  EXPECT_EQ(is_valid_allocator_state(*f.db.mem(), f.view()), false);
}

}  // namespace
}  // namespace vorn
