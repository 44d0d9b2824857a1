// Tests of Retry and NEW_TOKEN tokens (layout, expiry, address binding, tampering) and stateless reset tokens.
#include "pemu/quic/address_token.hpp"

#include "base/encoding.hpp"
#include "base/endian.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace pemu::quic::tls {
namespace {

using namespace std::chrono_literals;

// Filling with 0, 1, ... 31 gives the same key on each run, which the fixed hash in the stateless
// reset test depends on. The array serves both as a TokenKey and as an HmacKey.
std::array<std::uint8_t, 32> counting_key() {
  std::array<std::uint8_t, 32> k;
  std::iota(k.begin(), k.end(), std::uint8_t{0});
  return k;
}

// Builds the IPv4-mapped form ::ffff:127.0.0.`last`, because tokens carry addresses as 16 IPv6
// bytes.
SocketAddr v4(std::uint8_t last, std::uint16_t port) {
  SocketAddr a;
  a.ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, last};
  a.port = port;
  return a;
}

// The offsets from kT0 in the cases below follow from these: 15 s is 15'000'000'000 ns and 24 h is
// 86'400'000'000'000 ns.
const TokenLifetimes kLifetimes{15s, 24h};
// 1000 s in nanoseconds, 0xe8d4a51000 in the expected layout. Being well above zero, it lets kT0 -
// 1 stand for an earlier time without wrapping the unsigned type.
constexpr Timestamp kT0 = 1'000'000'000'000;
const std::vector<std::uint8_t> kOdcid = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(AddressToken, LayoutOfBothKinds) {
  const TokenKey key(counting_key());
  const auto retry = seal_retry_token(key, v4(1, 4433), kOdcid, kT0);
  ASSERT_TRUE(retry);
  // nonce 16 | sealed(kind 1 | time 8 | ip 16 | port 2 | cid length 1 | cid 8) with 17 bytes of overhead.
  ASSERT_EQ(retry->size(), 16u + 36u + 17u);
  // Bytes 8 to 15 are the high half of the little-endian nonce. That half is widened to TokenNonce
  // before the shift, since shifting a 64-bit value by 64 is undefined.
  TokenNonce nonce = (TokenNonce{base::endian::load_le<std::uint64_t>(retry->data() + 8)} << 64) |
                     base::endian::load_le<std::uint64_t>(retry->data());
  // Opens the sealed part with the key itself instead of open_token, so the byte layout is checked
  // independently of the code that parses it.
  std::vector<std::uint8_t> body(retry->begin() + 16, retry->end());
  const auto plain = key.open(nonce, body);
  ASSERT_TRUE(plain);
  EXPECT_EQ(base::to_hex(*plain),
            "01"                                  // Retry
            "000000e8d4a51000"                    // issued at kT0 ns
            "00000000000000000000ffff7f000001"    // ::ffff:127.0.0.1
            "1151"                                // port 4433
            "080102030405060708");                // original destination connection id

  const auto new_token = seal_new_token(key, v4(1, 4433), kT0);
  ASSERT_TRUE(new_token);
  // 27 is kind 1 + time 8 + ip 16 + port 2. With no connection id length or bytes, the token is 60
  // bytes against 69 for the Retry token above.
  EXPECT_EQ(new_token->size(), 16u + 27u + 17u);
  // Every token has its own nonce.
  EXPECT_NE(*retry, *seal_retry_token(key, v4(1, 4433), kOdcid, kT0));
}

