// Transaction tracker and its tokens on one thread: ids, write slot states, reference counts, savepoints,
// non-durable commits, deferred close, failures and broken invariants.
#include "vorn/transaction_tracker.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "vorn/testing/fake_tracked_store.hpp"
#include "vorn/transaction_guard.hpp"
#include "vorn/tree_store/page_store/in_memory_backend.hpp"
#include "vorn/tree_store/page_store/transactional_memory.hpp"

namespace vorn {
namespace {

using testing::FakeTrackedStore;
using T = TransactionId;
using S = SavepointId;
using tree_store::page_store::TransactionalMemory;
// Checked at compile time: the fake must satisfy the same concept as the engine's page store, so a
// change to the concept that breaks either one stops the build before any test runs.
static_assert(TrackedPageStore<FakeTrackedStore>);
static_assert(TrackedPageStore<TransactionalMemory>);

// Follows the id counter, which starts at 11. Each issued id is one more than the larger of the
// counter and the floor passed in: max(11, 10) + 1 = 12 for the opening transaction, then max(12,
// 10) + 1 = 13 for the first one of the application.
TEST(TransactionTracker, IdSequenceAfterOpening) {
  const uint64_t last_committed = 10;
  TransactionTracker tracker(T{last_committed + 1});
  // Opening begins and aborts one write transaction.
  tracker.take_write_slot();
  EXPECT_EQ(tracker.issue_write_transaction_id(T{last_committed}), T{12});
  // A writer that has an id leaves in two steps: Live to Finalizing here, then Finalizing to Free
  // in the call below.
  tracker.begin_finalizing();
  tracker.end_write_transaction();
  // The application's first write transaction.
  tracker.take_write_slot();
  // The slot is held but carries no id yet, so the expected state has an empty optional.
  EXPECT_EQ(tracker.write_slot_state(), (WriteSlotState{WriteSlotKind::Initializing, {}}));
  EXPECT_EQ(tracker.issue_write_transaction_id(T{last_committed}), T{13});
  EXPECT_EQ(tracker.write_slot_state(), (WriteSlotState{WriteSlotKind::Live, T{13}}));
  tracker.reserve_transaction_id(T{14}, T{13});  // a second, internal commit of the same transaction
  // Reserving 14 moves the counter but not the owner: the slot still names 13, the id the writer
  // began with.
  EXPECT_EQ(tracker.write_slot_state(), (WriteSlotState{WriteSlotKind::Live, T{13}}));
  EXPECT_EQ(tracker.last_transaction_id(), T{14});
  tracker.begin_finalizing();
  EXPECT_EQ(tracker.write_slot_state().kind, WriteSlotKind::Finalizing);
  tracker.end_write_transaction();
  EXPECT_EQ(tracker.write_slot_state().kind, WriteSlotKind::Free);
  // A floor above the counter wins; aborted ids are never reused.
  tracker.take_write_slot();
  // max(14, 40) + 1 = 41, so a store that is ahead of the counter pulls it forward.
  EXPECT_EQ(tracker.issue_write_transaction_id(T{40}), T{41});
  tracker.begin_finalizing();
  tracker.end_write_transaction();
  tracker.take_write_slot();
  // max(41, 3) + 1 = 42: a low floor cannot pull the counter back.
  EXPECT_EQ(tracker.issue_write_transaction_id(T{3}), T{42});
}

// A slot dropped before an id was issued goes straight from Initializing to Free, without
// Finalizing, and uses up no id. That is why the next writer still gets 2, one above the starting
// counter of 1.
TEST(TransactionTracker, WriterFailingWhileBeginningFreesTheSlot) {
  auto tracker = std::make_shared<TransactionTracker>(T{1});
  {
    auto slot = db::WriteSlot::take(tracker);
    EXPECT_EQ(tracker->write_slot_state().kind, WriteSlotKind::Initializing);
    // The begin fails here (for example a failed backend): the slot is dropped while initializing.
  }
  EXPECT_EQ(tracker->write_slot_state().kind, WriteSlotKind::Free);
  // Taking a held slot waits for its holder. With one thread nobody could release it, so a slot
  // leaked above would show up as a hang here, not as a failed expectation.
  auto slot = db::WriteSlot::take(tracker);  // does not block
  const TransactionId id = tracker->issue_write_transaction_id(T{0});
  EXPECT_EQ(id, T{2});
  // From here the guard owns the slot, and its destructor ends the writer when the test returns.
  auto guard = db::TransactionGuard::new_write(id, nullptr, std::move(slot));
}

// Reads of the same commit share one counter under its id. The store is locked for other processes
// on the step from 0 to 1 and unlocked on the step from 1 to 0, so five reads cause one lock and
// one unlock.
TEST(TransactionTracker, ManyReadsOfOneCommit) {
  TransactionTracker tracker(T{8});
  FakeTrackedStore mem(7);
  EXPECT_EQ(tracker.oldest_local_referenced_transaction(), std::nullopt);
  for (uint64_t i = 1; i <= 5; ++i) {
    auto snap = tracker.register_read_transaction(mem);
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->transaction_id, T{7});
    EXPECT_EQ(tracker.local_reference_count(T{7}), i);
  }
  EXPECT_EQ(mem.mp_locks, 1u);  // only the first reference locks it for other processes
  // The index is unsigned: the loop ends when it reaches 0, before a further decrement could wrap.
  // The oldest id is checked before each release, so even the last round still sees 7.
  for (uint64_t i = 5; i >= 1; --i) {
    EXPECT_EQ(tracker.oldest_local_referenced_transaction(), T{7});
    tracker.deallocate_read_transaction(mem, T{7});
    EXPECT_EQ(tracker.local_reference_count(T{7}), i - 1);
  }
  EXPECT_EQ(tracker.oldest_local_referenced_transaction(), std::nullopt);
  EXPECT_EQ(mem.mp_unlocks, 1u);
}

// A commit does not move a read that is already registered. The first read stays on 3 while the
// second one sees 5, so the oldest reference is 3 until the first is released and only then
// becomes 5.
TEST(TransactionTracker, OldestReferenceFollowsCommits) {
  TransactionTracker tracker(T{4});
  FakeTrackedStore mem(3);
  ASSERT_TRUE(tracker.register_read_transaction(mem));
  mem.commit(5);
  ASSERT_TRUE(tracker.register_read_transaction(mem));
  EXPECT_EQ(tracker.oldest_local_referenced_transaction(), T{3});
  tracker.deallocate_read_transaction(mem, T{3});
  EXPECT_EQ(tracker.oldest_local_referenced_transaction(), T{5});
}

// Makes each of the three store calls fail in turn and checks the count of transaction 2 after
// every attempt. A reference left behind by a failed registration has no owner to release it and
// would keep that transaction referenced.
TEST(TransactionTracker, FailedRegistrationsLeaveNoReference) {
  TransactionTracker tracker(T{3});
  FakeTrackedStore mem(2);
  struct Case {
    std::atomic<bool>* flag;
    StorageErrorKind want;
    bool fails_non_durable;  // a non-durable commit reads no snapshot
  };
  // Each flag is paired with the error kind the caller must receive unchanged. The snapshot flag
  // is the one case skipped for non-durable commits.
  const Case cases[] = {{&mem.fail_header, StorageErrorKind::PreviousIo, true},
                        {&mem.fail_snapshot, StorageErrorKind::DatabaseClosed, false},
                        {&mem.fail_mp_lock, StorageErrorKind::Unsupported, true}};
  for (const auto& c : cases) {
    c.flag->store(true);
    auto r = tracker.register_read_transaction(mem);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.want);
    EXPECT_EQ(tracker.local_reference_count(T{2}), 0u);
    if (c.fails_non_durable) {
      // Commit 9 would hold a reference on transaction 2 and be listed as unprocessed; after the
      // failure neither may remain. The reference is checked below, the listing after the loop.
      auto nd = tracker.register_non_durable_commit(mem, T{9}, T{2}, true);
      ASSERT_FALSE(nd.has_value());
      EXPECT_EQ(nd.error().kind(), c.want);
    }
    EXPECT_EQ(tracker.local_reference_count(T{2}), 0u);
    EXPECT_EQ(tracker.oldest_local_referenced_transaction(), std::nullopt);
    // Reset so that the next case fails through its own flag alone.
    c.flag->store(false);
  }
  EXPECT_FALSE(tracker.is_unprocessed_non_durable_commit(T{9}));
  // Errors returned as values leave the tracker usable, unlike an exception thrown under its lock,
  // which the next test covers.
  EXPECT_TRUE(tracker.register_read_transaction(mem).has_value());
}

