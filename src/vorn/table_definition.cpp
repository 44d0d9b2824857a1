// Stored table definitions: encoding, checked decoding, and the checks made when a table is opened.
#include "vorn/table_definition.hpp"

#include <string>

#include "base/endian.hpp"

namespace vorn {

namespace {

// Callers check that a 32-bit field's value fits before it is written.
void put_u32(std::vector<uint8_t>& out, uint64_t v) {
  // The cast keeps only the low 32 bits. The range check on widths, alignments and the key name's
  // stored length sits in from_parts, while values read by from_bytes come from 32-bit fields and
  // fit already.
  const auto b = base::endian::to_le(static_cast<uint32_t>(v));
  out.insert(out.end(), b.begin(), b.end());
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  const auto b = base::endian::to_le(v);
  out.insert(out.end(), b.begin(), b.end());
}
// There is no bounds check here: the caller must know that at + 4 bytes exist. from_bytes meets
// this with its single size test up front, since each offset it passes lies inside the fixed part.
uint32_t get_u32(Bytes b, size_t at) { return base::endian::load_le<uint32_t>(b.subspan(at, 4).data()); }
uint64_t get_u64(Bytes b, size_t at) { return base::endian::load_le<uint64_t>(b.subspan(at, 8).data()); }

std::expected<TypeName, StorageError> stored_name(Bytes b, std::string_view which) {
  // The name's own decoding error is rewrapped with "key" or "value" in front, so the message
  // tells which of the two names in a definition was damaged.
  auto name = TypeName::from_bytes(b);
  if (!name)
    return std::unexpected(StorageError::corrupted("Table definition " + std::string(which) + " type name: " +
                                                   name.error().corrupted_text()));
  return name;
}

}  // namespace

std::expected<InternalTableDefinition, StorageError> InternalTableDefinition::from_parts(
    TableKind kind, std::optional<BtreeHeader> root, uint64_t length, Width key_width, Width value_width,
    uint64_t key_alignment, uint64_t value_alignment, TypeName key_type, TypeName value_type) {
  // An absent width counts as 0 and so passes. The extra 1 is the classification byte stored
  // before the name's text: "u64" has a stored length of 4. The value name is not tested because
  // its length is never written. With several oversized fields, the first in this list is the one
  // reported.
  for (uint64_t v : {key_width.value_or(0), value_width.value_or(0), key_alignment, value_alignment,
                     uint64_t{1} + key_type.name.size()})
    if (v > MAX_FIELD) return std::unexpected(StorageError::value_too_large(v, MAX_FIELD));
  InternalTableDefinition d;
  d.kind_ = kind;
  d.root_ = root;
  d.length_ = length;
  d.key_width_ = key_width;
  d.value_width_ = value_width;
  d.key_alignment_ = key_alignment;
  d.value_alignment_ = value_alignment;
  d.key_type_ = std::move(key_type);
  d.value_type_ = std::move(value_type);
  return d;
}

std::expected<InternalTableDefinition, TableError> InternalTableDefinition::create(TableKind kind,
                                                                                    std::optional<BtreeHeader> root,
                                                                                    uint64_t length,
                                                                                    const TableTypes& types) {
  // Both alignments are fixed at 1 because check_match_untyped refuses a definition with any other
  // alignment.
  auto def = from_parts(kind, root, length, types.key_width, types.value_width, 1, 1, types.key, types.value);
  if (!def) return std::unexpected(TableError(std::move(def.error())));
  return std::move(*def);
}

std::expected<void, TableError> InternalTableDefinition::check_match(TableKind kind, std::string_view table,
                                                                     const TableTypes& types) const {
  // Kind and alignments go first, so a multimap table opened as a normal one is reported as that
  // even when its types differ too.
  if (auto ok = check_match_untyped(kind, table); !ok) return ok;
  return check_types(types.key, types.key_width, types.value, types.value_width, kind, table);
}

std::vector<uint8_t> InternalTableDefinition::as_bytes() const {
  const std::vector<uint8_t> key_name = key_type_.to_bytes();
  const std::vector<uint8_t> value_name = value_type_.to_bytes();
  std::vector<uint8_t> out;
  out.reserve(FIXED_SIZE + key_name.size() + value_name.size());
  out.push_back(static_cast<uint8_t>(kind_));
  put_u64(out, length_);
  if (root_) {
    out.push_back(1);
    const auto h = root_->to_le_bytes();
    out.insert(out.end(), h.begin(), h.end());
  } else {
    out.push_back(0);
    // Zeros fill the header's 32 bytes so that the later fields keep their offsets: the key width
    // flag is at byte 42 with or without a root.
    out.insert(out.end(), BtreeHeader::SERIALIZED_SIZE, uint8_t{0});
  }
  // The flag is what separates a type of fixed width 0 from one with no fixed width, as both write
  // 0 in the four width bytes.
  out.push_back(key_width_ ? 1 : 0);
  put_u32(out, key_width_.value_or(0));
  out.push_back(value_width_ ? 1 : 0);
  put_u32(out, value_width_.value_or(0));
  put_u32(out, key_alignment_);
  put_u32(out, value_alignment_);
  // Only the key name's length is stored. The value name starts at FIXED_SIZE plus this length and
  // takes the rest, so nothing may be appended after it.
  put_u32(out, key_name.size());
  out.insert(out.end(), key_name.begin(), key_name.end());
  out.insert(out.end(), value_name.begin(), value_name.end());
  return out;
}

std::expected<InternalTableDefinition, StorageError> InternalTableDefinition::from_bytes(Bytes b) {
  // The 2 stands for the classification bytes of two empty names, making 66 the smallest size.
  // Passing this test is what keeps every fixed-offset read below within the buffer.
  if (b.size() < FIXED_SIZE + 2)
    return std::unexpected(StorageError::corrupted("Table definition too short: " + std::to_string(b.size()) +
                                                   " bytes"));
  InternalTableDefinition d;
  switch (b[0]) {
    case 3:
      d.kind_ = TableKind::Normal;
      break;
    case 4:
      d.kind_ = TableKind::Multimap;
      break;
    default:
      return std::unexpected(StorageError::corrupted("Unknown table kind: " + std::to_string(b[0])));
  }
  // Offsets mirror the write order in as_bytes: length at 1, root flag at 9, header at 10 to 41,
  // key width at 42, value width at 47, alignments at 52 and 56, key name length at 60. Moving a
  // field means changing both methods.
  d.length_ = get_u64(b, 1);
  // Any non-zero flag byte means present.
  if (b[9] != 0) d.root_ = BtreeHeader::from_le_bytes(b.subspan<10, BtreeHeader::SERIALIZED_SIZE>());
  // With a zero flag the four width bytes are ignored, whatever they hold. as_bytes writes them
  // back as zeros, so re-encoding a parsed definition need not give the same bytes.
  if (b[42] != 0) d.key_width_ = get_u32(b, 43);
  if (b[47] != 0) d.value_width_ = get_u32(b, 48);
  d.key_alignment_ = get_u32(b, 52);
  d.value_alignment_ = get_u32(b, 56);
  const uint64_t n = get_u32(b, 60);
  const Bytes names = b.subspan(FIXED_SIZE);
  // Each name needs at least its classification byte. With 9 name bytes, n may be 1 to 8; 9 would
  // leave nothing for the value name. This must come before the two slices below, which rely on n
  // being in range.
  if (n == 0 || n >= names.size())
    return std::unexpected(StorageError::corrupted("Table definition key type name length " + std::to_string(n) +
                                                   " does not fit " + std::to_string(names.size()) + " bytes"));
  auto key = stored_name(names.first(n), "key");
  if (!key) return std::unexpected(std::move(key.error()));
  auto value = stored_name(names.subspan(n), "value");
  if (!value) return std::unexpected(std::move(value.error()));
  d.key_type_ = std::move(*key);
  d.value_type_ = std::move(*value);
  return d;
}

std::expected<void, TableError> InternalTableDefinition::check_match_untyped(TableKind kind,
                                                                             std::string_view table) const {
  if (kind_ == TableKind::Multimap && kind == TableKind::Normal)
    return std::unexpected(TableError::is_multimap(table));
  if (kind_ == TableKind::Normal && kind == TableKind::Multimap)
    return std::unexpected(TableError::is_not_multimap(table));
  // The caller's types are unknown at this point, so the error carries the stored name;
  // check_types passes the caller's name instead.
  if (key_alignment_ != 1)
    return std::unexpected(TableError::definition_changed(key_type_, key_alignment_, key_width_));
  if (value_alignment_ != 1)
    return std::unexpected(TableError::definition_changed(value_type_, value_alignment_, value_width_));
  return {};
}

std::expected<void, TableError> InternalTableDefinition::check_types(const TypeName& key, Width key_width,
                                                                     const TypeName& value, Width value_width,
                                                                     TableKind, std::string_view table) const {
  const TypeName stored_key = private_key_type();
  const TypeName stored_value = private_value_type();
  // The order of arguments matters: requested name first, stored name second. This is acceptance
  // rather than equality, which lets a legacy stored spelling of a type still open.
  if (!type_name_accepts(key, stored_key) || !type_name_accepts(value, stored_value))
    return std::unexpected(TableError::type_mismatch(table, stored_key, stored_value, key, value));
  // Widths compare as optionals, so a stored width of 0 does not match a type without a fixed
  // width.
  if (key_width_ != key_width) return std::unexpected(TableError::definition_changed(key, key_alignment_, key_width_));
  if (value_width_ != value_width)
    return std::unexpected(TableError::definition_changed(value, value_alignment_, value_width_));
  return {};
}

}  // namespace vorn
