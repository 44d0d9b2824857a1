// Key and value types: the Value and Key interfaces over encoded bytes, the built-in scalar types, and the
// helpers that call a type's operations (defaults, exceptions of caller-supplied types, insert size limits).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <compare>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/endian.hpp"
#include "vorn/error.hpp"
#include "vorn/key_bytes.hpp"
#include "vorn/type_name.hpp"

namespace vorn {

using Bytes = std::span<const uint8_t>;
// A type's fixed encoded width; absent for a variable-width type.
using Width = std::optional<uint64_t>;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(Bytes bytes);
inline Bytes as_byte_span(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

namespace detail {
template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// What `as_bytes` may return: something viewable as bytes, or that wrapped in std::expected<_, StorageError>
// when encoding can fail (tuples refuse element lengths their varint cannot hold).
template <class R>
struct encoded_of {
  using type = R;
};
template <class T>
struct encoded_of<std::expected<T, StorageError>> {
  using type = T;
};
}  // namespace detail

template <class R>
concept EncodingResult = std::convertible_to<const typename detail::encoded_of<std::remove_cvref_t<R>>::type&, Bytes>;

// A key or value type: stateless operations, called without an object. `value_type` is what from_bytes
// yields (a view into the given bytes for byte strings, strings and arrays). from_bytes refuses bytes that
// break the type's form with StorageError::Corrupted and never reads outside the given span.
template <class T>
concept Value = requires(Bytes b, const typename T::value_type& v) {
  typename T::value_type;
  { T::fixed_width() } -> std::same_as<Width>;
  { T::from_bytes(b) } -> std::same_as<std::expected<typename T::value_type, StorageError>>;
  { T::type_name() } -> std::same_as<TypeName>;
  { T::as_bytes(v) } -> EncodingResult;
};

// A key type adds the order of two encodings. It may also give `separator(left, right)` (an encoding s with
// left <= s < right; default: left) and `min_encoded_key()` (an encoding nothing sorts before; default none).
template <class T>
concept Key = Value<T> && requires(Bytes a, Bytes b) {
  { T::compare(a, b) } -> std::same_as<std::strong_ordering>;
};

template <Key K>
KeyBytes separator_of(Bytes left, Bytes right) {
  if constexpr (requires { { K::separator(left, right) } -> std::same_as<KeyBytes>; })
    return K::separator(left, right);
  else
    return KeyBytes::borrowed(left);
}

template <Key K>
std::optional<Bytes> min_encoded_key_of() {
  if constexpr (requires { { K::min_encoded_key() } -> std::same_as<std::optional<Bytes>>; })
    return K::min_encoded_key();
  else
    return std::nullopt;
}

// The order and separator rule of a key type as plain functions, for the tree's run-time description.
template <Key K>
TreeTypes::Compare compare_of() {
  return +[](Bytes a, Bytes b) { return K::compare(a, b); };
}
template <Key K>
TreeTypes::Separator separator_rule_of() {
  return +[](Bytes left, Bytes right) { return separator_of<K>(left, right); };
}

template <Value T>
using EncodedOf = typename detail::encoded_of<std::remove_cvref_t<decltype(T::as_bytes(
    std::declval<const typename T::value_type&>()))>>::type;

// Runs an operation of a caller-supplied type. An exception it throws becomes StorageError::Backend carrying
// "<what> failed: <exception text>", so that it never unwinds through the engine.
template <class F>
auto call_type_operation(std::string_view what, F&& f) -> std::expected<std::invoke_result_t<F>, StorageError> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::invoke(std::forward<F>(f));
      return {};
    } else {
      return std::invoke(std::forward<F>(f));
    }
  } catch (const std::exception& e) {
    return std::unexpected(StorageError::backend(base::AnyError(std::string(what) + " failed: " + e.what())));
  } catch (...) {
    return std::unexpected(StorageError::backend(base::AnyError(std::string(what) + " failed")));
  }
}

