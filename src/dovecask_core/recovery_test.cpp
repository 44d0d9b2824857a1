// Tests of recovery: GF(2^8) arithmetic, 2-of-3 splitting and joining, the binary form, base32 and the card text,
// and the refusals of the PIN-sealed text that need no key derivation.
#include "dovecask_core/recovery.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding.hpp"
#include "base/random.hpp"
#include "base/testing/random_sources.hpp"
#include "dovecask_core/identity.hpp"

namespace dovecask::core {
namespace {

// Checks recovery in layers: field arithmetic, splitting and joining, the binary form, base32, the
// card text and the PIN-sealed text. The cases start from fixed root keys or hand-made shares, and
// expected values are mostly rebuilt from hashes and base32 or written as literals, so a change of
// format shows up here. Where randomness matters, a scoped object swaps the random source for a
// seeded or a failing one until the end of its scope. The refusal tables also pin the order of the
// checks, since each bad input must give one particular error. Sealed texts are only parsed or
// refused here, never opened successfully.
AccountRootKey recovery_root_of(uint8_t fill) {
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(fill + i * 7);
  return AccountRootKey::from_bytes(b);
}

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns one.
RecoverySet split(const AccountRootKey& root) {
  auto set = split_recovery(root);
  EXPECT_TRUE(set.has_value());
  return std::move(*set);
}

// Spans have no equality operator; as hex strings they compare by content and a failed check
// prints readable bytes.
std::string hex(std::span<const uint8_t> b) { return base::to_hex(b); }

TEST(RecoveryGf, MultiplicationAndInverse) {
  EXPECT_EQ(detail::gf_mul(0x57, 0x83), 0xC1);  // the worked example of the AES field
  EXPECT_EQ(detail::gf_mul(0x57, 0x13), 0xFE);
  // Doubling 0x80 gives 0x100, and XOR with 0x11B brings it back to 0x1B, the smallest case that
  // needs the reduction.
  EXPECT_EQ(detail::gf_mul(0x02, 0x80), 0x1B);
  // Zero has no inverse; gf_inv returns 0 for it by convention, so the loop below starts at 1.
  EXPECT_EQ(detail::gf_inv(0), 0);
  // The counters are int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int a = 1; a < 256; ++a) {
    EXPECT_EQ(detail::gf_mul(static_cast<uint8_t>(a), detail::gf_inv(static_cast<uint8_t>(a))), 1) << a;
    // Steps of 37 sample seven values (0, 37, 74, 111, 148, 185, 222) for the check that the order
    // of the factors does not matter.
    for (int b = 0; b < 256; b += 37)
      EXPECT_EQ(detail::gf_mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)),
                detail::gf_mul(static_cast<uint8_t>(b), static_cast<uint8_t>(a)));
  }
}

TEST(Recovery, AnyTwoSharesRebuildTheRootInEitherOrder) {
  const auto root = recovery_root_of(3);
  const auto set = split(root);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(set.shares[i].index(), i);
    // Covers all six ordered pairs, so the joining may not depend on which share is passed first.
    for (int j = 0; j < 3; ++j) {
      if (i == j) continue;
      auto back = recover(set.shares[i], set.shares[j]);
      ASSERT_TRUE(back.has_value()) << i << "," << j << ": " << back.error().to_string();
      EXPECT_EQ(*back, root);
    }
  }
  // The shares follow f(x) = s + r·x, so f(1) + f(2) + f(3) = 3s + (1 + 2 + 3)·r = s in GF(2^8).
  for (size_t i = 0; i < 32; ++i)
    EXPECT_EQ(set.shares[0].value()[i] ^ set.shares[1].value()[i] ^ set.shares[2].value()[i], root.bytes()[i]);
  // Share A is f(1) = s + r, which equals the root only if r is zero for every byte.
  EXPECT_NE(hex(set.shares[0].value()), hex(root.bytes()));
}

