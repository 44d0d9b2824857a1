// What this device may do with a document: write (holding the namespace secret) or read (knowing its id).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

#include "base/codec.hpp"
#include "pemu_docs/keys.hpp"

namespace pemu::docs {

enum class CapabilityKind : uint8_t { Write = 1, Read = 2 };

// "Namespaces are not the same"
enum class CapabilityErrorKind { NamespaceMismatch };
std::string_view describe(CapabilityErrorKind kind);
struct CapabilityError : base::Error<CapabilityErrorKind> {
  using Error::Error;
  using enum CapabilityErrorKind;
};

class Capability {
 public:
  Capability(NamespaceSecret secret) : v_(std::move(secret)) {}  // NOLINT: Write
  Capability(NamespaceId id) : v_(id) {}                        // NOLINT: Read

  bool is_write() const { return v_.index() == 0; }
  const NamespaceSecret* secret() const { return std::get_if<NamespaceSecret>(&v_); }
  NamespaceId id() const;
  CapabilityKind kind() const { return is_write() ? CapabilityKind::Write : CapabilityKind::Read; }
  // The 32 stored bytes: the secret for Write, the id for Read. Secret material: the caller keeps it wiped.
  base::SecretArray<32> raw() const;
  // The stored form back: kind byte and 32 bytes; an unknown kind is nothing.
  static std::optional<Capability> from_raw(uint8_t kind, std::span<const uint8_t, 32> bytes);

  // Read becomes Write when the other is Write for the same namespace (true); otherwise nothing changes.
  std::expected<bool, CapabilityError> merge(const Capability& other);

  // "Write(NamespaceSecret(<id short>))" or "Read(NamespaceId(<hex>))": a secret never shows.
  std::string debug() const;

  // Varint variant (0 Write, 1 Read), then the secret as a byte string (count 32) or the id raw.
  void encode(base::codec::Writer& w) const;
  static base::codec::Result<Capability> decode(base::codec::Reader& r);

  friend bool operator==(const Capability& a, const Capability& b) { return a.v_ == b.v_; }

 private:
  std::variant<NamespaceSecret, NamespaceId> v_;
};

}  // namespace pemu::docs
