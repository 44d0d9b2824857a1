// Built-in key and value types: decoding checks, separators, UTF-8 validation, type-name parsing, size limits.
#include "vorn/types.hpp"

#include "base/text.hpp"

#include <string>

namespace vorn {

// Checks stored bytes and turns them into values of the built-in types; bytes that break a type's
// form come back as StorageError::Corrupted. The functions share no state and work only on the
// spans or lengths passed in. Type names and Str go through the same UTF-8 check, and Str applies
// it both when encoding and when decoding. The insert size check looks at lengths alone, so it
// needs no access to the data.
bool is_valid_utf8(Bytes b) { return base::is_valid_utf8(b); }

namespace detail {
StorageError wrong_width(std::string_view type, uint64_t want, uint64_t got) {
  return StorageError::corrupted("Expected " + std::to_string(want) + " bytes for " + std::string(type) + ", found " +
                                 std::to_string(got));
}
}  // namespace detail

// The bytes 04 "[u8;32]" give classification 3 (Internal3) and the name "[u8;32]". The legacy
// classification is not part of the stored form, so the result has none; a legacy match therefore
// works only with the caller's own name on the `wanted` side of type_name_accepts.
std::expected<TypeName, StorageError> TypeName::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(StorageError::corrupted("Empty type name"));
  const uint8_t c = bytes[0];
  if (c < 1 || c > 4)
    return std::unexpected(StorageError::corrupted("Invalid type classification: " + std::to_string(c)));
  const Bytes name = bytes.subspan(1);
  if (!is_valid_utf8(name)) return std::unexpected(StorageError::corrupted("Type name is not valid UTF-8"));
  return TypeName{static_cast<TypeClassification>(c - 1), std::string(name.begin(), name.end()), std::nullopt};
}

std::expected<void, StorageError> check_insert_sizes(uint64_t key_length, uint64_t value_length) {
  if (value_length > MAX_VALUE_LENGTH) return std::unexpected(StorageError::value_too_large(value_length));
  if (key_length > MAX_VALUE_LENGTH) return std::unexpected(StorageError::value_too_large(key_length));
  // Each part is at most 3 GiB here, so the sum cannot wrap.
  if (key_length + value_length > MAX_PAIR_LENGTH)
    return std::unexpected(StorageError::value_too_large(key_length + value_length, MAX_PAIR_LENGTH));
  return {};
}

std::expected<bool, StorageError> Bool::from_bytes(Bytes b) {
  if (b.size() != 1) return std::unexpected(detail::wrong_width("bool", 1, b.size()));
  // Bool::compare orders the raw byte, so accepting 2 as true would give one value two unequal
  // encodings.
  if (b[0] > 1) return std::unexpected(StorageError::corrupted("Invalid bool byte: " + std::to_string(b[0])));
  return b[0] == 1;
}

KeyBytes ByteString::separator(Bytes left, Bytes right) { return byte_string_separator(left, right); }

// The failure is Backend, not Corrupted, because the caller's value is at fault and no stored
// bytes are involved.
std::expected<Bytes, StorageError> Str::as_bytes(std::string_view v) {
  if (!is_valid_utf8(as_byte_span(v)))
    return std::unexpected(StorageError::backend(base::AnyError("&str value is not valid UTF-8")));
  return as_byte_span(v);
}

// The result points into `b`, so it must not be used after those bytes are gone.
std::expected<std::string_view, StorageError> Str::from_bytes(Bytes b) {
  if (!is_valid_utf8(b)) return std::unexpected(StorageError::corrupted("String is not valid UTF-8"));
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

KeyBytes Str::separator(Bytes left, Bytes right) { return text_separator(left, right); }

std::expected<std::monostate, StorageError> Unit::from_bytes(Bytes b) {
  if (!b.empty()) return std::unexpected(detail::wrong_width("()", 0, b.size()));
  return std::monostate{};
}

}  // namespace vorn