TEST(AddressToken, OpeningChecksKindTimeAndAddress) {
  const TokenKey key(counting_key());
  const TokenKey other_key(std::array<std::uint8_t, 32>{});
  const auto retry = *seal_retry_token(key, v4(1, 4433), kOdcid, kT0);
  const auto new_token = *seal_new_token(key, v4(1, 4433), kT0);
  // Each altered copy differs from the good token by one bit: byte 30 lies in the sealed part,
  // byte 3 in the 16-byte nonce in front of it.
  auto tampered = retry;
  tampered[30] ^= 0x04;
  auto nonce_changed = retry;
  nonce_changed[3] ^= 0x01;

  struct Case {
    const char* what;
    const TokenKey* key;
    std::vector<std::uint8_t> token;
    SocketAddr client;
    Timestamp now;
    // Either the kind of an accepted token or the refusal expected; which of the two it holds
    // picks the branch in the loop below.
    std::expected<TokenKind, TokenRefusal> want;
  };
  // The lifetime is inclusive: an age of exactly 15 s passes and one nanosecond more is refused.
  // The new token passes from port 5000 because only its IP is bound. The truncated token keeps 16
  // bytes after the nonce, fewer than the 17 bytes of sealing overhead.
  const Case cases[] = {
      {"retry, fresh", &key, retry, v4(1, 4433), kT0, TokenKind::Retry},
      {"retry, at its lifetime", &key, retry, v4(1, 4433), kT0 + 15'000'000'000, TokenKind::Retry},
      {"retry, past its lifetime", &key, retry, v4(1, 4433), kT0 + 15'000'000'001,
       std::unexpected(TokenRefusal::Expired)},
      {"retry, issued in the future", &key, retry, v4(1, 4433), kT0 - 1, std::unexpected(TokenRefusal::Expired)},
      {"retry, other port", &key, retry, v4(1, 4434), kT0, std::unexpected(TokenRefusal::AddressMismatch)},
      {"retry, other host", &key, retry, v4(2, 4433), kT0, std::unexpected(TokenRefusal::AddressMismatch)},
      {"new token, later and from another port", &key, new_token, v4(1, 5000), kT0 + 3'600'000'000'000,
       TokenKind::NewToken},
      {"new token, other host", &key, new_token, v4(2, 4433), kT0, std::unexpected(TokenRefusal::AddressMismatch)},
      {"new token, past a day", &key, new_token, v4(1, 4433), kT0 + 86'400'000'000'001,
       std::unexpected(TokenRefusal::Expired)},
      {"tampered", &key, tampered, v4(1, 4433), kT0, std::unexpected(TokenRefusal::Unopenable)},
      {"nonce changed", &key, nonce_changed, v4(1, 4433), kT0, std::unexpected(TokenRefusal::Unopenable)},
      {"another bind's key", &other_key, retry, v4(1, 4433), kT0, std::unexpected(TokenRefusal::Unopenable)},
      {"truncated", &key, std::vector<std::uint8_t>(retry.begin(), retry.begin() + 32), v4(1, 4433), kT0,
       std::unexpected(TokenRefusal::Unopenable)},
      {"empty", &key, {}, v4(1, 4433), kT0, std::unexpected(TokenRefusal::Unopenable)},
  };
  for (const Case& c : cases) {
    const auto got = open_token(*c.key, c.token, c.client, c.now, kLifetimes);
    if (c.want) {
      // Must be an ASSERT, since the lines below dereference `got`. The message, with its
      // got.error(), is evaluated only when the check fails.
      ASSERT_TRUE(got) << c.what << ": " << describe(got.error());
      EXPECT_EQ(got->kind, *c.want) << c.what;
      EXPECT_EQ(got->original_dcid, got->kind == TokenKind::Retry ? kOdcid : std::vector<std::uint8_t>{})
          << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), c.want.error()) << c.what;
    }
  }
}

TEST(AddressToken, MalformedContentsUnderTheRightKeyAreRefused) {
  const TokenKey key(counting_key());
  // Seals any payload under the right key, so that a refusal comes from parsing and not from the
  // seal. The nonce 9 given to seal has to match the one written in front: byte 0 is 9 and the
  // other 15 are zero.
  auto seal_raw = [&](std::vector<std::uint8_t> payload) {
    EXPECT_TRUE(key.seal(9, payload));
    std::vector<std::uint8_t> token(16, 0);
    token[0] = 9;
    token.insert(token.end(), payload.begin(), payload.end());
    return token;
  };
  // The 27 bytes common to both kinds, here marked as Retry. Used as it stands, it lacks the
  // connection id length byte that a Retry token needs.
  std::vector<std::uint8_t> fixed(27, 0);
  fixed[0] = 1;
  // Length 21 with all 21 bytes present, so the limit kMaxCidLen (20) is what it breaks, not a
  // lack of data.
  auto cid_too_long = fixed;
  cid_too_long.push_back(21);
  cid_too_long.resize(cid_too_long.size() + 21);
  // Announces 4 connection id bytes but carries one.
  auto cid_short = fixed;
  cid_short.push_back(4);
  cid_short.push_back(1);
  auto unknown_kind = fixed;
  unknown_kind[0] = 3;
  // A NEW_TOKEN payload ends after the 27 fixed bytes, so a single extra byte makes it malformed.
  auto new_token_with_tail = fixed;
  new_token_with_tail[0] = 2;
  new_token_with_tail.push_back(0);

  for (const auto& payload : {std::vector<std::uint8_t>(10, 1), fixed, cid_too_long, cid_short, unknown_kind,
                              new_token_with_tail}) {
    const auto got = open_token(key, seal_raw(payload), SocketAddr{}, 0, kLifetimes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), TokenRefusal::Malformed);
  }
  // The sealing side keeps the same limit: a 21-byte connection id yields no token.
  EXPECT_FALSE(seal_retry_token(key, v4(1, 1), std::vector<std::uint8_t>(21, 0), kT0));
}

TEST(AddressToken, StatelessResetTokenIsKeyedHashOfTheConnectionId) {
  const HmacKey key(counting_key());
  const std::uint8_t cid[] = {'c', 'i', 'd', '-', '0', '1', '2', '3'};
  const auto token = stateless_reset_token(key, cid);
  // Comparing with a fixed value catches a change in the derivation, which comparing two calls
  // with each other would miss.
  EXPECT_EQ(base::to_hex(token), "6e802e0b0118fd3916be909c829c7065");
  const std::uint8_t other[] = {'c', 'i', 'd', '-', '0', '1', '2', '4'};
  EXPECT_NE(stateless_reset_token(key, other), token);
}

}  // namespace
}  // namespace pemu::quic::tls
