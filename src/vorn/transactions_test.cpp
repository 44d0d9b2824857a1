// Write and read transactions over the table tree: ids, durability, snapshots and the release of freed pages,
// abort, poisoning, failed commits, the allocator state saved at a clean close, and failed closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "vorn/allocator_state.hpp"
#include "vorn/db_internals.hpp"
#include "vorn/testing/test_values.hpp"
#include "vorn/transaction_internals.hpp"
#include "vorn/table.hpp"
#include "vorn/testing/log_capture.hpp"
#include "vorn/testing/txn_db.hpp"
#include "vorn/tree_store/btree_entries.hpp"
#include "vorn/table_tree.hpp"
#include "vorn/tree_store/page_store/page_allocator.hpp"

namespace vorn {
namespace {

using testing::POISONED;
using testing::FaultOp;
using testing::TxnDb;
using testing::U64Table;
using tree_store::collect_pages;
using tree_store::page_store::PageNumber;

// Drops a table handle now: its root is staged in the transaction.
template <class T>
void drop(std::expected<T, TableError>& table) {
  // The move takes the handle out of the `expected`, and its destructor at the end of this
  // function closes the table. The caller's `table` still reports a value afterwards, but a
  // moved-from one that must not be used again.
  T dropped = std::move(*table);
}

// The text `begin_write` reports both after a commit that failed before its commit point and after
// one whose cleanup failed.
constexpr std::string_view DISCARDED =
    "DB corrupted: Allocator state was discarded by a failed integrity check or commit; reopen the database to "
    "repair it";

// Walks the table's tree from the data root the memory holds now and returns its page numbers as
// integers, so that two moments can be compared as sets. It takes no read transaction, so the
// result is a record of that moment and keeps none of the pages from being released later.
std::set<uint64_t> table_pages(db::Database& d, std::string_view table) {
  const auto& mem = db::DatabaseInternals::memory(d);
  auto tree = TableTree::open(mem->get_data_root(), ReadHint::MaybeDirty, nullptr, mem);
  EXPECT_TRUE(tree.has_value());
  auto def = tree->get_table_untyped(table, TableKind::Normal);
  EXPECT_TRUE(def && *def);
  auto pages = collect_pages((*def)->root(), (*def)->key_width(), (*def)->value_width(), mem, ReadHint::MaybeDirty);
  EXPECT_TRUE(pages.has_value());
  std::set<uint64_t> out;
  for (const PageNumber& p : *pages) out.insert(p.to_u64());
  return out;
}

// The page lists stored in "data_pages_unreachable", by transaction id.
std::map<uint64_t, std::vector<PageNumber>> unreachable(db::Database& d) {
  // Reading a system table goes through a write transaction, so the write slot must be free: a
  // test that still holds a writer would wait here without end.
  auto txn = d.begin_write();
  EXPECT_TRUE(txn.has_value());
  auto entries = WriteTransactionInternals::system_table_entries(**txn, DATA_FREED_TABLE);
  EXPECT_TRUE(entries.has_value());
  std::map<uint64_t, std::vector<PageNumber>> out;
  if (*entries) {
    for (const auto& e : **entries) {
      auto key = TransactionIdWithPagination::from_bytes(e.key);
      auto pages = PageList::from_bytes(e.value);
      EXPECT_TRUE(key && pages);
      // A long list is stored as several chunks under the same transaction id, and `operator[]`
      // joins them into one. The joined order is not the original one: 401 pages come back as 1 to
      // 400 and then 0, so callers should treat the list as a set.
      auto& list = out[key->transaction_id];
      list.insert(list.end(), pages->begin(), pages->end());
    }
  }
  // Aborted so that looking changes nothing. A commit would move the last transaction id on and
  // could release the very lists the caller wants to inspect.
  EXPECT_TRUE((*txn)->abort().has_value());
  return out;
}

TEST(Transactions, IdsStartThreeAboveTheLastCommitAfterEveryOpen) {
  TxnDb t;
  t.open();
  // Read from the open database instead of being written as a constant, so that the check is about
  // the distance: if opening leaves 1 as the last id, the first writer gets 4.
  const uint64_t fresh_last = db::DatabaseInternals::memory(t.db())->get_last_committed_transaction_id().value;
  {
    auto txn = t.db().begin_write();
    ASSERT_TRUE(txn.has_value());
    EXPECT_EQ((*txn)->id().value, fresh_last + 3);
    auto tables = (*txn)->list_tables();
    ASSERT_TRUE(tables.has_value());
    EXPECT_TRUE(tables->empty());
    ASSERT_TRUE((*txn)->commit().has_value());
  }
  t.put_rows("a", 0, 10, 16, 1);
  t.close();
  t.open();
  // The rows and the close have moved the last id on since the first check, so this one shows that
  // the distance is kept from the stored id and not from a fresh file's.
  const uint64_t last = db::DatabaseInternals::memory(t.db())->get_last_committed_transaction_id().value;
  auto txn = t.db().begin_write();
  ASSERT_TRUE(txn.has_value());
  EXPECT_EQ((*txn)->id().value, last + 3);
}

TEST(Transactions, CommittedRowsSurviveACleanCloseAndTheSavedStateIsLoaded) {
  TxnDb t;
  t.open();
  // A new file has no saved state to load. The `Saved` seen after the reopening therefore comes
  // from the clean close in between.
  EXPECT_EQ(t.db().allocator_state_source(), db::AllocatorStateSource::Empty);
  // The arguments after the table name are first key, row count, value length and fill byte: this
  // writes keys 0 to 499, each with 100 bytes of 7.
  t.put_rows("numbers", 0, 500, 100, 7);
  t.put_rows("other", 0, 3, 10, 9);
  t.close();
  t.open();
  EXPECT_EQ(t.db().allocator_state_source(), db::AllocatorStateSource::Saved);
  auto read = t.db().begin_read();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(TxnDb::read(**read, "numbers", 499), std::vector<uint8_t>(100, 7));
  EXPECT_EQ(TxnDb::read(**read, "other", 2), std::vector<uint8_t>(10, 9));
  auto names = (*read)->list_tables();
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"numbers", "other"}));
  // The loaded state serves further writes and those writes are read back.
  t.put_rows("numbers", 500, 200, 100, 8);
  // Key 650 belongs to the second batch, keys 500 to 699, which was written on top of the loaded
  // allocator state.
  auto again = t.db().begin_read();
  EXPECT_EQ(TxnDb::read(**again, "numbers", 650), std::vector<uint8_t>(100, 8));
}

