// The key cache shared by a connection's reader and its builder: threads looking up overlapping keys always get
// the right answers, and the set stays within its capacity.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pemu_relay/key_cache.hpp"
#include "pemu_relay/testing/keys.hpp"

namespace pemu::relay {
namespace {

TEST(KeyCacheConcurrent, ThreadsAgreeOnEveryKey) {
  std::vector<EndpointIdBytes> keys;
  for (std::uint8_t n = 0; n < 6; ++n) keys.push_back(testing::endpoint_id(n));
  const auto bad = testing::invalid_endpoint_id();
  KeyCache cache(4);
  std::atomic<bool> failed{false};
  auto worker = [&](std::size_t stride) {
    for (std::size_t i = 0; i < 3000; ++i) {
      // Runs of one key (the fast path) mixed with switches (the locked path) and evictions.
      const std::size_t k = (i / 5 * stride) % (keys.size() + 1);
      if (k == keys.size()) {
        if (cache.key_from_slice(bad).has_value()) failed = true;
      } else if (cache.key_from_slice(keys[k]) != keys[k]) {
        failed = true;
      }
    }
  };
  std::thread a(worker, 1), b(worker, 5), c(worker, 3);
  a.join();
  b.join();
  c.join();
  EXPECT_FALSE(failed.load());
  EXPECT_LE(cache.size(), 4u);
  EXPECT_FALSE(cache.contains(bad));
}

}  // namespace
}  // namespace pemu::relay
