// What the integrity checks and the open cover: the trees kept by persistent savepoints, stored table definitions
// while walking every page, and a saved allocator state after a crash in a write that grew the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn/db.hpp"
#include "vorn/repair.hpp"
#include "vorn/system_types.hpp"
#include "vorn/table.hpp"
#include "vorn/table_tree.hpp"
#include "vorn/testing/fault_backend.hpp"
#include "vorn/testing/tree_db.hpp"

namespace vorn {
namespace {

using tree_store::page_store::SerializedSavepoint;
using tree_store::testing::TreeDb;
using U64 = Integer<uint64_t>;

// A crash while a write transaction has grown the file: the saved state of the last clean close is still the
// latest commit's, and the open grows it to the longer file instead of repairing.
TEST(Integrity, ASavedStateIsGrownToAFileThatAnUncommittedWriteGrew) {
  struct Case {
    const char* what;
    uint64_t rows;  // of 4 KiB each, written by the transaction that never commits
  };
  for (const Case& c : {Case{"inside the trailing region", 64}, Case{"into further regions", 1500}}) {
    db::OpenOptions options;
    options.region_size = uint64_t{1} << 22;
    options.read_cache_size_bytes = uint64_t{1} << 20;
    auto disk = std::make_shared<testing::CrashBackend>();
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
    const uint64_t closed_len = disk->durable_image().size();
    std::vector<uint8_t> crashed;
    {
      auto d = open(disk);
      ASSERT_TRUE(d.has_value()) << c.what;
      ASSERT_EQ((*d)->allocator_state_source(), db::AllocatorStateSource::Saved) << c.what;
      auto w = (*d)->begin_write();
      auto t = open_table<U64, ByteString>(**w, "lost");
      for (uint64_t k = 0; k < c.rows; ++k)
        ASSERT_TRUE(t->insert(k, std::vector<uint8_t>(4096, 9)).has_value()) << c.what;
      crashed = disk->durable_image();  // what the disk holds if the power goes now
    }
    ASSERT_GT(crashed.size(), closed_len) << c.what << ": the write grew the file";

    auto after = std::make_shared<testing::CrashBackend>(std::move(crashed));
    auto d = open(after);
    ASSERT_TRUE(d.has_value()) << c.what;
    EXPECT_EQ((*d)->allocator_state_source(), db::AllocatorStateSource::Saved) << c.what;
    auto verified = db::primary_verifies((*d)->memory());
    ASSERT_TRUE(verified.has_value()) << c.what;
    EXPECT_TRUE(*verified) << c.what;
    // The grown space serves new writes, and what was committed before the crash is intact.
    {
      auto w = (*d)->begin_write();
      ASSERT_TRUE(w.has_value()) << c.what;
      {
        auto t = open_table<U64, ByteString>(**w, "after");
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
    ASSERT_FALSE(lost.has_value()) << c.what;
    EXPECT_EQ(lost.error().kind(), TableError::TableDoesNotExist) << c.what;
    auto grown = open_table<U64, ByteString>(**r, "after");
    ASSERT_TRUE(grown.has_value()) << c.what;
    EXPECT_EQ(grown->len(), c.rows + 50) << c.what;
    r->reset();
    auto again = db::primary_verifies((*d)->memory());
    ASSERT_TRUE(again.has_value()) << c.what;
    EXPECT_TRUE(*again) << c.what;
  }
}

}  // namespace
}  // namespace vorn