TEST(Transactions, OneMoreCommitMakesTheSavedStateStale) {
  TxnDb t;
  t.open();
  t.put_rows("a", 0, 50, 32, 1);
  t.close();
  t.open();
  ASSERT_EQ(t.db().allocator_state_source(), db::AllocatorStateSource::Saved);
  const auto& mem = db::DatabaseInternals::memory(t.db());
  auto system = TableTree::open(mem->get_system_root(), ReadHint::MaybeDirty, nullptr, mem);
  ASSERT_TRUE(system.has_value());
  auto def = system->get_table<AllocatorStateKey, ByteString>(ALLOCATOR_STATE_TABLE, TableKind::Normal);
  ASSERT_TRUE(def && *def);
  // The view stays bound to the root it is opened on, so the same object can be checked before and
  // after the next commit.
  auto view = open_allocator_state_view((*def)->root(), ReadHint::MaybeDirty, nullptr, mem);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(is_valid_allocator_state(*mem, *view), true);

  t.put_rows("a", 50, 1, 32, 1);
  // The view still holds the saved root page: its id is now behind the latest commit.
  EXPECT_EQ(is_valid_allocator_state(*mem, *view), false);
  auto txn = t.db().begin_write();
  auto entries = WriteTransactionInternals::system_table_entries(**txn, ALLOCATOR_STATE_TABLE);
  ASSERT_TRUE(entries.has_value());
  EXPECT_FALSE(entries->has_value()) << "every commit but a closing one drops the saved state";
  ASSERT_TRUE((*txn)->abort().has_value());
  txn->reset();
  // A crash now (every write and sync fails, so the close cannot save): the next open rebuilds.
  t.faults().fail_nth(testing::FaultOp::Write, 1, true);
  t.faults().fail_nth(testing::FaultOp::Sync, 1, true);
  t.close();
  t.faults().heal();
  t.open();
  // There is no saved state left to load, since the last successful commit dropped it and the
  // close could not write a new one. Key 50 must still be there, because its commit was durable
  // before the faults began.
  EXPECT_EQ(t.db().allocator_state_source(), db::AllocatorStateSource::Rebuilt);
  auto read = t.db().begin_read();
  EXPECT_EQ(TxnDb::read(**read, "a", 50), std::vector<uint8_t>(32, 1));
}

