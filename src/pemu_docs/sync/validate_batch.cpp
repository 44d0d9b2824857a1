// Batch validation of received entries: keys looked up once on the calling thread, chunks checked in order on
// worker threads and on the caller's thread when it gets ahead of them.
#include "pemu_docs/sync/validate_batch.hpp"

#include <algorithm>
#include <exception>

namespace pemu::docs::sync {

unsigned validation_threads(size_t entries, unsigned max_threads) {
  if (max_threads == 0) max_threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  if (entries < 2 * kMinEntriesPerThread) return 0;
  return static_cast<unsigned>(std::min<size_t>(max_threads, entries / kMinEntriesPerThread));
}

void EntryValidation::Keys::resolve(PublicKeyStore& keys, const std::array<uint8_t, 32>& id) {
  if (!answers_.contains(id)) answers_.emplace(id, keys.public_key(id));
}

std::expected<pemu_base::PublicKey, pemu_base::KeyParsingError> EntryValidation::Keys::public_key(
    std::span<const uint8_t, 32> id) {
  std::array<uint8_t, 32> k;
  std::ranges::copy(id, k.begin());
  auto it = answers_.find(k);
  // Every id validate_entry asks for was resolved; anything else is refused rather than looked up here.
  if (it == answers_.end())
    return std::unexpected(pemu_base::KeyParsingError(pemu_base::KeyParsingErrorKind::InvalidKeyData));
  return it->second;
}

EntryValidation::EntryValidation(uint64_t now, PublicKeyStore& keys, const NamespaceId& ns,
                                 std::span<const Received* const> entries, const PeerId& from, unsigned max_threads)
    : now_(now), ns_(ns), entries_(entries), from_(from), verdicts_(entries.size(), 0),
      chunks_((entries.size() + kValidationChunk - 1) / kValidationChunk, Chunk::Waiting) {
  // The ids validate_entry looks up: those of entries in the namespace (others fail before any lookup).
  for (const Received* e : entries_) {
    if (e->first.namespace_id() != ns_) continue;
    keys_.resolve(keys, e->first.namespace_id().as_bytes());
    keys_.resolve(keys, e->first.author().as_bytes());
  }
  const unsigned threads = validation_threads(entries_.size(), max_threads);
  workers_.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::exception&) {
      break;  // the chunks left over are checked by the workers started and by the caller
    }
  }
}

EntryValidation::~EntryValidation() {
  {
    std::lock_guard g(mu_);
    stop_ = true;
  }
  for (auto& w : workers_) w.join();
}

bool EntryValidation::claim(size_t& chunk) {
  if (stop_ || next_ >= chunks_.size()) return false;
  chunk = next_;
  chunks_[chunk] = Chunk::Running;
  while (next_ < chunks_.size() && chunks_[next_] != Chunk::Waiting) ++next_;
  return true;
}

void EntryValidation::check_chunk(size_t chunk) noexcept {
  const size_t end = std::min(entries_.size(), (chunk + 1) * kValidationChunk);
  for (size_t i = chunk * kValidationChunk; i < end; ++i) {
    try {
      const Received& e = *entries_[i];
      verdicts_[i] = validate_entry(now_, keys_, ns_, e.first, SyncOrigin{from_, e.second}).has_value() ? 1 : 0;
    } catch (...) {
      verdicts_[i] = 0;
    }
  }
  std::lock_guard g(mu_);
  chunks_[chunk] = Chunk::Done;
  done_.notify_all();
}

void EntryValidation::work() {
  for (;;) {
    size_t chunk = 0;
    {
      std::lock_guard g(mu_);
      if (!claim(chunk)) return;
    }
    check_chunk(chunk);
  }
}

bool EntryValidation::valid(size_t i) {
  const size_t chunk = i / kValidationChunk;
  std::unique_lock g(mu_);
  if (chunks_[chunk] == Chunk::Waiting) {
    // No worker has started it: check it here rather than wait (also the way on when no worker could start).
    chunks_[chunk] = Chunk::Running;
    while (next_ < chunks_.size() && chunks_[next_] != Chunk::Waiting) ++next_;
    g.unlock();
    check_chunk(chunk);
    g.lock();
  }
  done_.wait(g, [&] { return chunks_[chunk] == Chunk::Done; });
  return verdicts_[i] != 0;
}

std::vector<uint8_t> EntryValidation::all() {
  for (size_t c = 0; c < chunks_.size(); ++c) (void)valid(c * kValidationChunk);
  std::lock_guard g(mu_);
  return verdicts_;
}

std::vector<uint8_t> validate_entries(uint64_t now, PublicKeyStore& keys, const NamespaceId& ns,
                                      std::span<const Received* const> entries, const PeerId& from,
                                      unsigned max_threads) {
  EntryValidation v(now, keys, ns, entries, from, max_threads);
  return v.all();
}

}  // namespace pemu::docs::sync
