// A write transaction asked to clear freed pages (clear_freed_pages_on_commit) leaves no byte of a page that no
// tree uses in the file once its commit returns: a dropped table of secrets, and earlier copies of its pages that
// earlier commits freed, are zeros on disk. The clearing follows the point of durability, so a power cut at any
// write of such a commit leaves the old state or the new one, every other table whole. A page that a live reader
// still sees is never cleared: the commit is durable and reports that as its cleanup error.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "vorn/db.hpp"
#include "vorn/table.hpp"
#include "vorn/testing/fault_backend.hpp"
#include "vorn/testing/marked_values.hpp"

namespace vorn {
namespace {

using testing::CrashBackend;
using testing::SharedCrashDisk;
using testing::small_file_options;
using testing::value_of;
using U64 = Integer<uint64_t>;

constexpr uint64_t SECRET_BASE = 100'000;
constexpr uint64_t SECRETS = 1500;
constexpr uint64_t SECRET_TXNS = 5;
constexpr uint64_t KEEP_BASE = 300'000;
constexpr uint64_t KEEP_ROWS = 1000;

// "secrets" written over several commits, each rewriting the rows of the one before (so that earlier copies of its
// pages lie freed in the file), and "keep", which must survive everything; cleanly closed.
const std::vector<uint8_t>& clean_image() {
  static const std::vector<uint8_t> image = [] {
    auto disk = std::make_shared<CrashBackend>();
    {
      auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), small_file_options());
      EXPECT_TRUE(d.has_value());
      for (uint64_t txn = 0; txn < SECRET_TXNS; ++txn) {
        auto w = (*d)->begin_write();
        EXPECT_TRUE(w.has_value());
        {
          auto t = open_table<U64, ByteString>(**w, "secrets");
          EXPECT_TRUE(t.has_value());
          // Each commit writes its own fifth of the rows and rewrites the rows before it with the same bytes.
          for (uint64_t i = 0; i < SECRETS * (txn + 1) / SECRET_TXNS; ++i)
            EXPECT_TRUE(t->insert(SECRET_BASE + i, Bytes(value_of(SECRET_BASE + i))).has_value());
          if (txn == 0) {
            auto keep = open_table<U64, ByteString>(**w, "keep");
            EXPECT_TRUE(keep.has_value());
            for (uint64_t i = 0; i < KEEP_ROWS; ++i)
              EXPECT_TRUE(keep->insert(KEEP_BASE + i, Bytes(value_of(KEEP_BASE + i))).has_value());
          }
        }
        EXPECT_TRUE((*w)->commit().has_value());
      }
    }
    return disk->durable_image();
  }();
  return image;
}

// How many of the secret rows' 40-byte values lie anywhere in the image.
uint64_t secrets_in(const std::vector<uint8_t>& image) {
  std::unordered_set<std::string> marks;
  for (uint64_t i = 0; i < SECRETS; ++i) {
    const auto v = value_of(SECRET_BASE + i);
    marks.emplace(v.begin(), v.end());
  }
  std::unordered_set<std::string> found;
  for (uint64_t at = 0; at + 40 <= image.size(); ++at) {
    if (image[at] != 0xE7) continue;  // every marked value starts so
    std::string candidate(image.begin() + at, image.begin() + at + 40);
    if (marks.contains(candidate)) found.insert(std::move(candidate));
  }
  return found.size();
}

// Every row of "keep"; and "secrets" either gone or whole.
void expect_tables(db::Database& d, const std::string& what) {
  auto r = d.begin_read();
  ASSERT_TRUE(r.has_value()) << what;
  auto keep = open_table<U64, ByteString>(**r, "keep");
  ASSERT_TRUE(keep.has_value()) << what;
  for (uint64_t i = 0; i < KEEP_ROWS; ++i) {
    auto v = keep->get(KEEP_BASE + i);
    ASSERT_TRUE(v.has_value() && v->has_value()) << what << ": keep row " << i;
    const Bytes b = (**v).bytes();
    ASSERT_EQ(std::vector<uint8_t>(b.begin(), b.end()), value_of(KEEP_BASE + i)) << what;
  }
  auto secrets = open_table<U64, ByteString>(**r, "secrets");
  if (!secrets) {
    ASSERT_EQ(secrets.error().kind(), TableError::TableDoesNotExist) << what;
    return;
  }
  ASSERT_EQ(secrets->len(), SECRETS) << what;
  auto v = secrets->get(SECRET_BASE + SECRETS / 2);
  ASSERT_TRUE(v.has_value() && v->has_value()) << what;
}