TEST(Transactions, ReaderKeepsItsSnapshotAndItsPagesUntilItEnds) {
  TxnDb t;
  t.open();
  t.put_rows("t", 0, 300, 1000, 1);
  // Taken before the overwrite: these are the pages the reader's snapshot rests on, and the
  // overwriting commit has to list them as freed.
  const std::set<uint64_t> first_pages = table_pages(t.db(), "t");

  auto reader = t.db().begin_read();
  ASSERT_TRUE(reader.has_value());
  t.put_rows("t", 0, 300, 1000, 2);  // every page of the snapshot replaced
  // The durable id is the one the overwrite committed under. The last committed id can be one
  // higher, because the release after a commit may add a newer snapshot in memory.
  const uint64_t overwrite_id = db::DatabaseInternals::memory(t.db())->get_last_durable_transaction_id().value;

  auto latest = t.db().begin_read();
  EXPECT_EQ(TxnDb::read(**latest, "t", 123), std::vector<uint8_t>(1000, 2));
  EXPECT_EQ(TxnDb::read(**reader, "t", 123), std::vector<uint8_t>(1000, 1));
  // Ended here so that `reader` is the one live reader from now on, and whatever is held back
  // below is held back for it.
  latest->reset();

  auto waiting = unreachable(t.db());
  // The entry is still stored because a reader older than the overwrite lives. With no reader it
  // would be gone by now, as the next test shows.
  ASSERT_TRUE(waiting.contains(overwrite_id));
  std::set<uint64_t> freed;
  for (const PageNumber& p : waiting[overwrite_id]) freed.insert(p.to_u64());
  // `std::includes` needs both ranges sorted, which `std::set` provides. It is a subset test
  // because the commit may have freed more than this table's pages.
  EXPECT_TRUE(std::includes(freed.begin(), freed.end(), first_pages.begin(), first_pages.end()));

  // More copy-on-write while the reader lives: none of its pages is handed out again.
  t.put_rows("t", 0, 300, 1000, 3);
  for (uint64_t p : table_pages(t.db(), "t")) EXPECT_FALSE(freed.contains(p));
  // That the table did not reuse the pages is not enough, as one released too early could still be
  // taken by a later write. Each page must therefore still be there to free.
  for (uint64_t p : freed) EXPECT_TRUE(db::DatabaseInternals::memory(t.db())->check_freeable(PageNumber::from_u64(p)).has_value());
  EXPECT_EQ(TxnDb::read(**reader, "t", 299), std::vector<uint8_t>(1000, 1));

  // The stored lists are worked off by commits, so once the reader has ended another commit is
  // needed before its entry can go. Writing to "u" provides one and leaves the rows of "t" alone.
  reader->reset();
  t.put_rows("u", 0, 1, 8, 0);  // releases what only the reader needed
  EXPECT_FALSE(unreachable(t.db()).contains(overwrite_id));
  t.put_rows("t", 0, 300, 1000, 4);
  const auto reused = table_pages(t.db(), "t");
  // One reused page is enough to show that the freed pages went back to the allocator. Which of
  // them it picks is its own choice, so the test does not ask for more.
  EXPECT_TRUE(std::any_of(reused.begin(), reused.end(), [&](uint64_t p) { return freed.contains(p); }));
}

TEST(Transactions, WithoutReadersFreedPagesAreReleasedRightAfterTheirCommit) {
  TxnDb t;
  t.open();
  t.put_rows("t", 0, 100, 500, 1);
  t.put_rows("t", 0, 100, 500, 2);
  const uint64_t id = db::DatabaseInternals::memory(t.db())->get_last_durable_transaction_id().value;
  // `unreachable` begins and aborts a write transaction of its own. An aborted transaction does
  // not become the last committed one, so the id read below is still that of the release.
  EXPECT_FALSE(unreachable(t.db()).contains(id));
  // The post-commit release is a newer snapshot in memory.
  EXPECT_EQ(db::DatabaseInternals::memory(t.db())->get_last_committed_transaction_id().value, id + 1);
}

// The parameter chooses how the transaction ends: true calls `abort`, false leaves the undoing to
// the destructor.
class AbortTest : public ::testing::TestWithParam<bool> {};

TEST_P(AbortTest, UndoesEverythingAndShrinksTheFileBack) {
  const bool explicit_abort = GetParam();
  TxnDb t;
  t.open();
  t.put_rows("kept", 0, 10, 10, 1);
  const uint64_t len = t.file_len();
  {
    auto txn = t.db().begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto table = open_table<U64Table, ByteString>(**txn, "kept");
      ASSERT_TRUE(table.has_value());
      std::vector<uint8_t> big(3000, 5);
      // These 3000 values of 3000 bytes come to about 9 MB. Keys 0 to 9 overwrite committed rows
      // and the rest are new, so the abort has both kinds of change to undo.
      for (uint64_t k = 0; k < 3000; ++k) ASSERT_TRUE(table->insert(k, big).has_value());
    }
    // Without this growth the length check after the abort would pass even if nothing had been
    // shrunk.
    EXPECT_GT(t.file_len(), len);
    if (explicit_abort) {
      EXPECT_TRUE((*txn)->abort().has_value());
    }
  }
  EXPECT_EQ(t.file_len(), len);
  auto read = t.db().begin_read();
  // Key 5 had a committed value that the aborted transaction replaced, while key 2000 existed in
  // that transaction alone: the first must be back and the second absent.
  EXPECT_EQ(TxnDb::read(**read, "kept", 5), std::vector<uint8_t>(10, 1));
  EXPECT_TRUE(TxnDb::read(**read, "kept", 2000).empty());
  // The abort has to undo its allocations properly. Marking the allocator state as needing repair
  // is the destructor's way out while an exception unwinds, which is not the case here.
  EXPECT_FALSE(db::DatabaseInternals::memory(t.db())->needs_recovery());
  // The slot is free again and the allocator still consistent.
  t.put_rows("kept", 10, 1000, 100, 2);
}

