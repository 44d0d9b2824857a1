// The registry one open database shares among its transactions: transaction ids, the single write slot,
// references to committed transactions (live reads, persistent savepoints, pending non-durable commits),
// the savepoint registry and a close of the database that waits for the live write transaction.
#pragma once

#include <compare>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <type_traits>
#include <utility>

#include "vorn/error.hpp"
#include "vorn/transaction_id.hpp"
#include "vorn/tree_store/page_store/fatal.hpp"

namespace vorn {

struct SavepointId {
  uint64_t value = 0;
  friend auto operator<=>(const SavepointId&, const SavepointId&) = default;
};

enum class WriteSlotKind : uint8_t { Free, Initializing, Live, Finalizing };

struct WriteSlotState {
  WriteSlotKind kind = WriteSlotKind::Free;
  TransactionId id;  // meaningful while Live
  friend bool operator==(const WriteSlotState&, const WriteSlotState&) = default;
};

class TransactionTracker;

// A close of the database deferred until the live write transaction ends. The thread that frees the write
// slot runs it, after the tracker's lock is released, with that slot's tracker; its errors are its own to drop.
using DeferredClose = std::function<void(TransactionTracker&)>;

namespace detail {
template <class R>
struct is_storage_result : std::false_type {};
template <class T>
struct is_storage_result<std::expected<T, StorageError>> : std::true_type {};

template <class R>
auto as_storage_result(R&& r) {
  using D = std::remove_cvref_t<R>;
  if constexpr (is_storage_result<D>::value)
    return D(std::forward<R>(r));
  else
    return std::expected<D, StorageError>(std::forward<R>(r));
}

// The page store's header lock, taken exclusively where its lock takes a mode.
template <class M>
auto lock_header_of(M& m) {
  if constexpr (requires { m.lock_header(true); })
    return as_storage_result(m.lock_header(true));
  else
    return as_storage_result(m.lock_header());
}

template <class M>
auto latest_snapshot_of(M& m) {
  return as_storage_result(m.latest_committed_snapshot());
}

// A snapshot names its commit as `transaction_id` or as `id`.
template <class S>
TransactionId snapshot_transaction_id(const S& s) {
  if constexpr (requires { s.transaction_id; })
    return TransactionId(s.transaction_id);
  else
    return TransactionId(s.id);
}
}  // namespace detail

// What the tracker asks of the page store: its header lock (`lock_header()` or `lock_header(exclusive)`), the
// newest commit (`latest_committed_snapshot()`, a snapshot with `transaction_id` or `id`), and the locking of
// a transaction for other processes. The first two may answer plainly or as std::expected<_, StorageError>.
template <class M>
concept TrackedPageStore = requires(M& m, TransactionId id) {
  detail::lock_header_of(m);
  { detail::snapshot_transaction_id(*detail::latest_snapshot_of(m)) } -> std::same_as<TransactionId>;
  { m.lock_mp_transaction(id) } -> std::same_as<std::expected<void, StorageError>>;
  m.unlock_mp_transaction(id);
};

template <TrackedPageStore M>
using SnapshotOf = std::remove_cvref_t<decltype(*detail::latest_snapshot_of(std::declval<M&>()))>;

// Thread-safe: one mutex guards all state; each operation holds it only for its own steps, except
// take_write_slot, which waits on `write_slot_available` (releasing the mutex) until the slot is Free.
// Lock order: the page store's header lock before this mutex; the tracker never takes the header lock while
// holding its own. Invariant violations (slot states, reference counts) are fatal internal errors.
class TransactionTracker {
 public:
  // `last_transaction_id`: the last committed id plus 1.
  explicit TransactionTracker(TransactionId last_transaction_id);
  TransactionTracker(const TransactionTracker&) = delete;
  TransactionTracker& operator=(const TransactionTracker&) = delete;

