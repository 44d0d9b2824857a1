// Address maps under one writer and two readers: readers never see a half-made entry or a pair that was not
// given out, while the writer inserts, evicts at the cap, and removes.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "pemu_base/addr_map.hpp"
#include "pemu_base/concurrent_read_map.hpp"
#include "pemu_base/addr.hpp"
#include "pemu_base/mapped_addr.hpp"
#include "pemu_base/testing/keys.hpp"

namespace pemu_base {
namespace {

using RelayMap = AddrMap<RelayAddr, RelayMappedAddr>;

// Made before the threads start: the readers compare against these.
std::vector<RelayAddr> make_keys(std::uint32_t count) {
  std::vector<RelayAddr> keys;
  for (std::uint32_t n = 0; n < count; ++n)
    keys.push_back(RelayAddr{*RelayUrl::parse("https://relay-" + std::to_string(n % 7) + ".example/"),
                             testing::endpoint_id(n)});
  return keys;
}

TEST(AddrMapConcurrent, OneWriterTwoReadersUnderEviction) {
  constexpr std::uint32_t kKeys = 3000;
  const std::vector<RelayAddr> keys = make_keys(kKeys);
  auto key = [&](std::uint32_t n) -> const RelayAddr& { return keys[n]; };
  RelayMap map(256);  // far below the key count: the writer evicts all the time
  // The writer publishes each (key number, address) it was given; readers check the map against them.
  std::vector<std::array<std::uint8_t, 16>> given(kKeys);
  std::atomic<std::uint32_t> published{0};
  std::atomic<bool> failed{false};

  std::thread writer([&] {
    auto pinned = map.pin(key(0));  // a live connection's path: never evicted
    ASSERT_TRUE(pinned.has_value());
    given[0] = pinned->addr().ip();
    published.store(1, std::memory_order_release);
    for (std::uint32_t n = 1; n < kKeys; ++n) {
      auto a = map.get(key(n));
      if (!a) {
        failed = true;
        return;
      }
      given[n] = a->ip();
      published.store(n + 1, std::memory_order_release);
    }
    if (map.find(key(0)) != pinned->addr()) failed = true;
  });

  auto reader = [&](std::uint32_t stride) {
    std::uint32_t checks = 0;
    while (checks < 20000) {
      const std::uint32_t upto = published.load(std::memory_order_acquire);
      if (upto == 0) continue;
      const std::uint32_t n = (checks * stride) % upto;
      auto addr = RelayMappedAddr::try_from(given[n]);
      if (!addr) {
        failed = true;
        return;
      }
      // Gone (evicted) or exactly the key it was given to; never another key.
      if (auto k = map.lookup(*addr); k && !(*k == key(n))) failed = true;
      if (auto a = map.find(key(n)); a && !(*a == *addr)) failed = true;
      if (n == 0 && map.lookup(*addr) != key(0)) failed = true;  // the pinned entry stays
      ++checks;
      if (upto == kKeys && checks > 5000) break;
    }
  };
  std::thread r1(reader, 7), r2(reader, 13);
  writer.join();
  r1.join();
  r2.join();
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(map.size(), 256u);
}

TEST(ConcurrentReadMapConcurrent, OneWriterTwoReadersSeeWholeValuesOrNone) {
  ConcurrentReadMap<std::uint32_t, std::vector<std::uint32_t>> map;
  auto view = map.reader();
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    for (std::uint32_t n = 0; n < 4000; ++n) {
      map.get_or_insert_with(n, [n] { return std::vector<std::uint32_t>(8, n); });
      if (n >= 100) map.remove(n - 100);  // keeps the table small and churning
    }
    done = true;
  });
  auto reader = [&] {
    std::uint32_t i = 0;
    while (!done.load()) {
      const std::uint32_t n = i++ % 4000;
      if (auto v = view.get(n)) {
        if (v->size() != 8) failed = true;
        for (std::uint32_t x : *v)
          if (x != n) failed = true;
      }
    }
  };
  std::thread r1(reader), r2(reader);
  writer.join();
  r1.join();
  r2.join();
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(map.size(), 100u);
}

TEST(AddrMapConcurrent, MoreReaderThreadsThanOwnedSlotsAndThreadsComingAndGoing) {
  // 80 readers at once (beyond the 64 owned slots, so some share one), then waves of short-lived readers whose
  // slots are recycled; a writer keeps changing the map throughout.
  ConcurrentReadMap<std::uint32_t, std::uint32_t> map;
  auto view = map.reader();
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    for (std::uint32_t n = 0; !stop.load(); ++n) {
      map.get_or_insert_with(n % 64, [n] { return (n % 64) * 3; });
      if (n % 3 == 0) map.remove((n + 32) % 64);
    }
  });
  auto read_some = [&] {
    for (std::uint32_t i = 0; i < 200; ++i)
      if (auto v = view.get(i % 64); v && *v != (i % 64) * 3) failed = true;
  };
  std::vector<std::thread> crowd;
  for (int t = 0; t < 80; ++t) crowd.emplace_back(read_some);
  for (auto& t : crowd) t.join();
  for (int wave = 0; wave < 5; ++wave) {
    std::vector<std::thread> ws;
    for (int t = 0; t < 20; ++t) ws.emplace_back(read_some);
    for (auto& t : ws) t.join();
  }
  stop = true;
  writer.join();
  EXPECT_FALSE(failed.load());
}

}  // namespace
}  // namespace pemu_base
