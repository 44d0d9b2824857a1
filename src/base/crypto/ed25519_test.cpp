// Ed25519: the RFC 8032 section 7.1 vectors and strict verification against crafted signatures.
#include "base/crypto/ed25519.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/crypto/hash.hpp"
#include "base/encoding.hpp"
#include "base/testing/ed25519_forgery.hpp"

namespace base::crypto::ed25519 {
namespace {

template <size_t N>
std::array<uint8_t, N> hex_array(std::string_view text) {
  std::array<uint8_t, N> a{};
  EXPECT_TRUE(from_hex_into(text, a)) << text;
  return a;
}

struct Vector {
  const char* name;
  const char* secret;  // empty when only verification is checked
  const char* public_key;
  std::vector<uint8_t> message;
  const char* signature;
};

std::vector<Vector> rfc8032_vectors() {
  auto abc = std::string_view("abc");
  auto sha_abc = sha512({reinterpret_cast<const uint8_t*>(abc.data()), abc.size()});
  return {
      {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", {},
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
       "e24655141438e7a100b"},
      {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", {0x72},
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb43"
       "02aeeb00d291612bb0c00"},
      {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", {0xaf, 0x82},
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716"
       "ed28dc027beceea1ec40a"},
      {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf", {sha_abc.begin(), sha_abc.end()},
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138"
       "ac17ad9bef1177331a704"},
  };
}

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : rfc8032_vectors()) {
    auto pk = hex_array<32>(v.public_key);
    auto sig = hex_array<64>(v.signature);
    auto key = SigningKey::from_seed(hex_array<32>(v.secret));
    EXPECT_EQ(key.public_key(), pk) << v.name;
    EXPECT_EQ(key.sign(v.message), sig) << v.name;
    EXPECT_TRUE(verify_strict(pk, v.message, sig)) << v.name;
    auto other = v.message;
    other.push_back(0);
    EXPECT_FALSE(verify_strict(pk, other, sig)) << v.name;
    auto bad = sig;
    bad[10] ^= 1;
    EXPECT_FALSE(verify_strict(pk, v.message, bad)) << v.name;
  }
}

// Each crafted case satisfies the cofactorless equation (or would, for a verifier that skips the check), and
// strict verification refuses every one of them.
TEST(Ed25519, StrictVerificationRefusesCraftedSignatures) {
  namespace t = base::testing;
  std::array<uint8_t, 32> seed{};
  seed[0] = 42;
  auto key = SigningKey::from_seed(seed);
  const std::vector<uint8_t> msg = {'m', 's', 'g'};
  auto good = key.sign(msg);
  ASSERT_TRUE(verify_strict(key.public_key(), msg, good));

  // The small-order-R signature really satisfies [S]B = R + [k]A with R the identity, i.e. [S]B = [k]A.
  auto small_r = t::small_order_r_signature(seed, msg);
  {
    std::array<uint8_t, 32> r;
    std::copy_n(small_r.begin(), 32, r.begin());
    auto k = t::challenge(r, key.public_key(), msg);
    std::array<uint8_t, 32> sb, ka;
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb.data(), small_r.data() + 32), 0);
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), key.public_key().data()), 0);
    EXPECT_EQ(sb, ka);
  }

  struct Case {
    const char* name;
    PublicKey key;
    std::array<uint8_t, 64> sig;
  };
  const Case cases[] = {
      {"non-canonical S (S + L)", key.public_key(), t::with_non_canonical_s(good)},
      {"small-order R", key.public_key(), small_r},
      {"identity public key", t::kIdentityPoint, t::trivial_signature()},
      {"order-2 public key", t::order2_point(), t::trivial_signature()},
      {"order-4 public key", t::kOrder4Point, t::trivial_signature()},
      {"non-canonical public key (y = p + 3)", t::non_canonical_point(), t::trivial_signature()},
      {"identity with sign bit", t::identity_with_sign_bit(), t::trivial_signature()},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify_strict(c.key, msg, c.sig)) << c.name;

  for (const auto& k : {t::kIdentityPoint, t::order2_point(), t::kOrder4Point, t::non_canonical_point(),
                        t::identity_with_sign_bit()})
    EXPECT_FALSE(is_valid_public_key(k)) << to_hex(k);
  EXPECT_TRUE(is_valid_public_key(key.public_key()));
}