INSTANTIATE_TEST_SUITE_P(ExplicitOrDrop, AbortTest, ::testing::Bool());

TEST(Transactions, ATableLeftOpenRefusesTheCommit) {
  TxnDb t;
  t.open();
  auto txn = t.db().begin_write();
  auto table = open_table<U64Table, ByteString>(**txn, "leaked");
  ASSERT_TRUE(table.has_value());
  ASSERT_TRUE(table->insert(1, std::vector<uint8_t>{1, 2}).has_value());
  // `table` is still alive at this point, so the commit turns into an abort and reports the
  // transaction as poisoned.
  auto c = (*txn)->commit();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind(), CommitError::TransactionPoisoned);
  EXPECT_EQ(c.error().to_string(), POISONED);
  // The handle outlives the transaction it belongs to. The refused commit has already cleared the
  // shared liveness flag, so closing the table now stages nothing.
  drop(table);
  txn->reset();
  auto read = t.db().begin_read();
  auto leaked = open_table<U64Table, ByteString>(**read, "leaked");
  ASSERT_FALSE(leaked.has_value());
  // Opening a table for reading does not create it, so this error shows that its creation was
  // undone together with its row.
  EXPECT_EQ(leaked.error().kind(), TableError::TableDoesNotExist);
}

// A key type whose comparison throws on demand, as a caller-supplied type may.
bool g_throw = false;
struct FragileKey {
  using value_type = uint64_t;
  static Width fixed_width() { return 8; }
  static std::array<uint8_t, 8> as_bytes(uint64_t v) { return Integer<uint64_t>::as_bytes(v); }
  static std::expected<uint64_t, StorageError> from_bytes(Bytes b) { return Integer<uint64_t>::from_bytes(b); }
  static TypeName type_name() { return TypeName::create("FragileKey"); }
  static std::strong_ordering compare(Bytes a, Bytes b) {
    // This throws from inside a tree operation, where the tree may be partly changed. That is what
    // separates it from `RefusingValue` below, whose exception comes before the tree is touched.
    if (g_throw) throw std::runtime_error("comparison failed");
    return Integer<uint64_t>::compare(a, b);
  }
};

TEST(Transactions, AnExceptionInsideATreeOperationPoisonsAndAbortRestores) {
  TxnDb t;
  t.open();
  {
    auto txn = t.db().begin_write();
    auto table = open_table<FragileKey, ByteString>(**txn, "f");
    for (uint64_t k = 0; k < 200; ++k) ASSERT_TRUE(table->insert(k, std::vector<uint8_t>(64, 1)).has_value());
    // A commit is refused while a table is open, so the handle has to go first.
    drop(table);
    ASSERT_TRUE((*txn)->commit().has_value());
  }
  auto txn = t.db().begin_write();
  auto table = open_table<FragileKey, ByteString>(**txn, "f");
  // A successful change before the throw gives the abort something to undo besides the insert that
  // fails.
  ASSERT_TRUE(table->insert(500, std::vector<uint8_t>(64, 2)).has_value());
  // The flag is raised for one insert only, because the reads further down compare keys too. Key 7
  // is already stored, so a working insert would have replaced its 64 bytes of 1 with 2.
  g_throw = true;
  auto failed = table->insert(7, std::vector<uint8_t>(64, 2));
  g_throw = false;
  // The exception has to come back as an error value. If it escaped from `insert`, the test would
  // end there with the flag still raised.
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE((*txn)->is_poisoned());
  drop(table);  // closing a poisoned transaction's table stages nothing
  auto c = (*txn)->commit();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().to_string(), POISONED);
  txn->reset();

  auto read = t.db().begin_read();
  auto f = open_table<FragileKey, ByteString>(**read, "f");
  ASSERT_TRUE(f.has_value());
  // Still the 200 rows of the first commit: key 500 was not added, and the checks below show key 7
  // with its old bytes.
  EXPECT_EQ(f->len(), 200u);
  auto seven = f->get(7);
  ASSERT_TRUE(seven.has_value() && seven->has_value());
  const Bytes seven_bytes = (*seven)->bytes();
  EXPECT_EQ(std::vector<uint8_t>(seven_bytes.begin(), seven_bytes.end()), std::vector<uint8_t>(64, 1));
  auto missing = f->get(500);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  // Abort restored a usable allocator: the next writer proceeds.
  t.put_rows("after", 0, 50, 50, 3);
}

