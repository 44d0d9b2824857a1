// Left-right under one writer and two readers: a reader never sees a copy the writer is changing (each write
// changes every word of the copy, one word at a time), and a nested read sees the same copy as the outer one.
#include "pemu_base/left_right.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

namespace pemu_base {
namespace {

using Words = std::array<std::uint64_t, 16>;

bool uniform(const Words& w) {
  for (std::uint64_t x : w)
    if (x != w[0]) return false;
  return true;
}

TEST(LeftRightConcurrent, ReadersSeeWholeVersionsOnlyAndNestedReadsTheSameCopy) {
  LeftRight<Words> lr;
  constexpr std::uint64_t kWrites = 3000;
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    for (std::uint64_t n = 0; n < kWrites; ++n)
      lr.write([](Words& w) {
        for (auto& x : w) ++x;
      });
    done = true;
  });
  auto reader = [&] {
    std::uint64_t last = 0;
    while (!done.load(std::memory_order_relaxed)) {
      lr.read([&](const Words& outer) {
        if (!uniform(outer) || outer[0] < last) failed = true;  // torn, or older than a copy already seen
        last = outer[0];
        lr.read([&](const Words& inner) {
          if (&inner != &outer) failed = true;
        });
      });
    }
  };
  std::thread r1(reader), r2(reader);
  writer.join();
  r1.join();
  r2.join();
  EXPECT_FALSE(failed.load());
  lr.read([&](const Words& w) {
    EXPECT_TRUE(uniform(w));
    EXPECT_EQ(w[0], kWrites);
  });
  EXPECT_EQ(lr.writer_view()[15], kWrites);
}

}  // namespace
}  // namespace pemu_base
