// Tests of endpoint keys and signatures: RFC 8032 vectors, point decoding, strict verification against an
// independent oracle, text and serialised forms.
#include "pemu_base/key.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "base/encoding.hpp"
#include "pemu_base/ed25519_point.hpp"

namespace pemu_base {
namespace {

// Dereferences the result unchecked, so the argument must be valid hex; an empty string gives an
// empty message, as the first RFC vector needs.
std::vector<uint8_t> hex(std::string_view h) { return *base::from_hex(h); }
template <size_t N>
std::array<uint8_t, N> arr(std::string_view h) {
  // Zeroed first, and checked with EXPECT because ASSERT cannot be used in a function that returns
  // a value. A bad literal is therefore reported, but the test goes on.
  std::array<uint8_t, N> a{};
  EXPECT_TRUE(base::from_hex_into(h, a)) << h;
  return a;
}

TEST(Ed25519, Rfc8032Section71Vectors) {
  struct Vector {
    const char* secret;
    const char* pub;
    const char* msg;
    const char* sig;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
       "655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
       "b00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
       "c027beceea1ec40a"},
  };
  // Each row checks derivation, signing and verification against the published values. Comparing
  // exact signature bytes works because Ed25519 signing uses no randomness.
  for (const auto& v : vectors) {
    const SecretKey sk = SecretKey::from_bytes(arr<32>(v.secret));
    EXPECT_EQ(sk.public_key().to_string(), v.pub);
    const auto msg = hex(v.msg);
    const Signature sig = sk.sign(msg);
    EXPECT_EQ(base::to_hex(sig.to_bytes()), v.sig);
    EXPECT_TRUE(sk.public_key().verify(msg, sig));
    // Verifies once more with key and signature built only from the vector's bytes, so this check
    // does not depend on what SecretKey derived.
    auto pk = PublicKey::from_bytes(arr<32>(v.pub));
    ASSERT_TRUE(pk);
    EXPECT_TRUE(pk->verify(msg, Signature::from_bytes(arr<64>(v.sig))));
  }
}

// The eight points of small order decode; their non-canonical twins (y >= p, or x = 0 with the sign bit) do
// not. verify refuses every decodable one, even with a signature that satisfies the equation.
TEST(Ed25519, SmallOrderEncodingsAndTheirTwins) {
  struct Case {
    const char* bytes;
    bool decodes;
  };
  const Case cases[] = {
      {"0100000000000000000000000000000000000000000000000000000000000000", true},   // identity
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},   // order 2
      {"0000000000000000000000000000000000000000000000000000000000000000", true},   // order 4
      {"0000000000000000000000000000000000000000000000000000000000000080", true},   // order 4
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", true},   // order 8
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", true},   // order 8
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true},   // order 8
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", true},   // order 8
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},  // y = p, sign
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p + 1
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},  // y = p + 1, sign
      {"0100000000000000000000000000000000000000000000000000000000000080", false},  // identity, x = 0 with sign
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},  // order 2, x = 0 with sign
  };
  // Sixty-four '7' digits make 32 bytes of 0x77, a fixed seed that gives the same signature on
  // each run.
  const SecretKey signer = SecretKey::from_bytes(arr<32>(std::string(64, '7')));
  for (const auto& c : cases) {
    auto pk = PublicKey::from_bytes(arr<32>(c.bytes));
    EXPECT_EQ(pk.has_value(), c.decodes) << c.bytes;
    // A refused encoding has no key to verify with, so the loop checks the error kind and moves
    // on.
    if (!pk) {
      EXPECT_EQ(pk.error().kind(), KeyParsingErrorKind::InvalidKeyData);
      continue;
    }
    // [s]B - [k]A = R holds for the identity key whenever s is the nonce of R; refused all the same.
    const Signature sig = signer.sign(std::array<uint8_t, 1>{1});
    EXPECT_FALSE(pk->verify(std::array<uint8_t, 1>{1}, sig)) << c.bytes;
  }
}

