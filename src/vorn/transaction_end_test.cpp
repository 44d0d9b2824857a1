// The end of a write transaction: commit and abort free the write slot (running a deferred close), table handles
// and calls that outlive the transaction are refused, and a failed trim after the commit point is a cleanup error.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "vorn/db.hpp"
#include "vorn/db_internals.hpp"
#include "vorn/transaction_internals.hpp"
#include "vorn/multimap_table.hpp"
#include "vorn/table.hpp"
#include "vorn/testing/txn_db.hpp"
#include "vorn/table_tree.hpp"
#include "vorn/tree_store/page_store/page_allocator.hpp"

namespace vorn {
namespace {

using testing::FaultOp;
using testing::TxnDb;
using U64 = Integer<uint64_t>;

// Ends write transactions in different ways and checks what the handles, the transaction object
// and the database do afterwards. EndTest runs its cases once with a commit and once with an
// abort; StaleHandleTest ends the transaction while a table handle is still held, by a refused
// commit, an abort or destruction. Most cases then start another transaction or reopen the
// database, to show that the ended one blocks nothing. The last test makes the truncation inside a
// commit fail and reads the data back after reopening.
constexpr std::string_view COMPLETED = "The transaction has already been committed or aborted";

// Both the kind and the exact text are checked, so rewording the message breaks these tests.
void expect_completed(const StorageError& e) {
  EXPECT_EQ(e.kind(), StorageError::TransactionCompleted);
  EXPECT_EQ(e.to_string(), COMPLETED);
}

enum class End { Commit, Abort };

// Ends the transaction as asked; true when that succeeded.
bool end(WriteTransaction& txn, End how) {
  if (how == End::Abort) return txn.abort().has_value();
  // A commit that carries a cleanup error still has a value, so it counts as a success here.
  return txn.commit().has_value();
}

class EndTest : public ::testing::TestWithParam<End> {};

// The object in `first` is kept alive on purpose: the slot must come free through commit or abort,
// not through the destructor. The rows tell the two apart at the end: after a commit keys 1 and 2
// are there, after an abort only key 2.
TEST_P(EndTest, FreesTheWriteSlotBeforeTheTransactionIsDropped) {
  TxnDb t;
  t.open();
  auto first = t.db().begin_write();
  ASSERT_TRUE(first.has_value());
  {
    // The inner block closes the table handle in time; with it open the commit would be refused.
    auto table = open_table<U64, U64>(**first, "t");
    ASSERT_TRUE(table.has_value());
    ASSERT_TRUE(table->insert(1, 10).has_value());
  }
  ASSERT_TRUE(end(**first, GetParam()));
  // A second begin_write on this thread would wait for ever on a slot still held.
  ASSERT_EQ(db::DatabaseInternals::tracker(t.db())->write_slot_state().kind, WriteSlotKind::Free);
  auto second = t.db().begin_write();
  ASSERT_TRUE(second.has_value());
  {
    auto table = open_table<U64, U64>(**second, "t");
    ASSERT_TRUE(table.has_value());
    ASSERT_TRUE(table->insert(2, 20).has_value());
  }
  ASSERT_TRUE((*second)->commit().has_value());
  first->reset();
  second->reset();
  auto read = t.db().begin_read();
  auto table = open_table<U64, U64>(**read, "t");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->len(), GetParam() == End::Commit ? 2u : 1u);
}

// Drops the database handle while a write transaction is running, so the close has to wait for the
// transaction's end. Opening the same file again, with the ended transaction object still alive,
// shows that the close has happened by then.
TEST_P(EndTest, ADatabaseDroppedMeanwhileIsClosedAndUnlockedThen) {
  // The process id keeps test runs side by side apart; the commit and abort cases may share the
  // name, so leftovers are removed first.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vorn_end_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "db").string();
  {
    // A first database commits "kept" and closes, so that after an abort the list has one table to
    // show and "late" is clearly missing.
    auto created = db::Database::create(file);
    ASSERT_TRUE(created.has_value());
    auto w = (*created)->begin_write();
    ASSERT_TRUE(w.has_value());
    {
      auto table = open_table<U64, U64>(**w, "kept");
      ASSERT_TRUE(table->insert(7, 70).has_value());
    }
    ASSERT_TRUE((*w)->commit().has_value());
  }
  auto d = db::Database::create(file);
  ASSERT_TRUE(d.has_value());
  auto txn = (*d)->begin_write();
  ASSERT_TRUE(txn.has_value());
  d->reset();  // deferred: the write transaction holds the slot
  {
    auto table = open_table<U64, U64>(**txn, "late");
    ASSERT_TRUE(table->insert(1, 1).has_value());
  }
  ASSERT_TRUE(end(**txn, GetParam()));
  {
    // The transaction object still exists; the file is closed and its lock released all the same.
    auto reopened = db::Database::create(file);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
    // Saved means the deferred close stored its allocator state, so this open did not have to
    // rebuild it.
    EXPECT_EQ((*reopened)->allocator_state_source(), db::AllocatorStateSource::Saved) << "the close was clean";
    auto read = (*reopened)->begin_read();
    auto names = (*read)->list_tables();
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, GetParam() == End::Commit ? (std::vector<std::string>{"kept", "late"})
                                                : (std::vector<std::string>{"kept"}));
  }
  // The ended transaction is destroyed only here, after the reopened database has closed.
  txn->reset();
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(CommitOrAbort, EndTest, ::testing::Values(End::Commit, End::Abort));

// How a transaction ends while a table handle of it is still held.
enum class HandleOutlives { RefusedCommit, Abort, DroppedTransaction };

class StaleHandleTest : public ::testing::TestWithParam<HandleOutlives> {};

// Leaves the transaction ended in each case, though the first reports an error. The ASSERT macros
// return only from this helper, not from the calling test.
void end_under_handle(std::unique_ptr<WriteTransaction>& txn, HandleOutlives how) {
  switch (how) {
    case HandleOutlives::RefusedCommit: {
      // The open handle makes commit abort the transaction and report it as poisoned, so it is
      // over although the commit failed.
      auto c = txn->commit();
      ASSERT_FALSE(c.has_value());
      EXPECT_EQ(c.error().kind(), CommitError::TransactionPoisoned);
      break;
    }
    case HandleOutlives::Abort: ASSERT_TRUE(txn->abort().has_value()); break;
    // Here the handle outlives the transaction object itself, so its later calls cannot count on
    // that object being there.
    case HandleOutlives::DroppedTransaction: txn.reset(); break;
  }
}

// Reads must fail as well as writes: get(1) may return neither the row inserted before the end nor
// "absent", since either would look like an answer about a live table.
TEST_P(StaleHandleTest, EveryCallThroughATableHandleIsAnError) {
  TxnDb t;
  t.open();
  auto txn = t.db().begin_write();
  ASSERT_TRUE(txn.has_value());
  auto table = open_table<U64, U64>(**txn, "t");
  ASSERT_TRUE(table.has_value());
  ASSERT_TRUE(table->insert(1, 10).has_value());
  end_under_handle(*txn, GetParam());

  auto inserted = table->insert(2, 20);
  ASSERT_FALSE(inserted.has_value());
  expect_completed(inserted.error());
  auto got = table->get(1);
  ASSERT_FALSE(got.has_value());
  expect_completed(got.error());
  auto removed = table->remove(1);
  ASSERT_FALSE(removed.has_value());
  expect_completed(removed.error());
  auto range = table->iter();
  ASSERT_FALSE(range.has_value());
  expect_completed(range.error());
  auto empty = table->is_empty();
  ASSERT_FALSE(empty.has_value());
  expect_completed(empty.error());
  // The predicate keeps no row, so a call that got through would try to empty the table.
  auto retained = table->retain([](uint64_t, uint64_t) { return false; });
  ASSERT_FALSE(retained.has_value());
  expect_completed(retained.error());
  { auto dropped = std::move(*table); }  // dropping the handle reaches nothing either

  // The database takes the next writer, which sees nothing of the ended transaction.
  txn->reset();
  auto next = t.db().begin_write();
  ASSERT_TRUE(next.has_value());
  auto list = (*next)->list_tables();
  ASSERT_TRUE(list.has_value());
  // "t" was created by the ended transaction and all three endings discard it, so not even an
  // empty table may remain.
  EXPECT_TRUE(list->empty());
}

// Repeats the check for multimap handles, which have calls of their own such as remove_all and a
// remove that takes key and value.
TEST_P(StaleHandleTest, EveryCallThroughAMultimapHandleIsAnError) {
  TxnDb t;
  t.open();
  auto txn = t.db().begin_write();
  ASSERT_TRUE(txn.has_value());
  auto table = open_multimap_table<U64, U64>(**txn, "m");
  ASSERT_TRUE(table.has_value());
  ASSERT_TRUE(table->insert(1, 10).has_value());
  end_under_handle(*txn, GetParam());

  auto inserted = table->insert(1, 11);
  ASSERT_FALSE(inserted.has_value());
  expect_completed(inserted.error());
  auto removed = table->remove(1, 10);
  ASSERT_FALSE(removed.has_value());
  expect_completed(removed.error());
  auto all = table->remove_all(1);
  ASSERT_FALSE(all.has_value());
  expect_completed(all.error());
  auto got = table->get(1);
  ASSERT_FALSE(got.has_value());
  expect_completed(got.error());
  auto range = table->iter();
  ASSERT_FALSE(range.has_value());
  expect_completed(range.error());
  { auto dropped = std::move(*table); }

  // Does nothing after DroppedTransaction, where the pointer is already null.
  txn->reset();
  auto next = t.db().begin_write();
  ASSERT_TRUE(next.has_value());
  // A refused commit returns before the allocator latch is armed, so the allocator state survives
  // and the next writer can commit without reopening.
  ASSERT_TRUE((*next)->commit().has_value());
}

INSTANTIATE_TEST_SUITE_P(Ends, StaleHandleTest,
                         ::testing::Values(HandleOutlives::RefusedCommit, HandleOutlives::Abort,
                                           HandleOutlives::DroppedTransaction));

// With no handle left over, this calls the ended transaction itself. Each call but abort must
// report the completed error, while abort may be repeated.
TEST_P(EndTest, CallsOnTheEndedTransactionAreUsageErrors) {
  TxnDb t;
  t.open();
  auto txn = t.db().begin_write();
  ASSERT_TRUE(txn.has_value());
  ASSERT_TRUE(end(**txn, GetParam()));

  auto again = (*txn)->commit();
  ASSERT_FALSE(again.has_value());
  // CommitError and TableError wrap the storage error, so the kind is checked before storage() is
  // dereferenced; list_tables returns a plain StorageError and needs no unwrapping.
  ASSERT_EQ(again.error().kind(), CommitError::Storage);
  expect_completed(*again.error().storage());
  auto table = open_table<U64, U64>(**txn, "t");
  ASSERT_FALSE(table.has_value());
  ASSERT_EQ(table.error().kind(), TableError::Storage);
  expect_completed(*table.error().storage());
  auto multimap = open_multimap_table<U64, U64>(**txn, "m");
  ASSERT_FALSE(multimap.has_value());
  ASSERT_EQ(multimap.error().kind(), TableError::Storage);
  expect_completed(*multimap.error().storage());
  auto deleted = (*txn)->delete_table("t");
  ASSERT_FALSE(deleted.has_value());
  expect_completed(*deleted.error().storage());
  auto listed = (*txn)->list_tables();
  ASSERT_FALSE(listed.has_value());
  expect_completed(listed.error());
  EXPECT_TRUE((*txn)->abort().has_value()) << "a second abort does nothing";
}

// Fills a table, deletes it, then commits with a truncation that fails. The commit must still
// return a value, with the I/O error in cleanup_error, and its row must be there after reopening.
TEST(TransactionEnd, AFailedTrimAfterTheCommitPointIsACleanupErrorOfADurableCommit) {
  TxnDb t;
  t.open();
  // 2000 values of 1000 bytes are about 2 MB, which gives the later commit pages to trim.
  t.put_rows("big", 0, 2000, 1000, 1);
  const uint64_t grown = t.file_len();
  {
    auto txn = t.db().begin_write();
    // Comparing the expected with true covers two things at once: the call succeeded and the table
    // was there to delete.
    ASSERT_EQ((*txn)->delete_table("big"), true);
    ASSERT_TRUE((*txn)->commit().has_value());
  }
  // The pages of the deleted table are free now; the next commit trims the file and its truncation fails.
  t.faults().fail_nth(FaultOp::SetLen, 1);
  auto txn = t.db().begin_write();
  // The commit hands this policy to the page store, which reports a failed trim apart from the
  // commit's own result.
  WriteTransactionInternals::set_file_shrink(**txn, ShrinkPolicy::Maximum);
  {
    auto table = open_table<U64, ByteString>(**txn, "small");
    ASSERT_TRUE(table->insert(1, std::vector<uint8_t>(8, 3)).has_value());
  }
  auto c = (*txn)->commit();
  // Checked first, so that a commit that never tried to truncate is told apart from one that lost
  // the error.
  ASSERT_EQ(t.faults().injected(), 1u) << "the commit trimmed the file";
  ASSERT_TRUE(c.has_value()) << "a durable commit is reported as such: " << c.error().to_string();
  ASSERT_TRUE(c->cleanup_error.has_value());
  EXPECT_EQ(c->cleanup_error->kind(), StorageError::Io);
  // After a cleanup error the allocator state is discarded and this database takes no more writes,
  // so the test closes it and opens the disk again.
  txn->reset();
  t.close();
  t.faults().heal();
  t.open();
  // Only an upper bound: the truncation failed, so the file may have kept its full length.
  EXPECT_LE(t.file_len(), grown);
  auto read = t.db().begin_read();
  auto names = (*read)->list_tables();
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, std::vector<std::string>{"small"});
  EXPECT_EQ(TxnDb::read(**read, "small", 1), std::vector<uint8_t>(8, 3));
}

}  // namespace
}  // namespace vorn
