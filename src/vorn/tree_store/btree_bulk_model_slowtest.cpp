// Long model runs of bulk removal against std::erase_if: many seeds, more rounds and larger trees, every mode.
// One test per page size and seed, so that the runs spread over the test machine's cores.
#include <gtest/gtest.h>

#include "vorn/testing/btree_bulk_model.hpp"

#include <tuple>

namespace vorn::tree_store {
namespace {

using testing::Blob;

class BulkRemovalModelLong : public ::testing::TestWithParam<std::tuple<uint32_t, uint64_t>> {};

TEST_P(BulkRemovalModelLong, EveryMode) {
  const auto [page_size, seed] = GetParam();
  const testing::BulkMode modes[] = {testing::BulkMode::Forward, testing::BulkMode::Backward,
                                     testing::BulkMode::BothEnds, testing::BulkMode::ForwardEarlyStop};
  uint64_t removed = 0;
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
  // The four modes together remove well over a hundred thousand entries over their rounds.
  EXPECT_GT(removed, 100000u);
}

INSTANTIATE_TEST_SUITE_P(PagesAndSeeds, BulkRemovalModelLong,
                         ::testing::Combine(::testing::Values(512u, 1024u, 4096u), ::testing::Range<uint64_t>(1, 7)),
                         [](const auto& info) {
                           return fmt::format("page{}_seed{}", std::get<0>(info.param), std::get<1>(info.param));
                         });

}  // namespace
}  // namespace vorn::tree_store
