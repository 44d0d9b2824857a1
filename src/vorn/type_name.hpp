// The stored name of a key or value type: its classification and its name string.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorn {

struct StorageError;

// Stored as the variant index plus 1.
enum class TypeClassification : uint8_t { Internal = 0, UserDefined = 1, Internal2 = 2, Internal3 = 3 };

struct TypeName {
  TypeClassification classification = TypeClassification::UserDefined;
  std::string name;
  // A second classification under which a stored name of an earlier revision is still accepted; never stored.
  std::optional<TypeClassification> legacy_classification;

  // A component's own type: UserDefined, no legacy classification.
  static TypeName create(std::string name) { return TypeName{TypeClassification::UserDefined, std::move(name), {}}; }
  static TypeName internal(std::string name) { return TypeName{TypeClassification::Internal, std::move(name), {}}; }
  static TypeName internal2(std::string name) { return TypeName{TypeClassification::Internal2, std::move(name), {}}; }

  // Stored form: the classification byte (1 to 4), then the UTF-8 name without terminator or length.
  std::vector<uint8_t> to_bytes() const {
    std::vector<uint8_t> out;
    out.reserve(1 + name.size());
    out.push_back(static_cast<uint8_t>(static_cast<uint8_t>(classification) + 1));
    out.insert(out.end(), name.begin(), name.end());
    return out;
  }
  // Refuses an empty form, a classification byte outside 1 to 4 and a name that is not UTF-8 (Corrupted).
  // Defined in vorn/types.cpp; include "vorn/types.hpp" to call it.
  static std::expected<TypeName, StorageError> from_bytes(std::span<const uint8_t> bytes);

  // Called on the name a caller asks for: true when its legacy classification equals the stored one's
  // classification and the names are equal byte for byte.
  bool matches_legacy(const TypeName& stored) const {
    return legacy_classification && *legacy_classification == stored.classification && name == stored.name;
  }

  friend bool operator==(const TypeName& a, const TypeName& b) {
    return a.classification == b.classification && a.name == b.name;
  }
};

// Whether a stored name is accepted for a type whose own name is `wanted`.
inline bool type_name_accepts(const TypeName& wanted, const TypeName& stored) {
  return wanted == stored || wanted.matches_legacy(stored);
}

}  // namespace vorn
