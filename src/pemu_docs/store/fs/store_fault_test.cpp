// Lost and partial writes: a failed commit puts the store in its failed state, a crash cut anywhere in a burst
// reopens to the last completed commit, and a failure between the rows of one operation undoes that operation.
#include <gtest/gtest.h>

#include "base/async/clock.hpp"
#include "pemu_docs/store/fs/store.hpp"
#include "pemu_docs/store/fs/store_instance.hpp"
#include "pemu_docs/store/fs/tables.hpp"
#include "pemu_docs/testing/store_fixture.hpp"
#include "vorn/testing/fault_backend.hpp"
#include "vorn/tree_store/page_store/in_memory_backend.hpp"

namespace pemu::docs::store::fs {
namespace {

using testing::at_rest_key;
using testing::bytes;
using testing::make_entry_bytes;

// Forwards to a shared backend, so the disk outlives the store that used it.
class Shared final : public vorn::StorageBackend {
 public:
  explicit Shared(std::shared_ptr<vorn::StorageBackend> d) : d_(std::move(d)) {}
  std::string debug() const override { return "Shared"; }
  vorn::IoResult<uint64_t> len() const override { return d_->len(); }
  vorn::IoResult<void> read(uint64_t o, std::span<uint8_t> out) const override { return d_->read(o, out); }
  vorn::IoResult<void> set_len(uint64_t l) override { return d_->set_len(l); }
  vorn::IoResult<void> sync_data() override { return d_->sync_data(); }
  vorn::IoResult<void> write(uint64_t o, std::span<const uint8_t> data) override { return d_->write(o, data); }
  vorn::IoResult<void> close() override { return {}; }

 private:
  std::shared_ptr<vorn::StorageBackend> d_;
};

struct FaultKeys {
  NamespaceSecret ns = testing::namespace_from_seed(2);
  Author author = testing::author_from_seed(2);
  SignedEntry entry(std::string_view key, uint64_t ts) const { return make_entry_bytes(ns, author, bytes(key), ts, "v"); }
};

TEST(DocsStoreFaults, FailedCommitGivesTheFailedStateUntilReopened) {
  FaultKeys k;
  auto inner = std::make_shared<vorn::tree_store::page_store::InMemoryBackend>();
  auto faulty = std::make_shared<vorn::testing::FaultyBackend>(inner);
  base::async::ManualClock clock;
  {
    auto store = Store::open_backend(std::make_unique<Shared>(faulty), at_rest_key(3), StoreOptions{&clock, {}});
    ASSERT_TRUE(store) << store.error().to_string();
    StoreInstance inst(k.ns.id(), **store);
    ASSERT_TRUE(inst.entry_put(k.entry("kept", 1)));
    ASSERT_TRUE((*store)->flush());
    ASSERT_TRUE(inst.entry_put(k.entry("lost", 2)));
    faulty->fail_nth(vorn::testing::FaultOp::Sync, 1, true);  // the next sync and every later one
    auto flushed = (*store)->flush();
    ASSERT_FALSE(flushed);
    EXPECT_TRUE((*store)->failed());
    // Every later write and flush names the lost commit.
    for (auto r : {inst.entry_put(k.entry("later", 3)), (*store)->import_author(k.author), (*store)->flush()}) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().to_string().find("a commit was lost"), std::string::npos) << r.error().to_string();
    }
    // What was committed stays readable.
    auto listed = testing::stored_entries(**store, k.ns.id());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(std::ranges::equal(listed[0].key(), bytes("kept")));
    faulty->heal();
  }
  auto reopened = Store::open_backend(std::make_unique<Shared>(inner), at_rest_key(3));
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_FALSE((*reopened)->failed());
  auto listed = testing::stored_entries(**reopened, k.ns.id());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(std::ranges::equal(listed[0].key(), bytes("kept")));
  ASSERT_TRUE(StoreInstance(k.ns.id(), **reopened).entry_put(k.entry("again", 4)));
  ASSERT_TRUE((*reopened)->flush());
}