// An exception that unwinds while the tracker's lock is held poisons it: the state may be half
// changed, so later calls return LockPoisoned instead of working on it.
TEST(TransactionTracker, PoisonedLockIsReportedWithItsLocation) {
  TransactionTracker tracker(T{3});
  FakeTrackedStore mem(2);
  mem.throw_snapshot = true;
  EXPECT_THROW((void)tracker.register_read_transaction(mem), std::runtime_error);  // unwinds inside the lock
  // The store works again from here on, so the error below can only come from the poisoned lock.
  mem.throw_snapshot = false;
  auto r = tracker.register_read_transaction(mem);
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().kind(), StorageError::LockPoisoned);
  ASSERT_NE(r.error().location(), nullptr);
  EXPECT_NE(r.error().location()->file.find("transaction_tracker.hpp"), std::string::npos);
  EXPECT_GT(r.error().location()->line, 0u);
  // The poison belongs to the tracker and not to the call that threw, so a different operation
  // reports it too.
  EXPECT_EQ(tracker.register_non_durable_commit(mem, T{5}, T{2}, false).error().kind(), StorageError::LockPoisoned);
}

// The map given to a sync is the complete wanted state, not a list of additions. Each savepoint in
// it holds one reference on its transaction, and savepoints absent from the next map lose theirs.
TEST(TransactionTracker, PersistentSavepointsSync) {
  TransactionTracker tracker(T{20});
  EXPECT_FALSE(tracker.any_savepoint_exists());
  ASSERT_TRUE(tracker.sync_persistent_savepoints({{S{1}, T{5}}, {S{2}, T{5}}, {S{3}, T{7}}}));
  EXPECT_TRUE(tracker.any_savepoint_exists());
  for (uint64_t id : {1, 2, 3}) EXPECT_TRUE(tracker.is_persistent_savepoint(S{id}));
  EXPECT_EQ(tracker.savepoint_transaction(S{3}), T{7});
  // Savepoints 1 and 2 both preserve transaction 5, hence 2. The local count includes the
  // persistent references, so without reads the two counts are equal.
  EXPECT_EQ(tracker.local_reference_count(T{5}), 2u);
  EXPECT_EQ(tracker.persistent_reference_count(T{5}), 2u);
  EXPECT_EQ(tracker.local_reference_count(T{7}), 1u);
  EXPECT_EQ(tracker.oldest_local_referenced_transaction(), T{5});

  // Syncing again with the same map changes nothing.
  ASSERT_TRUE(tracker.sync_persistent_savepoints({{S{1}, T{5}}, {S{2}, T{5}}, {S{3}, T{7}}}));
  EXPECT_EQ(tracker.local_reference_count(T{5}), 2u);

  // 1 is gone, 3 now preserves another transaction, 4 is new.
  ASSERT_TRUE(tracker.sync_persistent_savepoints({{S{2}, T{5}}, {S{3}, T{8}}, {S{4}, T{9}}}));
  EXPECT_EQ(tracker.savepoint_transaction(S{1}), std::nullopt);
  EXPECT_FALSE(tracker.is_persistent_savepoint(S{1}));
  EXPECT_EQ(tracker.savepoint_transaction(S{3}), T{8});
  // Only savepoint 2 still preserves 5, so its count falls from 2 to 1. Savepoint 3 moved its
  // reference from 7 to 8, which leaves 7 at zero.
  EXPECT_EQ(tracker.local_reference_count(T{5}), 1u);
  EXPECT_EQ(tracker.persistent_reference_count(T{5}), 1u);
  EXPECT_EQ(tracker.local_reference_count(T{7}), 0u);
  EXPECT_EQ(tracker.persistent_reference_count(T{7}), 0u);
  EXPECT_EQ(tracker.local_reference_count(T{8}), 1u);
  EXPECT_EQ(tracker.local_reference_count(T{9}), 1u);

  EXPECT_EQ(tracker.oldest_savepoint_excluding({}), (std::pair{S{2}, T{5}}));
  // Leaving out savepoint 2 makes 3 the lowest remaining id, paired with the transaction it
  // preserves after the second sync, 8 and not 7.
  EXPECT_EQ(tracker.oldest_savepoint_excluding({S{2}}), (std::pair{S{3}, T{8}}));
  EXPECT_EQ(tracker.oldest_savepoint_excluding({S{2}, S{3}, S{4}}), std::nullopt);

  // Invalidating keeps the references; deallocating a persistent savepoint drops its reference.
  const S invalid[] = {S{4}};
  tracker.invalidate_savepoints(invalid);
  EXPECT_EQ(tracker.savepoint_transaction(S{4}), std::nullopt);
  EXPECT_EQ(tracker.local_reference_count(T{9}), 1u);
  tracker.deallocate_persistent_savepoint(S{3}, T{8});
  EXPECT_EQ(tracker.savepoint_transaction(S{3}), std::nullopt);
  EXPECT_EQ(tracker.local_reference_count(T{8}), 0u);
  EXPECT_EQ(tracker.persistent_reference_count(T{8}), 0u);
  tracker.remove_savepoint_registration(S{2});
  EXPECT_FALSE(tracker.is_persistent_savepoint(S{2}));
  // None is left: 1 went with the sync, 4 was invalidated, 3 was deallocated and 2 has just lost
  // its registration.
  EXPECT_FALSE(tracker.any_savepoint_exists());

  tracker.restore_savepoint_counter_state(S{12});
  // Restoring only raises the counter: 4 after 12 leaves 12, so ids already handed out are not
  // issued again.
  tracker.restore_savepoint_counter_state(S{4});
  EXPECT_EQ(tracker.next_savepoint_id(), S{12});
}

