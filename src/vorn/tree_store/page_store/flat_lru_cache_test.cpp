// The open-addressing cache container against the second-chance rule spelled out with ordinary containers.
#include "vorn/tree_store/page_store/flat_lru_cache.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <random>
#include <vector>

namespace vorn::tree_store::page_store {
namespace {

template <class View>
std::vector<std::pair<uint64_t, int>> drain(FlatLRUCache<int, View>& c) {
  std::vector<std::pair<uint64_t, int>> out;
  while (auto p = c.pop_lowest_priority()) out.push_back(*p);
  return out;
}

// The eviction rule with a map and a queue: entries queue in insertion order; a lookup marks an entry; the
// entry at the front is evicted unless marked, in which case it loses the mark and queues again. Queue pairs of
// removed or replaced entries are skipped, and a removal that leaves the queue over twice the size requeues
// (unmarked) up to two entries from the front.
class SecondChanceModel {
 public:
  std::optional<int> insert(uint64_t key, int value) {
    if (auto it = entries_.find(key); it != entries_.end()) {
      it->second.marked = false;
      return std::exchange(it->second.value, value);
    }
    entries_[key] = Entry{value, next_, false};
    queue_.emplace_back(key, next_++);
    return std::nullopt;
  }
  const int* lookup(uint64_t key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    it->second.marked = true;
    return &it->second.value;
  }
  std::optional<int> remove(uint64_t key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    const int value = it->second.value;
    entries_.erase(it);
    if (queue_.size() > 2 * entries_.size()) {
      for (int step = 0; step < 2 && !queue_.empty(); ++step) {
        const auto [k, g] = queue_.front();
        queue_.pop_front();
        if (Entry* e = live(k, g)) {
          e->marked = false;
          queue_.emplace_back(k, g);
        }
      }
    }
    return value;
  }
  std::optional<std::pair<uint64_t, int>> pop_lowest_priority() {
    if (entries_.empty()) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      const auto [k, g] = queue_.front();
      queue_.pop_front();
      Entry* e = live(k, g);
      if (!e) continue;
      if (e->marked) {
        e->marked = false;
        queue_.emplace_back(k, g);
        continue;
      }
      const int value = e->value;
      entries_.erase(k);
      return std::pair<uint64_t, int>(k, value);
    }
    return std::nullopt;
  }
  size_t size() const { return entries_.size(); }
  template <class F>
  void for_each(F&& f) {
    for (auto& [k, e] : entries_) f(k, e.value);
  }

 private:
  struct Entry {
    int value;
    uint32_t generation;
    bool marked;
  };
  Entry* live(uint64_t key, uint32_t generation) {
    auto it = entries_.find(key);
    return it != entries_.end() && it->second.generation == generation ? &it->second : nullptr;
  }
  std::map<uint64_t, Entry> entries_;
  std::deque<std::pair<uint64_t, uint32_t>> queue_;
  uint32_t next_ = 0;
};

TEST(FlatLRUCache, SecondChanceOrderAndReinsert) {
  FlatLRUCache<int> c;
  c.insert(1, 10);
  c.insert(2, 20);
  c.insert(3, 30);
  ASSERT_NE(c.lookup(1), nullptr);
  auto old = c.insert(2, 21);
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, 20);
  EXPECT_EQ(drain(c), (std::vector<std::pair<uint64_t, int>>{{2, 21}, {3, 30}, {1, 10}}));
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.queue_size(), 0u);
}

// The view kept beside each value follows it through insert and exchange; an exchanged entry keeps its place in
// the eviction order and is marked as by a lookup; exchange of an absent key adds nothing.
TEST(FlatLRUCache, ExchangeKeepsThePlaceAndRefreshesTheView) {
  struct Twice {
    int operator()(int v) const { return 2 * v; }
  };
  FlatLRUCache<int, Twice> c;
  c.insert(1, 10);
  c.insert(2, 20);
  c.insert(3, 30);
  int view = 0;
  ASSERT_NE(c.lookup_with_view(2, view), nullptr);
  EXPECT_EQ(view, 40);
  auto old = c.exchange(1, 11);
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, 10);
  const int* v = c.lookup_with_view(1, view);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, 11);
  EXPECT_EQ(view, 22);
  EXPECT_FALSE(c.exchange(4, 40));
  EXPECT_EQ(c.size(), 3u);
  // 1 and 2 were marked: 3 goes first, then 1 and 2 in their places after their second chance.
  EXPECT_EQ(drain(c), (std::vector<std::pair<uint64_t, int>>{{3, 30}, {1, 11}, {2, 20}}));
}

