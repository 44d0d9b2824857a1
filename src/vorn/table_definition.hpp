// The stored definition of a table: its kind, root, entry count and the widths and names of its key and value
// types; the byte form kept as the table's entry in a table tree, and the checks made when a table is opened.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "vorn/error.hpp"
#include "vorn/tree_store/btree_header.hpp"
#include "vorn/type_name.hpp"
#include "vorn/types.hpp"

namespace vorn {

using tree_store::BtreeHeader;

// Stored as the kind byte of a definition; 1 and 2 are legacy values this format does not read.
enum class TableKind : uint8_t { Normal = 3, Multimap = 4 };

// What a typed table handle tells the engine about its key and value types: names and fixed widths.
struct TableTypes {
  TypeName key;
  Width key_width;
  TypeName value;
  Width value_width;
};

class InternalTableDefinition {
 public:
  // Bytes before the key type name; a well-formed definition is at least this plus two one-byte type names.
  static constexpr size_t FIXED_SIZE = 64;
  static constexpr uint64_t MAX_FIELD = 0xFFFFFFFFull;

  // A definition for key type K and value type V: their fixed widths and type names, both alignments 1.
  // An exception of a caller-supplied type, or a width or name too large for its 32-bit field, is an error.
  template <Value K, Value V>
  static std::expected<InternalTableDefinition, TableError> create(TableKind kind, std::optional<BtreeHeader> root,
                                                                   uint64_t length);
  // The same for types described at run time.
  static std::expected<InternalTableDefinition, TableError> create(TableKind kind, std::optional<BtreeHeader> root,
                                                                   uint64_t length, const TableTypes& types);

  // From fields given one by one; widths, alignments and the key name's stored length must fit 32 bits
  // (ValueTooLarge with the offending number otherwise).
  static std::expected<InternalTableDefinition, StorageError> from_parts(
      TableKind kind, std::optional<BtreeHeader> root, uint64_t length, Width key_width, Width value_width,
      uint64_t key_alignment, uint64_t value_alignment, TypeName key_type, TypeName value_type);

  // The stored form: kind, length, root flag and header, width flags and widths, alignments, key name length,
  // key name, value name to the end.
  std::vector<uint8_t> as_bytes() const;
  // Every length and value is checked; bytes this format does not describe are StorageError::Corrupted.
  static std::expected<InternalTableDefinition, StorageError> from_bytes(Bytes bytes);

  // The kind first, then the key and value alignments.
  std::expected<void, TableError> check_match_untyped(TableKind kind, std::string_view table) const;
  // check_match_untyped, then the type names (stored names reported), then the key and value widths.
  template <Value K, Value V>
  std::expected<void, TableError> check_match(TableKind kind, std::string_view table) const;
  std::expected<void, TableError> check_match(TableKind kind, std::string_view table, const TableTypes& types) const;

  TypeName private_key_type() const { return key_type_; }
  TypeName private_value_type() const { return value_type_; }

  TableKind kind() const { return kind_; }
  const std::optional<BtreeHeader>& root() const { return root_; }
  uint64_t length() const { return length_; }
  Width key_width() const { return key_width_; }
  Width value_width() const { return value_width_; }
  uint64_t key_alignment() const { return key_alignment_; }
  uint64_t value_alignment() const { return value_alignment_; }
  const TypeName& key_type() const { return key_type_; }
  const TypeName& value_type() const { return value_type_; }

  void set_root(std::optional<BtreeHeader> root) { root_ = root; }
  void set_length(uint64_t length) { length_ = length; }

  friend bool operator==(const InternalTableDefinition&, const InternalTableDefinition&) = default;

 private:
  InternalTableDefinition() = default;

  std::expected<void, TableError> check_types(const TypeName& key, Width key_width, const TypeName& value,
                                              Width value_width, TableKind kind, std::string_view table) const;

  TableKind kind_ = TableKind::Normal;
  std::optional<BtreeHeader> root_;
  uint64_t length_ = 0;
  Width key_width_;
  Width value_width_;
  uint64_t key_alignment_ = 1;
  uint64_t value_alignment_ = 1;
  TypeName key_type_;
  TypeName value_type_;
};

namespace detail {

// Asks K and V for their names and widths; a thrown exception becomes an error.
template <Value K, Value V>
std::expected<TableTypes, StorageError> type_facts() {
  return call_type_operation("describing a table's types", [] {
    return TableTypes{K::type_name(), K::fixed_width(), V::type_name(), V::fixed_width()};
  });
}
}  // namespace detail

template <Value K, Value V>
std::expected<InternalTableDefinition, TableError> InternalTableDefinition::create(TableKind kind,
                                                                                    std::optional<BtreeHeader> root,
                                                                                    uint64_t length) {
  auto types = detail::type_facts<K, V>();
  if (!types) return std::unexpected(TableError(std::move(types.error())));
  return create(kind, root, length, *types);
}

template <Value K, Value V>
std::expected<void, TableError> InternalTableDefinition::check_match(TableKind kind, std::string_view table) const {
  auto types = detail::type_facts<K, V>();
  if (!types) {
    if (auto ok = check_match_untyped(kind, table); !ok) return ok;
    return std::unexpected(TableError(std::move(types.error())));
  }
  return check_match(kind, table, *types);
}

}  // namespace vorn
