// Tuple key and value types of two to five elements: their byte layout (length prefixes first, then the
// elements), element-wise order, the shortening separator for branch pages, and their type names.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "vorn/error.hpp"
#include "vorn/types.hpp"
#include "vorn/varint_len.hpp"

namespace vorn {

inline constexpr size_t MAX_TUPLE_ELEMENTS = 5;

// The element slices of one encoded tuple; they borrow the tuple's bytes.
struct TupleElements {
  std::array<Bytes, MAX_TUPLE_ELEMENTS> items{};
  size_t count = 0;

  Bytes operator[](size_t i) const { return items[i]; }
  std::span<const Bytes> span() const { return {items.data(), count}; }
};

// Takes an encoded tuple apart. `leading_widths` are the fixed widths of all elements but the last (at most
// four); for each absent one a varint length is read, in order, before the elements. The last element is
// everything after the one before it. A prefix or element running past the end is Corrupted.
std::expected<TupleElements, StorageError> split_elements(std::span<const Width> leading_widths, Bytes tuple);

// The fixed layout: the element encodings one after the other.
std::vector<uint8_t> serialize_tuple_elements_fixed(std::span<const Bytes> elements);
// The variable layout: a varint length for every element but the last that has no fixed width (`widths`
// gives every element's), then the elements. A length the varint cannot hold is ValueTooLarge.
std::expected<std::vector<uint8_t>, StorageError> serialize_tuple_elements_variable(std::span<const Bytes> elements,
                                                                                 std::span<const Width> widths);

// What the tuple order and separator need of one element type.
struct ElementType {
  Width fixed_width;
  std::optional<Bytes> (*min_encoded_key)();
  std::strong_ordering (*compare)(Bytes, Bytes);
  KeyBytes (*separator)(Bytes, Bytes);

  template <Key K>
  static ElementType of() {
    return ElementType{K::fixed_width(), &min_encoded_key_of<K>, &K::compare, &separator_of<K>};
  }

  // The type's smallest encoding when it has one, else `element`.
  Bytes smallest_or(Bytes element) const;
  // The type's separator of (a, b) when it sorts strictly after a, else nothing.
  std::optional<KeyBytes> between(Bytes a, Bytes b) const;
};

// Element-wise order; length prefixes take no part. Encodings that do not split (a damaged page) order
// bytewise, so nothing outside the given bytes is read.
std::strong_ordering compare_tuple(std::span<const ElementType> types, Bytes a, Bytes b);

// The candidate's variable layout when strictly shorter than `left`, else nothing.
std::optional<std::vector<uint8_t>> encode_if_shorter(std::span<const ElementType> types,
                                                      std::span<const Bytes> candidate, Bytes left);

// Separator of two encoded tuples with a variable-width element: left <= s < right, `left` unless a strictly
// shorter encoding between them is found.
KeyBytes tuple_separator(std::span<const ElementType> types, Bytes left, Bytes right);

// Runs a caller-supplied type's from_bytes with its exceptions turned into errors.
template <Value T>
std::expected<typename T::value_type, StorageError> try_from_bytes(Bytes b) {
  auto r = call_type_operation("decoding a value", [&] { return T::from_bytes(b); });
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*r);
}

template <Value... Ts>
  requires(sizeof...(Ts) >= 2 && sizeof...(Ts) <= MAX_TUPLE_ELEMENTS)
struct Tuple {
  static constexpr size_t N = sizeof...(Ts);
  using value_type = std::tuple<typename Ts::value_type...>;

  static std::array<Width, N> widths() { return {Ts::fixed_width()...}; }

  // The sum of the element widths when all are fixed.
  static Width fixed_width() {
    uint64_t sum = 0;
    for (const Width& w : widths()) {
      if (!w) return std::nullopt;
      sum += *w;
    }
    return sum;
  }

  static std::expected<std::vector<uint8_t>, StorageError> as_bytes(const value_type& v) {
    return encode(v, std::index_sequence_for<Ts...>{});
  }

  static std::expected<value_type, StorageError> from_bytes(Bytes b) {
    return decode(b, std::index_sequence_for<Ts...>{});
  }

  // "(" + element names joined by "," + ")"; Internal3 (UserDefined when an element is), accepted under
  // Internal2 (some element of variable width) or Internal (all fixed) from earlier revisions.
  static TypeName type_name() {
    const std::array<TypeName, N> names{Ts::type_name()...};
    std::string s = "(";
    bool user = false;
    for (size_t i = 0; i < N; ++i) {
      if (i) s += ',';
      s += names[i].name;
      user = user || names[i].classification == TypeClassification::UserDefined;
    }
    s += ')';
    TypeName t = fixed_width() ? TypeName::internal(std::move(s)) : TypeName::internal2(std::move(s));
    t.legacy_classification = t.classification;
    t.classification = user ? TypeClassification::UserDefined : TypeClassification::Internal3;
    return t;
  }

  static std::array<ElementType, N> element_types()
    requires(Key<Ts> && ...)
  {
    return {ElementType::template of<Ts>()...};
  }

  static std::strong_ordering compare(Bytes a, Bytes b)
    requires(Key<Ts> && ...)
  {
    const auto types = element_types();
    return compare_tuple(types, a, b);
  }

  static KeyBytes separator(Bytes left, Bytes right)
    requires(Key<Ts> && ...)
  {
    if (fixed_width()) return KeyBytes::borrowed(left);
    const auto types = element_types();
    return tuple_separator(types, left, right);
  }

 private:
  template <size_t... I>
  static std::expected<std::vector<uint8_t>, StorageError> encode(const value_type& v, std::index_sequence<I...>) {
    std::tuple<std::expected<EncodedOf<Ts>, StorageError>...> enc{try_as_bytes<Ts>(std::get<I>(v))...};
    std::optional<StorageError> err;
    (void)((std::get<I>(enc) ? true : (err = std::get<I>(enc).error(), false)) && ...);
    if (err) return std::unexpected(std::move(*err));
    const std::array<Bytes, N> parts{Bytes(*std::get<I>(enc))...};
    const auto w = widths();
    for (size_t i = 0; i < N; ++i)
      if (w[i] && parts[i].size() != *w[i])
        return std::unexpected(StorageError::corrupted("Tuple element " + std::to_string(i) + " encodes to " +
                                                       std::to_string(parts[i].size()) +
                                                       " bytes, not its fixed width " + std::to_string(*w[i])));
    if (fixed_width()) return serialize_tuple_elements_fixed(parts);
    return serialize_tuple_elements_variable(parts, w);
  }

  template <size_t... I>
  static std::expected<value_type, StorageError> decode(Bytes b, std::index_sequence<I...>) {
    if (const Width fw = fixed_width(); fw && b.size() != *fw)
      return std::unexpected(StorageError::corrupted("Expected " + std::to_string(*fw) + " bytes for tuple " +
                                                     type_name().name + ", found " + std::to_string(b.size())));
    const auto w = widths();
    auto parts = split_elements(std::span<const Width>(w).first(N - 1), b);
    if (!parts) return std::unexpected(std::move(parts.error()));
    std::tuple<std::expected<typename Ts::value_type, StorageError>...> dec{try_from_bytes<Ts>((*parts)[I])...};
    std::optional<StorageError> err;
    (void)((std::get<I>(dec) ? true : (err = std::get<I>(dec).error(), false)) && ...);
    if (err) return std::unexpected(std::move(*err));
    return value_type{std::move(*std::get<I>(dec))...};
  }
};

}  // namespace vorn
