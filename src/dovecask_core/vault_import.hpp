// Storing a large file as a stream of sealed pieces: the store writes each piece while the next is sealed, so
// neither the whole ciphertext nor a buffer of its size is ever held.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "dovecask_core/crypto.hpp"
#include "dovecask_core/vault.hpp"
#include "pemu_blobs/api/store.hpp"

namespace dovecask::core::detail {

// Segments sealed into one piece of the stream (about 1 MiB of ciphertext).
inline constexpr uint64_t kStreamSegments = 16;

// The blob of `plaintext` sealed by `sealer` (its header, then every segment: the bytes seal_blob gives),
// imported into `store` as one byte stream of pieces of `piece_segments` segments, and tagged `tag` before the
// import's temp tag goes. Pieces are sealed on the calling thread between suspensions, into a few buffers that
// are reused once the store has written them. Returns when the store has committed the blob and the tag.
asio::awaitable<std::expected<pemu::blobs::HashAndFormat, VaultError>> import_sealed_stream(
    const pemu::blobs::api::Store& store, const SegmentSealer& sealer, std::span<const uint8_t> plaintext,
    std::string tag, uint64_t piece_segments = kStreamSegments);

}  // namespace dovecask::core::detail
