// The public-key cache: hits parse once, invalid bytes are never cached, the size stays within its bound.
#include "pemu_docs/store/pubkeys/pubkeys.hpp"

#include <gtest/gtest.h>

#include "pemu_docs/testing/ranger_sim.hpp"

namespace pemu::docs::store::pubkeys {
namespace {

// Checks the key cache from one thread through its parses() and size() counters. The helper tries
// first bytes 0, 1, 2 and so on, with a fixed last byte, until the parser refuses the result, so
// the tests need no hard-coded bad key.
std::array<uint8_t, 32> invalid_point() {
  for (uint8_t i = 0;; ++i) {
    std::array<uint8_t, 32> b{};
    b[0] = i;
    b[31] = 0x7F;
    if (!pemu_base::PublicKey::from_bytes(b)) return b;
  }
}

TEST(PublicKeyCache, ValidKeysParseOnceInvalidNever) {
  MemPublicKeyStore cache;
  const auto id = testing::author_from_seed(1).id().as_bytes();
  for (int i = 0; i < 3; ++i) {
    auto k = cache.public_key(id);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->as_bytes(), id);
  }
  EXPECT_EQ(cache.parses(), 1u);
  const auto bad = invalid_point();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(cache.public_key(bad));
  // The one parse of the valid key plus three of the bad one: a refused key leaves no slot, so
  // each lookup parses again.
  EXPECT_EQ(cache.parses(), 4u);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(PublicKeyCache, BoundedLeastRecentlyUsedFirst) {
  MemPublicKeyStore cache(3);
  std::vector<std::array<uint8_t, 32>> ids;
  for (uint8_t i = 1; i <= 4; ++i) ids.push_back(testing::author_from_seed(i).id().as_bytes());
  ASSERT_TRUE(cache.public_key(ids[0]));
  ASSERT_TRUE(cache.public_key(ids[1]));
  ASSERT_TRUE(cache.public_key(ids[2]));
  ASSERT_TRUE(cache.public_key(ids[0]));  // most recent now; ids[1] is the oldest
  ASSERT_TRUE(cache.public_key(ids[3]));
  EXPECT_EQ(cache.size(), 3u);
  const size_t parses = cache.parses();
  ASSERT_TRUE(cache.public_key(ids[0]));
  ASSERT_TRUE(cache.public_key(ids[2]));
  EXPECT_EQ(cache.parses(), parses);  // both kept
  // The order is now ids[2], ids[0], ids[3], so bringing ids[1] back pushes out ids[3] and the
  // size stays 3.
  ASSERT_TRUE(cache.public_key(ids[1]));
  EXPECT_EQ(cache.parses(), parses + 1);  // evicted, parsed again
  EXPECT_EQ(cache.size(), 3u);
}

}  // namespace
}  // namespace pemu::docs::store::pubkeys