// A value type whose encoding throws: refused before any page is touched, so nothing is poisoned.
struct RefusingValue {
  using value_type = int;
  // No fixed width, since the length of the encoding is the value itself: 3 is stored as three
  // bytes and read back as 3 from their count.
  static Width fixed_width() { return std::nullopt; }
  static std::vector<uint8_t> as_bytes(int v) {
    // Negative values must stop here: the cast below would turn -1 into an enormous size.
    if (v < 0) throw std::runtime_error("negative");
    return std::vector<uint8_t>(static_cast<size_t>(v), 1);
  }
  static std::expected<int, StorageError> from_bytes(Bytes b) { return static_cast<int>(b.size()); }
  static TypeName type_name() { return TypeName::create("RefusingValue"); }
};

TEST(Transactions, AnEncodingExceptionIsAnErrorAndDoesNotPoison) {
  TxnDb t;
  t.open();
  auto txn = t.db().begin_write();
  auto table = open_table<U64Table, RefusingValue>(**txn, "t");
  ASSERT_TRUE(table->insert(1, 3).has_value());
  auto r = table->insert(2, -1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageError::Backend);
  // The text of the thrown exception ends the message, so a caller can see what its own encoder
  // reported.
  EXPECT_EQ(r.error().to_string(), "Storage backend error: encoding a value failed: negative");
  EXPECT_FALSE((*txn)->is_poisoned());
  // The handle is closed as usual after the failed insert, which stages the row written before it.
  drop(table);
  EXPECT_TRUE((*txn)->commit().has_value());
  auto read = t.db().begin_read();
  auto back = open_table<U64Table, RefusingValue>(**read, "t");
  ASSERT_TRUE(back.has_value());
  // The row of the successful insert is kept, and the refused key 2 is not counted.
  EXPECT_EQ(back->len(), 1u);
}

TEST(Transactions, DeletingAnOpenTableIsRefusedUntilItIsClosed) {
  TxnDb t;
  t.open();
  t.put_rows("gone", 0, 200, 200, 1);
  auto txn = t.db().begin_write();
  auto table = open_table<U64Table, ByteString>(**txn, "gone");
  auto refused = (*txn)->delete_table("gone");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TableError::TableAlreadyOpen);
  // A refusal because of an open handle is not a storage failure, so the transaction stays usable
  // and the same call can be repeated once the handle is closed.
  EXPECT_FALSE((*txn)->is_poisoned());
  drop(table);
  // True means the table existed and was deleted, false that there was none by that name. An error
  // would equal neither, so these comparisons also check that the calls succeeded.
  EXPECT_EQ((*txn)->delete_table("gone"), true);
  // The second call already sees the deletion, although nothing has been committed yet.
  EXPECT_EQ((*txn)->delete_table("gone"), false);
  EXPECT_EQ((*txn)->delete_table("never"), false);
  ASSERT_TRUE((*txn)->commit().has_value());
  auto read = t.db().begin_read();
  auto names = (*read)->list_tables();
  EXPECT_TRUE(names->empty());
}

TEST(Transactions, AFailedCommitKeepsThePreviousCommitAndRefusesWritesUntilReopened) {
  TxnDb t;
  t.open();
  t.put_rows("t", 0, 20, 20, 1);
  {
    auto txn = t.db().begin_write();
    {
      auto table = open_table<U64Table, ByteString>(**txn, "t");
      ASSERT_TRUE(table->insert(5, std::vector<uint8_t>(20, 9)).has_value());
    }
    // The fault strikes after the system tables are written but before the commit point, so a good
    // part of the commit's work is done while the previous commit is still the valid one.
    WriteTransactionInternals::inject_commit_fault(**txn, WriteTransactionInternals::CommitStage::BeforeCommitPoint,
                                StorageError::corrupted("injected"));
    // The table was closed by the scope above. Left open, it would make the commit fail as
    // poisoned before the injected fault is reached.
    auto c = (*txn)->commit();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().to_string(), "DB corrupted: injected");
  }
  auto next = t.db().begin_write();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().to_string(), DISCARDED);
  auto read = t.db().begin_read();
  // Readers are still served, and they see the 1 of the previous commit, not the 9 of the failed
  // one.
  EXPECT_EQ(TxnDb::read(**read, "t", 5), std::vector<uint8_t>(20, 1));
  read->reset();
  t.close();
  t.open();
  // The failed commit discarded the allocator state, so the close had none to save and the opening
  // has to rebuild it.
  EXPECT_EQ(t.db().allocator_state_source(), db::AllocatorStateSource::Rebuilt);
  auto again = t.db().begin_read();
  EXPECT_EQ(TxnDb::read(**again, "t", 5), std::vector<uint8_t>(20, 1));
  again->reset();
  // Writing again shows that the refusal ended with the reopening.
  t.put_rows("t", 20, 10, 20, 2);
}