// A demoted entry goes first whatever its age and mark; demoting an absent key changes nothing.
TEST(FlatLRUCache, DemotedEntryGoesFirst) {
  FlatLRUCache<int> c;
  c.insert(1, 10);
  c.insert(2, 20);
  c.insert(3, 30);
  ASSERT_NE(c.lookup(3), nullptr);
  EXPECT_TRUE(c.demote(3));
  EXPECT_FALSE(c.demote(4));
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(drain(c), (std::vector<std::pair<uint64_t, int>>{{3, 30}, {1, 10}, {2, 20}}));
  EXPECT_EQ(c.queue_size(), 0u);
}

// Keys that share a home slot (multiples of a large power of two) form one probe run; removing from the middle
// of the run must keep every later member findable.
TEST(FlatLRUCache, RemovalInsideAProbeRunKeepsTheRest) {
  FlatLRUCache<int> c;
  std::vector<uint64_t> keys;
  for (uint64_t i = 0; i < 12; ++i) keys.push_back(i << 40);
  for (size_t i = 0; i < keys.size(); ++i) c.insert(keys[i], static_cast<int>(i));
  for (size_t i = 0; i < keys.size(); i += 3) ASSERT_TRUE(c.remove(keys[i]));
  for (size_t i = 0; i < keys.size(); ++i) {
    const int* v = c.lookup(keys[i]);
    if (i % 3 == 0) {
      EXPECT_EQ(v, nullptr) << i;
    } else {
      ASSERT_NE(v, nullptr) << i;
      EXPECT_EQ(*v, static_cast<int>(i));
    }
  }
  EXPECT_EQ(c.size(), 8u);
}

// Random operations on both containers give the same answers and the same eviction order.
TEST(FlatLRUCache, MatchesTheSecondChanceRule) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    FlatLRUCache<int> flat;
    SecondChanceModel ref;
    for (int step = 0; step < 20000; ++step) {
      const uint64_t key = (rng() % 300) * 4096;
      const int value = static_cast<int>(rng() % 1000);
      switch (rng() % 5) {
        case 0:
        case 1: {
          auto a = flat.insert(key, value);
          auto b = ref.insert(key, value);
          ASSERT_EQ(a, b);
          break;
        }
        case 2: {
          const int* a = flat.lookup(key);
          const int* b = ref.lookup(key);
          ASSERT_EQ(a == nullptr, b == nullptr);
          if (a) {
            ASSERT_EQ(*a, *b);
          }
          break;
        }
        case 3:
          ASSERT_EQ(flat.remove(key), ref.remove(key));
          break;
        default:
          ASSERT_EQ(flat.pop_lowest_priority(), ref.pop_lowest_priority());
          break;
      }
      ASSERT_EQ(flat.size(), ref.size());
    }
    uint64_t sum_flat = 0, sum_ref = 0;
    flat.for_each([&](uint64_t k, int& v) { sum_flat += k + static_cast<uint64_t>(v); });
    ref.for_each([&](uint64_t k, int& v) { sum_ref += k + static_cast<uint64_t>(v); });
    EXPECT_EQ(sum_flat, sum_ref);
    while (true) {
      auto a = flat.pop_lowest_priority();
      auto b = ref.pop_lowest_priority();
      ASSERT_EQ(a, b);
      if (!a) break;
    }
    flat.insert(7, 1);
    flat.clear();
    EXPECT_TRUE(flat.empty());
    EXPECT_EQ(flat.lookup(7), nullptr);
  }
}

}  // namespace
}  // namespace vorn::tree_store::page_store