// The encoding of a value, its StorageError when the type refuses to encode it, or the exception a
// caller-supplied type threw turned into an error.
template <Value T>
std::expected<EncodedOf<T>, StorageError> try_as_bytes(const typename T::value_type& v) {
  auto r = call_type_operation("encoding a value", [&] { return T::as_bytes(v); });
  if (!r) return std::unexpected(std::move(r.error()));
  if constexpr (detail::is_expected<std::remove_cvref_t<decltype(*r)>>::value) {
    if (!*r) return std::unexpected(std::move(r->error()));
    return std::move(**r);
  } else {
    return std::move(*r);
  }
}

// --- size limits of a key and a value inserted into a table ------------------------------------------------

inline constexpr uint64_t MAX_VALUE_LENGTH = 3ull << 30;      // 3 GiB, for a key or a value
inline constexpr uint64_t MAX_PAIR_LENGTH = 0xF0000000ull;     // 3.75 GiB, key and value together

// In this order: the value, then the key, then the pair; exactly the limit is accepted.
std::expected<void, StorageError> check_insert_sizes(uint64_t key_length, uint64_t value_length);

// Encodes and checks as an insert does: the value is encoded and checked first, then the key, then the pair.
template <Key K, Value V>
auto encode_for_insert(const typename K::value_type& key, const typename V::value_type& value)
    -> std::expected<std::pair<EncodedOf<K>, EncodedOf<V>>, StorageError> {
  auto v = try_as_bytes<V>(value);
  if (!v) return std::unexpected(std::move(v.error()));
  const uint64_t vlen = Bytes(*v).size();
  if (vlen > MAX_VALUE_LENGTH) return std::unexpected(StorageError::value_too_large(vlen));
  auto k = try_as_bytes<K>(key);
  if (!k) return std::unexpected(std::move(k.error()));
  const uint64_t klen = Bytes(*k).size();
  if (auto ok = check_insert_sizes(klen, vlen); !ok) return std::unexpected(std::move(ok.error()));
  return std::pair<EncodedOf<K>, EncodedOf<V>>{std::move(*k), std::move(*v)};
}

// --- built-in types -----------------------------------------------------------------------------------------

namespace detail {
StorageError wrong_width(std::string_view type, uint64_t want, uint64_t got);

template <class Int>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<Int, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<Int, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<Int, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<Int, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<Int, int8_t>) return "i8";
  else if constexpr (std::is_same_v<Int, int16_t>) return "i16";
  else if constexpr (std::is_same_v<Int, int32_t>) return "i32";
  else if constexpr (std::is_same_v<Int, int64_t>) return "i64";
  else return "";
}
}  // namespace detail

// Integers: little-endian, fixed width, ordered numerically (signed ones as signed). Type names "u8", "u64",
// "i32" and so on, classification Internal, no legacy classification.
template <class Int>
  requires std::is_integral_v<Int> && (!std::is_same_v<Int, bool>) && (!detail::integer_name<Int>().empty())
struct Integer {
  using value_type = Int;
  static constexpr size_t WIDTH = sizeof(Int);

  static Width fixed_width() { return WIDTH; }
  static std::array<uint8_t, WIDTH> as_bytes(Int v) {
    return base::endian::to_le(static_cast<std::make_unsigned_t<Int>>(v));
  }
  static std::expected<Int, StorageError> from_bytes(Bytes b) {
    if (b.size() != WIDTH) return std::unexpected(detail::wrong_width(detail::integer_name<Int>(), WIDTH, b.size()));
    return load(b);
  }
  static TypeName type_name() { return TypeName::internal(std::string(detail::integer_name<Int>())); }
  // Encodings of another width (only a damaged page holds them) order bytewise after their length.
  static std::strong_ordering compare(Bytes a, Bytes b) {
    if (a.size() != WIDTH || b.size() != WIDTH) return compare_bytes(a, b);
    return load(a) <=> load(b);
  }

