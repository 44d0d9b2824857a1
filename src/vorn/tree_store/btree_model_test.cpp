// Writable trees against std::map: seeded insert/replace/get runs at the real and at a small page size, for
// fixed and variable key and value widths, checked after every batch and across commits.
#include <gtest/gtest.h>

#include "vorn/testing/btree_model.hpp"
#include "vorn/testing/test_values.hpp"

namespace vorn::tree_store {
namespace {

using vorn::testing::random_bytes;
using testing::Blob;
using testing::ModelConfig;
using testing::ModelStats;

// Keys from a bounded space, so that replacements and repeated inserts happen.
auto u64_keys(uint64_t space) {
  return [space](std::mt19937_64& rng) {
    auto k = keys::U64::encode(rng() % space);
    return Blob(k.begin(), k.end());
  };
}
// Short keys over a small alphabet: long common prefixes, so separators are prefixes of various lengths.
auto text_keys(size_t max_len) {
  return [max_len](std::mt19937_64& rng) { return random_bytes(rng, 1 + rng() % max_len, 4); };
}
auto fixed_keys(size_t n) {
  return [n](std::mt19937_64& rng) { return random_bytes(rng, n, 3); };
}
auto fixed_values(size_t n) {
  return [n](std::mt19937_64& rng, std::optional<size_t>) { return random_bytes(rng, n); };
}
// Mostly small values; one in 40 is several pages long (single large values, multi-page leaves).
auto variable_values(size_t max_small, size_t large) {
  return [=](std::mt19937_64& rng, std::optional<size_t> same) {
    if (same) return random_bytes(rng, *same);
    if (rng() % 40 == 0) return random_bytes(rng, large / 2 + rng() % large);
    return random_bytes(rng, rng() % (max_small + 1));
  };
}

struct Run {
  const char* name;
  std::string (*run)(const ModelConfig&, ModelStats&);
  std::function<Blob(std::mt19937_64&)> key;
  std::function<Blob(std::mt19937_64&, std::optional<size_t>)> value;
};

std::vector<Run> runs(uint32_t page_size) {
  return {
      {"u64 -> fixed 8", &testing::run_model<keys::U64, keys::FixedBytes<8>>, u64_keys(40000), fixed_values(8)},
      {"bytes -> bytes", &testing::run_model<keys::ByteString, keys::ByteString>, text_keys(12),
       variable_values(60, 3 * page_size)},
      {"fixed 16 -> unit", &testing::run_model<keys::FixedBytes<16>, keys::Unit>, fixed_keys(16), fixed_values(0)},
      {"text -> fixed 24", &testing::run_model<keys::Text, keys::FixedBytes<24>>, text_keys(20), fixed_values(24)},
  };
}

void run_all(uint32_t page_size, uint64_t ops, uint64_t batch, uint64_t seed) {
  uint64_t total = 0;
  for (const Run& r : runs(page_size)) {
    SCOPED_TRACE(r.name);
    ModelConfig cfg;
    cfg.page_size = page_size;
    cfg.seed = seed;
    cfg.ops = ops;
    cfg.batch = batch;
    cfg.key = r.key;
    cfg.value = r.value;
    ModelStats stats;
    EXPECT_EQ(r.run(cfg, stats), "");
    EXPECT_GT(stats.replaces, ops / 10);
    EXPECT_GT(stats.gets, ops / 20);
    EXPECT_GT(stats.commits, 1u);
    if (page_size <= 512) {
      EXPECT_GE(stats.max_depth, 3u) << "a small page size must give a deep tree";
    }
    total += stats.inserts + stats.replaces + stats.gets;
  }
  EXPECT_GE(total, 4 * ops);
}

TEST(BtreeModel, RealPageSize) { run_all(4096, 25000, 2500, 11); }
TEST(BtreeModel, SmallPageSize) { run_all(512, 25000, 2500, 12); }

}  // namespace
}  // namespace vorn::tree_store
