// The public-key cache shared between threads: every lookup answers as the parser does, the bound holds.
#include <gtest/gtest.h>

#include <thread>

#include "pemu_docs/store/pubkeys/pubkeys.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"

namespace pemu::docs::store::pubkeys {
namespace {

TEST(PublicKeyCacheConcurrent, ThreadsShareOneBoundedCache) {
  auto cache = std::make_shared<MemPublicKeyStore>(8);
  std::vector<std::array<uint8_t, 32>> ids;
  for (uint8_t i = 1; i <= 16; ++i) ids.push_back(testing::author_from_seed(i).id().as_bytes());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        const auto& id = ids[(i * 7 + t) % ids.size()];
        auto k = cache->public_key(id);
        if (!k || k->as_bytes() != id) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache->size(), 8u);
}

}  // namespace
}  // namespace pemu::docs::store::pubkeys