// Point decoding in our own field arithmetic against libsodium's decoder, on every y below 64, the values next
// to p, and seeded random encodings with both signs.
TEST(Ed25519, PointDecodingAgreesWithTheLibrary) {
  std::vector<std::array<uint8_t, 32>> inputs;
  // The encoding is little-endian and the remaining 31 bytes are zero, so the first byte alone is
  // the value y.
  for (uint8_t y = 0; y < 64; ++y) inputs.push_back({y});
  // Runs from 0xd0 to 0xff and stops when the byte wraps to 0, which gives 48 values. With the
  // other bytes set below, 0xed is p itself, so the range goes from p - 29 to p + 18 and covers
  // both sides of the canonical limit.
  for (uint8_t low = 0xd0; low != 0; ++low) {
    std::array<uint8_t, 32> a;
    a.fill(0xff);
    a[0] = low;
    a[31] = 0x7f;
    inputs.push_back(a);
  }
  // A fixed seed keeps the inputs the same on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 4000; ++i) {
    std::array<uint8_t, 32> a;
    for (auto& b : a) b = static_cast<uint8_t>(rng());
    inputs.push_back(a);
  }
  // Counts decodable encodings over both signs. There are 64 + 48 + 4000 = 4112 inputs and 8224
  // checks, so about 4112 should decode; the bounds at the end allow 2742 to 5481. They catch the
  // case where both decoders agree only because they accept or refuse nearly everything.
  size_t decoded = 0;
  for (auto a : inputs) {
    for (uint8_t sign : {0, 0x80}) {
      // Replaces the top bit whatever it was, so each y is tried with sign 0 and sign 1 and the
      // random sign bit has no effect.
      a[31] = static_cast<uint8_t>((a[31] & 0x7f) | sign);
      const bool ours = ed25519::decodes_to_point(a);
      EXPECT_EQ(ours, ed25519::decodes_to_point_by_library(a)) << base::to_hex(a);
      decoded += ours;
    }
  }
  // About half of all y values are on the curve.
  EXPECT_GT(decoded, inputs.size() * 2 / 3);
  EXPECT_LT(decoded, inputs.size() * 4 / 3);
}

TEST(Ed25519, AgreesWithTheOracleOnCraftedSignatures) {
  std::ifstream in(std::string(DC_TESTDATA_DIR) + "/ed25519_vectors.json");
  ASSERT_TRUE(in);
  const auto rows = nlohmann::json::parse(in);
  // Stops here if the file holds too few rows, since a loop over an empty list would pass without
  // checking anything.
  ASSERT_GE(rows.size(), 80u);
  size_t accepted = 0, mixed_valid = 0, s_plus_l = 0;
  for (const auto& row : rows) {
    const std::string name = row["name"];
    const auto key = hex(row["key"].get<std::string>());
    const auto msg = hex(row["msg"].get<std::string>());
    // Every row must carry a 64-byte signature; the crafted faults lie in its contents, not in its
    // length.
    const auto sig = Signature::try_from(hex(row["sig"].get<std::string>()));
    ASSERT_TRUE(sig) << name;
    // try_from accepts a span of any length, so a row with a key of the wrong size would count as
    // one that does not decode.
    auto pk = PublicKey::try_from(key);
    EXPECT_EQ(pk.has_value(), row["key_decodes"].get<bool>()) << name;
    // A key that does not decode counts as a refusal, and the && keeps it from being dereferenced.
    const bool ours = pk && pk->verify(msg, *sig).has_value();
    EXPECT_EQ(ours, row["expected"].get<bool>()) << name;
    // Where the oracle's verdict differs, it is only for the two reasons the strict rule adds.
    const std::string differs = row["differs"];
    // An empty differs field means the strict rule and the oracle must agree. Any other row has to
    // name one of the two listed reasons, so an unexpected disagreement cannot slip in with new
    // test data.
    if (differs.empty()) EXPECT_EQ(ours, row["noble"].get<bool>()) << name;
    else EXPECT_TRUE(differs == "small-order R" || differs == "torsion component") << name;
    // The counters add 0 or 1 per row. The first two depend on our own verdict, while s_plus_l
    // counts rows by name only, to show that the file contains that case.
    accepted += ours;
    mixed_valid += ours && name.starts_with("mixed-order");
    s_plus_l += name.ends_with("s + l");
  }
  // Without these lower bounds, a verify that refused everything could be wrong only in the rows
  // expected to pass; here the presence of accepted rows is itself required.
  EXPECT_GE(accepted, 6u);
  EXPECT_GE(mixed_valid, 1u) << "a mixed-order key with a valid signature verifies";
  EXPECT_GE(s_plus_l, 1u);
}

