// What the integrity checks and the open cover: the trees kept by persistent savepoints, stored table definitions
// while walking every page, and a saved allocator state after a crash in a write that grew the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn/db.hpp"
#include "vorn/db_internals.hpp"
#include "vorn/repair.hpp"
#include "vorn/system_types.hpp"
#include "vorn/table.hpp"
#include "vorn/table_tree.hpp"
#include "vorn/testing/fault_backend.hpp"
#include "vorn/testing/tree_db.hpp"
#include "vorn/tree_store/page_store/page_allocator.hpp"

namespace vorn {
namespace {

using tree_store::page_store::SerializedSavepoint;
using tree_store::testing::TreeDb;
using U64 = Integer<uint64_t>;

// A table tree holding the table "t" with `rows` rows, committed; its root.
std::optional<BtreeHeader> committed_table_tree(TreeDb& db, uint64_t rows) {
  // The table tree starts without a root, so "t" is the only table in it. Rows go straight into
  // the table's own tree, and the table tree learns of them only when the new root and row count
  // are staged.
  TableTreeMut tables(std::nullopt, nullptr, db.ctx(), db.freed());
  auto created = tables.get_or_create_table<U64, U64>("t", TableKind::Normal);
  EXPECT_TRUE(created.has_value());
  TypedBtreeMut<U64, U64> t(created->first, db.ctx(), db.freed());
  for (uint64_t k = 0; k < rows; ++k) {
    const auto b = U64::as_bytes(k);
    EXPECT_TRUE(t.insert(b, b).has_value());
  }
  // Staging has to come before the flush: the flushed root is the one that gets committed, and it
  // must lead to the filled table.
  tables.stage_update_table_root("t", t.root(), rows);
  auto flushed = tables.flush_and_close();
  EXPECT_TRUE(flushed.has_value());
  // The commit lets this tree outlive the rollback that ends each case of the savepoint test, so
  // one tree serves both cases.
  EXPECT_TRUE(db.commit(flushed->root).has_value());
  return flushed->root;
}

// A system table tree whose "persistent_savepoints" table records one savepoint keeping `kept`.
std::optional<BtreeHeader> system_tree_keeping(TreeDb& db, BtreeHeader kept) {
  // This tree is flushed but not committed; the caller drops it again with a rollback.
  TableTreeMut system(std::nullopt, nullptr, db.ctx(), db.freed());
  auto made = system.create_table_and_flush_table_root<SavepointIdValue, SerializedSavepointValue>(
      SAVEPOINT_TABLE,
      [&](TypedBtreeMut<SavepointIdValue, SerializedSavepointValue>& tree) -> std::expected<void, StorageError> {
        const auto key = SavepointIdValue::as_bytes(1);
        // The third member is the tree header the savepoint keeps. It is stored as given, so a
        // header with a wrong checksum can be recorded too.
        const auto record = SerializedSavepoint{1, 2, kept}.to_bytes();
        auto r = tree.insert(key, record);
        if (!r) return std::unexpected(r.error());
        return {};
      });
  EXPECT_TRUE(made.has_value());
  auto flushed = system.flush_and_close();
  EXPECT_TRUE(flushed.has_value());
  return flushed->root;
}

// One committed tree is recorded twice in a savepoint, first with its true header and then with an
// altered one. The pages are the same both times, so a different verdict can come only from the
// recorded checksum.
TEST(Integrity, TheTreesOfPersistentSavepointsAreVerified) {
  TreeDb db;
  const std::optional<BtreeHeader> kept = committed_table_tree(db, 300);
  ASSERT_TRUE(kept.has_value());
  BtreeHeader damaged = *kept;
  // Flipping one bit gives a different checksum whatever the original value was, while the root
  // page number and length stay valid.
  damaged.checksum ^= 1;
  struct Case {
    const char* what;
    BtreeHeader recorded;
    bool verifies;
  };
  for (const Case& c : {Case{"intact", *kept, true}, Case{"root checksum differs", damaged, false}}) {
    const auto system = system_tree_keeping(db, c.recorded);
    ASSERT_TRUE(system.has_value()) << c.what;
    auto roots = db::persistent_savepoint_roots(db.mem(), system);
    ASSERT_TRUE(roots.has_value()) << c.what;
    // Collecting the roots does not verify them: the altered header comes back exactly as
    // recorded.
    EXPECT_EQ(*roots, std::vector<BtreeHeader>{c.recorded}) << c.what;
    // The savepoint's tree is reachable only through the savepoint: the data root is empty.
    auto ok = db::verify_checksums(db.mem(), std::nullopt, system);
    // A checksum mismatch is an answer, not a failure: the call succeeds in both cases and the
    // bool inside tells them apart.
    ASSERT_TRUE(ok.has_value()) << c.what;
    EXPECT_EQ(*ok, c.verifies) << c.what;
    db.rollback();
  }
}

TEST(Integrity, WalkingAllPagesChecksStoredDefinitions) {
  struct Case {
    const char* what;
    uint64_t key_alignment;
    uint64_t value_alignment;
    const char* error;  // nullptr: the walk succeeds
  };
  // Only the alignments vary. The widths in the messages are those of the stored definition: 8 for
  // the u64 key, none for the variable-width &str value.
  const Case cases[] = {
      {"well formed", 1, 1, nullptr},
      {"key alignment", 2, 1,
       "DB corrupted: Internal corruption: Current definition of u64 does not match stored definition "
       "(width=Some(8), alignment=2)"},
      {"value alignment", 1, 4,
       "DB corrupted: Internal corruption: Current definition of &str does not match stored definition "
       "(width=None, alignment=4)"},
  };
  for (const Case& c : cases) {
    TreeDb db;
    // The definition is inserted as raw bytes, because creating a table through its types leaves
    // no way to choose the alignments.
    TableTreeMut::Tree tree(std::nullopt, db.ctx(), db.freed());
    auto def = InternalTableDefinition::from_parts(TableKind::Normal, std::nullopt, 0, 8, std::nullopt,
                                                   c.key_alignment, c.value_alignment, U64::type_name(),
                                                   Str::type_name());
    ASSERT_TRUE(def.has_value()) << c.what;
    ASSERT_TRUE(tree.insert(as_byte_span(std::string_view("odd")), def->as_bytes()).has_value()) << c.what;
    auto root = tree.finalize_dirty_checksums();
    ASSERT_TRUE(root.has_value()) << c.what;
    (void)db.ctx()->tracker().close();
    ASSERT_TRUE(db.commit(*root).has_value()) << c.what;

    // Opening succeeds even with a mismatched definition; the error appears only once the walk
    // reaches it.
    auto tables = TableTree::open(*root, ReadHint::Committed, nullptr, db.mem());
    ASSERT_TRUE(tables.has_value()) << c.what;
    uint64_t pages = 0;
    auto walked = tables->visit_all_pages([&](tree_store::PagePath) -> std::expected<void, StorageError> {
      ++pages;
      return {};
    });
    if (!c.error) {
      EXPECT_TRUE(walked.has_value()) << c.what;
      // The single page is the table tree's own leaf: the definition has no root, so the table
      // adds no pages.
      EXPECT_EQ(pages, 1u) << c.what;
      continue;
    }
    ASSERT_FALSE(walked.has_value()) << c.what;
    EXPECT_EQ(walked.error().kind(), StorageError::Corrupted) << c.what;
    EXPECT_EQ(walked.error().to_string(), c.error) << c.what;
  }
}

// A crash while a write transaction has grown the file: the saved state of the last clean close is still the
// latest commit's, and the open grows it to the longer file instead of repairing.
TEST(Integrity, ASavedStateIsGrownToAFileThatAnUncommittedWriteGrew) {
  struct Case {
    const char* what;
    uint64_t rows;  // of 4 KiB each, written by the transaction that never commits
  };
  // Regions are 4 MiB (1 << 22). 64 rows of 4096 bytes are 256 KiB, while 1500 rows are 6,144,000
  // bytes, more than one region can hold.
  for (const Case& c : {Case{"inside the trailing region", 64}, Case{"into further regions", 1500}}) {
    db::OpenOptions options;
    options.region_size = uint64_t{1} << 22;
    options.read_cache_size_bytes = uint64_t{1} << 20;
    auto disk = std::make_shared<testing::CrashBackend>();
    // The database owns only a wrapper around the shared disk, so the test can still read the
    // image after the database is gone.
    auto open = [&](std::shared_ptr<testing::CrashBackend> on) {
      return db::Database::open(std::make_unique<testing::SharedCrashDisk>(std::move(on)), options);
    };
    {
      auto d = open(disk);
      ASSERT_TRUE(d.has_value()) << c.what;
      auto w = (*d)->begin_write();
      {
        auto t = open_table<U64, U64>(**w, "kept");
        for (uint64_t k = 0; k < 100; ++k) ASSERT_TRUE(t->insert(k, k * 3).has_value()) << c.what;
      }
      ASSERT_TRUE((*w)->commit().has_value()) << c.what;
    }
    // Measured after the block has destroyed the database, so it is the length after a clean
    // close.
    const uint64_t closed_len = disk->durable_image().size();
    std::vector<uint8_t> crashed;
    {
      auto d = open(disk);
      ASSERT_TRUE(d.has_value()) << c.what;
      // Establishes the starting point: a saved state exists and was used before the crash.
      ASSERT_EQ((*d)->allocator_state_source(), db::AllocatorStateSource::Saved) << c.what;
      auto w = (*d)->begin_write();
      auto t = open_table<U64, ByteString>(**w, "lost");
      for (uint64_t k = 0; k < c.rows; ++k)
        ASSERT_TRUE(t->insert(k, std::vector<uint8_t>(4096, 9)).has_value()) << c.what;
      // Copied while the table, transaction and database are still alive, so nothing their
      // destructors do reaches the image.
      crashed = disk->durable_image();  // what the disk holds if the power goes now
    }
    // Without growth the case would pass without testing anything.
    ASSERT_GT(crashed.size(), closed_len) << c.what << ": the write grew the file";

    auto after = std::make_shared<testing::CrashBackend>(std::move(crashed));
    auto d = open(after);
    ASSERT_TRUE(d.has_value()) << c.what;
    EXPECT_EQ((*d)->allocator_state_source(), db::AllocatorStateSource::Saved) << c.what;
    auto verified = db::primary_verifies(db::DatabaseInternals::memory(**d));
    ASSERT_TRUE(verified.has_value()) << c.what;
    EXPECT_TRUE(*verified) << c.what;
    // The grown space serves new writes, and what was committed before the crash is intact.
    {
      auto w = (*d)->begin_write();
      ASSERT_TRUE(w.has_value()) << c.what;
      {
        auto t = open_table<U64, ByteString>(**w, "after");
        // Fifty rows more than the lost write, 114 or 1550, so this one needs more space than the
        // lost one did.
        for (uint64_t k = 0; k < c.rows + 50; ++k)
          ASSERT_TRUE(t->insert(k, std::vector<uint8_t>(4096, 5)).has_value()) << c.what;
      }
      ASSERT_TRUE((*w)->commit().has_value()) << c.what;
    }
    auto r = (*d)->begin_read();
    auto kept = open_table<U64, U64>(**r, "kept");
    ASSERT_TRUE(kept.has_value()) << c.what;
    EXPECT_EQ(kept->len(), 100u) << c.what;
    for (uint64_t k = 0; k < 100; ++k) EXPECT_EQ(*(*kept->get(k))->value(), k * 3) << c.what;
    auto lost = open_table<U64, ByteString>(**r, "lost");
    // The table was created in the transaction that never committed, so its name must be gone as
    // well as its rows.
    ASSERT_FALSE(lost.has_value()) << c.what;
    EXPECT_EQ(lost.error().kind(), TableError::TableDoesNotExist) << c.what;
    auto grown = open_table<U64, ByteString>(**r, "after");
    ASSERT_TRUE(grown.has_value()) << c.what;
    EXPECT_EQ(grown->len(), c.rows + 50) << c.what;
    // Ends the read transaction itself; the expected around it stays, holding a null pointer.
    r->reset();
    // The second check also covers the pages written after the file was grown.
    auto again = db::primary_verifies(db::DatabaseInternals::memory(**d));
    ASSERT_TRUE(again.has_value()) << c.what;
    EXPECT_TRUE(*again) << c.what;
  }
}

}  // namespace
}  // namespace vorn
