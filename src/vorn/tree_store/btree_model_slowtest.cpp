// Long model runs of writable trees against std::map: many seeds, more operations, smaller batches between
// commits, at the real and at the smallest page size.
#include <gtest/gtest.h>

#include "vorn/testing/btree_model.hpp"
#include "vorn/testing/test_values.hpp"

namespace vorn::tree_store {
namespace {

using vorn::testing::random_bytes;
using testing::Blob;
using testing::ModelConfig;
using testing::ModelStats;

// Runs long random workloads through run_model, once with variable-width keys and values and once
// with fixed widths on both sides. Each Case supplies a page size and a seed, so both tests run
// for every listed combination.
struct Case {
  uint32_t page_size;
  uint64_t seed;
};

class BtreeModelLong : public ::testing::TestWithParam<Case> {};

TEST_P(BtreeModelLong, BytesToBytes) {
  const Case c = GetParam();
  ModelConfig cfg;
  cfg.page_size = c.page_size;
  cfg.seed = c.seed;
  cfg.ops = 120000;
  cfg.batch = 6000;
  cfg.commit_every = 2;
  cfg.key = [](std::mt19937_64& rng) { return random_bytes(rng, 1 + rng() % 24, 5); };
  const size_t large = 3 * c.page_size;
  cfg.value = [large](std::mt19937_64& rng, std::optional<size_t> same) {
    // When a length is passed in, the value must have exactly that length.
    if (same) return random_bytes(rng, *same);
    // About one value in 60 is 1.5 to 4.5 pages long, so some pairs cannot fit a normal page.
    if (rng() % 60 == 0) return random_bytes(rng, large / 2 + rng() % large);
    return random_bytes(rng, rng() % 120);
  };
  ModelStats stats;
  EXPECT_EQ((testing::run_model<keys::ByteString, keys::ByteString>(cfg, stats)), "");
  EXPECT_GT(stats.entries, 50000u);
}

TEST_P(BtreeModelLong, U64ToFixed) {
  const Case c = GetParam();
  ModelConfig cfg;
  cfg.page_size = c.page_size;
  cfg.seed = c.seed;
  cfg.ops = 120000;
  cfg.batch = 6000;
  cfg.commit_every = 2;
  cfg.key = [](std::mt19937_64& rng) {
    // Little-endian bytes do not sort numerically (256 begins with 0, 1 begins with 1), so this
    // run depends on U64::compare.
    auto k = keys::U64::encode(rng() % 200000);
    return Blob(k.begin(), k.end());
  };
  cfg.value = [](std::mt19937_64& rng, std::optional<size_t>) { return random_bytes(rng, 40); };
  ModelStats stats;
  EXPECT_EQ((testing::run_model<keys::U64, keys::FixedBytes<40>>(cfg, stats)), "");
  // Guards against a run that passes while the tree stays small.
  EXPECT_GT(stats.entries, 50000u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, BtreeModelLong,
                         ::testing::Values(Case{4096, 101}, Case{4096, 102}, Case{512, 201}, Case{512, 202}));

}  // namespace
}  // namespace vorn::tree_store
