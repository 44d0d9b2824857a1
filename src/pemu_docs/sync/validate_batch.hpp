// Validation of many entries received from one peer at once: the same checks as validate_entry, entry by entry,
// with the signatures of a large batch verified on worker threads while the caller goes on with the verdicts
// that are already known (storing the entries that passed, in order).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "pemu_docs/sync.hpp"
#include "pemu_docs/sync/event.hpp"

namespace pemu::docs::sync {

// Entries per thread below which a batch is not split further (a thread costs about as much as a few
// verifications), and the size of the chunks the threads take in order.
inline constexpr size_t kMinEntriesPerThread = 64;
inline constexpr size_t kValidationChunk = 64;

// Worker threads a batch of `entries` entries is verified on: none for small batches, at most `max_threads`
// (0: the machine's hardware threads, capped at 8).
unsigned validation_threads(size_t entries, unsigned max_threads = 0);

using Received = std::pair<SignedEntry, ContentStatus>;

// The verdicts of one batch: entry i is valid when validate_entry(now, keys, ns, entry, SyncOrigin{from, status})
// succeeds. `keys` is asked on the constructing thread only, once per distinct id of the entries in `ns`; the
// checks start at once on worker threads, chunk by chunk in order, and the caller's thread takes a chunk no
// worker has started when it asks for a verdict in it. An entry whose check could not run (no memory) is invalid.
// `entries` must outlive this object; destruction stops the workers and waits for them.
class EntryValidation {
 public:
  EntryValidation(uint64_t now, PublicKeyStore& keys, const NamespaceId& ns, std::span<const Received* const> entries,
                  const PeerId& from, unsigned max_threads = 0);
  ~EntryValidation();
  EntryValidation(const EntryValidation&) = delete;
  EntryValidation& operator=(const EntryValidation&) = delete;

  size_t size() const { return entries_.size(); }
  // Entry i's verdict, waiting for it if a worker is still on its chunk. requires: i < size(); one calling thread.
  bool valid(size_t i);
  // Every verdict, in order.
  std::vector<uint8_t> all();

 private:
  // The answers of the caller's key store for the ids of the batch; read-only once built.
  class Keys final : public PublicKeyStore {
   public:
    void resolve(PublicKeyStore& keys, const std::array<uint8_t, 32>& id);
    std::expected<pemu_base::PublicKey, pemu_base::KeyParsingError> public_key(std::span<const uint8_t, 32> id) override;

   private:
    std::map<std::array<uint8_t, 32>, std::expected<pemu_base::PublicKey, pemu_base::KeyParsingError>> answers_;
  };
  enum class Chunk : uint8_t { Waiting, Running, Done };

  // Takes the next waiting chunk; false when none is left or stop_ is set. requires: mu_ held.
  bool claim(size_t& chunk);
  void check_chunk(size_t chunk) noexcept;
  void work();

  const uint64_t now_;
  const NamespaceId ns_;
  const std::span<const Received* const> entries_;
  const PeerId from_;
  Keys keys_;
  std::vector<uint8_t> verdicts_;  // entry i's is written by the thread that checks its chunk, before Done

  std::mutex mu_;
  std::condition_variable done_;
  std::vector<Chunk> chunks_;  // guarded by mu_
  size_t next_ = 0;            // the first chunk no thread has claimed; guarded by mu_
  bool stop_ = false;          // guarded by mu_
  std::vector<std::thread> workers_;
};

// Every verdict of a batch at once (EntryValidation::all).
std::vector<uint8_t> validate_entries(uint64_t now, PublicKeyStore& keys, const NamespaceId& ns,
                                      std::span<const Received* const> entries, const PeerId& from,
                                      unsigned max_threads = 0);

}  // namespace pemu::docs::sync
