// The store's open-list-read-shutdown cycle five hundred times (the concurrent test runs eighty; a few thousand
// cycles would run past the test timeout), and its shutdown under the reads three hundred times.
#include <gtest/gtest.h>

#include <array>

#include "pemu_blobs/testing/blob_fixture.hpp"
#include "pemu_blobs/testing/store_cycles.hpp"

namespace pemu::blobs::store::fs {
namespace {

TEST(StoreCyclesSlow, OpenListReadWholeAndShutDownHundredsOfTimes) {
  blobs::testing::TempDir dir;
  constexpr std::array<size_t, 6> kSizes{100, 5000, 17000, 150000, 600000, (size_t{1} << 20) + 3};
  const auto stored = blobs::testing::fill_store(dir.path(), kSizes);
  ASSERT_EQ(stored.hashes.size(), kSizes.size());
  EXPECT_EQ(blobs::testing::run_store_cycles(dir.path(), stored, 500), "");
}

TEST(StoreCyclesSlow, ShutDownUnderReadsHundredsOfTimes) {
  blobs::testing::TempDir dir;
  constexpr std::array<size_t, 6> kSizes{100, 5000, 17000, 150000, 600000, (size_t{1} << 20) + 3};
  const auto stored = blobs::testing::fill_store(dir.path(), kSizes);
  ASSERT_EQ(stored.hashes.size(), kSizes.size());
  EXPECT_EQ(blobs::testing::run_store_cycles_cut_short(dir.path(), stored, 300), "");
}

}  // namespace
}  // namespace pemu::blobs::store::fs
