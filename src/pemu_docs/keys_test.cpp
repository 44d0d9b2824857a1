// Tests of author and namespace keys: parsing order, text forms with secrets redacted, serialised forms.
#include "pemu_docs/keys.hpp"

#include <gtest/gtest.h>

namespace pemu::docs {
namespace {

// Exercises ids, public keys and secrets built from small fixed byte arrays, so each run sees the
// same keys. The tests follow a key through its text form and back, through each parsing error,
// and through its serialised form. They also check that printing a secret shows the short id and
// not the secret's own digits.
Author test_author() { return Author::from_bytes(std::array<uint8_t, 32>{1, 2, 3}); }

TEST(Keys, IdsParseFromTheirDisplayInEitherCase) {
  const AuthorId id = test_author().id();
  EXPECT_EQ(*AuthorId::from_str(id.to_string()), id);
  std::string upper = id.to_string();
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*AuthorId::from_str(upper), id);
  EXPECT_EQ(AuthorPublicKey::from_str(upper)->id(), id);
  // The two id types cannot be compared directly, so their bytes are: the tag changes the type,
  // not the parsed value.
  EXPECT_EQ(NamespaceId::from_str(upper)->as_bytes(), id.as_bytes());
}

TEST(Keys, TextParsingFailsInTheDocumentedOrder) {
  const std::string good = test_author().id().to_string();
  std::string with_g = good;
  // Length stays 64, so parsing gets past both length checks and stops at this digit, whose index
  // is reported below.
  with_g[17] = 'g';
  struct Case {
    std::string text;
    KeyTextErrorKind kind;
  };
  // Several texts break two rules at once, which pins the order of the checks and not just their
  // presence.
  const Case cases[] = {
      {good.substr(0, 63), KeyTextErrorKind::OddLength},
      {good + "0", KeyTextErrorKind::OddLength},
      {"g" + good.substr(0, 62), KeyTextErrorKind::OddLength},  // odd length wins over a bad digit
      {good.substr(0, 62), KeyTextErrorKind::InvalidLength},
      {good + "00", KeyTextErrorKind::InvalidLength},
      {"gg" + good, KeyTextErrorKind::InvalidLength},  // length wins over a bad digit
      {with_g, KeyTextErrorKind::InvalidCharacter},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", KeyTextErrorKind::InvalidKey},
  };
  for (const auto& c : cases) {
    auto r = AuthorId::from_str(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
  }
  auto r = NamespacePublicKey::from_str(with_g);
  EXPECT_EQ(r.error().position, 17u);
  EXPECT_EQ(r.error().character, 'g');
  EXPECT_EQ(r.error().message(), "invalid character 'g' at position 17");
}

TEST(Keys, SecretsShowOnlyTheirIdAndLeaveThroughExplicitCallsOnly) {
  const Author author = test_author();
  const NamespaceSecret ns = NamespaceSecret::from_bytes(std::array<uint8_t, 32>{9});
  const std::string secret_hex = author.secret_hex();
  EXPECT_EQ(secret_hex, "0102030000000000000000000000000000000000000000000000000000000000");
  EXPECT_EQ(author.to_string(), "Author(" + author.id().fmt_short() + ")");
  EXPECT_EQ(author.debug(), author.to_string());
  EXPECT_EQ(ns.to_string(), "NamespaceSecret(" + ns.id().fmt_short() + ")");
  std::ostringstream os;
  os << author << ns;
  // Ten hex digits are the first five bytes, as many as fmt_short prints, so a short form made
  // from the secret instead of the id would be caught.
  EXPECT_EQ(os.str().find(secret_hex.substr(0, 10)), std::string::npos);
  EXPECT_EQ(os.str().find(ns.secret_hex().substr(0, 10)), std::string::npos);
  EXPECT_NE(author.to_string(), author.id().to_string());
  EXPECT_EQ(*Author::from_bytes(author.to_bytes().bytes()).id().as_bytes().data(), *author.id().as_bytes().data());
}

TEST(Keys, TextFormsOfIds) {
  const NamespaceId id(std::array<uint8_t, 32>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab});
  // Five bytes give ten digits; the sixth byte, 0xab, must not appear.
  EXPECT_EQ(id.fmt_short(), "0123456789");
  EXPECT_EQ(id.to_string().size(), 64u);
  EXPECT_EQ(id.debug(), "NamespaceId(" + id.to_string() + ")");
  EXPECT_EQ(AuthorId(id.as_bytes()).debug(), "AuthorId(" + id.to_string() + ")");
}

TEST(Keys, SerialisedForms) {
  const NamespaceSecret ns = NamespaceSecret::from_bytes(std::array<uint8_t, 32>{5});
  base::codec::Writer w;
  ns.id().encode(w);
  ns.encode(w);
  const auto bytes = w.take();
  // The id is written as 32 raw bytes with no length, while the secret has a one-byte count before
  // its 32. That count therefore sits at offset 32.
  ASSERT_EQ(bytes.size(), 32u + 33u);
  EXPECT_EQ(bytes[32], 0x20);
  base::codec::Reader r(bytes);
  EXPECT_EQ(*NamespaceId::decode(r), ns.id());
  EXPECT_EQ(*NamespaceSecret::decode(r), ns);
  // A count other than 32, or too few bytes, fails.
  std::vector<uint8_t> short_secret(bytes.begin() + 32, bytes.end() - 1);
  // The count still says 32 but only 31 bytes follow.
  base::codec::Reader r2(short_secret);
  EXPECT_FALSE(NamespaceSecret::decode(r2));
  // Now the count matches the 31 bytes present, so the refusal comes from the wrong length and not
  // from running out of input.
  short_secret[0] = 31;
  base::codec::Reader r3(short_secret);
  EXPECT_FALSE(NamespaceSecret::decode(r3));
}

}  // namespace
}  // namespace pemu::docs