  // --- write slot and ids ---
  void take_write_slot();
  // requires Initializing; the new id is max(last, floor) + 1 and the slot becomes Live with it.
  TransactionId issue_write_transaction_id(TransactionId floor);
  // requires Live with `current` and new_id == last + 1.
  void reserve_transaction_id(TransactionId new_id, TransactionId current);
  void begin_finalizing();  // requires Live
  // requires Initializing or Finalizing; frees the slot, wakes one waiter, hands back a deferred close.
  DeferredClose end_write_transaction();
  // When the slot is not Free, keeps `close` (replacing an earlier one) and answers true.
  bool defer_close_if_write_transaction_live(DeferredClose close);

  // --- read transactions ---
  // Under the header lock and then the tracker's lock: the newest snapshot, with one more local reference to
  // its id. A poisoned tracker lock is StorageError::LockPoisoned.
  template <TrackedPageStore M>
  std::expected<SnapshotOf<M>, StorageError> register_read_transaction(M& mem);
  template <TrackedPageStore M>
  void deallocate_read_transaction(M& mem, TransactionId id);

  // --- savepoints ---
  void restore_savepoint_counter_state(SavepointId id);
  // Makes the registry of persistent savepoints equal to `stored` (savepoint id -> preserved transaction).
  std::expected<void, StorageError> sync_persistent_savepoints(const std::map<SavepointId, TransactionId>& stored);
  bool any_savepoint_exists() const;
  std::optional<std::pair<SavepointId, TransactionId>> oldest_savepoint_excluding(
      const std::set<SavepointId>& excluded) const;
  // The references the savepoints held stay.
  void invalidate_savepoints(std::span<const SavepointId> ids);
  void remove_savepoint_registration(SavepointId id);
  void deallocate_persistent_savepoint(SavepointId savepoint, TransactionId transaction);

  // --- non-durable commits ---
  template <TrackedPageStore M>
  std::expected<void, StorageError> register_non_durable_commit(M& mem, TransactionId commit,
                                                                TransactionId durable_ancestor, bool unprocessed);
  template <TrackedPageStore M>
  void clear_pending_non_durable_commits(M& mem);
  bool is_unprocessed_non_durable_commit(TransactionId id) const;
  std::optional<TransactionId> oldest_unprocessed_non_durable_commit() const;
  void mark_non_durable_freed_pages_processed(TransactionId id);
  void mark_non_durable_freed_pages_processed(std::span<const TransactionId> ids);
  std::optional<TransactionId> oldest_live_read_nondurable_transaction() const;

  // --- reclaiming pages ---
  std::optional<TransactionId> oldest_local_referenced_transaction() const;

  // --- inspection ---
  WriteSlotState write_slot_state() const;
  TransactionId last_transaction_id() const;
  SavepointId next_savepoint_id() const;
  uint64_t local_reference_count(TransactionId id) const;
  uint64_t persistent_reference_count(TransactionId id) const;
  // The transaction a valid savepoint preserves.
  std::optional<TransactionId> savepoint_transaction(SavepointId id) const;
  bool is_persistent_savepoint(SavepointId id) const;
  bool has_deferred_close() const;

 private:
  struct Registration {
    uint64_t number = 0;
    TransactionId transaction;
  };
  struct State {
    WriteSlotState write_slot;
    SavepointId next_savepoint_id;
    uint64_t registration_counter = 0;
    std::map<TransactionId, uint64_t> local_references;
    std::map<TransactionId, uint64_t> persistent_references;
    TransactionId last_transaction_id;
    std::map<SavepointId, Registration> valid_savepoints;
    std::set<SavepointId> persistent_savepoints;
    std::map<TransactionId, TransactionId> pending_non_durable_commits;
    std::set<TransactionId> unprocessed_non_durable_commits;
    DeferredClose deferred_close;
  };

  // The held mutex. Leaving a critical section by an exception marks the lock poisoned.
  class Locked {
   public:
    explicit Locked(const TransactionTracker& t)
        : tracker_(&t), lock_(t.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Locked(Locked&&) = default;
    ~Locked() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) tracker_->poisoned_ = true;
    }
    std::unique_lock<std::mutex>& lock() { return lock_; }

