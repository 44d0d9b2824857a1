// A store opened, listed, read whole (every blob through get_bytes and a reader at once) and shut down eighty
// times: every byte comes back every time, and the exports that run into the store's end leave nothing
// behind that runs on.
#include <gtest/gtest.h>

#include <array>

#include "pemu_blobs/testing/blob_fixture.hpp"
#include "pemu_blobs/testing/store_cycles.hpp"

namespace pemu::blobs::store::fs {
namespace {

TEST(StoreCycles, OpenListReadWholeAndShutDownAgainAndAgain) {
  blobs::testing::TempDir dir;
  // Inline, one group, several groups, and one read by the encoder in blocks on several threads.
  constexpr std::array<size_t, 5> kSizes{100, 5000, 17000, 150000, (size_t{1} << 20) + 3};
  const auto stored = blobs::testing::fill_store(dir.path(), kSizes);
  ASSERT_EQ(stored.hashes.size(), kSizes.size());
  EXPECT_EQ(blobs::testing::run_store_cycles(dir.path(), stored, 80), "");
}

// The shutdown sent while the same reads run (at once, or after the first k of them ended): exports cut short by
// the store's end, and readers that drop an open window, never give a reader other bytes than the blob's.
TEST(StoreCycles, ShutDownUnderReadsAgainAndAgain) {
  blobs::testing::TempDir dir;
  constexpr std::array<size_t, 5> kSizes{100, 5000, 17000, 150000, (size_t{1} << 20) + 3};
  const auto stored = blobs::testing::fill_store(dir.path(), kSizes);
  ASSERT_EQ(stored.hashes.size(), kSizes.size());
  EXPECT_EQ(blobs::testing::run_store_cycles_cut_short(dir.path(), stored, 48), "");
}

}  // namespace
}  // namespace pemu::blobs::store::fs
