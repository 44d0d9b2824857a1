// HPKE base mode: the published known answers of DHKEM(X25519, HKDF-SHA256) / HKDF-SHA256 / ChaCha20-Poly1305,
// and round trips and refusals of single-shot seal and open.
#include "base/crypto/hpke.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/testing/vectors.hpp"
#include "base/random.hpp"
#include "base/testing/random_sources.hpp"

namespace base::crypto::hpke {
namespace {

using base::testing::hex;

// Checks each stage of HPKE against one set of known answers, then the behaviour of seal and open
// with random keys. The known-answer tests derive the key pairs from fixed seeds, so
// encapsulation, key schedule, ciphertext and exports are all repeatable. The later tests change
// one input at a time, take away the random source, or feed messages out of order, and expect a
// refusal. Hex text in HpkeVector becomes bytes through hex, or through pk for public keys.
PublicKey pk(std::string_view s) {
  PublicKey k{};
  EXPECT_TRUE(from_hex_into(s, k)) << s;
  return k;
}

// The result only views the characters, so the string must outlive it; the literals and table
// strings used below do.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// RFC 9180 appendix A.2.1: base mode of this exact suite.
struct HpkeVector {
  const char* info = "4f6465206f6e2061204772656369616e2055726e";
  const char* ikm_e = "909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b";
  const char* pk_em = "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a";
  const char* sk_em = "f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600";
  const char* ikm_r = "1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df";
  const char* pk_rm = "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a";
  const char* sk_rm = "8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb";
  // The same value as pk_em, because the encapsulated key is the ephemeral public key.
  const char* enc = "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a";
  const char* shared_secret = "0bb6202e9deea7bd6d04b1f90d84b28bfff86969887a6487502c23681ad6ccda";
  const char* key = "ad2744de8e17f4ebba575b3f5f5a8fa1f69c2a07f6e7500bc60ca6e3e3ec1c91";
  const char* base_nonce = "5c4d98150661b848853b547f";
  const char* exporter_secret = "a3b191af09f9883c5e9c636b55b6a1e038ec9e5ff6a8d290d9e4e875da01443a";
  const char* pt = "4265617574792069732074727574682c20747275746820626561757479";
  const char* aad0 = "436f756e742d30";
  // 45 bytes: the 29 of pt followed by the 16-byte tag.
  const char* ct0 =
      "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28";
};

// Checks the private and public halves separately, which tells a fault in the HKDF steps from one
// in the curve multiplication.
TEST(Hpke, DeriveKeyPairKnownAnswers) {
  const HpkeVector v;
  auto e = derive_key_pair(hex(v.ikm_e));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(to_hex(e->secret.bytes()), v.sk_em);
  EXPECT_EQ(to_hex(e->public_key), v.pk_em);
  auto r = derive_key_pair(hex(v.ikm_r));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(to_hex(r->secret.bytes()), v.sk_rm);
  EXPECT_EQ(to_hex(r->public_key), v.pk_rm);
}

// The receiver starts from the vector's enc, not from the sender's result, so each side is held to
// the published values independently.
TEST(Hpke, EncapDecapAndKeyScheduleKnownAnswers) {
  const HpkeVector v;
  auto e = encap_derand(pk(v.pk_rm), hex(v.ikm_e));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(to_hex(e->enc), v.enc);
  EXPECT_EQ(to_hex(e->shared_secret.bytes()), v.shared_secret);

  // The recipient pair is rebuilt from its seed, because decap needs the public half as well as
  // the secret.
  auto r = derive_key_pair(hex(v.ikm_r));
  ASSERT_TRUE(r.has_value());
  auto shared = decap(pk(v.enc), *r);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(to_hex(shared->bytes()), v.shared_secret);

  auto ctx = Context::base(shared->bytes(), hex(v.info));
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(to_hex(ctx->key()), v.key);
  EXPECT_EQ(to_hex(ctx->base_nonce()), v.base_nonce);
  EXPECT_EQ(to_hex(ctx->exporter_secret()), v.exporter_secret);
}

TEST(Hpke, SequenceZeroSealAndOpenKnownAnswers) {
  const HpkeVector v;
  auto e = encap_derand(pk(v.pk_rm), hex(v.ikm_e));
  ASSERT_TRUE(e.has_value());
  auto sender = Context::base(e->shared_secret.bytes(), hex(v.info));
  ASSERT_TRUE(sender.has_value());
  auto ct = sender->seal(hex(v.aad0), hex(v.pt));
  ASSERT_TRUE(ct.has_value());
  EXPECT_EQ(to_hex(*ct), v.ct0);
  // One successful seal moves the sequence from 0 to 1.
  EXPECT_EQ(sender->sequence(), 1u);

  auto r = derive_key_pair(hex(v.ikm_r));
  ASSERT_TRUE(r.has_value());
  // The single-shot open runs decap and the key schedule itself, so this also covers how the
  // receiver's steps are joined.
  auto pt = open(*r, pk(v.enc), hex(v.info), hex(v.aad0), hex(v.ct0));
  ASSERT_TRUE(pt.has_value());
  EXPECT_EQ(to_hex(pt->bytes()), v.pt);
}

TEST(Hpke, ExportKnownAnswers) {
  const HpkeVector v;
  auto e = encap_derand(pk(v.pk_rm), hex(v.ikm_e));
  ASSERT_TRUE(e.has_value());
  auto ctx = Context::base(e->shared_secret.bytes(), hex(v.info));
  ASSERT_TRUE(ctx.has_value());
  // The contexts are empty, one zero byte and 11 bytes long. An empty context and a single zero
  // byte must give different secrets.
  const std::pair<const char*, const char*> cases[] = {
      {"", "4bbd6243b8bb54cec311fac9df81841b6fd61f56538a775e7c80a9f40160606e"},
      {"00", "8c1df14732580e5501b00f82b10a1647b40713191b7c1240ac80e2b68808ba69"},
      {"54657374436f6e74657874", "5acb09211139c43b3090489a9da433e8a30ee7188ba8b0a9a1ccf0c229283e53"},
  };
  for (auto [context, value] : cases) {
    // All the exports come from one context, which works because export_secret changes no state.
    auto out = ctx->export_secret(hex(context), 32);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(to_hex(out->bytes()), value) << context;
  }
}

TEST(Hpke, SealOpenRoundTripAndRefusals) {
  auto r = generate_key_pair();
  ASSERT_TRUE(r.has_value());
  auto other = generate_key_pair();
  ASSERT_TRUE(other.has_value());
  auto sealed = seal(r->public_key, bytes("info"), bytes("aad"), bytes("secret payload"));
  ASSERT_TRUE(sealed.has_value());
  // The payload has 14 characters, so the ciphertext is 30 bytes: 0 to 13 are the encrypted
  // payload and 14 to 29 the tag.
  EXPECT_EQ(sealed->ciphertext.size(), 14 + kTagBytes);

  auto pt = open(*r, sealed->enc, bytes("info"), bytes("aad"), sealed->ciphertext);
  ASSERT_TRUE(pt.has_value());
  EXPECT_EQ(std::string(pt->bytes().begin(), pt->bytes().end()), "secret payload");

  struct Case {
    const char* what;
    const KeyPair* key;
    std::string info, aad;
    size_t flip;  // byte of the ciphertext to change, or SIZE_MAX
    bool flip_enc;
  };
  // Each row departs from the successful call above in one respect. Byte 0 lies in the encrypted
  // payload and byte 20 in the tag, so both regions are covered.
  const Case cases[] = {
      {"other recipient", &*other, "info", "aad", SIZE_MAX, false},
      {"other info", &*r, "infx", "aad", SIZE_MAX, false},
      {"other aad", &*r, "info", "aaX", SIZE_MAX, false},
      {"changed ciphertext", &*r, "info", "aad", 0, false},
      {"changed tag", &*r, "info", "aad", 20, false},
      {"changed enc", &*r, "info", "aad", SIZE_MAX, true},
  };
  for (const auto& c : cases) {
    // Fresh copies for each row keep one row's change from leaking into the next and making it
    // fail for the wrong reason.
    auto ct = sealed->ciphertext;
    auto enc = sealed->enc;
    if (c.flip != SIZE_MAX) ct[c.flip] ^= 1;
    // A changed enc alters both the DH input and the KEM context, so the receiver ends up with
    // another key and the tag check fails.
    if (c.flip_enc) enc[5] ^= 1;
    auto res = open(*c.key, enc, bytes(c.info), bytes(c.aad), ct);
    EXPECT_FALSE(res.has_value()) << c.what;
  }
  // Shorter than a tag.
  EXPECT_FALSE(open(*r, sealed->enc, bytes("info"), bytes("aad"), std::span(sealed->ciphertext).first(15)));
}

TEST(Hpke, SmallOrderEncIsRefused) {
  auto r = generate_key_pair();
  ASSERT_TRUE(r.has_value());
  PublicKey zero{};  // the point of order 1 on the Montgomery curve: DH output all zeros
  // The refusal must come from the DH step, before any key is derived, which is why the error kind
  // is checked too.
  auto res = decap(zero, *r);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error(), HpkeError::Dh);
  // The sending side runs the same dh, so a zero recipient key is refused there as well.
  EXPECT_FALSE(seal(zero, {}, {}, bytes("x")).has_value());
}

TEST(Hpke, SealNeedsTheRandomSource) {
  auto r = generate_key_pair();
  ASSERT_TRUE(r.has_value());
  // Declared only after the recipient's pair exists, since generate_key_pair needs the working
  // source.
  base::testing::ScopedFailing failing;
  auto res = seal(r->public_key, {}, {}, bytes("x"));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error(), HpkeError::Random);
}