// The lock for other processes depends on references beyond the persistent ones. With one
// savepoint on 5, two reads take the count 1, 2, 3 and lock at 2; releasing them takes it 3, 2, 1
// and unlocks at 1, not at 0.
TEST(TransactionTracker, ReadsOnTopOfPersistentReferences) {
  TransactionTracker tracker(T{20});
  FakeTrackedStore mem(5);
  ASSERT_TRUE(tracker.sync_persistent_savepoints({{S{1}, T{5}}}));
  EXPECT_EQ(mem.mp_locks, 0u);  // savepoint references never lock for other processes
  ASSERT_TRUE(tracker.register_read_transaction(mem));
  EXPECT_EQ(mem.mp_locks, 1u);  // first reference beyond the persistent ones
  ASSERT_TRUE(tracker.register_read_transaction(mem));
  EXPECT_EQ(mem.mp_locks, 1u);
  tracker.deallocate_read_transaction(mem, T{5});
  EXPECT_EQ(mem.mp_unlocks, 0u);
  tracker.deallocate_read_transaction(mem, T{5});
  EXPECT_EQ(mem.mp_unlocks, 1u);  // back to the persistent count
  // The remaining reference belongs to savepoint 1, so transaction 5 stays the oldest.
  EXPECT_EQ(tracker.local_reference_count(T{5}), 1u);
  EXPECT_EQ(tracker.oldest_local_referenced_transaction(), T{5});
}

