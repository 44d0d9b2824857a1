// Batch validation of received entries: keys looked up once on the calling thread, checks split over threads.
#include "pemu_docs/sync/validate_batch.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <thread>

namespace pemu::docs::sync {

namespace {

using Received = std::pair<SignedEntry, ContentStatus>;
using KeyAnswer = std::expected<pemu_base::PublicKey, pemu_base::KeyParsingError>;

// The answers of the caller's key store for a fixed set of ids, read-only once built, so that several threads
// can read it at once. An id it was not built with is refused (it cannot be asked of the caller's store here).
class ResolvedKeys final : public PublicKeyStore {
 public:
  void resolve(PublicKeyStore& keys, const std::array<uint8_t, 32>& id) {
    if (!answers_.contains(id)) answers_.emplace(id, keys.public_key(id));
  }
  KeyAnswer public_key(std::span<const uint8_t, 32> id) override {
    std::array<uint8_t, 32> k;
    std::ranges::copy(id, k.begin());
    auto it = answers_.find(k);
    if (it == answers_.end())
      return std::unexpected(pemu_base::KeyParsingError(pemu_base::KeyParsingErrorKind::InvalidKeyData));
    return it->second;
  }

 private:
  std::map<std::array<uint8_t, 32>, KeyAnswer> answers_;
};

// Checks entries [begin, end) into the verdicts of the same positions. Never throws: an entry whose check
// failed to run stays invalid (0).
void check_range(uint64_t now, ResolvedKeys& keys, const NamespaceId& ns, std::span<const Received* const> entries,
                 const PeerId& from, std::vector<uint8_t>& verdicts, size_t begin, size_t end) noexcept {
  for (size_t i = begin; i < end; ++i) {
    try {
      const Received& e = *entries[i];
      verdicts[i] = validate_entry(now, keys, ns, e.first, SyncOrigin{from, e.second}).has_value() ? 1 : 0;
    } catch (...) {
      verdicts[i] = 0;
    }
  }
}

}  // namespace

unsigned validation_threads(size_t entries, unsigned max_threads) {
  if (max_threads == 0) max_threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  const size_t by_size = std::max<size_t>(1, entries / kMinEntriesPerThread);
  return static_cast<unsigned>(std::min<size_t>(max_threads, by_size));
}

std::vector<uint8_t> validate_entries(uint64_t now, PublicKeyStore& keys, const NamespaceId& ns,
                                      std::span<const Received* const> entries, const PeerId& from,
                                      unsigned max_threads) {
  std::vector<uint8_t> verdicts(entries.size(), 0);
  // The ids validate_entry looks up: those of entries in the namespace (others fail before any lookup).
  ResolvedKeys resolved;
  for (const Received* e : entries) {
    if (e->first.namespace_id() != ns) continue;
    resolved.resolve(keys, e->first.namespace_id().as_bytes());
    resolved.resolve(keys, e->first.author().as_bytes());
  }

  const unsigned threads = validation_threads(entries.size(), max_threads);
  const size_t per = (entries.size() + threads - 1) / threads;
  std::vector<std::thread> workers;
  workers.reserve(threads);
  // Chunks after the first go to their own threads; the calling thread takes the first chunk, and every chunk
  // whose thread could not be started.
  for (unsigned t = 1; t < threads; ++t) {
    const size_t begin = t * per, end = std::min(entries.size(), begin + per);
    if (begin >= end) break;
    try {
      workers.emplace_back([&, begin, end] { check_range(now, resolved, ns, entries, from, verdicts, begin, end); });
    } catch (const std::exception&) {
      check_range(now, resolved, ns, entries, from, verdicts, begin, end);
    }
  }
  check_range(now, resolved, ns, entries, from, verdicts, 0, std::min(entries.size(), per));
  for (auto& w : workers) w.join();
  return verdicts;
}

}  // namespace pemu::docs::sync
