// Endpoint keys and signatures: Ed25519 public keys (the endpoint id), secret keys and signatures, with their
// text and serialised forms.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/codec.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "pemu_base/meta.hpp"

namespace pemu_base {

// "Invalid signature"; no cases, no cause.
class SignatureError {
 public:
  explicit SignatureError(Meta meta = Meta::here()) : meta(meta) {}
  std::string_view message() const { return "Invalid signature"; }
  const base::AnyError* cause() const { return nullptr; }
  std::string to_string() const { return std::string(message()); }
  // "SignatureError { meta: Meta { location: file:line } }"
  std::string debug_alt() const { return "SignatureError { meta: " + meta.debug() + " }"; }
  Meta meta;
};

enum class KeyParsingErrorKind { FailedToDecodeBase32, InvalidKeyData };

class KeyParsingError {
 public:
  explicit KeyParsingError(KeyParsingErrorKind kind, Meta meta = Meta::here()) : kind_(kind), meta(meta) {}
  KeyParsingErrorKind kind() const { return kind_; }
  std::string_view message() const;
  const base::AnyError* cause() const { return nullptr; }
  std::string to_string() const { return std::string(message()); }
  // The case name with its meta field.
  std::string debug_alt() const;
  friend bool operator==(const KeyParsingError& e, KeyParsingErrorKind k) { return e.kind_ == k; }

 private:
  KeyParsingErrorKind kind_;

 public:
  Meta meta;
};

// The first 5 bytes of a key, only for display; formatted without allocating.
class PublicKeyShort {
 public:
  explicit PublicKeyShort(std::span<const uint8_t, 5> bytes);
  std::string_view view() const { return {text_.data(), text_.size()}; }
  friend std::ostream& operator<<(std::ostream& os, const PublicKeyShort& s) { return os << s.view(); }

 private:
  std::array<char, 10> text_;
};

class Signature {
 public:
  static constexpr size_t kSize = 64;
  constexpr Signature() = default;
  static Signature from_bytes(const std::array<uint8_t, kSize>& bytes) { return Signature(bytes); }
  // Exactly 64 bytes, else SignatureError.
  static std::expected<Signature, SignatureError> try_from(std::span<const uint8_t> bytes,
                                                           Meta meta = Meta::here());
  const std::array<uint8_t, kSize>& to_bytes() const { return bytes_; }
  std::span<const uint8_t, 32> r_bytes() const { return std::span(bytes_).first<32>(); }
  std::span<const uint8_t, 32> s_bytes() const { return std::span(bytes_).last<32>(); }
  friend bool operator==(const Signature&, const Signature&) = default;

 private:
  constexpr explicit Signature(const std::array<uint8_t, kSize>& b) : bytes_(b) {}
  std::array<uint8_t, kSize> bytes_{};
};

// Invariant: the 32 bytes decode to a curve point (RFC 8032 5.1.3). Points of small order are valid values;
// verify refuses them.
class PublicKey {
 public:
  static constexpr size_t kSize = 32;

  static std::expected<PublicKey, KeyParsingError> from_bytes(std::span<const uint8_t, kSize> bytes,
                                                              Meta meta = Meta::here());
  // Any length; a length other than 32 is InvalidKeyData too.
  static std::expected<PublicKey, KeyParsingError> try_from(std::span<const uint8_t> bytes, Meta meta = Meta::here());
  static std::expected<PublicKey, KeyParsingError> from_z32(std::string_view text, Meta meta = Meta::here());

  const std::array<uint8_t, kSize>& as_bytes() const { return bytes_; }
  // Strict verification: s < l, R decodes, neither R nor the key of small order, [s]B - [k]A encodes to R.
  std::expected<void, SignatureError> verify(std::span<const uint8_t> message, const Signature& sig,
                                             Meta meta = Meta::here()) const;

  std::string to_z32() const;
  PublicKeyShort fmt_short() const { return PublicKeyShort(std::span(bytes_).first<5>()); }
  // 64 lower-case hex digits.
  std::string to_string() const;
  // "PublicKey(" + 64 digits + ")"
  std::string debug() const;

  // Compact form: 32 raw bytes; decoding checks the point.
  void encode(base::codec::Writer& w) const { w.raw(bytes_); }
  static base::codec::Result<PublicKey> decode(base::codec::Reader& r);

  friend auto operator<=>(const PublicKey&, const PublicKey&) = default;
  friend std::ostream& operator<<(std::ostream& os, const PublicKey& k) { return os << k.to_string(); }

 private:
  friend class SecretKey;
  explicit PublicKey(const std::array<uint8_t, kSize>& b) : bytes_(b) {}
  std::array<uint8_t, kSize> bytes_;
};

using EndpointId = PublicKey;

// 32 secret bytes with the public key derived from them; the secret is zeroed when released and never shown.
class SecretKey {
 public:
  static SecretKey from_bytes(std::span<const uint8_t, 32> bytes);
  // 32 bytes from the operating system's random source.
  static std::expected<SecretKey, base::random::RandomError> generate();

  const PublicKey& public_key() const { return public_; }
  // The 32 secret bytes: the only way they leave this type.
  const base::SecretArray<32>& to_bytes() const { return secret_; }
  Signature sign(std::span<const uint8_t> message) const;
  // Always "SecretKey(..)".
  static std::string_view debug() { return "SecretKey(..)"; }

  // Compact form: a byte string, count 32 (0x20) then the secret; any other count fails.
  void encode(base::codec::Writer& w) const { w.bytes(secret_.bytes()); }
  static base::codec::Result<SecretKey> decode(base::codec::Reader& r);

 private:
  SecretKey(const base::SecretArray<32>& secret, const PublicKey& pub) : secret_(secret), public_(pub) {}
  base::SecretArray<32> secret_;
  PublicKey public_;
};

}  // namespace pemu_base

template <>
struct std::hash<pemu_base::PublicKey> {
  size_t operator()(const pemu_base::PublicKey& k) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(k.as_bytes().data()), k.as_bytes().size()));
  }
};
