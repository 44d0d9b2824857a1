// Validation of many entries received from one peer at once: the same checks as validate_entry, entry by entry,
// with the signatures of a large batch verified on several threads.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "pemu_docs/sync.hpp"
#include "pemu_docs/sync/event.hpp"

namespace pemu::docs::sync {

// Entries per thread below which a batch is not split further (a thread costs about as much as a few
// verifications).
inline constexpr size_t kMinEntriesPerThread = 64;

// Threads a batch of `entries` entries is verified on: 1 for small batches, at most `max_threads`
// (0: the machine's hardware threads, capped at 8).
unsigned validation_threads(size_t entries, unsigned max_threads = 0);

// One verdict per entry, in order: non-zero when validate_entry(now, keys, ns, entry, SyncOrigin{from, status})
// succeeds. `keys` is asked on the calling thread only, once per distinct id of the entries in `ns`; the
// verifications run on up to `max_threads` threads (see validation_threads), which are joined before this
// returns. An entry whose check could not run (no memory) counts as invalid.
std::vector<uint8_t> validate_entries(uint64_t now, PublicKeyStore& keys, const NamespaceId& ns,
                                      std::span<const std::pair<SignedEntry, ContentStatus>* const> entries,
                                      const PeerId& from, unsigned max_threads = 0);

}  // namespace pemu::docs::sync
