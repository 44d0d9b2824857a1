// Transaction tracker under many threads: reads registering against advancing commits, writers taking turns on
// the write slot, savepoint syncs beside reads, and a close deferred to the thread that ends the writer.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "vorn/testing/fake_tracked_store.hpp"
#include "vorn/transaction_guard.hpp"
#include "vorn/transaction_tracker.hpp"

namespace vorn {
namespace {

using testing::FakeTrackedStore;
using T = TransactionId;
using S = SavepointId;

TEST(TransactionTrackerConcurrent, ReadsHoldTheirSnapshotWhileCommitsAdvance) {
  auto tracker = std::make_shared<TransactionTracker>(T{2});
  auto mem = std::make_shared<FakeTrackedStore>(1);
  constexpr int READERS = 6, ROUNDS = 1500;
  std::atomic<bool> stop{false};
  std::atomic<int> violations{0};

  std::thread committer([&] {
    for (uint64_t id = 2; !stop.load(); ++id) {
      mem->commit(id);
      // Commit asks which transactions are still referenced before it reuses pages.
      auto oldest = tracker->oldest_local_referenced_transaction();
      if (oldest && oldest->value > id) violations.fetch_add(1);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < READERS; ++r)
    readers.emplace_back([&] {
      for (int i = 0; i < ROUNDS; ++i) {
        auto read = db::TransactionGuard::allocate_read(tracker, mem);
        if (!read) {
          violations.fetch_add(1);
          continue;
        }
        const T mine = read->first.id();
        // While this read lives, its id stays referenced and nothing older than the oldest is reported.
        if (tracker->local_reference_count(mine) < 1) violations.fetch_add(1);
        auto oldest = tracker->oldest_local_referenced_transaction();
        if (!oldest || *oldest > mine) violations.fetch_add(1);
        if (i % 3 == 0) {
          auto nested = db::TransactionGuard::allocate_read(tracker, mem);
          if (!nested || nested->first.id() < mine) violations.fetch_add(1);
        }
      }
    });
  for (auto& t : readers) t.join();
  stop = true;
  committer.join();

  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(tracker->oldest_local_referenced_transaction(), std::nullopt);
  EXPECT_EQ(mem->mp_locks.load(), mem->mp_unlocks.load());
  EXPECT_GT(mem->mp_locks.load(), 0u);
}

TEST(TransactionTrackerConcurrent, WritersTakeTurnsWithIncreasingIds) {
  auto tracker = std::make_shared<TransactionTracker>(T{11});
  constexpr int WRITERS = 6, EACH = 300;
  std::atomic<int> inside{0};
  std::atomic<int> violations{0};
  std::mutex order_mutex;
  std::vector<uint64_t> order;  // ids in the order the slot was held

  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w)
    writers.emplace_back([&] {
      for (int i = 0; i < EACH; ++i) {
        auto slot = db::WriteSlot::take(tracker);
        if (inside.fetch_add(1) != 0) violations.fetch_add(1);
        if (i % 7 == 3) {  // a begin that fails before it has an id
          inside.fetch_sub(1);
          continue;
        }
        const T id = tracker->issue_write_transaction_id(T{10});
        {
          std::lock_guard<std::mutex> g(order_mutex);
          order.push_back(id.value);
        }
        auto guard = db::TransactionGuard::new_write(id, nullptr, std::move(slot));
        if (tracker->write_slot_state() != WriteSlotState{WriteSlotKind::Live, id}) violations.fetch_add(1);
        inside.fetch_sub(1);
      }
    });
  for (auto& t : writers) t.join();

  EXPECT_EQ(violations.load(), 0);
  // Ids rise in the order the slot was held, one at a time, none reused.
  ASSERT_FALSE(order.empty());
  for (size_t i = 1; i < order.size(); ++i) ASSERT_EQ(order[i], order[i - 1] + 1);
  EXPECT_EQ(order.front(), 12u);
  EXPECT_EQ(tracker->last_transaction_id(), T{order.back()});
  EXPECT_EQ(tracker->write_slot_state().kind, WriteSlotKind::Free);
}

TEST(TransactionTrackerConcurrent, SecondWriterWaitsForTheFirstSlot) {
  auto tracker = std::make_shared<TransactionTracker>(T{1});
  std::atomic<bool> first_released{false};
  std::atomic<bool> second_saw_release{false};
  T first_id, second_id;

  auto first_slot = db::WriteSlot::take(tracker);
  first_id = tracker->issue_write_transaction_id(T{0});
  std::thread second([&] {
    auto slot = db::WriteSlot::take(tracker);  // blocks until the first slot is dropped
    second_saw_release = first_released.load();
    second_id = tracker->issue_write_transaction_id(T{0});
    auto guard = db::TransactionGuard::new_write(second_id, nullptr, std::move(slot));
  });
  {
    auto guard = db::TransactionGuard::new_write(first_id, nullptr, std::move(first_slot));
    std::this_thread::yield();
    first_released = true;
  }
  second.join();
  EXPECT_TRUE(second_saw_release.load());
  EXPECT_GT(second_id, first_id);
}

TEST(TransactionTrackerConcurrent, DeferredCloseRunsOnTheWritersThreadOnce) {
  auto tracker = std::make_shared<TransactionTracker>(T{1});
  std::atomic<int> runs{0};
  std::thread::id ran_on;
  std::atomic<bool> slot_taken{false}, deferred{false};

  std::thread writer([&] {
    auto slot = db::WriteSlot::take(tracker);
    const T id = tracker->issue_write_transaction_id(T{0});
    auto guard = db::TransactionGuard::new_write(id, nullptr, std::move(slot));
    slot_taken = true;
    while (!deferred.load()) std::this_thread::yield();
  });
  while (!slot_taken.load()) std::this_thread::yield();
  // The database is dropped on this thread while the writer is live.
  EXPECT_TRUE(tracker->defer_close_if_write_transaction_live([&](TransactionTracker&) {
    ran_on = std::this_thread::get_id();
    runs.fetch_add(1);
  }));
  const std::thread::id writer_id = writer.get_id();
  deferred = true;
  writer.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ran_on, writer_id);
  EXPECT_FALSE(tracker->defer_close_if_write_transaction_live([&](TransactionTracker&) { runs.fetch_add(1); }));
  EXPECT_EQ(runs.load(), 1);
}

TEST(TransactionTrackerConcurrent, SavepointSyncsBesideReads) {
  auto tracker = std::make_shared<TransactionTracker>(T{10});
  auto mem = std::make_shared<FakeTrackedStore>(5);
  const std::map<S, T> maps[] = {
      {{S{1}, T{5}}, {S{2}, T{6}}},
      {{S{2}, T{6}}, {S{3}, T{5}}},
      {{S{1}, T{7}}},
      {},
  };
  std::atomic<bool> stop{false};
  std::atomic<int> violations{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto read = db::TransactionGuard::allocate_read(tracker, mem);
        if (!read || tracker->local_reference_count(read->first.id()) < 1) violations.fetch_add(1);
        (void)tracker->oldest_savepoint_excluding({S{2}});
      }
    });
  for (int round = 0; round < 400; ++round) {
    ASSERT_TRUE(tracker->sync_persistent_savepoints(maps[round % 4]));
    if (round % 4 == 1) {
      // A savepoint stored by this writer and rolled back by its abort.
      tracker->deallocate_persistent_savepoint(S{3}, T{5});
      ASSERT_TRUE(tracker->sync_persistent_savepoints(maps[1]));
    }
  }
  stop = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(violations.load(), 0);
  // The last map was empty: only reads could have held references, and they are gone.
  EXPECT_EQ(tracker->oldest_local_referenced_transaction(), std::nullopt);
  EXPECT_EQ(tracker->persistent_reference_count(T{5}), 0u);
  EXPECT_FALSE(tracker->any_savepoint_exists());
  EXPECT_EQ(mem->mp_locks.load(), mem->mp_unlocks.load());
}

}  // namespace
}  // namespace vorn