// A non-durable commit holds a reference on the earlier transaction named in the call, here 15,
// until the pending commits are cleared. The last argument decides whether it is also listed as
// unprocessed.
TEST(TransactionTracker, NonDurableCommits) {
  TransactionTracker tracker(T{30});
  FakeTrackedStore mem(20);
  ASSERT_TRUE(tracker.register_non_durable_commit(mem, T{20}, T{15}, true));
  ASSERT_TRUE(tracker.register_non_durable_commit(mem, T{21}, T{15}, false));
  EXPECT_EQ(tracker.local_reference_count(T{15}), 2u);
  EXPECT_TRUE(tracker.is_unprocessed_non_durable_commit(T{20}));
  EXPECT_FALSE(tracker.is_unprocessed_non_durable_commit(T{21}));
  EXPECT_EQ(tracker.oldest_unprocessed_non_durable_commit(), T{20});
  // Commit 20 is pending, but no read refers to it yet.
  EXPECT_EQ(tracker.oldest_live_read_nondurable_transaction(), std::nullopt);
  ASSERT_TRUE(tracker.register_read_transaction(mem));  // reads the non-durable commit 20
  EXPECT_EQ(tracker.oldest_live_read_nondurable_transaction(), T{20});
  // 15 is older than the read's 20 and is held by the two pending commits, not by any read.
  EXPECT_EQ(tracker.oldest_local_referenced_transaction(), T{15});

  tracker.mark_non_durable_freed_pages_processed(T{20});
  EXPECT_EQ(tracker.oldest_unprocessed_non_durable_commit(), std::nullopt);
  ASSERT_TRUE(tracker.register_non_durable_commit(mem, T{22}, T{15}, true));
  ASSERT_TRUE(tracker.register_non_durable_commit(mem, T{23}, T{15}, true));
  const T done[] = {T{22}, T{23}};
  // The same call also accepts several ids at once. Marking changes the unprocessed list only; the
  // references on 15 stay.
  tracker.mark_non_durable_freed_pages_processed(done);
  EXPECT_EQ(tracker.oldest_unprocessed_non_durable_commit(), std::nullopt);

  // Drops the references of all four commits, 20 to 23, so 15 falls from 4 to 0, whether or not
  // they had been marked processed.
  tracker.clear_pending_non_durable_commits(mem);
  EXPECT_EQ(tracker.local_reference_count(T{15}), 0u);
  // The read of 20 is still registered, but 20 no longer counts as a non-durable commit. The
  // read's own reference keeps 20 as the oldest below.
  EXPECT_EQ(tracker.oldest_live_read_nondurable_transaction(), std::nullopt);
  EXPECT_EQ(tracker.oldest_local_referenced_transaction(), T{20});
}