// A burst of puts with a flush after every third; the disk is cut after each of its writes in turn.
TEST(DocsStoreFaults, CrashCutAtEveryWriteReopensToTheLastCompletedCommit) {
  FaultKeys k;
  constexpr int kPuts = 12;
  auto burst = [&](Store& store, std::vector<std::vector<SignedEntry>>& acked, std::vector<SignedEntry>& attempted) {
    StoreInstance inst(k.ns.id(), store);
    std::vector<SignedEntry> pending = acked.back();
    for (int i = 0; i < kPuts; ++i) {
      auto e = k.entry("k" + std::to_string(i % 8), 10 + i);
      if (!inst.entry_put(e)) return;
      std::erase_if(pending, [&](const SignedEntry& x) { return std::ranges::equal(x.key(), e.key()); });
      pending.push_back(e);
      if (i % 3 == 2) {
        attempted = pending;
        if (!store.flush()) return;
        acked.push_back(pending);
      }
    }
  };
  auto sorted = [](std::vector<SignedEntry> v) {
    std::ranges::sort(v, [](const SignedEntry& a, const SignedEntry& b) {
      return std::ranges::lexicographical_compare(a.entry.id.as_bytes(), b.entry.id.as_bytes());
    });
    return v;
  };
  base::async::ManualClock clock;  // never advanced: only the flushes commit
  uint64_t total = 0;
  {
    auto disk = std::make_shared<vorn::testing::CrashBackend>();
    auto store = Store::open_backend(std::make_unique<vorn::testing::SharedCrashDisk>(disk), at_rest_key(4),
                                     StoreOptions{&clock, {}});
    ASSERT_TRUE(store);
    const uint64_t start = disk->writes();
    std::vector<std::vector<SignedEntry>> acked{{}};
    std::vector<SignedEntry> attempted;
    burst(**store, acked, attempted);
    ASSERT_EQ(acked.size(), 5u);
    total = disk->writes() - start;
  }
  ASSERT_GT(total, 4u);
  for (uint64_t cut = 0; cut <= total; ++cut) {
    auto disk = std::make_shared<vorn::testing::CrashBackend>();
    std::vector<std::vector<SignedEntry>> acked{{}};
    std::vector<SignedEntry> attempted;
    {
      auto store = Store::open_backend(std::make_unique<vorn::testing::SharedCrashDisk>(disk), at_rest_key(4),
                                       StoreOptions{&clock, {}});
      ASSERT_TRUE(store);
      disk->cut_after_writes(disk->writes() + cut);
      burst(**store, acked, attempted);
    }
    auto reopened = Store::open_backend(std::make_unique<vorn::testing::CrashBackend>(disk->durable_image()), at_rest_key(4));
    ASSERT_TRUE(reopened) << "cut " << cut << ": " << reopened.error().to_string();
    const auto found = sorted(testing::stored_entries(**reopened, k.ns.id()));
    // The last acknowledged commit, or the one in flight when its commit point was passed before the cut.
    const bool last_acked = found == sorted(acked.back());
    const bool in_flight = acked.size() < 5 && found == sorted(attempted);
    EXPECT_TRUE(last_acked || in_flight) << "cut " << cut << ": " << found.size() << " entries, acked "
                                         << acked.back().size();
  }
}

TEST(DocsStoreFaults, FailureBetweenTheRowsOfAPutLeavesNoneOfThem) {
  FaultKeys k;
  for (uint64_t failing_row = 1; failing_row <= 3; ++failing_row) {
    auto store = Store::memory();
    StoreInstance inst(k.ns.id(), *store);
    const auto before = k.entry("a", 5), other = k.entry("b", 6), newer = k.entry("a", 9);
    ASSERT_TRUE(inst.entry_put(before));
    ASSERT_TRUE(inst.entry_put(other));
    store->fail_nth_write_for_testing(failing_row);
    auto put = inst.entry_put(newer);
    ASSERT_FALSE(put) << "row " << failing_row;
    EXPECT_FALSE(store->failed());
    // The earlier operations stay, in the same open transaction.
    auto a = store->get_exact(k.ns.id(), k.author.id(), bytes("a"), true);
    ASSERT_TRUE(a && *a);
    EXPECT_EQ(**a, before) << "row " << failing_row;
    auto t = store->tables();
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)->records.len(), 2u);
    EXPECT_EQ((*t)->records_by_key.len(), 2u);
    auto latest = (*t)->latest_by_author.get({k.ns.id().as_bytes(), k.author.id().as_bytes()});
    ASSERT_TRUE(latest && *latest);
    auto lv = (*latest)->value();
    ASSERT_TRUE(lv);
    EXPECT_EQ(std::get<0>(*lv), 6u) << "row " << failing_row;  // still the entry written last: b
    ASSERT_TRUE(store->flush());
    EXPECT_EQ(testing::stored_entries(*store, k.ns.id()), (std::vector{before, other}));
  }
}

// An undo that fails too cannot leave half an operation behind: the transaction is aborted and the store
// reports the loss of its pending changes.
TEST(DocsStoreFaults, FailedUndoAbortsAndSetsTheFailedState) {
  FaultKeys k;
  auto store = Store::memory();
  StoreInstance inst(k.ns.id(), *store);
  ASSERT_TRUE(inst.entry_put(k.entry("committed", 1)));
  ASSERT_TRUE(store->flush());
  ASSERT_TRUE(inst.entry_put(k.entry("pending", 2)));
  store->fail_nth_write_for_testing(2, true);
  auto put = inst.entry_put(k.entry("broken", 3));
  ASSERT_FALSE(put);
  EXPECT_TRUE(store->failed());
  auto later = store->import_author(k.author);
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().to_string().find("pending changes were aborted"), std::string::npos) << later.error().to_string();
  // Only the committed entry remains readable; neither the pending nor the broken one reached the file.
  auto listed = testing::stored_entries(*store, k.ns.id());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(std::ranges::equal(listed[0].key(), bytes("committed")));
}

TEST(DocsStoreFaults, FailedPrefixRemovalIsUndone) {
  FaultKeys k;
  auto store = Store::memory();
  StoreInstance inst(k.ns.id(), *store);
  for (auto key : {"p", "pa", "pb", "q"}) ASSERT_TRUE(inst.entry_put(k.entry(key, 3)));
  store->fail_nth_write_for_testing(1);
  auto removed = inst.remove_prefix_filtered(RecordIdentifier::make(k.ns.id(), k.author.id(), bytes("p")),
                                             [](const Record&) { return true; });
  ASSERT_FALSE(removed);
  EXPECT_EQ(testing::stored_entries(*store, k.ns.id()).size(), 4u);
  auto again = inst.remove_prefix_filtered(RecordIdentifier::make(k.ns.id(), k.author.id(), bytes("p")),
                                           [](const Record&) { return true; });
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 3u);
  EXPECT_EQ(testing::stored_entries(*store, k.ns.id()).size(), 1u);
}

}  // namespace
}  // namespace pemu::docs::store::fs
