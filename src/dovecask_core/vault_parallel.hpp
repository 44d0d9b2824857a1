// Whole files sealed and read back on several threads at once: segments are sealed independently, so each
// thread (or export) takes a contiguous run of them and writes only its own slice of the output.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "base/secret.hpp"
#include "dovecask_core/crypto.hpp"
#include "dovecask_core/vault.hpp"
#include "pemu_blobs/api/blobs.hpp"

namespace dovecask::core::detail {

// Segments a part takes at least: below this a thread or an export of its own costs more than it saves.
inline constexpr uint64_t kSegmentsPerPart = 64;  // 4 MiB of plaintext
inline constexpr unsigned kMaxParts = 8;

// How many parts a file of `segments` segments is split into: one per kSegmentsPerPart segments, at most
// kMaxParts and the hardware's thread count, at least 1.
unsigned parallel_parts(uint64_t segments);
// The first segment of part k when `segments` segments are split into `parts` contiguous runs as evenly as
// they go; part_begin(segments, parts, parts) == segments.
uint64_t part_begin(uint64_t segments, unsigned parts, unsigned k);

// Runs body(k) for every k in [0, parts): body(0) on the calling thread, the others on threads of their own
// (inline when no thread can be started). Returns when every call has returned.
void run_parts(unsigned parts, const std::function<void(unsigned)>& body);

// The whole blob of `plaintext`: the sealer's header, then every segment, sealed in `parts` runs on as many
// threads. The same bytes as sealing the segments one after another with the same sealer.
std::expected<std::vector<uint8_t>, CryptoError> seal_blob(const SegmentSealer& sealer,
                                                           std::span<const uint8_t> plaintext, unsigned parts);

// The plaintext of blob `hash`, which the store holds whole at exactly dcb1_blob_size(plain_size) bytes and
// whose header `opener` was made from, read as `parts` concurrent verified exports of the chunks that hold them,
// each opening its segments straight into its slice of the result. Every export must hand over its whole range
// in order; a short, gapped or overlong one fails the read. On failure nothing of the plaintext is returned (the buffer is zeroed).
asio::awaitable<std::expected<base::SecretVec, VaultError>> read_blob_in_parts(pemu::blobs::api::Blobs blobs,
                                                                               pemu::blobs::Hash hash,
                                                                               SegmentOpener opener,
                                                                               uint64_t plain_size, unsigned parts);

}  // namespace dovecask::core::detail
