// The LRU cache with second chance.
#include "vorn/tree_store/page_store/lru_cache.hpp"

#include <gtest/gtest.h>

namespace vorn::tree_store::page_store {
namespace {

std::vector<uint64_t> drain(LRUCache<int>& c) {
  std::vector<uint64_t> out;
  while (auto p = c.pop_lowest_priority()) out.push_back(p->first);
  return out;
}

TEST(LRUCache, SecondChanceOrder) {
  LRUCache<int> c;
  c.insert(1, 10);
  c.insert(2, 20);
  c.insert(3, 30);
  ASSERT_NE(c.lookup(1), nullptr);
  EXPECT_EQ(drain(c), (std::vector<uint64_t>{2, 3, 1}));
}

TEST(LRUCache, ReinsertReturnsOldValueAndKeepsPlace) {
  LRUCache<int> c;
  EXPECT_FALSE(c.insert(1, 10));
  c.insert(2, 20);
  auto old = c.insert(1, 11);
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, 10);
  auto first = c.pop_lowest_priority();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 1u);
  EXPECT_EQ(first->second, 11);
  EXPECT_EQ(c.pop_lowest_priority()->first, 2u);
  EXPECT_FALSE(c.pop_lowest_priority());
}

TEST(LRUCache, ReinsertClearsTheMark) {
  LRUCache<int> c;
  c.insert(1, 10);
  c.insert(2, 20);
  c.lookup(1);
  c.insert(1, 12);
  EXPECT_EQ(drain(c), (std::vector<uint64_t>{1, 2}));
}

TEST(LRUCache, RemoveLeavesStalePairsThatPopSkips) {
  LRUCache<int> c;
  c.insert(1, 10);
  c.insert(2, 20);
  auto v = c.remove(1);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 10);
  EXPECT_FALSE(c.remove(1));
  EXPECT_EQ(drain(c), (std::vector<uint64_t>{2}));
  EXPECT_EQ(c.queue_size(), 0u);
}

TEST(LRUCache, EmptyPopLeavesQueueEmpty) {
  LRUCache<int> c;
  EXPECT_FALSE(c.pop_lowest_priority());
  c.insert(5, 1);
  c.remove(5);
  EXPECT_FALSE(c.pop_lowest_priority());
  EXPECT_EQ(c.queue_size(), 0u);
}

TEST(LRUCache, QueueStaysNearTwiceTheMapSize) {
  LRUCache<int> c;
  for (uint64_t round = 0; round < 1000; ++round) {
    c.insert(round, 1);
    c.insert(round + 100000, 2);
    c.remove(round);
    ASSERT_LE(c.queue_size(), 2 * c.size() + 2);
  }
}

TEST(LRUCache, GenerationWrapAround) {
  LRUCache<int> c;
  c.set_next_generation(UINT32_MAX - 1);
  for (uint64_t k = 0; k < 5; ++k) c.insert(k, static_cast<int>(k));
  c.remove(2);
  c.insert(2, 22);
  EXPECT_EQ(drain(c), (std::vector<uint64_t>{0, 1, 3, 4, 2}));
}

TEST(LRUCache, ClearEmptiesEverything) {
  LRUCache<int> c;
  for (uint64_t k = 0; k < 100; ++k) c.insert(k, 1);
  c.clear();
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.queue_size(), 0u);
  EXPECT_FALSE(c.pop_lowest_priority());
}

}  // namespace
}  // namespace vorn::tree_store::page_store
