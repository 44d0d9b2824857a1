// A replica: one open document as this device holds it. Its capability, its subscribers and content-status
// callback (ReplicaInfo), and the operations that bring entries in: local writes and deletions, entries from
// peers one at a time, and the reconciliation step.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "pemu_docs/capability.hpp"
#include "pemu_docs/heads/author_heads.hpp"
#include "pemu_docs/ranger/ranger.hpp"
#include "pemu_docs/store/download_policy.hpp"
#include "pemu_docs/sync/event.hpp"

namespace pemu::docs::sync {

// Yields the status of a content blob on this device. Shared by every replica the document store opens.
using ContentStatusCallback = std::shared_ptr<const std::function<asio::awaitable<ContentStatus>(const Hash&)>>;

// The state of one open replica. A new one has the given capability, no subscribers and no callback.
struct ReplicaInfo {
  explicit ReplicaInfo(Capability cap) : capability(std::move(cap)) {}

  Capability capability;
  Subscribers subscribers;
  ContentStatusCallback content_status_cb;  // null: none
  // Set when the replica was closed while this info was still reachable; local writes are then refused.
  bool closed = false;

  NamespaceId namespace_id() const { return capability.id(); }
  // "ReplicaInfo { capability: .., subscribers: .., content_status_cb: ContentStatusCallback }"
  std::string debug() const;
};

enum class InsertErrorKind {
  Store,             // "storage error"; the store's error is the cause
  Validation,        // "validation failure"; the ValidationFailure is the cause
  NewerEntryExists,  // "A newer entry exists for either this entry's key or a prefix of the key."
  EntryIsEmpty,      // "Attempted to insert an empty entry"
  ReadOnly,          // "Attempted to insert to read only replica"
  Closed,            // "replica is closed"
  TimeDrift,         // "time drift": the system clock reads before 1970
};
std::string_view describe(InsertErrorKind kind);
struct InsertError : base::Error<InsertErrorKind> {
  using Error::Error;
  using enum InsertErrorKind;
  static InsertError validation(ValidationFailure f);
  static InsertError store(ranger::Error e) { return InsertError(Store, std::move(e)); }
  // Set for Validation.
  std::optional<ValidationFailure> failure;
  // "Store(..)", "Validation(InvalidEmptyEntry)", "NewerEntryExists", ...
  std::string debug() const;
};

// Asking a read-only replica for its namespace secret.
enum class ReadOnlyKind { ReadOnly };
std::string_view describe(ReadOnlyKind kind);  // "Replica allows read access only."
struct ReadOnly : base::Error<ReadOnlyKind> {
  ReadOnly() : Error(ReadOnlyKind::ReadOnly) {}
};

// The account of one reconciliation exchange, updated by every processed message.
struct SyncOutcome {
  // Per author, the newest timestamp among the received entries that passed validation.
  heads::AuthorHeads author_heads;
  // Entries received in items, valid or not.
  uint64_t entries_received = 0;
  // Entries sent in items, answers included.
  uint64_t entries_sent = 0;
  friend bool operator==(const SyncOutcome&, const SyncOutcome&) = default;
};

// What a replica needs of the document store for its namespace.
class ReplicaStore {
 public:
  virtual ~ReplicaStore() = default;
  // The namespace's entries, read and written through the store's open transaction.
  virtual ranger::Store& entries() = 0;
  // The public keys validation checks signatures with.
  virtual PublicKeyStore& keys() = 0;
  virtual ranger::Result<store::DownloadPolicy> download_policy() = 0;
};

// Microseconds since the Unix epoch; injected so that tests can stand the clock before 1970.
using TimeSource = std::function<std::expected<uint64_t, ClockError>()>;

// The store's view of one namespace paired with the replica's info, for the length of one operation. Nothing
// here waits for a subscriber: events are offered and a full channel makes its subscriber lagged.
class Replica {
 public:
  Replica(ReplicaStore& store, ReplicaInfo& info, TimeSource now = system_time_now)
      : store_(store), info_(info), now_(std::move(now)) {}

  NamespaceId id() const { return info_.namespace_id(); }
  ReplicaInfo& info() { return info_; }

  // Refuses, in this order: an empty entry, a closed replica, a read-only one; then signs, inserts and sends
  // LocalInsert. The result is the number of stored entries the new one removed.
  std::expected<size_t, InsertError> insert_local(std::span<const uint8_t> key, const Author& author,
                                                  const Hash& hash, uint64_t len);
  // Stores a deletion marker under `prefix`: removes the author's entries under it that are not newer.
  std::expected<size_t, InsertError> delete_prefix(std::span<const uint8_t> prefix, const Author& author);
  // An entry received on its own from a peer: the empty-entry rule, validation with both signatures, insertion.
  std::expected<size_t, InsertError> insert_remote(const SignedEntry& entry, const PeerId& from,
                                                   ContentStatus remote_status);
  // Validation, newer-wins insertion and the event. A closed replica takes nothing.
  std::expected<size_t, InsertError> insert_entry(const SignedEntry& entry, const InsertOrigin& origin);

  // The namespace secret, or ReadOnly for a read capability.
  std::expected<std::reference_wrapper<const NamespaceSecret>, ReadOnly> secret() const;

  // The first reconciliation message of an exchange.
  ranger::Result<ranger::Message> sync_initial_message();
  // Runs one received message through reconciliation: valid entries are stored and announced, `outcome` is
  // updated, and the answer (none: nothing to send) comes back. On failure the counts and entries already
  // taken stay.
  asio::awaitable<ranger::Result<std::optional<ranger::Message>>> sync_process_message(ranger::Message message,
                                                                                       PeerId from,
                                                                                       SyncOutcome& outcome);

 private:
  ReplicaStore& store_;
  ReplicaInfo& info_;
  TimeSource now_;
};

}  // namespace pemu::docs::sync
