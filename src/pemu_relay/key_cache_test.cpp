// The key cache: parse results, the recency order at capacity, and checks skipped on hits.
#include "pemu_relay/key_cache.hpp"

#include <gtest/gtest.h>

#include "pemu_relay/testing/keys.hpp"

namespace pemu::relay {
namespace {

using testing::endpoint_id;
using testing::invalid_endpoint_id;

int g_checks = 0;
std::expected<EndpointIdBytes, KeyParsingError> counting_parse(std::span<const std::uint8_t> b) {
  ++g_checks;
  return parse_endpoint_id(b);
}

TEST(KeyCache, AnswersLikeDirectParsingEnabledOrNot) {
  const auto valid = endpoint_id(1);
  const auto invalid = invalid_endpoint_id();
  const std::uint8_t short_key[31] = {};
  const std::uint8_t long_key[33] = {};
  for (std::size_t cap : {0, 2, 128}) {
    SCOPED_TRACE(cap);
    KeyCache cache(cap);
    EXPECT_EQ(cache.key_from_slice(valid), valid);
    EXPECT_EQ(cache.key_from_slice(invalid).error().kind(), KeyParsingErrorKind::InvalidKeyData);
    // A wrong length is no case of its own: the key type's one error for bytes that are no key.
    EXPECT_EQ(cache.key_from_slice(short_key).error().message(), "data is not a valid public key");
    EXPECT_EQ(cache.key_from_slice(long_key).error().kind(), KeyParsingErrorKind::InvalidKeyData);
    EXPECT_EQ(cache.key_from_slice(invalid).error().message(), "data is not a valid public key");
    EXPECT_EQ(cache.size(), cap == 0 ? 0u : 1u);  // only the valid key is ever stored
    EXPECT_FALSE(cache.contains(invalid));
  }
}

TEST(KeyCache, TakesEveryDecodablePointAsTheEndpointKeyDoes) {
  // The identity point is of small order: a valid key value (signatures by it are refused when verified).
  EndpointIdBytes identity{};
  identity[0] = 0x01;
  KeyCache cache(2);
  EXPECT_EQ(cache.key_from_slice(identity), identity);
  // y = 2 is no curve point: there is no x for it.
  EndpointIdBytes not_on_curve{};
  not_on_curve[0] = 0x02;
  EXPECT_EQ(cache.key_from_slice(not_on_curve).error().kind(), KeyParsingErrorKind::InvalidKeyData);
}

TEST(KeyCache, EvictsTheLeastRecentlyUsedAndChecksOnlyOnMisses) {
  const auto a = endpoint_id(1), b = endpoint_id(2), c = endpoint_id(3);
  KeyCache cache(2, &counting_parse);
  g_checks = 0;
  for (const auto& k : {a, b, a, c}) ASSERT_TRUE(cache.key_from_slice(k).has_value());
  EXPECT_EQ(g_checks, 3);  // the second A was a hit
  EXPECT_TRUE(cache.contains(a));
  EXPECT_TRUE(cache.contains(c));
  EXPECT_FALSE(cache.contains(b));
  EXPECT_EQ(cache.size(), 2u);
  ASSERT_TRUE(cache.key_from_slice(b).has_value());  // B was evicted: checked again
  EXPECT_EQ(g_checks, 4);
  EXPECT_FALSE(cache.contains(a));  // A was least recently used now

  // Invalid keys are checked every time and never stored.
  const auto bad = invalid_endpoint_id();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(cache.key_from_slice(bad).has_value());
  EXPECT_EQ(g_checks, 7);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(KeyCache, CopiesShareOneSet) {
  KeyCache cache(4, &counting_parse);
  KeyCache copy = cache;
  g_checks = 0;
  ASSERT_TRUE(cache.key_from_slice(endpoint_id(1)).has_value());
  ASSERT_TRUE(copy.key_from_slice(endpoint_id(1)).has_value());
  EXPECT_EQ(g_checks, 1);
  EXPECT_TRUE(copy.contains(endpoint_id(1)));
}

TEST(KeyCache, StaysWithinItsCapacityUnderManyKeys) {
  KeyCache cache(KeyCache::kDefaultCapacity);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(cache.key_from_slice(endpoint_id(static_cast<std::uint8_t>(i))));
  EXPECT_EQ(cache.size(), KeyCache::kDefaultCapacity);
  EXPECT_TRUE(cache.contains(endpoint_id(199)));
  EXPECT_FALSE(cache.contains(endpoint_id(0)));
}

}  // namespace
}  // namespace pemu::relay
