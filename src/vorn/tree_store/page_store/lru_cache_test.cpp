// The LRU cache with second chance.
#include "vorn/tree_store/page_store/lru_cache.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace vorn::tree_store::page_store {
namespace {

// Empties the cache and returns its keys in eviction order, so a test can use it only as its last
// look at the entries.
std::vector<uint64_t> drain_lru(LRUCache<int>& c) {
  std::vector<uint64_t> out;
  while (auto p = c.pop_lowest_priority()) out.push_back(p->first);
  return out;
}

// The lookup marks key 1, the oldest entry. The pop spares it once and sends it behind the others,
// so 2 and 3 leave first.
TEST(LRUCache, SecondChanceOrder) {
  LRUCache<int> c;
  c.insert(1, 10);
  c.insert(2, 20);
  c.insert(3, 30);
  ASSERT_NE(c.lookup(1), nullptr);
  EXPECT_EQ(drain_lru(c), (std::vector<uint64_t>{2, 3, 1}));
}

// Replacing a value must not count as a fresh arrival: key 1 still leaves before key 2, but with
// the new value 11.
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

// Key 1 is marked by the lookup and then replaced. Had the mark survived, the order would be 2, 1.
TEST(LRUCache, ReinsertClearsTheMark) {
  LRUCache<int> c;
  c.insert(1, 10);
  c.insert(2, 20);
  c.lookup(1);
  c.insert(1, 12);
  EXPECT_EQ(drain_lru(c), (std::vector<uint64_t>{1, 2}));
}

// A removed key may leave its queue entry behind. Draining must not return it, and must leave the
// queue empty as well.
TEST(LRUCache, RemoveLeavesStalePairsThatPopSkips) {
  LRUCache<int> c;
  c.insert(1, 10);
  c.insert(2, 20);
  auto v = c.remove(1);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 10);
  EXPECT_FALSE(c.remove(1));
  EXPECT_EQ(drain_lru(c), (std::vector<uint64_t>{2}));
  EXPECT_EQ(c.queue_size(), 0u);
}

// The second pop finds no live entry after the removal, yet it still has to discard what key 5
// left in the queue.
TEST(LRUCache, EmptyPopLeavesQueueEmpty) {
  LRUCache<int> c;
  EXPECT_FALSE(c.pop_lowest_priority());
  c.insert(5, 1);
  c.remove(5);
  EXPECT_FALSE(c.pop_lowest_priority());
  EXPECT_EQ(c.queue_size(), 0u);
}

// Each round adds two keys and removes one, so the cache holds round + 1 entries at the check. The
// bound fails if entries of removed keys pile up in the queue without being cleaned out.
TEST(LRUCache, QueueStaysNearTwiceTheMapSize) {
  LRUCache<int> c;
  for (uint64_t round = 0; round < 1000; ++round) {
    c.insert(round, 1);
    c.insert(round + 100000, 2);
    c.remove(round);
    ASSERT_LE(c.queue_size(), 2 * c.size() + 2);
  }
}

// Starting the counter just below its 32-bit limit makes it wrap during the inserts. Order must
// survive that, and key 2, removed and inserted again, must move to the end.
TEST(LRUCache, GenerationWrapAround) {
  LRUCache<int> c;
  c.set_next_generation(UINT32_MAX - 1);
  for (uint64_t k = 0; k < 5; ++k) c.insert(k, static_cast<int>(k));
  c.remove(2);
  c.insert(2, 22);
  EXPECT_EQ(drain_lru(c), (std::vector<uint64_t>{0, 1, 3, 4, 2}));
}

TEST(LRUCache, ClearEmptiesEverything) {
  LRUCache<int> c;
  for (uint64_t k = 0; k < 100; ++k) c.insert(k, 1);
  c.clear();
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.queue_size(), 0u);
  EXPECT_FALSE(c.pop_lowest_priority());
}


// Random inserts, removals, lookups and pops against an ordered map, over keys that collide in the table
// (page-aligned offsets of one stripe) so that removals shift whole clusters.
TEST(LRUCache, AgreesWithAMapUnderRandomOperations) {
  struct Case {
    uint64_t stride;
    uint64_t keys;
  };
  // The strides cover dense small keys, widely spaced page offsets, and keys that differ only
  // above their low 32 bits.
  for (const Case c : {Case{1, 40}, Case{4096 * 131, 300}, Case{uint64_t{1} << 32, 2000}}) {
    LRUCache<int> cache;
    std::map<uint64_t, int> model;
    // The fixed seed per case makes a failing run repeatable.
    std::mt19937_64 rng(c.keys);
    for (int step = 0; step < 20000; ++step) {
      const uint64_t key = (rng() % c.keys) * c.stride;
      const int value = static_cast<int>(rng() % 1000);
      switch (rng() % 4) {
        case 0: {
          auto old = cache.insert(key, value);
          auto it = model.find(key);
          ASSERT_EQ(old.has_value(), it != model.end());
          if (old) {
            EXPECT_EQ(*old, it->second);
          }
          model[key] = value;
          break;
        }
        case 1: {
          auto removed = cache.remove(key);
          auto it = model.find(key);
          ASSERT_EQ(removed.has_value(), it != model.end());
          if (removed) {
            EXPECT_EQ(*removed, it->second);
            model.erase(it);
          }
          break;
        }
        case 2: {
          // Besides checking the value, lookups mark entries, so later pops meet both marked and
          // unmarked ones.
          int* found = cache.lookup(key);
          auto it = model.find(key);
          ASSERT_EQ(found != nullptr, it != model.end());
          if (found) {
            EXPECT_EQ(*found, it->second);
          }
          break;
        }
        default: {
          // Only about one step in 32 pops, which lets the cache fill up between evictions.
          if (rng() % 8 != 0) break;
          auto popped = cache.pop_lowest_priority();
          // The model knows nothing of recency, so a pop is checked only for returning a live key
          // with its current value.
          ASSERT_EQ(popped.has_value(), !model.empty());
          if (popped) {
            auto it = model.find(popped->first);
            ASSERT_NE(it, model.end());
            EXPECT_EQ(popped->second, it->second);
            model.erase(it);
          }
        }
      }
      ASSERT_EQ(cache.size(), model.size());
    }
    // The traversal must visit exactly the surviving entries, which also catches values misplaced
    // by earlier removals.
    std::map<uint64_t, int> seen;
    cache.for_each([&](uint64_t k, int& v) { seen[k] = v; });
    EXPECT_EQ(seen, model);
  }
}

}  // namespace
}  // namespace vorn::tree_store::page_store
