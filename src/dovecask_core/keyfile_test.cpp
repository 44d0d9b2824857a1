// Tests of the passphrase box: sealing, opening, the cost range, tampering and the serialised form.
#include "dovecask_core/keyfile.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "base/testing/random_sources.hpp"

namespace dovecask::core {
namespace {

// Exercises the passphrase box from sealing through stored bytes to opening. Many tests use the
// smallest accepted costs, 8 KiB with one pass and one lane, to stay quick; only the first seals
// with the default set. The tampering tests edit a box or its bytes and expect the refusal from
// open, since decoding lets such values through. Others pin the byte layouts, the effect of the
// salt on derivation and the error given when random bytes are unavailable.
constexpr KdfParams kFast{8, 1, 1};

// The result is a view, so the text must outlive it; the string literals passed here do.
std::span<const uint8_t> b(std::string_view s) { return label_bytes(s); }

std::string text_of(const base::SecretVec& v) { return std::string(v.bytes().begin(), v.bytes().end()); }

TEST(Keyfile, DefaultSealOpensAndHasTheDocumentedSize) {
  auto box = PassphraseBox::seal("unlock secret", b("device keys"));
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->params, KdfParams::default_set());
  // Spelling the numbers out makes the test fail if default_set changes, which the comparison
  // above would not notice.
  EXPECT_EQ(box->params, (KdfParams{19456, 2, 1}));
  auto plain = box->open("unlock secret");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(text_of(*plain), "device keys");
  // 1 + 3 (19456 as a varint) + 1 + 1 + 16 + 24 + count + n + 16
  EXPECT_EQ(box->to_bytes().size(), 1u + 3 + 1 + 1 + 16 + 24 + 1 + 11 + 16);
  // Only the case of the last letter differs.
  auto wrong = box->open("unlock secreT");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), KeyfileError::WrongPassphrase);
  EXPECT_EQ(wrong.error().to_string(), "wrong passphrase or damaged key file");
}

TEST(Keyfile, EmptySecretIsTheTagAlone) {
  auto box = PassphraseBox::seal_with(kFast, b("pw"), {});
  ASSERT_TRUE(box.has_value());
  // The ciphertext is as long as the secret plus the 16-byte tag, here 0 + 16.
  EXPECT_EQ(box->ciphertext.size(), 16u);
  auto plain = box->open("pw");
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->empty());
}

TEST(Keyfile, CostsOutsideTheRangeAreRefusedWhenSealingAndOpening) {
  struct Case {
    KdfParams params;
    bool accepted;
  };
  // Rows sit at the edges of the range. 72 KiB is exactly 8 times 9 lanes, so that row fails on
  // the lane limit alone, while 15 KiB with 2 lanes misses the required 16. The last row has the
  // maximum passes and lanes with the least memory they permit.
  const Case cases[] = {
      {{1'048'577, 1, 1}, false}, {{8, 17, 1}, false}, {{72, 1, 9}, false}, {{8, 0, 1}, false},
      {{8, 1, 0}, false},         {{7, 1, 1}, false},  {{15, 1, 2}, false}, {{16, 1, 2}, true},
      {{8, 1, 1}, true},          {{64, 16, 8}, true},
  };
  // 24 KiB matches no accepted row, so swapping in a row's costs is always a real change.
  auto good = PassphraseBox::seal_with({24, 1, 1}, b("pw"), b("s"));
  ASSERT_TRUE(good.has_value());
  for (const auto& c : cases) {
    const auto& p = c.params;
    EXPECT_EQ(p.in_range(), c.accepted) << p.m_cost << "/" << p.t_cost << "/" << p.p_cost;
    auto sealed = PassphraseBox::seal_with(p, b("pw"), b("s"));
    EXPECT_EQ(sealed.has_value(), c.accepted) << p.m_cost << "/" << p.t_cost << "/" << p.p_cost;
    // A stored box with these costs: refused before derivation, or opened with its own costs.
    auto stored = *good;
    stored.params = p;
    // Dereferencing the result at once relies on decode accepting costs that are out of range.
    auto opened = PassphraseBox::from_bytes(stored.to_bytes())->open("pw");
    ASSERT_FALSE(opened.has_value());
    // Accepted costs get past the range check, but they yield another key and other associated
    // data, so authentication fails instead.
    EXPECT_EQ(opened.error(), c.accepted ? KeyfileError::WrongPassphrase : KeyfileError::InvalidParams);
    if (!c.accepted) {
      EXPECT_EQ(opened.error().to_string(), "invalid key file parameters");
    }
  }
}