std::expected<Committed, std::string> drop_secrets(db::Database& d, bool clear) {
  auto w = d.begin_write();
  if (!w) return std::unexpected(w.error().to_string());
  if (clear) (*w)->clear_freed_pages_on_commit();
  auto dropped = (*w)->delete_table("secrets");
  if (!dropped || !*dropped) return std::unexpected(std::string("the drop failed"));
  auto c = (*w)->commit();
  if (!c) return std::unexpected(c.error().to_string());
  return std::move(*c);
}

TEST(ClearFreedPages, ADroppedTableLeavesNoByteInTheFile) {
  ASSERT_EQ(secrets_in(clean_image()), SECRETS);
  for (const bool clear : {false, true}) {
    auto disk = std::make_shared<CrashBackend>(clean_image());
    {
      auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), small_file_options());
      ASSERT_TRUE(d.has_value());
      auto c = drop_secrets(**d, clear);
      ASSERT_TRUE(c.has_value()) << c.error();
      EXPECT_FALSE(c->cleanup_error.has_value()) << c->cleanup_error->to_string();
      if (clear) {
        // On disk (synced) before commit returned.
        EXPECT_EQ(secrets_in(disk->durable_image()), 0u);
      } else {
        // Without the option the freed pages keep their bytes: what the option is for.
        EXPECT_GT(secrets_in(disk->durable_image()), 0u);
      }
      expect_tables(**d, clear ? "cleared" : "plain");
      // Later writes reuse the cleared pages as any others.
      auto w = (*d)->begin_write();
      ASSERT_TRUE(w.has_value());
      {
        auto t = open_table<U64, ByteString>(**w, "later");
        ASSERT_TRUE(t.has_value());
        for (uint64_t i = 0; i < 2000; ++i) ASSERT_TRUE(t->insert(i, Bytes(value_of(i))).has_value());
      }
      ASSERT_TRUE((*w)->commit().has_value());
    }
    if (clear) {
      EXPECT_EQ(secrets_in(disk->durable_image()), 0u);
    }
    auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), small_file_options());
    ASSERT_TRUE(d.has_value());
    expect_tables(**d, clear ? "cleared, reopened" : "plain, reopened");
  }
}

TEST(ClearFreedPages, APageAReaderStillSeesIsNotCleared) {
  auto disk = std::make_shared<CrashBackend>(clean_image());
  {
    auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), small_file_options());
    ASSERT_TRUE(d.has_value());
    auto reader = (*d)->begin_read();
    ASSERT_TRUE(reader.has_value());
    auto c = drop_secrets(**d, true);
    ASSERT_TRUE(c.has_value()) << c.error();
    ASSERT_TRUE(c->cleanup_error.has_value()) << "pages a reader sees were cleared";
    EXPECT_NE(c->cleanup_error->to_string().find("still seen by a reader"), std::string::npos)
        << c->cleanup_error->to_string();
    // The reader's snapshot is whole.
    auto t = open_table<U64, ByteString>(**reader, "secrets");
    ASSERT_TRUE(t.has_value());
    for (uint64_t i = 0; i < SECRETS; ++i) {
      auto v = t->get(SECRET_BASE + i);
      ASSERT_TRUE(v.has_value() && v->has_value()) << i;
      const Bytes b = (**v).bytes();
      ASSERT_EQ(std::vector<uint8_t>(b.begin(), b.end()), value_of(SECRET_BASE + i));
    }
  }
  // The commit itself is durable.
  auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), small_file_options());
  ASSERT_TRUE(d.has_value());
  expect_tables(**d, "after the refused clearing");
  auto r = (*d)->begin_read();
  ASSERT_TRUE(r.has_value());
  auto gone = open_table<U64, ByteString>(**r, "secrets");
  EXPECT_FALSE(gone.has_value());
}

// A power cut after every write, sync and length change of the clearing commit: the file opens with "keep" whole
// and "secrets" whole or gone.
TEST(ClearFreedPages, APowerCutAtAnyStepLosesNothing) {
  uint64_t ops = 0;
  {
    auto disk = std::make_shared<CrashBackend>(clean_image());
    auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), small_file_options());
    ASSERT_TRUE(d.has_value());
    const uint64_t before = disk->ops();
    ASSERT_TRUE(drop_secrets(**d, true).has_value());
    ops = disk->ops() - before;
  }
  ASSERT_GT(ops, 2u);
  for (uint64_t cut = 0; cut < ops; ++cut) {
    auto disk = std::make_shared<CrashBackend>(clean_image());
    {
      auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), small_file_options());
      ASSERT_TRUE(d.has_value());
      disk->cut_after_ops(disk->ops() + cut);
      (void)drop_secrets(**d, true);
    }
    auto after = std::make_shared<CrashBackend>(disk->durable_image());
    auto d = db::Database::open(std::make_unique<SharedCrashDisk>(after), small_file_options());
    ASSERT_TRUE(d.has_value()) << "cut " << cut << ": " << d.error().to_string();
    expect_tables(**d, "cut " + std::to_string(cut));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace vorn