TEST(Transactions, AFailureAfterTheCommitPointIsReportedAsCommitted) {
  TxnDb t;
  t.open();
  t.put_rows("t", 0, 20, 20, 1);
  {
    auto txn = t.db().begin_write();
    {
      auto table = open_table<U64Table, ByteString>(**txn, "t");
      ASSERT_TRUE(table->insert(5, std::vector<uint8_t>(20, 9)).has_value());
    }
    WriteTransactionInternals::inject_commit_fault(**txn, WriteTransactionInternals::CommitStage::PostCommitRelease,
                                StorageError::corrupted("cleanup"));
    // The injected error must arrive in `cleanup_error` of a successful result. Returned as a
    // failure, it would invite the caller to repeat a commit that already took effect.
    auto c = (*txn)->commit();
    ASSERT_TRUE(c.has_value()) << "a durable commit is never reported as failed";
    ASSERT_TRUE(c->cleanup_error.has_value());
    EXPECT_EQ(c->cleanup_error->to_string(), "DB corrupted: cleanup");
  }
  auto read = t.db().begin_read();
  EXPECT_EQ(TxnDb::read(**read, "t", 5), std::vector<uint8_t>(20, 9));
  read->reset();
  // Although the data is committed, the release of freed pages did not finish, so further writers
  // are refused just as after a failed commit.
  auto next = t.db().begin_write();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().to_string(), DISCARDED);
  t.close();
  t.open();
  // The read before the close might have been served from memory. This one, after a reopening,
  // shows that the new value is in the file.
  auto again = t.db().begin_read();
  EXPECT_EQ(TxnDb::read(**again, "t", 5), std::vector<uint8_t>(20, 9));
}

TEST(Transactions, DroppingAfterAnIoFailureFreesNothingAndReportsNothing) {
  TxnDb t;
  t.open();
  t.put_rows("t", 0, 20, 20, 1);
  auto txn = t.db().begin_write();
  {
    auto table = open_table<U64Table, ByteString>(**txn, "t");
    ASSERT_TRUE(table->insert(5, std::vector<uint8_t>(20, 9)).has_value());
  }
  // The faults are set after the insert, so the commit is what meets them. Both kinds are set so
  // that it fails whichever it issues first.
  t.faults().fail_nth(testing::FaultOp::Sync, 1, true);
  t.faults().fail_nth(testing::FaultOp::Write, 1, true);
  auto c = (*txn)->commit();
  ASSERT_FALSE(c.has_value());
  // Dropping the transaction after a backend failure discards its staged roots and does not try to
  // undo the work on storage that no longer responds.
  txn->reset();
  auto next = t.db().begin_write();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().kind(), TransactionError::Storage);
  // The storage remembers the earlier failure, so the next writer is told of that instead of
  // getting the `DISCARDED` text.
  EXPECT_EQ(next.error().storage()->kind(), StorageError::PreviousIo);
  t.close();
  // Healed after the close, so the close itself cannot put anything right on disk and the
  // reopening has to work from the last durable commit.
  t.faults().heal();
  t.open();
  auto read = t.db().begin_read();
  EXPECT_EQ(TxnDb::read(**read, "t", 5), std::vector<uint8_t>(20, 1));
}

TEST(Transactions, ClosingWhileAWriterLivesClosesWhenItEnds) {
  TxnDb t;
  t.open();
  auto txn = t.db().begin_write();
  ASSERT_TRUE(txn.has_value());
  t.close();  // deferred: the write transaction still holds the slot
  {
    // The transaction keeps working after `close`, and a table created now still has to reach the
    // file.
    auto table = open_table<U64Table, ByteString>(**txn, "late");
    ASSERT_TRUE(table->insert(1, std::vector<uint8_t>{4}).has_value());
  }
  ASSERT_TRUE((*txn)->commit().has_value());
  txn->reset();  // frees the slot; the close runs here
  t.open();
  EXPECT_EQ(t.db().allocator_state_source(), db::AllocatorStateSource::Saved) << "the deferred close was clean";
  auto read = t.db().begin_read();
  EXPECT_EQ(TxnDb::read(**read, "late", 1), std::vector<uint8_t>{4});
}

