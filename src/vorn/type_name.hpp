// The stored name of a key or value type: its classification and its name string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorn {

// Stored as the variant index plus 1.
enum class TypeClassification : uint8_t { Internal = 0, UserDefined = 1, Internal2 = 2, Internal3 = 3 };

struct TypeName {
  TypeClassification classification = TypeClassification::UserDefined;
  std::string name;
  // A second classification under which a stored name of an earlier revision is still accepted; never stored.
  std::optional<TypeClassification> legacy_classification;

  friend bool operator==(const TypeName& a, const TypeName& b) {
    return a.classification == b.classification && a.name == b.name;
  }
};

}  // namespace vorn
