// Long model runs of bulk removal against std::erase_if: many seeds, more rounds and larger trees, every mode.
#include <gtest/gtest.h>

#include "vorn/testing/btree_bulk_model.hpp"

namespace vorn::tree_store {
namespace {

using testing::Blob;

TEST(BulkRemovalModelLong, ManySeedsEveryMode) {
  const testing::BulkMode modes[] = {testing::BulkMode::Forward, testing::BulkMode::Backward,
                                     testing::BulkMode::BothEnds, testing::BulkMode::ForwardEarlyStop};
  uint64_t removed = 0;
  for (uint32_t page_size : {512u, 1024u, 4096u}) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      for (auto mode : modes) {
        SCOPED_TRACE(fmt::format("page {} seed {} mode {}", page_size, seed, int(mode)));
        testing::BulkModelConfig cfg;
        cfg.page_size = page_size;
        cfg.seed = seed * 1000 + page_size;
        cfg.initial = 12000;
        cfg.rounds = 30;
        cfg.inserts_per_round = 1500;
        cfg.mode = mode;
        cfg.key = [](std::mt19937_64& rng) {
          Blob k(1 + rng() % 14);
          for (auto& b : k) b = uint8_t('a' + rng() % 6);
          return k;
        };
        cfg.value = [](std::mt19937_64& rng) {
          Blob v(rng() % 90 == 0 ? 600 + rng() % 3000 : rng() % 50);
          for (auto& b : v) b = uint8_t(rng());
          return v;
        };
        testing::BulkModelStats stats;
        EXPECT_EQ((testing::run_bulk_model<keys::ByteString, keys::ByteString>(cfg, stats)), "");
        removed += stats.removed;
      }
    }
  }
  EXPECT_GT(removed, 100000u);
}

}  // namespace
}  // namespace vorn::tree_store