// A close whose last commit cannot reach the disk: the error is logged, nothing throws or aborts, and the next
// open repairs from the last durable commit.
struct FailedClose {
  FaultOp op;
  bool deferred;  // dropped while a write transaction lives: the close runs when that transaction ends
};

class FailedCloseTest : public ::testing::TestWithParam<FailedClose> {};

TEST_P(FailedCloseTest, IsLoggedAsAnErrorAndTheNextOpenRepairs) {
  TxnDb t;
  t.open();
  t.put_rows("kept", 0, 50, 40, 7);
  testing::LogCapture log("vorn::db");
  if (GetParam().deferred) {
    {
      // This writer commits before any fault is set, so its row is durable and has to survive the
      // failed close. The second writer changes nothing and serves to hold the write slot.
      auto txn = t.db().begin_write();
      ASSERT_TRUE(txn.has_value());
      {
        auto table = open_table<U64Table, ByteString>(**txn, "late");
        ASSERT_TRUE(table->insert(1, std::vector<uint8_t>{4}).has_value());
      }
      ASSERT_TRUE((*txn)->commit().has_value());
    }
    auto writer = t.db().begin_write();  // holds the write slot while the database is dropped
    ASSERT_TRUE(writer.has_value());
    t.close();
    EXPECT_EQ(log.total(), 0u) << "nothing is closed while the writer lives";
    // Set after `close` has returned: the close is still pending, so it meets the fault when the
    // writer ends.
    t.faults().fail_nth(GetParam().op, 1, true);
    writer->reset();  // the writer ends, and the deferred close runs and fails
  } else {
    t.faults().fail_nth(GetParam().op, 1, true);
    t.close();
  }
  // Guards against a vacuous pass: the close must really have made a call that failed.
  EXPECT_GT(t.faults().injected(), 0u);
  // The message and its cause are each expected once, so a failure reported a second time by
  // another layer would also be caught.
  EXPECT_EQ(log.count(spdlog::level::err, "closing the database failed: "), 1u);
  EXPECT_EQ(log.count(spdlog::level::err, "injected I/O failure"), 1u);

  t.open();
  EXPECT_EQ(t.db().allocator_state_source(), db::AllocatorStateSource::Rebuilt);
  auto read = t.db().begin_read();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(TxnDb::read(**read, "kept", 49), std::vector<uint8_t>(40, 7));
  // The "late" table is written in the deferred cases alone, so there is nothing to look for in
  // the others.
  if (GetParam().deferred) {
    EXPECT_EQ(TxnDb::read(**read, "late", 1), std::vector<uint8_t>{4});
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedCloseTest,
                         ::testing::Values(FailedClose{FaultOp::Sync, false}, FailedClose{FaultOp::Write, false},
                                           FailedClose{FaultOp::Sync, true}, FailedClose{FaultOp::Write, true}),
                         [](const ::testing::TestParamInfo<FailedClose>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names. `{FaultOp::Sync, true}` becomes `SyncFailsInADeferredClose`.
                           return std::string(info.param.op == FaultOp::Sync ? "Sync" : "Write") +
                                  (info.param.deferred ? "FailsInADeferredClose" : "FailsInTheClose");
                         });

// The closing commit succeeds and the page store's own close fails at its last write (the header) or its
// last flush: logged too. A twin database that closes cleanly gives the number of calls the close makes.
TEST(Transactions, AFailureAtTheLastStepOfTheCloseIsLogged) {
  for (const FaultOp op : {FaultOp::Write, FaultOp::Sync}) {
    SCOPED_TRACE(op == FaultOp::Write ? "write" : "sync");
    uint64_t calls_of_close = 0;
    {
      TxnDb twin;
      twin.open();
      twin.put_rows("kept", 0, 50, 40, 7);
      // Counted from after the rows are written, so that the difference covers the close alone. If
      // the counter went from 30 to 37, the close made 7 calls and the 7th is the one to fail
      // below.
      const uint64_t before = twin.faults().calls(op);
      twin.close();
      calls_of_close = twin.faults().calls(op) - before;
      ASSERT_GT(calls_of_close, 0u);
    }
    // The second database must go through the same steps as the twin, or the count taken there
    // would no longer point at the last call of this close. A change to one sequence has to be
    // made to both.
    TxnDb t;
    t.open();
    t.put_rows("kept", 0, 50, 40, 7);
    testing::LogCapture log("vorn::db");
    // Without the third argument the fault strikes once instead of on every call from then on. It
    // is set right before the close, so that its count begins where the twin's did.
    t.faults().fail_nth(op, calls_of_close);
    t.close();
    // Zero would mean that this close made fewer calls than the twin's and the fault was not
    // reached.
    EXPECT_EQ(t.faults().injected(), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, "closing the database failed: "), 1u);
    t.open();
    auto read = t.db().begin_read();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(TxnDb::read(**read, "kept", 49), std::vector<uint8_t>(40, 7));
  }
}