TEST(Hpke, ContextSequenceAdvancesNonces) {
  const HpkeVector v;
  auto e = encap_derand(pk(v.pk_rm), hex(v.ikm_e));
  ASSERT_TRUE(e.has_value());
  auto s = Context::base(e->shared_secret.bytes(), hex(v.info));
  // Sender and receiver are built from the same secret and info, so they hold equal keys, but each
  // counts its own messages.
  auto o = Context::base(e->shared_secret.bytes(), hex(v.info));
  ASSERT_TRUE(s && o);
  auto c0 = s->seal({}, bytes("same"));
  auto c1 = s->seal({}, bytes("same"));
  ASSERT_TRUE(c0 && c1);
  // Key, aad and plaintext are the same for both messages, so only the nonce can make the
  // ciphertexts differ.
  EXPECT_NE(*c0, *c1);
  // Out of order fails and leaves the receiver's sequence where it was.
  EXPECT_FALSE(o->open({}, *c1).has_value());
  // Had the failed open moved the counter to 1, the receiver would be out of step and c0 could no
  // longer be opened below.
  EXPECT_EQ(o->sequence(), 0u);
  EXPECT_TRUE(o->open({}, *c0).has_value());
  EXPECT_TRUE(o->open({}, *c1).has_value());
}

}  // namespace
}  // namespace base::crypto::hpke