// Recomputes the set id from the root by hand. Because the id depends on the account key and not
// on the random values, two splits of one root share it, and recover can tell them apart only
// after joining.
TEST(Recovery, SetIdNamesTheAccount) {
  const auto root = recovery_root_of(9);
  const auto set = split(root);
  // The label is spelled out, so changing the one used for account keys fails here. Such a change
  // would give existing roots another account key and with it another set id.
  auto seed = root.secret().derive(std::string_view("dovecask/v1/account-sign"));
  ASSERT_TRUE(seed.has_value());
  const auto pk = base::crypto::ed25519::SigningKey::from_seed(seed->bytes()).public_key();
  std::vector<uint8_t> input(kLabelRecoveryAccount.begin(), kLabelRecoveryAccount.end());
  input.insert(input.end(), pk.begin(), pk.end());
  const auto digest = base::crypto::sha256(input);
  for (const auto& s : set.shares) EXPECT_EQ(hex(s.set_id()), hex(std::span(digest).first(8)));
  auto account = AccountSigningKey::from_root(root);
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(hex(account->public_key().bytes()), hex(pk));
  // Every split of one root carries the same set id but new values.
  const auto again = split(root);
  EXPECT_EQ(hex(again.shares[0].set_id()), hex(set.shares[0].set_id()));
  EXPECT_NE(hex(again.shares[0].value()), hex(set.shares[0].value()));
}

// The table fixes the order of the checks in recover: equal indexes first, then differing set ids,
// and last the joined root against the set id. Two C shares from different splits therefore give
// SameShare, not Mismatch.
TEST(Recovery, JoiningRefusals) {
  const auto root = recovery_root_of(1);
  const auto set = split(root);
  const auto other_split = split(root);
  const auto other_vault = split(recovery_root_of(2));
  auto altered_bytes = set.shares[1].to_bytes();
  // Offset 20 lies past the 2 header bytes and the 8 id bytes, so it is value byte 10. The form
  // stays well formed and from_bytes accepts it, because the binary form has no checksum. Joined
  // with share A, the flipped bit changes root byte 10 by 1/3 = 0xF6, and the set id no longer
  // fits.
  altered_bytes.data()[20] ^= 0x01;
  const auto altered = *RecoveryShare::from_bytes(altered_bytes.bytes());

  struct Case {
    const char* what;
    // Only references are kept, so the splits and the altered share above must outlive the table.
    const RecoveryShare& a;
    const RecoveryShare& b;
    RecoveryErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"same share", set.shares[0], set.shares[0], RecoveryError::SameShare,
       "two different recovery shares are needed (got share A twice)"},
      {"share B twice", set.shares[1], set.shares[1], RecoveryError::SameShare,
       "two different recovery shares are needed (got share B twice)"},
      {"same index from another split", set.shares[2], other_split.shares[2], RecoveryError::SameShare,
       "two different recovery shares are needed (got share C twice)"},
      {"different vaults", set.shares[0], other_vault.shares[1], RecoveryError::DifferentVaults,
       "the recovery shares belong to different vaults"},
      {"different splits", set.shares[0], other_split.shares[1], RecoveryError::Mismatch,
       "the recovery shares do not fit together (altered, or from an older recovery set)"},
      {"altered value", set.shares[0], altered, RecoveryError::Mismatch,
       "the recovery shares do not fit together (altered, or from an older recovery set)"},
  };
  for (const auto& c : cases) {
    auto r = recover(c.a, c.b);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.kind) << c.what;
    EXPECT_EQ(r.error().to_string(), c.message) << c.what;
  }
  auto twice = recover(set.shares[1], set.shares[1]);
  EXPECT_EQ(twice.error().letter, 'B');
}

TEST(Recovery, SplitNeedsTheRandomSource) {
  base::testing::ScopedFailing failing;
  auto r = split_recovery(recovery_root_of(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), RecoveryError::Random);
  // Only the prefix is compared, because the rest is the text of the random source's own error.
  EXPECT_TRUE(r.error().to_string().starts_with("system random number generator unavailable: "));
}

