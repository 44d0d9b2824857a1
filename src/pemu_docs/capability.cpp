// Document capabilities.
#include "pemu_docs/capability.hpp"

namespace pemu::docs {

// Keeps either a namespace secret or a bare namespace id in one variant and derives the id, stored
// bytes, encoded form and debug text from whichever is present. Callers of `secret()` here treat
// null as meaning the id alternative is held. The stored kind byte (1 Write, 2 Read) and the
// encoded variant number (0 Write, 1 Read) differ, so the two forms are not interchangeable.
std::string_view describe(CapabilityErrorKind) { return "Namespaces are not the same"; }

NamespaceId Capability::id() const {
  if (auto* s = secret()) return s->id();
  return std::get<NamespaceId>(v_);
}

base::SecretArray<32> Capability::raw() const {
  if (auto* s = secret()) return s->to_bytes();
  return base::SecretArray<32>(std::span<const uint8_t, 32>(std::get<NamespaceId>(v_).as_bytes()));
}

std::optional<Capability> Capability::from_raw(uint8_t kind, std::span<const uint8_t, 32> bytes) {
  // The kind alone decides how the bytes are read: the same 32 bytes are a secret under 1 and an
  // id under 2.
  if (kind == static_cast<uint8_t>(CapabilityKind::Write)) return Capability(NamespaceSecret::from_bytes(bytes));
  if (kind == static_cast<uint8_t>(CapabilityKind::Read)) return Capability(NamespaceId::from_bytes(bytes));
  return std::nullopt;
}

std::expected<bool, CapabilityError> Capability::merge(const Capability& other) {
  // Comparing derived ids lets a Write and a Read capability for one namespace match.
  if (id() != other.id()) return std::unexpected(CapabilityError::NamespaceMismatch);
  if (!is_write() && other.is_write()) {
    v_ = other.v_;
    return true;
  }
  // Write merged with Read lands here too, so a held secret is never downgraded.
  return false;
}

std::string Capability::debug() const {
  if (auto* s = secret()) return "Write(" + s->debug() + ")";
  return "Read(" + std::get<NamespaceId>(v_).debug() + ")";
}

void Capability::encode(base::codec::Writer& w) const {
  // The alternative's position is the encoded number, so reordering the variant would break
  // `decode`, which expects 0 for the secret.
  w.variant(v_.index());
  if (auto* s = secret()) s->encode(w);
  else std::get<NamespaceId>(v_).encode(w);
}

base::codec::Result<Capability> Capability::decode(base::codec::Reader& r) {
  auto v = r.varint32();
  if (!v) return std::unexpected(v.error());
  if (*v == 0) {
    auto s = NamespaceSecret::decode(r);
    if (!s) return std::unexpected(s.error());
    return Capability(std::move(*s));
  }
  if (*v == 1) {
    auto id = NamespaceId::decode(r);
    if (!id) return std::unexpected(id.error());
    return Capability(*id);
  }
  return std::unexpected(base::codec::CodecError::BadVariant);
}

}  // namespace pemu::docs
