// Tests of the token key's sealed form and of the keyed-BLAKE3 HMAC key.
#include "pemu/quic/token_key.hpp"

#include "base/encoding.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

namespace pemu::quic::tls {
namespace {

std::array<std::uint8_t, 32> key_of_bytes_0_to_31() {
  std::array<std::uint8_t, 32> k;
  std::iota(k.begin(), k.end(), std::uint8_t{0});
  return k;
}

// The nonce whose little-endian bytes are 00 01 .. 0f.
TokenNonce counting_nonce() {
  // The highest byte goes in first and is shifted up by the later ones, so 15 ends in the top byte
  // and 0 in the lowest. The IV takes the lowest twelve, 00 to 0b.
  TokenNonce n = 0;
  for (int i = 15; i >= 0; --i) n = (n << 8) | static_cast<unsigned>(i);
  return n;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(TokenKey, SealedFormIsOneTls13RecordBody) {
  // AES-256-GCM, IV 00..0b, additional data 17 03 03 00 16, plaintext "token" 17.
  const TokenKey key(key_of_bytes_0_to_31());
  auto buf = bytes("token");
  ASSERT_TRUE(key.seal(counting_nonce(), buf));
  // These are 22 bytes: six of ciphertext for "token" and its type byte, then the 16-byte tag.
  EXPECT_EQ(base::to_hex(buf), "336dbd7eabf2d69d654416cb5abbd200b8992c77ba01");
  // Opening writes the data back into buf and returns a view of it, so buf must stay alive and
  // unchanged while opened is read.
  const auto opened = key.open(counting_nonce(), buf);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->end()), bytes("token"));
}

TEST(TokenKey, SealedLengthAndRoundTrip) {
  const TokenKey key(key_of_bytes_0_to_31());
  // No data at all still seals to 17 bytes. With 16 bytes of data the added type byte carries the
  // plaintext just past one AES block.
  for (std::size_t n : {0u, 1u, 16u, 100u, 1000u}) {
    std::vector<std::uint8_t> data(n, 0xa5);
    auto buf = data;
    ASSERT_TRUE(key.seal(7, buf));
    EXPECT_EQ(buf.size(), n + kTokenOverhead);
    const auto opened = key.open(7, buf);
    ASSERT_TRUE(opened) << n;
    EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->end()), data);
  }
}

TEST(TokenKey, OpeningRefusesOtherNoncesKeysAndChangedBytes) {
  const TokenKey key(key_of_bytes_0_to_31());
  auto sealed = bytes("client address and time");
  ASSERT_TRUE(key.seal(42, sealed));

  // Each attempt gets its own copy, because a successful open overwrites the buffer it is given.
  auto other_nonce = sealed;
  EXPECT_FALSE(key.open(43, other_nonce));
  auto high_nonce = sealed;  // only the first 12 bytes of the nonce are the IV
  // Bit 100 lies above the 96 bits that reach the IV, so this nonce opens what 42 sealed.
  EXPECT_TRUE(key.open(TokenNonce{42} | (TokenNonce{1} << 100), high_nonce));

  auto other_key_bytes = key_of_bytes_0_to_31();
  other_key_bytes[0] ^= 1;
  auto for_other = sealed;
  EXPECT_FALSE(TokenKey(other_key_bytes).open(42, for_other));

  // The 23 characters seal to 40 bytes, so the loop changes each of the 24 ciphertext bytes and
  // each of the 16 tag bytes in turn.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto changed = sealed;
    changed[i] ^= 0x01;
    EXPECT_FALSE(key.open(42, changed)) << "byte " << i;
  }
  // Cutting a byte shifts where the tag is read from and also changes the length in the additional
  // data.
  auto truncated = std::vector<std::uint8_t>(sealed.begin(), sealed.end() - 1);
  EXPECT_FALSE(key.open(42, truncated));
  // One byte less than a tag, which is refused before any decryption.
  std::vector<std::uint8_t> short_buf(15, 0);
  EXPECT_FALSE(key.open(42, short_buf));
}

TEST(TokenKey, NoncesAndKeysMakeDifferentTokens) {
  const auto a = TokenKey::generate();
  const auto b = TokenKey::generate();
  ASSERT_TRUE(a && b);
  auto one = bytes("same data"), two = bytes("same data"), three = bytes("same data");
  ASSERT_TRUE(a->seal(1, one));
  ASSERT_TRUE(a->seal(2, two));
  ASSERT_TRUE(b->seal(1, three));
  EXPECT_NE(one, two);
  EXPECT_NE(one, three);
  EXPECT_FALSE(b->open(1, one));  // a key of one bind cannot open another bind's token
}

TEST(HmacKey, TagIsKeyedBlake3AndVerifiesExactly) {
  const HmacKey key(key_of_bytes_0_to_31());
  const auto data = bytes("cid-0123");
  const auto tag = key.sign(data);
  EXPECT_EQ(base::to_hex(tag), "6e802e0b0118fd3916be909c829c706593f4b596606d4b7e04ecefb7123d4ebd");
  EXPECT_TRUE(key.verify(data, tag));

  std::vector<std::uint8_t> t(tag.begin(), tag.end());
  auto changed = t;
  // Only the top bit of the last byte differs, so a comparison that stopped early would miss it.
  changed[31] ^= 0x80;
  auto shorter = std::vector<std::uint8_t>(t.begin(), t.end() - 1);
  // The first 32 bytes are the right tag, so a match on the prefix alone must not be enough.
  auto longer = t;
  longer.push_back(0);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> tag;
  };
  const Case refused[] = {
      {"other data", bytes("cid-0124"), t},
      {"changed tag", data, changed},
      {"31 bytes", data, shorter},
      {"33 bytes", data, longer},
      {"empty tag", data, {}},
  };
  for (const Case& c : refused) EXPECT_FALSE(key.verify(c.data, c.tag)) << c.what;
}

}  // namespace
}  // namespace pemu::quic::tls
