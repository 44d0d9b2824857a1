// A file written by an earlier engine (testdata/format_fixture.vorn) opens and reads back exactly what its
// recipe wrote, passes the integrity check, and takes a further commit; the current engine writes the same data.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "vorn/db.hpp"
#include "vorn/db_internals.hpp"
#include "vorn/repair.hpp"
#include "vorn/table.hpp"
#include "vorn/testing/format_fixture.hpp"
#include "vorn/table_tree.hpp"
#include "vorn/testing/test_values.hpp"
#include "vorn/tree_store/page_store/page_allocator.hpp"

namespace vorn {
namespace {

using testing::TempDir;
// Both tests turn a database into one text and compare it whole with the text the recipe predicts,
// so a lost, extra or altered row shows up wherever the dump prints it. One starts from a copy of
// the stored file, the other from a file filled moments earlier. Each closes its database at the
// end of an inner block and opens the path again, so the last comparison rests on what reached the
// file. A read that cannot begin fails the test and yields an empty text.
std::string dump(db::Database& d) {
  auto r = d.begin_read();
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  return testing::dump_snapshot(**r);
}

TEST(FormatFixture, AFileOfTheEarlierEngineReadsBackAsItsRecipeWroteIt) {
  TempDir dir;
  const auto file = dir.path / "fixture.vorn";
  // The test commits into this file, so it works on a copy and leaves the stored one as it was.
  std::filesystem::copy_file(std::filesystem::path(DC_TESTDATA_DIR) / "format_fixture.vorn", file);
  const std::string expected = testing::expected_format_fixture_dump();
  {
    auto d = db::Database::create(file.string());
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    EXPECT_EQ((*d)->allocator_state_source(), db::AllocatorStateSource::Saved);
    auto verified = db::primary_verifies(db::DatabaseInternals::memory(**d));
    ASSERT_TRUE(verified.has_value());
    EXPECT_TRUE(*verified);
    EXPECT_EQ(dump(**d), expected);
    // The file takes a further commit.
    auto w = (*d)->begin_write();
    ASSERT_TRUE(w.has_value());
    {
      auto t = open_table<Integer<uint64_t>, Integer<uint64_t>>(**w, "empty");
      ASSERT_TRUE(t.has_value());
      ASSERT_TRUE(t->insert(1, 2).has_value());
    }
    ASSERT_TRUE((*w)->commit().has_value());
  }
  auto d = db::Database::create(file.string());
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  std::string after = expected;
  // The one inserted row raises the count in the dump from 0 to 1, and the rest must stay the
  // same. The 7 is the length of "empty 0"; if that text were absent, rfind would return npos and
  // replace would throw.
  after.replace(after.rfind("empty 0"), 7, "empty 1");
  EXPECT_EQ(dump(**d), after);
}

TEST(FormatFixture, TheCurrentEngineWritesTheSameData) {
  TempDir dir;
  const auto file = (dir.path / "fresh.vorn").string();
  {
    auto d = db::Database::create(file);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    testing::write_format_fixture(**d);
  }
  auto d = db::Database::create(file);
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  EXPECT_EQ(dump(**d), testing::expected_format_fixture_dump());
}

}  // namespace
}  // namespace vorn
