// Checksummed files: 32 bytes of BLAKE3 over the rest, then a value in the compact serialisation. Reading one
// empties it first, so a file of length 0 marks a value that was read and not written back (dirty).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <type_traits>
#include <vector>

#include "base/codec.hpp"
#include "pemu_blobs/api/error.hpp"

namespace pemu::blobs::store::fs {

// Writes hash and payload (the file is created with mode 0600, truncated when present) and syncs it fully.
std::expected<void, api::IoError> write_checksummed_payload(const std::filesystem::path& path,
                                                            std::span<const uint8_t> payload);
// Reads the whole file, truncates it to 0 and syncs that, then checks it: "File marked dirty" (empty), "File too
// short" (1 to 31 bytes), "Hash mismatch" (kind invalid data). The payload after the hash on success. A missing
// file gives the not-found error and is not created.
std::expected<std::vector<uint8_t>, api::IoError> read_checksummed_payload_and_truncate(
    const std::filesystem::path& path);

// The value's compact form behind its hash; a serialisation failure (kind other) writes nothing.
template <class T>
std::expected<void, api::IoError> write_checksummed(const std::filesystem::path& path, const T& value) {
  std::vector<uint8_t> payload;
  payload.reserve(128);
  base::codec::Writer w(payload);
  if constexpr (std::is_void_v<decltype(value.encode(w))>) {
    value.encode(w);
  } else {
    if (auto ok = value.encode(w); !ok)
      return std::unexpected(api::IoError(api::IoKind::Other, base::AnyError(ok.error())));
  }
  return write_checksummed_payload(path, payload);
}

// The value of a checksummed file (bytes after it are ignored); a value that does not decode is kind other.
template <class T>
std::expected<T, api::IoError> read_checksummed_and_truncate(const std::filesystem::path& path) {
  auto payload = read_checksummed_payload_and_truncate(path);
  if (!payload) return std::unexpected(std::move(payload.error()));
  base::codec::Reader r(*payload);
  auto v = T::decode(r);
  if (!v) return std::unexpected(api::IoError(api::IoKind::Other, base::AnyError(v.error())));
  return std::move(*v);
}

}  // namespace pemu::blobs::store::fs