TEST(SystemTables, FreedPageListsAreStoredInChunksOfFourHundred) {
  struct Case {
    size_t pages;
    std::vector<size_t> chunks;  // page count of chunk 0, 1, ...
  };
  // The sizes surround the limit of 400: nothing, a single page, one full chunk, one page over,
  // and two full chunks with one page left.
  for (const Case& c : {Case{0, {}}, Case{1, {1}}, Case{400, {400}}, Case{401, {400, 1}}, Case{801, {400, 400, 1}}}) {
    TxnDb t;
    t.open();
    auto txn = t.db().begin_write();
    std::vector<PageNumber> pages;
    // The index of each page equals its position in the list, so the checks below can tell from a
    // page where it came from. The pages are invented, which is fine as long as the list is just
    // stored and read back.
    for (size_t i = 0; i < c.pages; ++i) pages.push_back(PageNumber{0, static_cast<uint32_t>(i), 0});
    ASSERT_TRUE(WriteTransactionInternals::store_data_freed_pages_for(**txn, TransactionId{77}, pages).has_value());
    auto entries = WriteTransactionInternals::system_table_entries(**txn, DATA_FREED_TABLE);
    ASSERT_TRUE(entries && *entries) << "the table is created also for an empty list";
    ASSERT_EQ((*entries)->size(), c.chunks.size()) << c.pages;
    // `end` is one past the last list position of the chunk being checked and moves down to 0.
    // With 801 pages, chunk 0 holds 401 to 800, chunk 1 holds 1 to 400 and chunk 2 holds page 0.
    size_t end = c.pages;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      const auto& e = (**entries)[i];
      auto key = TransactionIdWithPagination::from_bytes(e.key);
      EXPECT_EQ(key->transaction_id, 77u);
      EXPECT_EQ(key->pagination_id, i);
      // The stored size does not depend on how full the chunk is: one page takes as many bytes as
      // 400, so the page count has to come from the contents and not from the length.
      EXPECT_EQ(e.value.size(), 3202u);
      auto list = PageList::from_bytes(e.value);
      ASSERT_TRUE(list.has_value());
      ASSERT_EQ(list->size(), c.chunks[i]);
      // Chunk 0 holds the last pages of the list, in list order.
      EXPECT_EQ(list->front().page_index, end - c.chunks[i]);
      EXPECT_EQ(list->back().page_index, end - 1);
      end -= c.chunks[i];
    }
    // The stored pages were not allocated, so the list must not outlive the test case: releasing
    // it would be reported as corruption, as the next test shows.
    ASSERT_TRUE((*txn)->abort().has_value());
  }
}

TEST(SystemTables, ReleasingAListWithAPageThatIsNotAllocatedIsCorruptionNotACrash) {
  TxnDb t;
  t.open();
  auto txn = t.db().begin_write();
  // Region 0 page 4000 lies past the data the file holds; page 0 of region 0 is free in a fresh file's data area.
  ASSERT_TRUE(WriteTransactionInternals::store_data_freed_pages_for(**txn, TransactionId{1}, {PageNumber{0, 4000, 0}}).has_value());
  // The bound is exclusive, so with 1 the entry of transaction 1 stays and its bad page is not
  // looked at yet.
  auto r = WriteTransactionInternals::extract_freed_pages(**txn, DATA_FREED_TABLE, TransactionId{1});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty()) << "a bound equal to the smallest id releases nothing";
  // With 2 the entry falls below the bound and its page is to be freed. That has to end in an
  // error value, because a damaged file can hold such a list.
  auto bad = WriteTransactionInternals::extract_freed_pages(**txn, DATA_FREED_TABLE, TransactionId{2});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), StorageError::Corrupted);
  // The failed release must not stand in the way of undoing the transaction.
  ASSERT_TRUE((*txn)->abort().has_value());
}

TEST(SystemTables, ADatabaseOfThisEngineHasNoPersistentSavepoints) {
  TxnDb t;
  t.open();
  t.put_rows("t", 0, 1, 1, 1);
  // Left to its destructor, which aborts it. Locals are destroyed in reverse order, so this
  // happens before `t` goes away.
  auto txn = t.db().begin_write();
  auto next = WriteTransactionInternals::next_persistent_savepoint_id(**txn);
  ASSERT_TRUE(next.has_value());
  // The outer level says that the lookup worked, the inner one that no id is stored. Absence is a
  // normal answer here and not an error.
  EXPECT_FALSE(next->has_value());
  auto saved = WriteTransactionInternals::persistent_savepoint_transactions(**txn);
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->empty());
}

}  // namespace
}  // namespace vorn