// With no live writer the call returns false and drops the callback, so the caller has to close by
// itself. With a live writer it returns true and the callback runs when that writer ends.
TEST(TransactionTracker, DeferredCloseRunsWhenTheWriterEnds) {
  auto tracker = std::make_shared<TransactionTracker>(T{1});
  std::vector<int> closes;
  EXPECT_FALSE(tracker->defer_close_if_write_transaction_live([&](TransactionTracker&) { closes.push_back(0); }));
  EXPECT_FALSE(tracker->has_deferred_close());
  {
    auto slot = db::WriteSlot::take(tracker);
    const TransactionId id = tracker->issue_write_transaction_id(T{0});
    auto guard = db::TransactionGuard::new_write(id, std::make_shared<int>(1), std::move(slot));
    EXPECT_TRUE(tracker->defer_close_if_write_transaction_live([&](TransactionTracker&) { closes.push_back(1); }));
    // A later request replaces the stored one: only 2 ends up in the list, so the close runs once
    // however often it was deferred.
    EXPECT_TRUE(tracker->defer_close_if_write_transaction_live([&](TransactionTracker& t) {
      EXPECT_EQ(&t, tracker.get());
      EXPECT_EQ(t.write_slot_state().kind, WriteSlotKind::Free);  // runs after the slot is freed
      closes.push_back(2);
    }));
    EXPECT_TRUE(closes.empty());
  }
  EXPECT_EQ(closes, std::vector<int>{2});
  EXPECT_FALSE(tracker->has_deferred_close());
}

// Passed to a guard as its writer lock; the destructor records the slot state at that moment,
// which makes the order of release visible to the test. It keeps references, so the log and the
// tracker must outlive it.
struct FakeWriterLock {
  explicit FakeWriterLock(std::vector<std::string>& log, TransactionTracker& t) : log(log), tracker(t) {}
  ~FakeWriterLock() {
    log.push_back(tracker.write_slot_state().kind == WriteSlotKind::Finalizing ? "writer lock released, finalizing"
                                                                              : "writer lock released, other");
  }
  std::vector<std::string>& log;
  TransactionTracker& tracker;
};

// Covers what the guard releases and when: a read gives back its reference once, even after a
// move, and a writer drops its lock before the slot becomes free.
TEST(TransactionGuards, ReadWriteAndUntracked) {
  auto tracker = std::make_shared<TransactionTracker>(T{10});
  auto mem = std::make_shared<FakeTrackedStore>(9);
  {
    auto read = db::TransactionGuard::allocate_read(tracker, mem);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->first.id(), T{9});
    EXPECT_EQ(read->second.transaction_id, T{9});
    EXPECT_EQ(tracker->local_reference_count(T{9}), 1u);
    // A second release by the emptied guard would hit a count of zero, which stops the process.
    db::TransactionGuard moved = std::move(read->first);  // the moved-from guard releases nothing
    EXPECT_FALSE(read->first.is_tracked());
    EXPECT_EQ(tracker->local_reference_count(T{9}), 1u);
  }
  EXPECT_EQ(tracker->local_reference_count(T{9}), 0u);

  mem->fail_snapshot = true;
  auto failed = db::TransactionGuard::allocate_read(tracker, mem);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StorageError::DatabaseClosed);
  mem->fail_snapshot = false;

  std::vector<std::string> log;
  {
    auto slot = db::WriteSlot::take(tracker);
    const TransactionId id = tracker->issue_write_transaction_id(T{9});
    // The guard receives the only owner of the lock object, so the object dies exactly when the
    // guard lets go of it.
    auto guard = db::TransactionGuard::new_write(id, std::make_shared<FakeWriterLock>(log, *tracker), std::move(slot));
    EXPECT_EQ(guard.id(), T{11});
    EXPECT_EQ(tracker->write_slot_state(), (WriteSlotState{WriteSlotKind::Live, T{11}}));
  }
  // A single entry shows the lock was released once, while the slot was Finalizing. If the slot
  // were freed first, the next writer could start while this lock was still held.
  EXPECT_EQ(log, std::vector<std::string>{"writer lock released, finalizing"});
  EXPECT_EQ(tracker->write_slot_state().kind, WriteSlotKind::Free);

  auto untracked = db::TransactionGuard::untracked();
  EXPECT_FALSE(untracked.is_tracked());
}

