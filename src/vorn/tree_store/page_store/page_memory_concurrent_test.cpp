// Page buffer memory under threads: buffers made, filled, checked and freed concurrently never overlap.
#include "vorn/tree_store/page_store/page_memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace vorn::tree_store::page_store {
namespace {

// Four threads fill 4096-byte buffers with one byte value each and hold up to 40 at a time, so
// allocations and frees of one size class interleave. At 40, a thread checks that its buffers are
// still uniform, then drops its oldest 20 so that their slots can be reused. Mismatches go to a
// shared atomic, read after all threads have joined.
TEST(PageMemoryConcurrent, ThreadsSharingASizeClassNeverShareABuffer) {
  constexpr size_t THREADS = 4;
  constexpr size_t ROUNDS = 300;
  constexpr size_t HELD = 40;
  std::atomic<size_t> damaged{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < THREADS; ++t) {
    threads.emplace_back([t, &damaged] {
      std::vector<PageVector> held;
      for (size_t r = 0; r < ROUNDS; ++r) {
        const auto mark = static_cast<uint8_t>(t * 61 + r);
        held.emplace_back(4096, mark);
        if (held.size() == HELD) {
          for (size_t i = 0; i < held.size(); ++i) {
            const auto want = held[i].front();
            if (!std::all_of(held[i].begin(), held[i].end(), [want](uint8_t b) { return b == want; })) ++damaged;
          }
          held.erase(held.begin(), held.begin() + HELD / 2);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(damaged.load(), 0u);
}

}  // namespace
}  // namespace vorn::tree_store::page_store