TEST(Recovery, BinaryForm) {
  std::array<uint8_t, 8> id;
  std::array<uint8_t, 32> value;
  for (size_t i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
  for (size_t i = 0; i < 32; ++i) value[i] = static_cast<uint8_t>(i);
  const RecoveryShare share(2, id, value);
  EXPECT_EQ(share.letter(), 'C');
  const auto bytes = share.to_bytes();
  // The index is stored plus one, so index 2 appears as 03; this is the x-coordinate, and x = 0
  // would be the root itself.
  EXPECT_EQ(hex(bytes.bytes()), "0103" "a0a1a2a3a4a5a6a7" + hex(value));
  auto back = RecoveryShare::from_bytes(bytes.bytes());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(hex(back->to_bytes().bytes()), hex(bytes.bytes()));

  struct Case {
    const char* what;
    size_t length;
    // An offset of -1 changes the length only; otherwise the byte at the offset is overwritten.
    int offset;
    uint8_t value;
  };
  const Case bad[] = {
      {"41 bytes", 41, -1, 0}, {"43 bytes", 43, -1, 0}, {"format 0", 42, 0, 0},
      {"format 2", 42, 0, 2},  {"index 0", 42, 1, 0},   {"index 4", 42, 1, 4},
  };
  for (const auto& c : bad) {
    std::vector<uint8_t> v(bytes.bytes().begin(), bytes.bytes().end());
    v.resize(c.length, 0);
    if (c.offset >= 0) v[c.offset] = c.value;
    auto r = RecoveryShare::from_bytes(v);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), RecoveryError::Damaged) << c.what;
    EXPECT_EQ(r.error().to_string(), "damaged recovery share");
  }
}

// Encoding takes 5 bits at a time and fills the last digit with zero bits: ff becomes 11111 and
// 11100, which are 31 and 28, so "ZW".
TEST(RecoveryBase32, KnownAnswersAndDecodingRules) {
  const std::pair<const char*, const char*> known[] = {
      {"", ""},
      {"ff", "ZW"},
      {"66", "CR"},
      {"666f", "CSQG"},
      {"666f6f", "CSQPY"},
      {"666f6f62", "CSQPYRG"},
      {"666f6f6261", "CSQPYRK1"},
      {"666f6f626172", "CSQPYRK1E8"},
      {"000102030405060708090a0b0c0d0e0f", "000G40R40M30E209185GR38E1W"},
      {"deadbeef", "VTPVXVR"},
  };
  for (auto [h, text] : known) {
    auto bytes = *base::from_hex(h);
    EXPECT_EQ(base32_encode(bytes), text) << h;
    auto back = base32_decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(hex(back->bytes()), h);
  }
  struct Case {
    const char* text;
    const char* hex;  // nullptr: invalid
  };
  // A final newline is refused because the decoder skips only '-' and ' '; other white space has
  // to be trimmed beforehand. Separators alone decode to no bytes, which is a valid result and not
  // a failure.
  const Case cases[] = {
      {"vtpvxvr", "deadbeef"},      {"VT-PV XV-R", "deadbeef"},  {"--  --", ""},
      {"o00g40r40m30e2o9", "00010203040506070809"}, {"CSQPYRKI", "666f6f6261"}, {"CSQPYRKL", "666f6f6261"},
      {"CSQPYRK1U", nullptr},       {"CSQPY_RK1", nullptr},      {"ZX", nullptr},  // fill bits not zero
      {"Z", nullptr},               {"CSQPYR", nullptr},          // 6 characters leave 6 bits
      {"VTPVXVR\n", nullptr},       {"VTPVXVR=", nullptr},
  };
  for (const auto& c : cases) {
    auto r = base32_decode(c.text);
    if (!c.hex) {
      EXPECT_FALSE(r.has_value()) << c.text;
    } else {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(hex(r->bytes()), c.hex) << c.text;
    }
  }
}

