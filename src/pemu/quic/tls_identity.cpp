// The TLS identity: SubjectPublicKeyInfo form, server-name codec and the peer-certificate checks.
#include "pemu/quic/tls_identity.hpp"

#include "base/crypto/ed25519.hpp"

#include <algorithm>

namespace pemu::quic::tls {

namespace {

// A symbol's position is its value, so encode emits lower case only, while symbol_value reads both
// cases.
constexpr std::string_view kBase32Hex = "0123456789abcdefghijklmnopqrstuv";

// The value of a base32hex symbol in either case, or -1.
int symbol_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'v') return c - 'a' + 10;
  if (c >= 'A' && c <= 'V') return c - 'A' + 10;
  return -1;
}

bool valid_key(const RemoteId& key) { return base::crypto::ed25519::is_valid_public_key(key); }

}  // namespace

// Copies the key unchecked behind the fixed prefix; validity is the caller's concern.
Spki spki_from_key(const RemoteId& key) {
  Spki out;
  std::copy(kSpkiPrefix.begin(), kSpkiPrefix.end(), out.begin());
  std::copy(key.begin(), key.end(), out.begin() + kSpkiPrefix.size());
  return out;
}

std::optional<RemoteId> key_from_spki(std::span<const std::uint8_t> spki) {
  // The length is tested first, since std::equal would read past the end of an input shorter than
  // the prefix.
  if (spki.size() != kSpkiLen || !std::equal(kSpkiPrefix.begin(), kSpkiPrefix.end(), spki.begin())) {
    return std::nullopt;
  }
  RemoteId key;
  std::copy(spki.begin() + kSpkiPrefix.size(), spki.end(), key.begin());
  return key;
}

namespace name {

// Bytes enter acc from the right and leave as 5-bit symbols, highest bits first. At most 4 bits
// wait between bytes, so older bits shifted out of the 32-bit accumulator have already been
// written.
std::string encode(const RemoteId& key) {
  std::string out;
  out.reserve(kLen);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : key) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Hex[(acc >> bits) & 31]);
    }
  }
  // 256 bits make 51 full symbols and leave 1 bit. Shifted left by 4 it gives 0 or 16, so the last
  // symbol is '0' or 'g'.
  if (bits > 0) out.push_back(kBase32Hex[(acc << (5 - bits)) & 31]);
  out.append(kSuffix);
  return out;
}

std::optional<RemoteId> decode(std::string_view text) {
  // Exactly three dot-separated parts; the last two byte-exact.
  if (text.size() < kSuffix.size() || !text.ends_with(kSuffix)) return std::nullopt;
  const std::string_view first = text.substr(0, text.size() - kSuffix.size());
  // The fixed length also bounds the writes below: 52 symbols complete exactly 32 bytes, so n
  // never runs past the key.
  if (first.find('.') != std::string_view::npos || first.size() != 52) return std::nullopt;
  RemoteId key{};
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t n = 0;
  for (char c : first) {
    const int v = symbol_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      // The cast drops bits of earlier bytes still in acc. For "vv", acc is 1023 and bits falls
      // from 10 to 2, which gives the byte 255 with 2 bits carried over.
      key[n++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  // 52 symbols carry 260 bits: 32 bytes and 4 unused bits, which must be zero.
  if (n != key.size() || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  // check_server_certificates returns the decoded key without a check of its own, so this one must
  // stay.
  if (!valid_key(key)) return std::nullopt;
  return key;
}

}  // namespace name

std::string_view describe(CertificateRefusal refusal) {
  switch (refusal) {
    case CertificateRefusal::NoCertificate: return "the peer presented no certificate";
    case CertificateRefusal::UnknownIssuer: return "the peer's certificate is not the expected one";
    case CertificateRefusal::NotValidForName: return "the server name names no endpoint key";
    case CertificateRefusal::BadEncoding: return "the peer's certificate is not an Ed25519 public key";
    case CertificateRefusal::InvalidKey: return "the peer's key is not a valid Ed25519 key";
  }
  // Reached only by a value outside the cases above.
  return "unknown certificate refusal";
}

// The name is decoded before the list is looked at, so a bad name is reported even when no
// certificate came. The peer's bytes are never parsed, only compared whole with the encoding of
// the expected key.
std::expected<RemoteId, CertificateRefusal> check_server_certificates(
    std::span<const std::span<const std::uint8_t>> certificates, std::string_view server_name) {
  const auto expected = name::decode(server_name);
  if (!expected) return std::unexpected(CertificateRefusal::NotValidForName);
  if (certificates.empty()) return std::unexpected(CertificateRefusal::NoCertificate);
  if (certificates.size() != 1) return std::unexpected(CertificateRefusal::UnknownIssuer);
  const Spki want = spki_from_key(*expected);
  const auto got = certificates[0];
  if (!std::ranges::equal(got, want)) return std::unexpected(CertificateRefusal::UnknownIssuer);
  return *expected;  // valid: name::decode accepts valid keys only
}

// With no expected key to compare, the identity comes from the certificate itself, so encoding and
// key validity are both checked here before it is returned.
std::expected<RemoteId, CertificateRefusal> check_client_certificates(
    std::span<const std::span<const std::uint8_t>> certificates) {
  if (certificates.empty()) return std::unexpected(CertificateRefusal::NoCertificate);
  if (certificates.size() != 1) return std::unexpected(CertificateRefusal::UnknownIssuer);
  const auto key = key_from_spki(certificates[0]);
  if (!key) return std::unexpected(CertificateRefusal::BadEncoding);
  if (!valid_key(*key)) return std::unexpected(CertificateRefusal::InvalidKey);
  return *key;
}

}  // namespace pemu::quic::tls
