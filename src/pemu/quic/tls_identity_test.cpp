// Tests of the TLS identity: SubjectPublicKeyInfo bytes, the server-name codec and the certificate checks.
#include "pemu/quic/tls_identity.hpp"

#include "base/crypto/ed25519.hpp"
#include "base/encoding.hpp"
#include "base/testing/ed25519_forgery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pemu::quic::tls {
namespace {

// RFC 8032's first test key, and a second valid key.
RemoteId key_of(std::string_view hex) {
  // ASSERT_TRUE returns without a value and so compiles only in a void function; EXPECT_TRUE
  // records the failure and goes on, and the zero initialisation gives k a defined value from the
  // start.
  RemoteId k{};
  EXPECT_TRUE(base::from_hex_into(hex, k));
  return k;
}
const RemoteId kKeyA = key_of("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const RemoteId kKeyB = key_of("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
// 32 bytes are 256 bits, so five bits a symbol need 52 symbols, and the 13 characters of the
// suffix make 65. The key starts d7 5a, in bits 11010 11101 01101 0, which are 26, 29 and 13: "q",
// "t", "d".
constexpr std::string_view kNameA = "qtd9g0c2m45bflabvr9sip07787e2snjraj269df08d6hto7a4d0.pemu.invalid";
constexpr std::string_view kNameB = "7l01fgv88e4ll4ln1ajkq6runie9gb6f5r29d360plav2ankco60.pemu.invalid";

std::string upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the step through unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

TEST(TlsIdentity, SpkiIsTheFixedPrefixThenTheKey) {
  const Spki spki = spki_from_key(kKeyA);
  EXPECT_EQ(base::to_hex(spki),
            "302a300506032b6570032100d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(key_from_spki(spki), kKeyA);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> full(spki.begin(), spki.end());
  std::vector<std::uint8_t> changed_oid = full;
  // Index 8 is the last byte of the object identifier (06 03 2b 65 70). Only that byte differs, so
  // the DER lengths still fit and the refusal rests on the algorithm alone.
  changed_oid[8] = 0x71;  // 1.3.101.113: Ed448
  std::vector<std::uint8_t> unused_bits = full;
  // Index 11 is the BIT STRING's count of unused bits, which must be 0 for a key of whole bytes.
  unused_bits[11] = 0x01;
  // The lengths one below and one above 44 stand next to two inputs of the right length with a
  // wrong prefix, so neither the length check nor the prefix check can be dropped unnoticed.
  const Case refused[] = {
      {"43 bytes", std::vector<std::uint8_t>(full.begin(), full.end() - 1)},
      {"45 bytes", [&] { auto v = full; v.push_back(0); return v; }()},
      {"another algorithm", changed_oid},
      {"unused bits", unused_bits},
      {"empty", {}},
  };
  for (const Case& c : refused) EXPECT_EQ(key_from_spki(c.bytes), std::nullopt) << c.what;
}

TEST(TlsIdentity, ServerNameEncodesAsLowerBase32HexWithSuffix) {
  EXPECT_EQ(name::encode(kKeyA), kNameA);
  EXPECT_EQ(name::encode(kKeyB), kNameB);
  EXPECT_EQ(name::encode(kKeyA).size(), 65u);
  EXPECT_EQ(name::decode(kNameA), kKeyA);
  EXPECT_EQ(name::decode(kNameB), kKeyB);
  // Round trip over generated keys.
  for (std::uint8_t i = 0; i < 16; ++i) {
    // Decoding also checks the point, so random bytes would not do as keys here. Each seed is one
    // byte value repeated 32 times, and the public key derived from it is a valid point.
    std::array<std::uint8_t, 32> seed{};
    seed.fill(i);
    const auto key = base::crypto::ed25519::SigningKey::from_seed(seed).public_key();
    EXPECT_EQ(name::decode(name::encode(key)), key);
  }
}

TEST(TlsIdentity, ServerNameDecodingRules) {
  const std::string a(kNameA);
  const std::string first(kNameA.substr(0, 52));
  std::string mixed = first;
  // Every second character is raised, so "qtd9g0" becomes "QtD9G0"; digits stay as they are.
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
  // The last symbol carries 4 unused bits: "0" -> "1" sets one of them.
  std::string nonzero_tail = first;
  // Ignoring the unused bits would give one key several names, so decoding has to refuse this one
  // although its first 256 bits are still those of kKeyA.
  nonzero_tail.back() = '1';
  // This is well-formed base32hex, so it gets past the symbol and length rules and only the check
  // of the key itself can refuse it.
  const std::string zero_key = "0000000000000000000000000000000000000000000000000000";

  struct Case {
    std::string text;
    std::optional<RemoteId> want;
  };
  // Case is free only in the 52 symbols; the two cases with one suffix label in capitals and the
  // one with the whole name in capitals hold the suffix to its exact bytes. The cases with 51 and
  // 53 symbols bracket the length.
  const Case cases[] = {
      {upper(first) + ".pemu.invalid", kKeyA},  // first part in upper case
      {mixed + ".pemu.invalid", kKeyA},         // mixed case
      {a + ".", std::nullopt},                  // trailing dot: a fourth, empty part
      {first + ".PEMU.invalid", std::nullopt},
      {first + ".pemu.INVALID", std::nullopt},
      {upper(a), std::nullopt},
      {first.substr(0, 51) + ".pemu.invalid", std::nullopt},
      {first + "0.pemu.invalid", std::nullopt},
      {first.substr(0, 50) + "==.pemu.invalid", std::nullopt},  // padding
      {first.substr(0, 51) + "w.pemu.invalid", std::nullopt},   // outside the alphabet
      {nonzero_tail + ".pemu.invalid", std::nullopt},
      {zero_key + ".pemu.invalid", std::nullopt},  // 32 bytes, small order
      {"x." + a, std::nullopt},
      {first + ".pemu.invalid.x", std::nullopt},
      {first, std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(name::decode(c.text), c.want) << c.text;
}

using Certs = std::vector<std::vector<std::uint8_t>>;
// The spans borrow the bytes of certs, so certs must outlive the result and must not be changed
// while it is in use.
std::vector<std::span<const std::uint8_t>> views(const Certs& certs) {
  return {certs.begin(), certs.end()};
}
// The fixed-size array becomes a vector so that a case can hold keys of a wrong length, such as
// the one shortened by pop_back below.
std::vector<std::uint8_t> spki_vec(const RemoteId& k) {
  const Spki s = spki_from_key(k);
  return {s.begin(), s.end()};
}

TEST(TlsIdentity, DiallerAcceptsOnlyTheKeyItDialled) {
  struct Case {
    const char* what;
    Certs certs;
    std::string name;
    std::expected<RemoteId, CertificateRefusal> want;
  };
  // The dialler already knows which key it wants, so a malformed certificate is simply not that
  // key: 43 bytes give UnknownIssuer here, not BadEncoding. A second certificate is refused even
  // when the first is right, and a name without a key is refused even though the certificate holds
  // a valid one.
  const Case cases[] = {
      {"the dialled key", {spki_vec(kKeyA)}, std::string(kNameA), kKeyA},
      {"another key", {spki_vec(kKeyB)}, std::string(kNameA), std::unexpected(CertificateRefusal::UnknownIssuer)},
      {"an intermediate too", {spki_vec(kKeyA), spki_vec(kKeyB)}, std::string(kNameA),
       std::unexpected(CertificateRefusal::UnknownIssuer)},
      {"no certificate", {}, std::string(kNameA), std::unexpected(CertificateRefusal::NoCertificate)},
      {"43 bytes", {[] { auto v = spki_vec(kKeyA); v.pop_back(); return v; }()}, std::string(kNameA),
       std::unexpected(CertificateRefusal::UnknownIssuer)},
      {"a name that names no key", {spki_vec(kKeyA)}, "example.org",
       std::unexpected(CertificateRefusal::NotValidForName)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_server_certificates(views(c.certs), c.name), c.want) << c.what;
  }
}

TEST(TlsIdentity, AcceptorTakesOneValidKey) {
  RemoteId order2, order4, identity;
  // The point is kept in a named object because begin() and end() must belong to the same array,
  // which two separate calls might not give.
  const auto o2 = base::testing::order2_point();
  std::copy(o2.begin(), o2.end(), order2.begin());
  std::copy(base::testing::kOrder4Point.begin(), base::testing::kOrder4Point.end(), order4.begin());
  std::copy(base::testing::kIdentityPoint.begin(), base::testing::kIdentityPoint.end(), identity.begin());
  // The first byte matches the SubjectPublicKeyInfo prefix, but the second does not, and neither
  // does the length of 100 against 44.
  std::vector<std::uint8_t> x509ish(100, 0x30);

  struct Case {
    const char* what;
    Certs certs;
    std::expected<RemoteId, CertificateRefusal> want;
  };
  // The acceptor has no expected key to compare with, so the reasons are finer than the dialler's.
  // The last three inputs are correctly encoded 44-byte forms, which takes them past BadEncoding
  // to the check of the point.
  const Case cases[] = {
      {"a valid key", {spki_vec(kKeyB)}, kKeyB},
      {"no certificate", {}, std::unexpected(CertificateRefusal::NoCertificate)},
      {"two certificates", {spki_vec(kKeyA), spki_vec(kKeyB)}, std::unexpected(CertificateRefusal::UnknownIssuer)},
      {"not an Ed25519 key", {x509ish}, std::unexpected(CertificateRefusal::BadEncoding)},
      {"order-2 key", {spki_vec(order2)}, std::unexpected(CertificateRefusal::InvalidKey)},
      {"order-4 key", {spki_vec(order4)}, std::unexpected(CertificateRefusal::InvalidKey)},
      {"identity", {spki_vec(identity)}, std::unexpected(CertificateRefusal::InvalidKey)},
  };
  for (const Case& c : cases) EXPECT_EQ(check_client_certificates(views(c.certs)), c.want) << c.what;
}

}  // namespace
}  // namespace pemu::quic::tls
