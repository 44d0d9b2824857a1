// Author and namespace keys: the two secrets (a document's write key and a writer's key), their 32-byte ids
// and their public keys, with text and serialised forms. Secrets never show in text: their display and debug
// forms name only the id.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/codec.hpp"
#include "base/encoding.hpp"
#include "pemu_base/key.hpp"

namespace pemu::docs {

struct NamespaceTag {
  static constexpr std::string_view kId = "NamespaceId";
  static constexpr std::string_view kPublic = "NamespacePublicKey";
  static constexpr std::string_view kSecret = "NamespaceSecret";
};
struct AuthorTag {
  static constexpr std::string_view kId = "AuthorId";
  static constexpr std::string_view kPublic = "AuthorPublicKey";
  static constexpr std::string_view kSecret = "Author";
};

// Why a 64-digit text is not a public key; tested in this order.
enum class KeyTextErrorKind { OddLength, InvalidLength, InvalidCharacter, InvalidKey };
std::string_view describe(KeyTextErrorKind kind);
struct KeyTextError : base::Error<KeyTextErrorKind> {
  using Error::Error;
  using enum KeyTextErrorKind;
  char character = 0;   // InvalidCharacter
  size_t position = 0;  // InvalidCharacter
};

// 64 hex digits of either case to a curve point.
std::expected<pemu_base::PublicKey, KeyTextError> parse_public_key_hex(std::string_view text);

// 32 bytes naming a document or a writer. Any 32 bytes form an id; only turning it into a public key checks them.
template <class Tag>
class KeyId {
 public:
  constexpr KeyId() = default;
  constexpr explicit KeyId(const std::array<uint8_t, 32>& bytes) : bytes_(bytes) {}
  static KeyId from_bytes(std::span<const uint8_t, 32> b) {
    KeyId id;
    std::copy(b.begin(), b.end(), id.bytes_.begin());
    return id;
  }
  static std::expected<KeyId, KeyTextError> from_str(std::string_view text) {
    auto k = parse_public_key_hex(text);
    if (!k) return std::unexpected(k.error());
    return KeyId(k->as_bytes());
  }
  const std::array<uint8_t, 32>& as_bytes() const { return bytes_; }
  std::string to_string() const { return base::to_hex(bytes_); }
  std::string debug() const { return std::string(Tag::kId) + "(" + to_string() + ")"; }
  std::string fmt_short() const { return base::to_hex(std::span(bytes_).template first<5>()); }

  void encode(base::codec::Writer& w) const { w.raw(bytes_); }
  static base::codec::Result<KeyId> decode(base::codec::Reader& r) {
    auto a = r.array<32>();
    if (!a) return std::unexpected(a.error());
    return KeyId(*a);
  }
  friend auto operator<=>(const KeyId&, const KeyId&) = default;
  friend std::ostream& operator<<(std::ostream& os, const KeyId& id) { return os << id.to_string(); }

 private:
  std::array<uint8_t, 32> bytes_{};
};

// A public key in the role of a namespace or an author.
template <class Tag>
class PublicKeyOf {
 public:
  explicit PublicKeyOf(pemu_base::PublicKey key) : key_(key) {}
  static std::expected<PublicKeyOf, KeyTextError> from_str(std::string_view text) {
    auto k = parse_public_key_hex(text);
    if (!k) return std::unexpected(k.error());
    return PublicKeyOf(*k);
  }
  const pemu_base::PublicKey& key() const { return key_; }
  KeyId<Tag> id() const { return KeyId<Tag>(key_.as_bytes()); }
  std::expected<void, pemu_base::SignatureError> verify(std::span<const uint8_t> msg,
                                                        const pemu_base::Signature& sig) const {
    return key_.verify(msg, sig);
  }
  std::string to_string() const { return key_.to_string(); }
  friend auto operator<=>(const PublicKeyOf&, const PublicKeyOf&) = default;

 private:
  pemu_base::PublicKey key_;
};

// A namespace secret or an author: zeroed when released. Its 32 secret bytes leave only through to_bytes and
// secret_hex; display and debug show "<Type>(<id short>)".
template <class Tag>
class SecretOf {
 public:
  static SecretOf from_bytes(std::span<const uint8_t, 32> bytes) { return SecretOf(pemu_base::SecretKey::from_bytes(bytes)); }
  // 32 bytes from the operating system's random source.
  static std::expected<SecretOf, base::random::RandomError> generate() {
    auto k = pemu_base::SecretKey::generate();
    if (!k) return std::unexpected(k.error());
    return SecretOf(std::move(*k));
  }

  KeyId<Tag> id() const { return KeyId<Tag>(key_.public_key().as_bytes()); }
  PublicKeyOf<Tag> public_key() const { return PublicKeyOf<Tag>(key_.public_key()); }
  pemu_base::Signature sign(std::span<const uint8_t> msg) const { return key_.sign(msg); }
  const base::SecretArray<32>& to_bytes() const { return key_.to_bytes(); }
  // The secret in hex; for export only, never for logs.
  std::string secret_hex() const { return base::to_hex(key_.to_bytes().bytes()); }
  std::string to_string() const { return std::string(Tag::kSecret) + "(" + id().fmt_short() + ")"; }
  std::string debug() const { return to_string(); }

  // A byte string: varint 32, then the secret; any other length fails.
  void encode(base::codec::Writer& w) const { key_.encode(w); }
  static base::codec::Result<SecretOf> decode(base::codec::Reader& r) {
    auto k = pemu_base::SecretKey::decode(r);
    if (!k) return std::unexpected(k.error());
    return SecretOf(std::move(*k));
  }
  friend bool operator==(const SecretOf& a, const SecretOf& b) { return a.key_.to_bytes() == b.key_.to_bytes(); }
  friend std::ostream& operator<<(std::ostream& os, const SecretOf& s) { return os << s.to_string(); }

 private:
  explicit SecretOf(pemu_base::SecretKey key) : key_(std::move(key)) {}
  pemu_base::SecretKey key_;
};

using NamespaceId = KeyId<NamespaceTag>;
using AuthorId = KeyId<AuthorTag>;
using NamespacePublicKey = PublicKeyOf<NamespaceTag>;
using AuthorPublicKey = PublicKeyOf<AuthorTag>;
using NamespaceSecret = SecretOf<NamespaceTag>;
using Author = SecretOf<AuthorTag>;

}  // namespace pemu::docs