TEST(RecoveryCard, GoldenShapeFromADeterministicSource) {
  // The seed makes the drawn values repeatable, which the comparison at the end relies on.
  base::testing::ScopedDeterministic source(42);
  const auto set = split(recovery_root_of(5));
  const auto& share = set.shares[1];
  const std::string card(share.to_card().view());
  // 46 bytes are 368 bits and need 74 digits, with 2 fill bits in the last. Two letters, 74 digits
  // and 19 dashes make 95.
  EXPECT_EQ(card.size(), 95u);
  // "DC", then 18 groups of 4 and one of 2 upper-case digits, each after a dash.
  ASSERT_EQ(card.substr(0, 2), "DC");
  for (size_t group = 0; group < 19; ++group) {
    // Each full group takes 5 characters with its dash, so the last group has its dash at 92 and
    // its two digits at 93 and 94.
    const size_t at = 2 + group * 5;
    EXPECT_EQ(card[at], '-') << card;
    const size_t len = group == 18 ? 2 : 4;
    for (size_t k = 1; k <= len; ++k)
      EXPECT_NE(std::string_view("0123456789ABCDEFGHJKMNPQRSTVWXYZ").find(card[at + k]), std::string_view::npos)
          << card;
  }
  // The digits are the base32 of the binary form followed by its checksum.
  auto form = share.to_bytes();
  std::vector<uint8_t> input(kLabelRecoveryCard.begin(), kLabelRecoveryCard.end());
  input.insert(input.end(), form.bytes().begin(), form.bytes().end());
  const auto digest = base::crypto::sha256(input);
  std::vector<uint8_t> expected(form.bytes().begin(), form.bytes().end());
  expected.insert(expected.end(), digest.begin(), digest.begin() + 4);
  std::string digits;
  for (char c : card.substr(2))
    if (c != '-') digits += c;
  EXPECT_EQ(digits, base32_encode(expected));
  // The same seed gives the same card.
  base::testing::ScopedDeterministic again(42);
  EXPECT_EQ(split(recovery_root_of(5)).shares[1].to_card(), card);
}

// A share whose card holds zeros and ones, so that the look-alike letters are exercised.
RecoveryShare zeros_and_ones_share() {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, 32> value{};
  const uint8_t ones[5] = {0x08, 0x42, 0x10, 0x84, 0x21};  // 00001 repeated eight times
  // The value starts at byte 10 of the binary form, which is bit 80 and so a digit boundary. The
  // pattern therefore shows up as eight whole '1' digits; at an offset that is not a multiple of 5
  // bytes it would not.
  std::memcpy(value.data(), ones, 5);
  return RecoveryShare(0, id, value);
}

TEST(RecoveryCard, ParsingAcceptsTheUsualVariations) {
  const auto share = zeros_and_ones_share();
  const std::string card(share.to_card().view());
  // Without zeros and ones in the card, the replacements below would change nothing and their
  // variants would prove nothing.
  ASSERT_NE(card.find('0'), std::string::npos);
  ASSERT_GE(std::count(card.begin(), card.end(), '1'), 8);
  auto replace_all = [](std::string s, char from, char to) {
    for (char& c : s)
      if (c == from) c = to;
    return s;
  };
  std::string lower = card;
  // The cast matters because tolower is undefined for negative char values other than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string no_dashes;
  for (char c : card)
    if (c != '-') no_dashes += c;
  // Tabs, line breaks and Unicode spaces appear only at the ends, where they are trimmed. Between
  // digits only dashes and plain spaces are used, in runs and at places other than the group
  // borders.
  const std::string variants[] = {
      card,
      lower,
      replace_all(card, '0', 'o'),
      replace_all(card, '0', 'O'),
      replace_all(card, '1', 'l'),
      replace_all(card, '1', 'i'),
      replace_all(card, '1', 'L'),
      replace_all(card, '-', ' '),
      no_dashes,
      "  \t" + card + "\n",
      "\xC2\xA0" + card + "\xE3\x80\x80",  // no-break space, ideographic space
      "dc" + card.substr(2),
      "DC  --" + no_dashes.substr(2, 10) + "- -" + no_dashes.substr(12),
  };
  for (const auto& v : variants) {
    auto r = RecoveryShare::from_card(v);
    ASSERT_TRUE(r.has_value()) << v << ": " << r.error().to_string();
    EXPECT_EQ(hex(r->to_bytes().bytes()), hex(share.to_bytes().bytes())) << v;
  }
}

