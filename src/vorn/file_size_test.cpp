// The database file's length through loads and deletions, and the disk calls of a durable commit and a close.
#include <functional>

#include <gtest/gtest.h>

#include "vorn/table.hpp"
#include "vorn/testing/txn_db.hpp"

namespace vorn {
namespace {

using testing::FaultOp;
using testing::TxnDb;
using testing::U64Table;

constexpr size_t VALUE = 100;

// Keys in an order that scatters them over the whole tree, as random keys do.
uint64_t scrambled(uint64_t i) { return (i + 1) * 0x9E3779B97F4A7C15ull; }

void write(db::Database& db, const std::function<void(Table<U64Table, ByteString>&)>& body) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn);
  {
    auto t = open_table<U64Table, ByteString>(**txn, "t");
    ASSERT_TRUE(t);
    body(*t);
  }
  auto c = (*txn)->commit();
  ASSERT_TRUE(c && !c->cleanup_error);
}

void insert_rows(db::Database& db, uint64_t first, uint64_t end) {
  write(db, [&](Table<U64Table, ByteString>& t) {
    const std::vector<uint8_t> value(VALUE, 0x5A);
    for (uint64_t i = first; i < end; ++i) ASSERT_TRUE(t.insert(scrambled(i), Bytes(value)));
  });
}

void remove_every_other_row(db::Database& db, uint64_t rows) {
  write(db, [&](Table<U64Table, ByteString>& t) {
    for (uint64_t i = 0; i < rows; i += 2) {
      auto r = t.remove(scrambled(i));
      ASSERT_TRUE(r && r->has_value()) << i;
    }
  });
}

uint64_t count_rows(db::Database& db) {
  auto read = db.begin_read();
  EXPECT_TRUE(read);
  auto t = open_table<U64Table, ByteString>(**read, "t");
  EXPECT_TRUE(t);
  return t ? t->len() : 0;
}

// Deleting half the rows in one transaction needs room for the new copy of every page it touches next to the
// old one. The new pages go as low in the file as the free space allows, so the clean close gives the free space
// at the end back, and once the surviving pages are rewritten (into the low space the deletion freed) the file
// shrinks below its loaded length.
TEST(FileSize, DeletingHalfTheRowsDoesNotDoubleTheFile) {
  constexpr uint64_t ROWS = 20000;
  TxnDb db;
  db.open();
  insert_rows(db.db(), 0, ROWS);
  const uint64_t loaded = db.file_len();
  remove_every_other_row(db.db(), ROWS);
  db.close();
  const uint64_t after = db.file_len();
  // The file doubles while it is small, so the deletion's peak can reach twice the loaded length; pages taken
  // from the lowest free place keep the space above the surviving pages free for the close to give back.
  EXPECT_LE(after, loaded + loaded * 3 / 4) << "loaded " << loaded << ", after deleting half " << after;
  db.open();
  EXPECT_EQ(count_rows(db.db()), ROWS / 2);
  // Rewriting the rows that are left copies their pages into the low free space; the close then gives back
  // everything above them.
  write(db.db(), [&](Table<U64Table, ByteString>& t) {
    const std::vector<uint8_t> value(VALUE, 0x6B);
    for (uint64_t i = 1; i < ROWS; i += 2) ASSERT_TRUE(t.insert(scrambled(i), Bytes(value)));
  });
  db.close();
  EXPECT_LE(db.file_len(), loaded / 2 + loaded / 8) << "loaded " << loaded;
  db.open();
  EXPECT_EQ(count_rows(db.db()), ROWS / 2);
}

// Pages that earlier commits freed are taken before the file grows: once the deletion's commit has released the
// old pages, putting back as many rows as were deleted does not lengthen the file, round after round.
TEST(FileSize, PagesFreedByEarlierCommitsAreReused) {
  constexpr uint64_t ROWS = 20000;
  TxnDb db;
  db.open();
  insert_rows(db.db(), 0, ROWS);
  remove_every_other_row(db.db(), ROWS);
  const uint64_t after_delete = db.file_len();
  for (uint64_t round = 1; round <= 3; ++round) {
    insert_rows(db.db(), round * ROWS, round * ROWS + ROWS / 2);
    EXPECT_EQ(db.file_len(), after_delete) << "round " << round;
    write(db.db(), [&](Table<U64Table, ByteString>& t) {
      for (uint64_t i = round * ROWS; i < round * ROWS + ROWS / 2; ++i) ASSERT_TRUE(t.remove(scrambled(i)));
    });
  }
  EXPECT_EQ(count_rows(db.db()), ROWS / 2);
}

// A durable commit makes its data and its commit slot durable with one sync (the default commit is not
// two-phase), writing each run of adjacent pages once; the clean close syncs only when something was written.
TEST(FileSize, DiskCallsOfACommitAndOfTheClose) {
  TxnDb db;
  db.open();
  insert_rows(db.db(), 0, 2000);
  for (uint64_t i = 0; i < 5; ++i) {
    const uint64_t syncs = db.faults().calls(FaultOp::Sync);
    const uint64_t writes = db.faults().calls(FaultOp::Write);
    const uint64_t len = db.file_len();
    insert_rows(db.db(), 10000 + i, 10001 + i);
    // A commit that had to grow the file synced the new length first.
    EXPECT_EQ(db.faults().calls(FaultOp::Sync) - syncs, db.file_len() == len ? 1u : 2u) << i;
    const uint64_t w = db.faults().calls(FaultOp::Write) - writes;
    EXPECT_GE(w, 2u) << i;  // the header and at least one page
    EXPECT_LE(w, 12u) << i;
  }
  // The closing commit is two-phase (two syncs); the close syncs the length its trim gave the file, if any,
  // then writes the clean header and syncs once more.
  auto& faults = db.faults();
  const uint64_t syncs = faults.calls(FaultOp::Sync);
  const uint64_t len = db.file_len();
  db.close();
  EXPECT_EQ(faults.calls(FaultOp::Sync) - syncs, db.file_len() == len ? 3u : 4u);
}

}  // namespace
}  // namespace vorn