TEST(Ed25519, ScalarNotBelowTheGroupOrderIsRefusedEvenWhenItsReductionVerifies) {
  const SecretKey sk = SecretKey::from_bytes(arr<32>(std::string(64, 'a')));
  const std::array<uint8_t, 3> msg = {1, 2, 3};
  // Plain auto copies the array. to_bytes() returns a reference into the temporary signature, so
  // binding a reference here would leave it dangling.
  const auto good = sk.sign(msg).to_bytes();
  // Shows that the unchanged signature is accepted, so the refusal further down can only come from
  // the changed scalar.
  ASSERT_TRUE(sk.public_key().verify(msg, Signature::from_bytes(good)));
  // s + l, little-endian addition.
  const auto l = arr<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  auto bad = good;
  unsigned carry = 0;
  // The scalar s fills the last 32 bytes with its lowest byte first, so the addition starts at
  // index 32 and carries upwards: a sum of 0x1a3 stores 0xa3 and carries 1.
  for (size_t i = 0; i < 32; ++i) {
    const unsigned v = bad[32 + i] + l[i] + carry;
    bad[32 + i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  // s is below l, and l is just above 2^252, so s + l fits in 32 bytes. A carry left over would
  // mean that bad holds some other number and the test proves nothing.
  ASSERT_EQ(carry, 0u);
  auto r = sk.public_key().verify(msg, Signature::from_bytes(bad));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid signature");
}

TEST(Ed25519, SigningIsDeterministicAndBindsTheMessage) {
  const SecretKey sk = SecretKey::from_bytes(arr<32>(std::string(64, 'b')));
  std::vector<uint8_t> msg = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(sk.sign(msg), sk.sign(msg));
  const auto sig = sk.sign(msg);
  // Flips the lowest bit of the first 'l', turning "hello" into "hemlo"; one changed bit must be
  // enough to fail.
  msg[2] ^= 1;
  EXPECT_FALSE(sk.public_key().verify(msg, sig));
  // The 32 secret bytes are all that is needed to rebuild the pair: the public key is derived
  // again and must match.
  const auto sk2 = SecretKey::from_bytes(sk.to_bytes().bytes());
  EXPECT_EQ(sk2.public_key(), sk.public_key());
}

TEST(PublicKey, SliceLengthsOtherThan32AreInvalidKeyData) {
  const SecretKey sk = SecretKey::from_bytes(arr<32>(std::string(64, 'c')));
  // Starts from a key that parses, so the failures in the loop come from the length.
  std::vector<uint8_t> b(sk.public_key().as_bytes().begin(), sk.public_key().as_bytes().end());
  EXPECT_TRUE(PublicKey::try_from(b));
  // The same vector is resized on each pass: 31 cuts the last byte, 33 then appends two zero
  // bytes, and 0 empties it.
  for (size_t len : {31u, 33u, 0u}) {
    b.resize(len, 0);
    auto r = PublicKey::try_from(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), KeyParsingErrorKind::InvalidKeyData);
    EXPECT_EQ(r.error().to_string(), "data is not a valid public key");
  }
  // One byte too few and one too many around the signature size of 64.
  EXPECT_FALSE(Signature::try_from(std::vector<uint8_t>(63)));
  EXPECT_EQ(Signature::try_from(std::vector<uint8_t>(65)).error().message(), "Invalid signature");
}

TEST(PublicKey, ZBase32Form) {
  const SecretKey sk = SecretKey::from_bytes(arr<32>(std::string(64, 'd')));
  const std::string z = sk.public_key().to_z32();
  // 256 bits at 5 per character fill 51 characters and leave one bit, so a 52nd is needed.
  ASSERT_EQ(z.size(), 52u);
  // The last character holds one key bit followed by four zero bits. Its value is therefore 0 or
  // 16, which are 'y' and 'o' in this alphabet.
  EXPECT_TRUE(z.back() == 'y' || z.back() == 'o');
  EXPECT_EQ(*PublicKey::from_z32(z), sk.public_key());

  std::string upper = z;
  // std::toupper needs a value in the range of unsigned char, hence the inner cast. The text ends
  // in 'y' or 'o', so at least one character does change.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Keeps the length and stays within the alphabet, so only the unused bits of the last character
  // are wrong. The decoder must refuse this, or two texts would stand for the same key.
  std::string trailing = z;
  trailing.back() = trailing.back() == 'y' ? 'n' : 'e';  // 'n' = 1, 'e' = 9: a set unused bit
  struct Case {
    std::string text;
    KeyParsingErrorKind kind;
  };
  // The first four rows fail in the base32 decoder. The last two decode well, to 16 bytes and to
  // none, and are refused for their length, which is why the expected kind changes.
  const Case cases[] = {
      {upper, KeyParsingErrorKind::FailedToDecodeBase32},
      {trailing, KeyParsingErrorKind::FailedToDecodeBase32},
      {z.substr(0, 51), KeyParsingErrorKind::FailedToDecodeBase32},  // 51 % 8 == 3
      {z + "=", KeyParsingErrorKind::FailedToDecodeBase32},
      {std::string(26, 'y'), KeyParsingErrorKind::InvalidKeyData},  // 16 bytes
      {"", KeyParsingErrorKind::InvalidKeyData},
  };
  for (const auto& c : cases) {
    auto r = PublicKey::from_z32(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
  }
}

TEST(PublicKey, TextForms) {
  // This is the public key of the first RFC 8032 vector, so it is known to decode.
  auto pk = PublicKey::from_bytes(arr<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  ASSERT_TRUE(pk);
  EXPECT_EQ(pk->to_string(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(pk->debug(), "PublicKey(d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a)");
  // The short form is the first five bytes, so it equals the first ten digits of the full text.
  EXPECT_EQ(pk->fmt_short().view(), "d75a980182");
  EXPECT_EQ(SecretKey::debug(), "SecretKey(..)");
}

TEST(PublicKey, ErrorsCarryTheirCallSite) {
  // The next statement must stay on the very next line, since the test compares this number with
  // the one recorded by the default Meta argument at the call.
  const int line = __LINE__ + 1;
  auto r = PublicKey::try_from(std::vector<uint8_t>(3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().meta.line, static_cast<uint32_t>(line));
  EXPECT_NE(r.error().debug_alt().find("InvalidKeyData { meta: Meta { location: "), std::string::npos);
  auto s = Signature::try_from(std::vector<uint8_t>(3));
  EXPECT_NE(s.error().debug_alt().find("SignatureError { meta: "), std::string::npos);
}

TEST(Keys, SerialisedForms) {
  const SecretKey sk = SecretKey::from_bytes(arr<32>(std::string(64, 'e')));
  base::codec::Writer w;
  // The order of writing matters: the public key has no length in front, so the reader below must
  // take the two keys in the same order.
  sk.public_key().encode(w);
  sk.encode(w);
  const auto bytes = w.take();
  // 32 raw bytes for the public key, then one count byte and 32 secret bytes.
  ASSERT_EQ(bytes.size(), 32u + 33u);
  EXPECT_EQ(bytes[32], 0x20);

  base::codec::Reader r(bytes);
  EXPECT_EQ(*PublicKey::decode(r), sk.public_key());
  auto back = SecretKey::decode(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->public_key(), sk.public_key());
  // Both decoders together must consume exactly what was written, with nothing left over.
  EXPECT_TRUE(r.empty());

  // Takes only the secret key's part, so index 0 is its count byte. Setting it to 31 leaves enough
  // bytes to read, which means the count check alone must refuse it.
  auto bad_count = std::vector<uint8_t>(bytes.begin() + 32, bytes.end());
  bad_count[0] = 0x1f;
  base::codec::Reader r2(bad_count);
  EXPECT_FALSE(SecretKey::decode(r2));
  // A key that is no point fails the decode; so does a short one.
  auto not_point = arr<32>("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // These 32 bytes encode y = p, so the length is right and only the point check can fail.
  base::codec::Reader r3(not_point);
  EXPECT_EQ(PublicKey::decode(r3).error().kind(), base::codec::CodecErrorKind::InvalidValue);
  // With 31 bytes the raw read fails before a key is tried, hence a different error kind from the
  // one above.
  base::codec::Reader r4(std::span<const uint8_t>(bytes).first(31));
  EXPECT_EQ(PublicKey::decode(r4).error().kind(), base::codec::CodecErrorKind::UnexpectedEnd);
}

}  // namespace
}  // namespace pemu_base