TEST(RecoveryCard, EverySingleCharacterChangeIsCaught) {
  base::testing::ScopedDeterministic source(7);
  const auto set = split(recovery_root_of(8));
  const std::string card(set.shares[0].to_card().view());
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  size_t checked = 0;
  // Starts after "DC", since changing the prefix is a different error. The first digits carry the
  // format and index bytes, and changing them must still give Checksum, so the checksum has to be
  // tested before the share is read.
  for (size_t pos = 2; pos < card.size(); ++pos) {
    if (card[pos] == '-') continue;
    const bool last = pos == card.size() - 1;
    for (char c : alphabet) {
      if (c == card[pos]) continue;
      std::string changed = card;
      changed[pos] = c;
      auto r = RecoveryShare::from_card(changed);
      ASSERT_FALSE(r.has_value()) << pos << " " << c;
      // The last character carries 3 data bits and 2 fill bits; non-zero fill bits make the text invalid.
      const bool fill_bits_set = last && (alphabet.find(c) & 3) != 0;
      // The last digit of a valid card is a multiple of 4. Of its 31 replacements, 7 are also
      // multiples of 4 and reach the checksum, while 24 set fill bits and do not decode.
      EXPECT_EQ(r.error(), fill_bits_set ? RecoveryError::NotACard : RecoveryError::Checksum) << pos << " " << c;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 74u * 31u);
  std::string typo = card;
  // Position 10 is the third digit of the second group, not a dash.
  typo[10] = typo[10] == '7' ? '8' : '7';
  auto r = RecoveryShare::from_card(typo);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "the recovery card has a typo (checksum mismatch)");
}

// Wrong digit counts fail in base32 already: 73 digits leave 5 bits over and 75 leave 7, both more
// than the 4 allowed. That is why they give NotACard and not Checksum.
TEST(RecoveryCard, TextsThatAreNotCards) {
  const std::string card(zeros_and_ones_share().to_card().view());
  struct Case {
    const char* what;
    std::string text;
    RecoveryErrorKind kind;
  };
  // A card whose checksum holds but whose index byte is 4.
  std::array<uint8_t, kCardBytes> bad_index{};
  // The checksum is computed over the bad form itself, so the text passes that check and the
  // refusal comes from reading the index byte.
  bad_index[0] = 1;
  bad_index[1] = 4;
  const auto sum = card_checksum(std::span<const uint8_t, kShareBytes>(bad_index.data(), kShareBytes));
  std::memcpy(bad_index.data() + kShareBytes, sum.data(), 4);
  const Case cases[] = {
      {"a U", card.substr(0, 3) + "U" + card.substr(4), RecoveryError::NotACard},
      {"missing character", card.substr(0, 3) + card.substr(4), RecoveryError::NotACard},
      {"extra character", card.substr(0, 3) + "0" + card.substr(3), RecoveryError::NotACard},
      {"sealed text", "DCC-" + card.substr(3), RecoveryError::NotACard},
      {"sealed text, lower case", "dcc" + card.substr(2), RecoveryError::NotACard},
      {"no prefix", card.substr(2), RecoveryError::NotACard},
      {"other prefix", "DX" + card.substr(2), RecoveryError::NotACard},
      {"prefix only", "DC", RecoveryError::NotACard},
      {"empty", "", RecoveryError::NotACard},
      {"valid checksum, index 4", "DC-" + base32_encode(bad_index), RecoveryError::Damaged},
  };
  for (const auto& c : cases) {
    auto r = RecoveryShare::from_card(c.text);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.kind) << c.what;
  }
  EXPECT_EQ(RecoveryShare::from_card("").error().to_string(), "this is not a DoveCask recovery card");
}

TEST(RecoveryPin, ShortPinIsRefusedBeforeAnyDerivation) {
  const auto share = zeros_and_ones_share();
  // With no random source, anything past the length check would fail with another error.
  base::testing::ScopedFailing failing;
  // The last PIN is ten bytes but five characters; counting bytes would let it through.
  for (std::string_view pin : {"", "12345", "abcde", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}) {
    auto r = share.seal_with_pin(pin);
    ASSERT_FALSE(r.has_value()) << pin;
    EXPECT_EQ(r.error(), RecoveryError::PinTooShort);
    EXPECT_EQ(r.error().minimum, 6u);
    EXPECT_EQ(r.error().to_string(), "the PIN must have at least 6 digits");
  }
  // Six characters of any kind pass the check and reach the sealing step.
  for (std::string_view pin : {"123456", "ab cd!", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}) {
    auto r = share.seal_with_pin(pin);
    ASSERT_FALSE(r.has_value());
    // Seal shows that the length check passed and that the failure came from the sealing that
    // follows it.
    EXPECT_EQ(r.error(), RecoveryError::Seal) << pin;
    EXPECT_TRUE(r.error().to_string().starts_with("sealing the recovery blob failed: ")) << r.error().to_string();
  }
}

