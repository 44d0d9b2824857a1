// The flat page set against a node-based set: random inserts, removals and lookups over clustered numbers.
#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

#include "vorn/tree_store/page_store/flat_page_set.hpp"
#include "vorn/tree_store/page_store/page.hpp"

namespace vorn::tree_store::page_store {
namespace {

TEST(FlatPageSet, AgreesWithNodeSetUnderRandomOperations) {
  std::mt19937_64 rng(7);
  FlatPageSet flat;
  PageSet model;
  // Few distinct numbers, so inserts repeat and removals hit; indices share low bits as in one shard.
  auto pick = [&] {
    return PageNumber{static_cast<uint32_t>(rng() % 3), static_cast<uint32_t>((rng() % 400) * 64),
                      static_cast<uint8_t>(rng() % 3)};
  };
  for (int step = 0; step < 200000; ++step) {
    const PageNumber p = pick();
    switch (rng() % 3) {
      case 0: ASSERT_EQ(flat.insert(p), model.insert(p).second) << p.to_string(); break;
      case 1: ASSERT_EQ(flat.erase(p), model.erase(p) == 1) << p.to_string(); break;
      default: ASSERT_EQ(flat.contains(p), model.contains(p)) << p.to_string(); break;
    }
    ASSERT_EQ(flat.size(), model.size());
  }
  PageSet seen;
  flat.for_each([&](PageNumber p) { EXPECT_TRUE(seen.insert(p).second); });
  EXPECT_EQ(seen, model);
  for (const PageNumber& p : model) EXPECT_TRUE(flat.erase(p));
  EXPECT_TRUE(flat.empty());
}

TEST(FlatPageSet, FieldsAreComparedWhole) {
  FlatPageSet flat;
  ASSERT_TRUE(flat.insert({1, 5, 0}));
  // Differ in one field each, including values beyond the encoded widths.
  for (PageNumber other : {PageNumber{1, 5, 1}, PageNumber{2, 5, 0}, PageNumber{1, 6, 0},
                           PageNumber{1 + (1u << 20), 5, 0}, PageNumber{1, 5 + (1u << 20), 0}}) {
    EXPECT_FALSE(flat.contains(other)) << other.to_string();
    EXPECT_FALSE(flat.erase(other)) << other.to_string();
  }
  EXPECT_TRUE(flat.contains({1, 5, 0}));
  EXPECT_FALSE(flat.insert({1, 5, 0}));
  flat.clear();
  EXPECT_FALSE(flat.contains({1, 5, 0}));
  EXPECT_TRUE(flat.insert({1, 5, 0}));
}

}  // namespace
}  // namespace vorn::tree_store::page_store