// Decoding by RFC 8032: canonical y, an x on the curve, no negative zero. The order of the point plays no part.
TEST(Ed25519, DecodesToPoint) {
  namespace t = base::testing;
  std::array<uint8_t, 32> seed{};
  seed[0] = 5;
  const auto key = SigningKey::from_seed(seed).public_key();
  const auto mixed = t::mixed_order_signature(seed, std::vector<uint8_t>{'m'});
  std::array<uint8_t, 32> y2{2}, p_minus_1 = t::order2_point(), minus_one_with_sign = t::order2_point();
  minus_one_with_sign[31] |= 0x80;
  struct Case {
    const char* name;
    std::array<uint8_t, 32> bytes;
    bool decodes;
    bool valid_key;
  };
  const Case cases[] = {
      {"honest key", key, true, true},
      {"identity", t::kIdentityPoint, true, false},
      {"order 2 (y = p - 1)", p_minus_1, true, false},
      {"order 4", t::kOrder4Point, true, false},
      {"order 8", t::kOrder8Point, true, false},
      {"key plus order-8 point", mixed.key, true, false},
      {"y = 2, off the curve", y2, false, false},
      {"y = p + 3", t::non_canonical_point(), false, false},
      {"identity with sign bit", t::identity_with_sign_bit(), false, false},
      {"y = p - 1 with sign bit", minus_one_with_sign, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodes_to_point(c.bytes), c.decodes) << c.name;
    EXPECT_EQ(is_valid_public_key(c.bytes), c.valid_key) << c.name;
  }
}

// Keys found valid are remembered: whatever was checked before, in any order and more keys than are remembered,
// each answer is the full check's. An invalid key that shares a remembered key's slot (its first bytes) is still
// refused, and a key of mixed order is refused after the honest key it was made from.
TEST(Ed25519, KeyChecksAnswerTheSameWhateverWasCheckedBefore) {
  namespace t = base::testing;
  const auto honest = t::honest_public_keys(200, 0xa5);
  // For the first honest keys: the same first bytes, the rest changed until the key is no point of the group.
  std::vector<std::array<uint8_t, 32>> lookalikes;
  for (size_t i = 0; i < 8; ++i) {
    auto k = honest[i];
    for (uint8_t b = 1; crypto_core_ed25519_is_valid_point(k.data()) == 1; ++b) k[17] = static_cast<uint8_t>(k[17] + b);
    lookalikes.push_back(k);
  }
  std::array<uint8_t, 32> seed{};
  seed[0] = 3;
  seed[1] = 0xa5;
  const auto mixed = t::mixed_order_signature(seed, std::vector<uint8_t>{'m'}).key;
  ASSERT_EQ(SigningKey::from_seed(seed).public_key(), honest[3]);
  const std::vector<std::array<uint8_t, 32>> invalid = {t::kIdentityPoint, t::order2_point(), t::kOrder4Point,
                                                        t::kOrder8Point, t::non_canonical_point(),
                                                        t::identity_with_sign_bit(), mixed};

  struct Step {
    const char* what;
    const std::vector<std::array<uint8_t, 32>>& keys;
    bool valid;
  };
  const Step steps[] = {
      {"invalid keys, nothing remembered yet", invalid, false},
      {"honest keys", honest, true},
      {"lookalikes of remembered keys", lookalikes, false},
      {"invalid keys after the honest ones", invalid, false},
      {"honest keys again, most pushed out meanwhile", honest, true},
      {"lookalikes again", lookalikes, false},
  };
  for (const Step& step : steps)
    for (const auto& k : step.keys) {
      ASSERT_EQ(crypto_core_ed25519_is_valid_point(k.data()) == 1, step.valid) << step.what << ": " << to_hex(k);
      EXPECT_EQ(is_valid_public_key(k), step.valid) << step.what << ": " << to_hex(k);
      EXPECT_EQ(is_valid_public_key(k), step.valid) << step.what << " (checked twice): " << to_hex(k);
    }
}

}  // namespace
}  // namespace base::crypto::ed25519
