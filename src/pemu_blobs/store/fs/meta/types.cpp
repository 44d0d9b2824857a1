// Byte forms of the metadata tables' keys and values.
#include "pemu_blobs/store/fs/meta/types.hpp"

#include <algorithm>

namespace pemu::blobs::store::fs::meta {

// Converts hashes, tag values and entry states between their in-memory and stored byte forms.
// Reading checks the stored bytes and reports a bad record as corruption, while an entry state
// that fails to encode is reported as a backend error. The length checks come before the
// fixed-size views, which require that many bytes to be present.
std::expected<Hash, vorn::StorageError> HashKey::from_bytes(vorn::Bytes b) {
  if (b.size() != Hash::kSize)
    return std::unexpected(vorn::StorageError::corrupted("hash of " + std::to_string(b.size()) + " bytes"));
  return Hash::from_bytes(b.first<Hash::kSize>());
}

std::array<uint8_t, 33> HashAndFormatValue::as_bytes(const HashAndFormat& v) {
  std::array<uint8_t, 33> out{};
  std::copy(v.hash.bytes().begin(), v.hash.bytes().end(), out.begin());
  out[32] = static_cast<uint8_t>(v.format);
  return out;
}

std::expected<HashAndFormat, vorn::StorageError> HashAndFormatValue::from_bytes(vorn::Bytes b) {
  if (b.size() != 33)
    return std::unexpected(vorn::StorageError::corrupted("hash and format of " + std::to_string(b.size()) + " bytes"));
  // Only 0 and 1 name a format; without this check the cast below would yield a BlobFormat outside
  // its named values.
  if (b[32] > 1) return std::unexpected(vorn::StorageError::corrupted("unknown blob format " + std::to_string(b[32])));
  return HashAndFormat{Hash::from_bytes(b.first<32>()), static_cast<BlobFormat>(b[32])};
}

std::expected<std::vector<uint8_t>, vorn::StorageError> EntryStateValue::as_bytes(const StoredEntryState& s) {
  std::vector<uint8_t> out;
  // Only a first allocation; the vector grows if the encoding is longer.
  out.reserve(16);
  base::codec::Writer w(out);
  if (auto ok = encode(w, s); !ok)
    return std::unexpected(vorn::StorageError::backend(base::AnyError("entry state cannot be encoded", base::AnyError(ok.error()))));
  return out;
}

std::expected<StoredEntryState, vorn::StorageError> EntryStateValue::from_bytes(vorn::Bytes b) {
  auto s = decode_entry_state(b);
  if (!s) return std::unexpected(vorn::StorageError::corrupted("entry state: " + s.error().to_string()));
  return std::move(*s);
}

}  // namespace pemu::blobs::store::fs::meta
