// The metadata tables' key and value types for the engine: the names and widths the database records, and
// the byte forms of hashes, tag names, tag values and entry states.
#pragma once

#include <array>
#include <compare>
#include <expected>
#include <vector>

#include "pemu_blobs/hash.hpp"
#include "pemu_blobs/store/fs/entry_state.hpp"
#include "pemu_blobs/tag.hpp"
#include "vorn/types.hpp"

namespace pemu::blobs::store::fs::meta {

// "pemu_blobs::Hash": the 32 digest bytes, bytewise order.
struct HashKey {
  using value_type = Hash;
  static vorn::Width fixed_width() { return 32; }
  static vorn::Bytes as_bytes(const Hash& h) { return h.bytes(); }
  static std::expected<Hash, vorn::StorageError> from_bytes(vorn::Bytes b);
  static vorn::TypeName type_name() { return vorn::TypeName::create("pemu_blobs::Hash"); }
  static std::strong_ordering compare(vorn::Bytes a, vorn::Bytes b) { return vorn::compare_fixed_bytes<32>(a, b); }
};

// "Tag": the name's bytes, any length, no prefix; bytewise order (a name sorts before its extensions).
struct TagKey {
  using value_type = Tag;
  static vorn::Width fixed_width() { return std::nullopt; }
  static vorn::Bytes as_bytes(const Tag& t) { return t.bytes(); }
  static std::expected<Tag, vorn::StorageError> from_bytes(vorn::Bytes b) { return Tag::from_bytes(b); }
  static vorn::TypeName type_name() { return vorn::TypeName::create("Tag"); }
  static std::strong_ordering compare(vorn::Bytes a, vorn::Bytes b) { return vorn::compare_bytes(a, b); }
};

// "pemu_blobs::HashAndFormat": the 32 hash bytes, then the format index (0 raw, 1 hash sequence).
struct HashAndFormatValue {
  using value_type = HashAndFormat;
  static vorn::Width fixed_width() { return 33; }
  static std::array<uint8_t, 33> as_bytes(const HashAndFormat& v);
  static std::expected<HashAndFormat, vorn::StorageError> from_bytes(vorn::Bytes b);
  static vorn::TypeName type_name() { return vorn::TypeName::create("pemu_blobs::HashAndFormat"); }
};

// "EntryState": the stored form's compact serialisation; bytes after the value are ignored.
struct EntryStateValue {
  using value_type = StoredEntryState;
  static vorn::Width fixed_width() { return std::nullopt; }
  static std::expected<std::vector<uint8_t>, vorn::StorageError> as_bytes(const StoredEntryState& s);
  static std::expected<StoredEntryState, vorn::StorageError> from_bytes(vorn::Bytes b);
  static vorn::TypeName type_name() { return vorn::TypeName::create("EntryState"); }
};

}  // namespace pemu::blobs::store::fs::meta