// A "DCC-" text of a box with the given costs, made without running the derivation at those costs.
std::string sealed_text_with_costs(KdfParams params) {
  // Seals at very low costs to stay fast, then overwrites the costs in the box. The ciphertext
  // still belongs to the low-cost key, so the text serves for parsing and refusal, not for opening
  // with the PIN.
  auto box = PassphraseBox::seal_with({8, 1, 1}, label_bytes("123456"), zeros_and_ones_share().to_bytes().bytes());
  EXPECT_TRUE(box.has_value());
  box->params = params;
  return "DCC-" + base32_encode(box->to_bytes());
}

TEST(RecoveryPin, SealedTextWithOtherCostsIsDamagedBeforeDeriving) {
  // Costs must match exactly, so cheaper ones such as 8 KiB are refused just like 1'048'576 KiB,
  // which is 1 GiB.
  const KdfParams costs[] = {{1'048'576, 16, 1}, {1'048'576, 16, 8}, {65'536, 4, 1}, {131'072, 3, 1},
                             {65'536, 3, 2},     {8, 1, 1},          {19'456, 2, 1}};
  for (const auto& p : costs) {
    auto r = GuardianBlob::from_text(sealed_text_with_costs(p));
    ASSERT_FALSE(r.has_value()) << p.m_cost << "/" << p.t_cost << "/" << p.p_cost;
    EXPECT_EQ(r.error(), RecoveryError::Damaged);
    EXPECT_EQ(r.error().to_string(), "damaged recovery share");
    // A blob built around such a box in memory refuses to open too, without deriving.
    PassphraseBox box = *PassphraseBox::from_bytes(base32_decode(sealed_text_with_costs(p).substr(4))->bytes());
    // The constructor takes any box, so open has to check the costs itself and cannot rely on
    // from_text having done so.
    auto opened = GuardianBlob(box).open("123456");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), RecoveryError::Damaged);
  }
  // The same construction with the recovery costs parses, so the refusals above come from the
  // costs alone.
  auto ok = GuardianBlob::from_text(sealed_text_with_costs(KdfParams::recovery_pin()));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->box().params, KdfParams::recovery_pin());
}

TEST(RecoveryPin, MalformedSealedTexts) {
  const std::string good = sealed_text_with_costs(KdfParams::recovery_pin());
  ASSERT_TRUE(GuardianBlob::from_text(good).has_value());
  ASSERT_TRUE(GuardianBlob::from_text(" \n dcc-" + good.substr(4) + "\t").has_value());
  ASSERT_TRUE(GuardianBlob::from_text("DCC" + good.substr(4)).has_value());
  // The text cut to 60 characters keeps 56 digits, which decode cleanly to 35 bytes, so it is
  // refused as a box and not by base32. Unlike cards, a wrong prefix here gives Damaged too.
  const std::string bad[] = {
      "", "DC-" + good.substr(4), "DCC-", "DCC-U" + good.substr(5), good.substr(0, 60), "XCC-" + good.substr(4),
  };
  for (const auto& t : bad) {
    auto r = GuardianBlob::from_text(t);
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_EQ(r.error(), RecoveryError::Damaged) << t;
  }
}

TEST(RecoveryErrors, Messages) {
  EXPECT_EQ(RecoveryError(RecoveryError::WrongPin).to_string(), "wrong PIN, or the recovery blob was altered");
  // The cause is nested twice, and the innermost text must come out with no prefix from the layers
  // around it, whereas Seal puts its own words in front of its cause.
  EXPECT_EQ(RecoveryError(RecoveryError::Identity, IdentityError(IdentityError::Key, KeyError(KeyError::Derive)))
                .to_string(),
            "key derivation failed");
  EXPECT_EQ(RecoveryError(RecoveryError::Seal, KeyfileError(KeyfileError::InvalidParams)).to_string(),
            "sealing the recovery blob failed: invalid key file parameters");
}

}  // namespace
}  // namespace dovecask::core
