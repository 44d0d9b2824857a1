// The PIN-sealed recovery text end to end: each case runs the 64 MiB Argon2id derivation.
#include <gtest/gtest.h>

#include "base/random.hpp"
#include "base/testing/random_sources.hpp"
#include "dovecask_core/recovery.hpp"

namespace dovecask::core {
namespace {

// Seals shares under a PIN at the real recovery costs, carries them through the text form and
// checks what opening gives back. The round trips run seal_with_pin, to_text, from_text and open
// in that order and compare the whole binary form, so index, set id and value are all covered. The
// failing cases separate a key that does not fit from a box that opens but holds no share. The
// last case joins a card and a sealed text into the root key.
RecoveryShare some_share(uint8_t index) {
  std::array<uint8_t, 8> id;
  std::array<uint8_t, 32> value;
  for (size_t i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(0x10 + i);
  for (size_t i = 0; i < 32; ++i) value[i] = static_cast<uint8_t>(0xC0 ^ i);
  return RecoveryShare(index, id, value);
}

// Calls to_bytes once and keeps the result, because both iterators must come from the same array.
std::string form_bytes(const RecoveryShare& s) {
  auto b = s.to_bytes();
  return std::string(b.bytes().begin(), b.bytes().end());
}

TEST(RecoveryPinSlow, SealedTextRoundTripWithGoldenLength) {
  base::testing::ScopedDeterministic source(11);
  const auto share = some_share(2);
  auto blob = share.seal_with_pin("482915");
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->box().params, KdfParams::recovery_pin());
  EXPECT_EQ(blob->box().to_bytes().size(), 105u);
  const std::string text = blob->to_text();
  // 105 bytes are 840 bits, which is exactly 168 base32 characters; with the 4 of "DCC-" that
  // makes 172 and leaves no fill bits.
  EXPECT_EQ(text.size(), 172u);
  EXPECT_EQ(text.substr(0, 4), "DCC-");
  EXPECT_EQ(text.find('-', 4), std::string::npos);

  auto parsed = GuardianBlob::from_text(text);
  ASSERT_TRUE(parsed.has_value());
  auto opened = parsed->open("482915");
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(form_bytes(*opened), form_bytes(share));
  EXPECT_EQ(opened->letter(), 'C');

  auto wrong = parsed->open("482916");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), RecoveryError::WrongPin);
  EXPECT_EQ(wrong.error().to_string(), "wrong PIN, or the recovery blob was altered");
  // Opening applies no minimum length, so an empty PIN is reported as wrong, not as too short.
  auto empty = parsed->open("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), RecoveryError::WrongPin);
}

TEST(RecoveryPinSlow, ChangedCharacterIsWrongPinOrDamaged) {
  auto blob = some_share(0).seal_with_pin("123456");
  ASSERT_TRUE(blob.has_value());
  const std::string text = blob->to_text();
  // Positions in the salt, the nonce and the ciphertext (the costs are refused before deriving).
  for (size_t pos : {size_t{20}, size_t{60}, size_t{120}, size_t{171}}) {
    std::string changed = text;
    // Q and R are both base32 letters, so the text still decodes and the change reaches the bytes
    // of the box. Choosing R where Q already stands guarantees a real change.
    changed[pos] = changed[pos] == 'Q' ? 'R' : 'Q';
    auto parsed = GuardianBlob::from_text(changed);
    if (!parsed) {
      EXPECT_EQ(parsed.error(), RecoveryError::Damaged) << pos;
      continue;
    }
    auto r = parsed->open("123456");
    ASSERT_FALSE(r.has_value()) << pos;
    EXPECT_TRUE(r.error() == RecoveryError::WrongPin || r.error() == RecoveryError::Damaged) << pos;
  }
}

TEST(RecoveryPinSlow, AnySixCharactersArePins) {
  // The second PIN is six two-byte characters, 12 bytes in all.
  for (std::string_view pin : {"ab cd!", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "000000"}) {
    auto blob = some_share(1).seal_with_pin(pin);
    ASSERT_TRUE(blob.has_value()) << pin;
    auto back = GuardianBlob::from_text(blob->to_text())->open(pin);
    ASSERT_TRUE(back.has_value()) << pin;
    EXPECT_EQ(form_bytes(*back), form_bytes(some_share(1)));
  }
}

TEST(RecoveryPinSlow, SealedPlaintextThatIsNotAShareIsDamaged) {
  // One byte short of a share, while the leading 1, 1 would pass as format and index. The PIN is
  // right and the box opens, so the refusal comes from reading the share and must not be WrongPin.
  const std::vector<uint8_t> not_a_share(41, 1);
  auto box = PassphraseBox::seal_with(KdfParams::recovery_pin(), label_bytes("123456"), not_a_share);
  ASSERT_TRUE(box.has_value());
  auto r = GuardianBlob(*box).open("123456");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), RecoveryError::Damaged);
}

TEST(RecoveryPinSlow, FullRestoreFromCardAndSealedText) {
  std::array<uint8_t, 32> raw;
  for (size_t i = 0; i < 32; ++i) raw[i] = static_cast<uint8_t>(i * 13 + 5);
  const auto root = AccountRootKey::from_bytes(raw);
  auto set = split_recovery(root);
  ASSERT_TRUE(set.has_value());
  const std::string card(set->shares[1].to_card().view());
  auto sealed = set->shares[2].seal_with_pin("246810");
  ASSERT_TRUE(sealed.has_value());
  const std::string text = sealed->to_text();

  auto b = RecoveryShare::from_card(card);
  auto c = GuardianBlob::from_text(text)->open("246810");
  ASSERT_TRUE(b && c);
  auto back = recover(*b, *c);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, root);
}

}  // namespace
}  // namespace dovecask::core