   private:
    const TransactionTracker* tracker_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Fatal when the lock was poisoned.
  Locked lock() const;
  std::expected<Locked, StorageError> try_lock(SourceLocation at) const;

  uint64_t persistent_count(TransactionId id) const;
  template <class M>
  std::expected<void, StorageError> add_local_reference(M& mem, TransactionId id);
  template <class M>
  void remove_local_reference(M& mem, TransactionId id);
  void check_local_vs_persistent(uint64_t local, TransactionId id) const;
  void dereference_persistent_savepoint(TransactionId id);
  void remove_registration_locked(SavepointId id);

  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;  // guarded by mutex_
  std::condition_variable write_slot_available_;
  State state_;  // guarded by mutex_
};

// --- templates (page store calls) ---------------------------------------------------------------------------

template <class M>
std::expected<void, StorageError> TransactionTracker::add_local_reference(M& mem, TransactionId id) {
  uint64_t& count = state_.local_references[id];
  ++count;
  const uint64_t local = count;
  check_local_vs_persistent(local, id);
  if (local - persistent_count(id) == 1) {
    if (auto ok = mem.lock_mp_transaction(id); !ok) {
      if (--state_.local_references[id] == 0) state_.local_references.erase(id);
      return std::unexpected(std::move(ok.error()));
    }
  }
  return {};
}

template <class M>
void TransactionTracker::remove_local_reference(M& mem, TransactionId id) {
  auto it = state_.local_references.find(id);
  if (it == state_.local_references.end()) fatal("removing a reference to an unreferenced transaction");
  const uint64_t remaining = --it->second;
  if (remaining == 0) state_.local_references.erase(it);
  const uint64_t persistent = persistent_count(id);
  if (remaining < persistent) fatal("persistent savepoint references exceed the reads they are a subset of");
  if (remaining == persistent) (void)mem.unlock_mp_transaction(id);
}

template <TrackedPageStore M>
std::expected<SnapshotOf<M>, StorageError> TransactionTracker::register_read_transaction(M& mem) {
  auto header = detail::lock_header_of(mem);
  if (!header) return std::unexpected(std::move(header.error()));
  auto locked = try_lock(SourceLocation::current());
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto snapshot = detail::latest_snapshot_of(mem);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (auto ok = add_local_reference(mem, detail::snapshot_transaction_id(*snapshot)); !ok)
    return std::unexpected(std::move(ok.error()));
  return std::move(*snapshot);
  // `locked` is released before `header`.
}

template <TrackedPageStore M>
void TransactionTracker::deallocate_read_transaction(M& mem, TransactionId id) {
  auto locked = lock();
  remove_local_reference(mem, id);
}

template <TrackedPageStore M>
std::expected<void, StorageError> TransactionTracker::register_non_durable_commit(M& mem, TransactionId commit,
                                                                                  TransactionId durable_ancestor,
                                                                                  bool unprocessed) {
  auto header = detail::lock_header_of(mem);
  if (!header) return std::unexpected(std::move(header.error()));
  auto locked = try_lock(SourceLocation::current());
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (auto ok = add_local_reference(mem, durable_ancestor); !ok) return std::unexpected(std::move(ok.error()));
  if (!state_.pending_non_durable_commits.emplace(commit, durable_ancestor).second)
    fatal("non-durable commit registered twice");
  if (unprocessed) state_.unprocessed_non_durable_commits.insert(commit);
  return {};
}

template <TrackedPageStore M>
void TransactionTracker::clear_pending_non_durable_commits(M& mem) {
  auto locked = lock();
  auto pending = std::exchange(state_.pending_non_durable_commits, {});
  for (const auto& [commit, ancestor] : pending) remove_local_reference(mem, ancestor);
}

}  // namespace vorn
