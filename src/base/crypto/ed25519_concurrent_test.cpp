// Key checks from many threads at once: the keys found valid are remembered in one table that every thread reads
// and fills.
#include "base/crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "base/testing/ed25519_forgery.hpp"

namespace base::crypto::ed25519 {
namespace {

// Eight threads check honest keys (more than are remembered, so that slots change hands all the time) and invalid
// ones, each in its own order: every answer is right.
TEST(Ed25519Concurrent, ThreadsCheckingKeysAtOnceGetEachKeysOwnAnswer) {
  namespace t = base::testing;
  const auto honest = t::honest_public_keys(96, 0x3c);
  const std::vector<std::array<uint8_t, 32>> invalid = {t::kIdentityPoint, t::order2_point(), t::kOrder4Point,
                                                        t::kOrder8Point, t::non_canonical_point()};
  std::atomic<int> wrong{0}, checked{0};
  std::vector<std::thread> threads;
  for (size_t n = 0; n < 8; ++n)
    threads.emplace_back([&, n] {
      for (size_t round = 0; round < 3; ++round)
        for (size_t i = 0; i < honest.size(); ++i) {
          const auto& key = honest[(i * (2 * n + 1) + round * 7) % honest.size()];
          if (!is_valid_public_key(key)) wrong.fetch_add(1);
          if (is_valid_public_key(invalid[(i + n) % invalid.size()])) wrong.fetch_add(1);
          checked.fetch_add(2);
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(checked.load(), 8 * 3 * 96 * 2);
}

}  // namespace
}  // namespace base::crypto::ed25519