TEST(Keyfile, ChangedBytesOfAStoredBoxDoNotOpen) {
  auto box = PassphraseBox::seal_with({16, 1, 1}, b("pw"), b("secret"));
  ASSERT_TRUE(box.has_value());
  const auto bytes = box->to_bytes();
  // version(1) m(1) t(1) p(1) salt(16) nonce(24) count(1) ciphertext(22)
  ASSERT_EQ(bytes.size(), 1u + 3 + 16 + 24 + 1 + 22);
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  };
  // The salt starts at 4, the nonce at 20, the count is at 44 and the ciphertext runs from 45 to
  // 66, its last 16 bytes being the tag. The replacement costs stay in range and fit one varint
  // byte, so no offset moves and the failure comes from authentication.
  const Case cases[] = {
      {"m_cost 16 -> 24", 1, 24}, {"t_cost 1 -> 2", 2, 2},    {"p_cost 1 -> 2", 3, 2},
      {"salt", 4, 0},             {"nonce", 20, 0},           {"ciphertext", 45, 0},
      {"tag", 66, 0},
  };
  for (const auto& c : cases) {
    auto changed = bytes;
    // A value of 0 means flipping the lowest bit. That always changes the byte, whereas a fixed
    // value could equal the random one already there.
    changed[c.offset] = c.value == 0 ? static_cast<uint8_t>(changed[c.offset] ^ 0x01) : c.value;
    auto decoded = PassphraseBox::from_bytes(changed);
    ASSERT_TRUE(decoded.has_value()) << c.what;
    auto r = decoded->open("pw");
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), KeyfileError::WrongPassphrase) << c.what;
  }
}

TEST(Keyfile, OtherVersionIsRefusedWithTheVersion) {
  auto box = PassphraseBox::seal_with(kFast, b("pw"), b("s"));
  ASSERT_TRUE(box.has_value());
  auto bytes = box->to_bytes();
  bytes[0] = 2;
  auto r = PassphraseBox::from_bytes(bytes)->open("pw");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), KeyfileError::UnsupportedVersion);
  EXPECT_EQ(r.error().found_version, 2);
  EXPECT_EQ(r.error().to_string(), "unsupported key file version 2");
}

TEST(Keyfile, TwoSealsDiffer) {
  auto a = PassphraseBox::seal_with(kFast, b("pw"), b("same secret"));
  auto c = PassphraseBox::seal_with(kFast, b("pw"), b("same secret"));
  ASSERT_TRUE(a && c);
  EXPECT_NE(a->salt, c->salt);
  EXPECT_NE(a->nonce, c->nonce);
  EXPECT_NE(a->ciphertext, c->ciphertext);
  // Each box carries its own salt and nonce, so both still open to the same text.
  EXPECT_EQ(text_of(*a->open("pw")), text_of(*c->open("pw")));
}

TEST(Keyfile, SerialisedFormRoundTripsAndIgnoresTrailingBytes) {
  auto box = PassphraseBox::seal_with({19456, 1, 1}, b("pw"), b("abc"));
  ASSERT_TRUE(box.has_value());
  auto bytes = box->to_bytes();
  EXPECT_EQ(bytes[0], 1);
  // 19456 is split into groups of 7 bits, lowest first: 0, 24 and 1. All but the last get the high
  // bit, giving 80 98 01.
  EXPECT_EQ(base::to_hex(std::span(bytes).subspan(1, 5)), "809801" "01" "01");
  bytes.push_back(0xEE);
  auto back = PassphraseBox::from_bytes(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *box);
  // The cuts leave nothing, the version alone, no lane count, a salt one byte short and a nonce
  // one byte short. The last cut drops the added 0xEE and the final tag byte, so the counted
  // ciphertext is incomplete.
  for (size_t n : {size_t{0}, size_t{1}, size_t{5}, size_t{21}, size_t{45}, bytes.size() - 2}) {
    EXPECT_FALSE(PassphraseBox::from_bytes(std::span(bytes).first(n)).has_value()) << n;
  }
}

TEST(Keyfile, AssociatedDataLayout) {
  std::array<uint8_t, 16> salt;
  for (size_t i = 0; i < 16; ++i) salt[i] = static_cast<uint8_t>(i);
  auto ad = PassphraseBox::associated_data({65536, 3, 1}, salt);
  // The label takes 19 bytes, so the costs start at offset 19 and the salt at 31.
  EXPECT_EQ(std::string(ad.begin(), ad.begin() + 19), "dovecask/v1/keyfile");
  EXPECT_EQ(base::to_hex(std::span(ad).subspan(19)),
            "00010000" "00000003" "00000001" "000102030405060708090a0b0c0d0e0f");
}

TEST(Keyfile, RandomSourceFailure) {
  base::testing::ScopedFailing failing;
  auto r = PassphraseBox::seal_with(kFast, b("pw"), b("s"));
  ASSERT_FALSE(r.has_value());
  // The salt is the first random draw in seal_with. A failure at the later nonce draw would arrive
  // as Key, wrapping the KeyError.
  EXPECT_EQ(r.error(), KeyfileError::Random);
  EXPECT_TRUE(r.error().to_string().starts_with("system random number generator unavailable: "));
}

TEST(Keyfile, DeriveIsDeterministicAndSaltBound) {
  std::array<uint8_t, 16> salt{};
  auto a = kFast.derive(b("pw"), salt);
  auto c = kFast.derive(b("pw"), salt);
  // One changed salt byte must be enough to give a different key.
  salt[0] = 1;
  auto d = kFast.derive(b("pw"), salt);
  ASSERT_TRUE(a && c && d);
  EXPECT_EQ(*a, *c);
  EXPECT_FALSE(*a == *d);
}

}  // namespace
}  // namespace dovecask::core
