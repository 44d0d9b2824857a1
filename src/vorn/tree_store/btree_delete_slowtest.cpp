// Long deletion model runs against std::map: several seeds at the smallest and at the real page size, with the
// structural check after every operation.
#include <gtest/gtest.h>

#include "vorn/testing/btree_delete_model.hpp"
#include "vorn/testing/test_values.hpp"

namespace vorn::tree_store {
namespace {

using vorn::testing::random_bytes;
using testing::Blob;

struct DeleteSlowCase {
  uint32_t page_size;
  uint64_t seed;
};

class BtreeDeleteModelLong : public ::testing::TestWithParam<DeleteSlowCase> {};

TEST_P(BtreeDeleteModelLong, BytesToBytes) {
  const DeleteSlowCase c = GetParam();
  testing::DeleteModelConfig cfg;
  cfg.page_size = c.page_size;
  cfg.seed = c.seed;
  // A larger page holds more pairs, so the 4096-byte case gets counts of 1500 and the 512-byte
  // cases 1000.
  cfg.grow = c.page_size > 512 ? 1500 : 1000;
  cfg.mixed = cfg.grow;
  cfg.commit_every = 200;
  const size_t large = 2 * c.page_size;
  cfg.key = [](std::mt19937_64& rng) { return random_bytes(rng, 1 + rng() % 40, 4); };
  // About one value in 40 is two pages long (1024 bytes at 512), too big for a one-page leaf; the
  // rest run from empty to 79 bytes.
  cfg.value = [large](std::mt19937_64& rng) { return random_bytes(rng, rng() % 40 == 0 ? large : rng() % 80); };
  uint64_t depth = 0;
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((testing::run_delete_model<keys::ByteString, keys::ByteString>(cfg, depth)), "");
  EXPECT_GE(depth, 2u);
}

TEST_P(BtreeDeleteModelLong, FixedKeysToUnit) {
  const DeleteSlowCase c = GetParam();
  testing::DeleteModelConfig cfg;
  cfg.page_size = c.page_size;
  cfg.seed = c.seed;
  cfg.grow = 1000;
  cfg.mixed = 1000;
  cfg.commit_every = 150;
  // The length must match FixedBytes<120> below. With empty values a leaf needs 4 + 120n bytes, so
  // a 512-byte page holds four keys (484).
  cfg.key = [](std::mt19937_64& rng) { return random_bytes(rng, 120, 3); };
  cfg.value = [](std::mt19937_64&) { return Blob{}; };
  uint64_t depth = 0;
  EXPECT_EQ((testing::run_delete_model<keys::FixedBytes<120>, keys::Unit>(cfg, depth)), "");
}

// Each case runs both tests above, six runs in all.
INSTANTIATE_TEST_SUITE_P(Seeds, BtreeDeleteModelLong,
                         ::testing::Values(DeleteSlowCase{512, 31}, DeleteSlowCase{512, 32}, DeleteSlowCase{4096, 33}));

}  // namespace
}  // namespace vorn::tree_store