 private:
  static Int load(Bytes b) {
    return static_cast<Int>(base::endian::load_le<std::make_unsigned_t<Int>>(b.data()));
  }
};

using U8 = Integer<uint8_t>;
using U16 = Integer<uint16_t>;
using U32 = Integer<uint32_t>;
using U64 = Integer<uint64_t>;
using I8 = Integer<int8_t>;
using I16 = Integer<int16_t>;
using I32 = Integer<int32_t>;
using I64 = Integer<int64_t>;

// bool: one byte, 0 or 1; false before true. Name "bool", Internal.
struct Bool {
  using value_type = bool;
  static Width fixed_width() { return 1; }
  static std::array<uint8_t, 1> as_bytes(bool v) { return {static_cast<uint8_t>(v ? 1 : 0)}; }
  static std::expected<bool, StorageError> from_bytes(Bytes b);
  static TypeName type_name() { return TypeName::internal("bool"); }
  static std::strong_ordering compare(Bytes a, Bytes b) { return compare_bytes(a, b); }
};

// Byte strings, a view of the stored bytes: bytewise order, the shortest-prefix separator, and the empty string
// as the smallest encoding. Name "&[u8]", Internal.
struct ByteString {
  using value_type = Bytes;
  static Width fixed_width() { return std::nullopt; }
  static Bytes as_bytes(Bytes v) { return v; }
  static std::expected<Bytes, StorageError> from_bytes(Bytes b) { return b; }
  static TypeName type_name() { return TypeName::internal("&[u8]"); }
  static std::strong_ordering compare(Bytes a, Bytes b) { return compare_bytes(a, b); }
  static KeyBytes separator(Bytes left, Bytes right);
  static std::optional<Bytes> min_encoded_key() { return Bytes{}; }
};

// UTF-8 strings, a view: ordered by their bytes; the separator never ends inside a character. Name "&str".
struct Str {
  using value_type = std::string_view;
  static Width fixed_width() { return std::nullopt; }
  // Text that is not valid UTF-8 is refused: it would be stored, and read back as corruption.
  static std::expected<Bytes, StorageError> as_bytes(std::string_view v);
  static std::expected<std::string_view, StorageError> from_bytes(Bytes b);
  static TypeName type_name() { return TypeName::internal("&str"); }
  static std::strong_ordering compare(Bytes a, Bytes b) { return compare_bytes(a, b); }
  static KeyBytes separator(Bytes left, Bytes right);
};

// The unit type: no bytes, every two equal. Name "()".
struct Unit {
  using value_type = std::monostate;
  static Width fixed_width() { return 0; }
  static Bytes as_bytes(std::monostate) { return {}; }
  static std::expected<std::monostate, StorageError> from_bytes(Bytes b);
  static TypeName type_name() { return TypeName::internal("()"); }
  static std::strong_ordering compare(Bytes, Bytes) { return std::strong_ordering::equal; }
};

// Byte arrays of N bytes, a view: bytewise order. Name "[u8;N]", Internal3, accepted under Internal too.
template <size_t N>
struct ByteArray {
  using value_type = std::span<const uint8_t, N>;
  static Width fixed_width() { return N; }
  static Bytes as_bytes(std::span<const uint8_t, N> v) { return v; }
  static std::expected<value_type, StorageError> from_bytes(Bytes b) {
    if (b.size() != N) return std::unexpected(detail::wrong_width(type_name().name, N, b.size()));
    return b.template first<N>();
  }
  static TypeName type_name() {
    TypeName t = TypeName::internal("[u8;" + std::to_string(N) + "]");
    t.legacy_classification = t.classification;
    t.classification = TypeClassification::Internal3;
    return t;
  }
  static std::strong_ordering compare(Bytes a, Bytes b) { return compare_fixed_bytes<N>(a, b); }
};

}  // namespace vorn