// Repeats the basic checks on the engine's own page store over an in-memory backend, since the
// fake cannot show that the real snapshot carries the committed id.
TEST(TransactionGuards, ReadsOfTheEnginesPageStore) {
  auto opened = TransactionalMemory::open(std::make_unique<tree_store::page_store::InMemoryBackend>(), true, 4096,
                                          std::nullopt, 1 << 20);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  std::shared_ptr<TransactionalMemory> mem = *opened;
  const TransactionId committed = mem->get_last_committed_transaction_id();
  // The counter starts one past the last commit, as in the id sequence test above.
  auto tracker = std::make_shared<TransactionTracker>(committed.next());
  {
    auto first = db::TransactionGuard::allocate_read(tracker, mem);
    auto second = db::TransactionGuard::allocate_read(tracker, mem);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->first.id(), committed);
    EXPECT_EQ(first->second.id, committed);
    EXPECT_EQ(tracker->local_reference_count(committed), 2u);
    EXPECT_EQ(tracker->oldest_local_referenced_transaction(), committed);
  }
  EXPECT_EQ(tracker->oldest_local_referenced_transaction(), std::nullopt);
  // Passes the store itself, not the shared pointer that the guards need; the commit's reference
  // lands on the last committed transaction.
  ASSERT_TRUE(tracker->register_non_durable_commit(*mem, committed.next(), committed, true));
  EXPECT_EQ(tracker->local_reference_count(committed), 1u);
  tracker->clear_pending_non_durable_commits(*mem);
  EXPECT_EQ(tracker->local_reference_count(committed), 0u);
}

// Each statement runs in a child process, so it builds its own tracker and cannot disturb the
// parent. The second argument is a pattern matched against the child's error output.
TEST(TransactionTrackerDeathTest, BrokenInvariantsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is a regular expression, so the parentheses of the call have to be escaped.
  EXPECT_DEATH((void)db::TransactionGuard::untracked().id(), "TransactionGuard::id\\(\\) called on an untracked guard");
  // No slot was taken, so the state is Free where Initializing is needed.
  EXPECT_DEATH(
      {
        TransactionTracker t(T{1});
        (void)t.issue_write_transaction_id(T{0});
      },
      "requires an initializing write slot");
  EXPECT_DEATH(
      {
        TransactionTracker t(T{1});
        (void)t.end_write_transaction();
      },
      "end_write_transaction requires");
  EXPECT_DEATH(
      {
        TransactionTracker t(T{1});
        FakeTrackedStore mem;
        t.deallocate_read_transaction(mem, T{1});
      },
      "unreferenced transaction");
  // The issued id is max(1, 0) + 1 = 2, so only 3 may be reserved next; 5 would leave a gap.
  EXPECT_DEATH(
      {
        TransactionTracker t(T{1});
        t.take_write_slot();
        (void)t.issue_write_transaction_id(T{0});
        t.reserve_transaction_id(T{5}, T{2});
      },
      "not the next id");
  // Savepoint 1 was never synced, so transaction 1 has no persistent reference to give back.
  EXPECT_DEATH(
      {
        TransactionTracker t(T{1});
        t.deallocate_persistent_savepoint(S{1}, T{1});
      },
      "holds no reference");
}

}  // namespace
}  // namespace vorn
