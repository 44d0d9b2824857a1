// The transaction tracker: write slot, transaction ids, reference counts and the savepoint registry.
#include "vorn/transaction_tracker.hpp"

#include "vorn/tree_store/page_store/fatal.hpp"

namespace vorn {

// Keeps the shared transaction state behind one mutex: the write slot, the id counter, reference
// counts and savepoints. A write moves the slot from Free through Initializing, Live and
// Finalizing back to Free, or straight from Initializing to Free if no id was issued. Local
// references count every hold on a transaction, and persistent references count the part of them
// owed to persistent savepoints. Public methods take the mutex themselves, while the private
// helpers that touch state_ expect it to be held already, because it is not recursive.
TransactionTracker::TransactionTracker(TransactionId last_transaction_id) {
  state_.last_transaction_id = last_transaction_id;
}

TransactionTracker::Locked TransactionTracker::lock() const {
  Locked locked(*this);
  // Checked with the mutex held, since poisoned_ is guarded by it.
  if (poisoned_) fatal("transaction tracker lock poisoned");
  return locked;
}

// For callers that can report a poisoned lock as an error, where lock() would be fatal.
std::expected<TransactionTracker::Locked, StorageError> TransactionTracker::try_lock(SourceLocation at) const {
  Locked locked(*this);
  if (poisoned_) return std::unexpected(StorageError::lock_poisoned(std::move(at)));
  return locked;
}

uint64_t TransactionTracker::persistent_count(TransactionId id) const {
  auto it = state_.persistent_references.find(id);
  // Entries are erased when they reach zero, so a missing one means no references.
  return it == state_.persistent_references.end() ? 0 : it->second;
}

void TransactionTracker::check_local_vs_persistent(uint64_t local, TransactionId id) const {
  // add_local_reference subtracts the persistent count from the local one. Both are unsigned, so 2
  // - 3 would wrap to a huge number instead of going negative.
  if (local < persistent_count(id)) fatal("persistent savepoint references exceed the reads they are a subset of");
}

// --- write slot ---------------------------------------------------------------------------------------------

void TransactionTracker::take_write_slot() {
  auto locked = lock();
  // The condition is checked again after each wakeup with the mutex held, so two waiters cannot
  // both claim the same Free slot.
  write_slot_available_.wait(locked.lock(), [&] { return state_.write_slot.kind == WriteSlotKind::Free; });
  state_.write_slot = WriteSlotState{WriteSlotKind::Initializing, {}};
}

TransactionId TransactionTracker::issue_write_transaction_id(TransactionId floor) {
  auto locked = lock();
  if (state_.write_slot.kind != WriteSlotKind::Initializing)
    fatal("issue_write_transaction_id requires an initializing write slot");
  // With last 7 and floor 9 the id is 10; with last 9 and floor 4 it is also 10. Ids therefore
  // never repeat or go backwards.
  const TransactionId id = std::max(state_.last_transaction_id, floor).next();
  state_.last_transaction_id = id;
  state_.write_slot = WriteSlotState{WriteSlotKind::Live, id};
  return id;
}

void TransactionTracker::reserve_transaction_id(TransactionId new_id, TransactionId current) {
  auto locked = lock();
  // Compares the kind and the id together, so a Live slot that belongs to another transaction is
  // refused too.
  if (state_.write_slot != WriteSlotState{WriteSlotKind::Live, current})
    fatal("reserve_transaction_id requires the live write transaction");
  if (new_id != state_.last_transaction_id.next()) fatal("reserved transaction id is not the next id");
  // Only the counter advances; the slot stays Live with `current`. If 10 is live and last, 11 is
  // accepted and the next write gets at least 12.
  state_.last_transaction_id = new_id;
}

void TransactionTracker::begin_finalizing() {
  auto locked = lock();
  if (state_.write_slot.kind != WriteSlotKind::Live) fatal("begin_finalizing requires a live write transaction");
  state_.write_slot = WriteSlotState{WriteSlotKind::Finalizing, {}};
}

DeferredClose TransactionTracker::end_write_transaction() {
  auto locked = lock();
  const auto kind = state_.write_slot.kind;
  // Initializing is accepted for a slot given up before it was issued an id. A Live slot has to
  // pass through begin_finalizing first.
  if (kind != WriteSlotKind::Initializing && kind != WriteSlotKind::Finalizing)
    fatal("end_write_transaction requires an initializing or finalizing write slot");
  state_.write_slot = WriteSlotState{};
  write_slot_available_.notify_one();
  // The close is handed back rather than run here, because it would deadlock if it called the
  // tracker while this mutex is held. Leaving an empty one behind keeps the next write from
  // running it again.
  return std::exchange(state_.deferred_close, DeferredClose{});
}

bool TransactionTracker::defer_close_if_write_transaction_live(DeferredClose close) {
  auto locked = lock();
  // Initializing and Finalizing count as well as Live. The check and the store share one critical
  // section, so the slot cannot be freed in between and leave the close stranded.
  if (state_.write_slot.kind == WriteSlotKind::Free) return false;
  state_.deferred_close = std::move(close);
  return true;
}

// --- savepoints ---------------------------------------------------------------------------------------------

void TransactionTracker::restore_savepoint_counter_state(SavepointId id) {
  auto locked = lock();
  // The counter only moves up: with next 5, restoring 3 leaves it at 5.
  state_.next_savepoint_id = std::max(state_.next_savepoint_id, id);
}

// Drops one reference from both counts, so their difference stays the same: 3 local and 2
// persistent become 2 and 1. That difference decides when the page store locks or unlocks a
// transaction, so no page store call is needed.
void TransactionTracker::dereference_persistent_savepoint(TransactionId id) {
  auto local = state_.local_references.find(id);
  auto persistent = state_.persistent_references.find(id);
  if (local == state_.local_references.end() || persistent == state_.persistent_references.end())
    fatal("dereferencing a persistent savepoint that holds no reference");
  if (--local->second == 0) state_.local_references.erase(local);
  if (--persistent->second == 0) state_.persistent_references.erase(persistent);
}

// Touches the registry only and leaves the reference counts alone. An id that is not registered is
// ignored.
void TransactionTracker::remove_registration_locked(SavepointId id) {
  state_.valid_savepoints.erase(id);
  state_.persistent_savepoints.erase(id);
}

std::expected<void, StorageError> TransactionTracker::sync_persistent_savepoints(
    const std::map<SavepointId, TransactionId>& stored) {
  auto locked = lock();
  // Stale ids are collected first, because erasing from persistent_savepoints inside the loop
  // would invalidate its iterator.
  std::vector<SavepointId> stale;
  for (SavepointId id : state_.persistent_savepoints) {
    auto reg = state_.valid_savepoints.find(id);
    if (reg == state_.valid_savepoints.end()) fatal("persistent savepoint missing from the valid savepoints");
    auto want = stored.find(id);
    // An id stored with a different transaction is stale too. If savepoint 4 is registered for 10
    // but stored with 12, it is dropped here and added again for 12 below.
    if (want == stored.end() || want->second != reg->second.transaction) stale.push_back(id);
  }
  for (SavepointId id : stale) {  // ascending: persistent_savepoints is ordered
    state_.persistent_savepoints.erase(id);
    auto reg = state_.valid_savepoints.find(id);
    // Copied out because the erase below destroys the registration.
    const TransactionId transaction = reg->second.transaction;
    state_.valid_savepoints.erase(reg);
    dereference_persistent_savepoint(transaction);
  }
  for (const auto& [id, transaction] : stored) {
    // Savepoints that survived the first pass already hold their references, so counting them
    // again would keep their transactions referenced for good.
    if (state_.valid_savepoints.contains(id)) continue;
    // Both counts rise together, which keeps the persistent references a subset of the local ones.
    ++state_.local_references[transaction];
    ++state_.persistent_references[transaction];
    if (state_.registration_counter == UINT64_MAX) fatal("savepoint registration counter overflow");
    const uint64_t number = state_.registration_counter++;
    state_.valid_savepoints.emplace(id, Registration{number, transaction});
    state_.persistent_savepoints.insert(id);
  }
  return {};
}

bool TransactionTracker::any_savepoint_exists() const {
  auto locked = lock();
  return !state_.valid_savepoints.empty();
}

std::optional<std::pair<SavepointId, TransactionId>> TransactionTracker::oldest_savepoint_excluding(
    const std::set<SavepointId>& excluded) const {
  auto locked = lock();
  // The map is ordered by savepoint id, so the first one not excluded has the lowest id.
  for (const auto& [id, reg] : state_.valid_savepoints)
    if (!excluded.contains(id)) return std::pair{id, reg.transaction};
  return std::nullopt;
}

void TransactionTracker::invalidate_savepoints(std::span<const SavepointId> ids) {
  auto locked = lock();
  for (SavepointId id : ids) remove_registration_locked(id);
}

void TransactionTracker::remove_savepoint_registration(SavepointId id) {
  auto locked = lock();
  remove_registration_locked(id);
}

void TransactionTracker::deallocate_persistent_savepoint(SavepointId savepoint, TransactionId transaction) {
  // This call takes and releases the mutex itself, so it has to finish before the lock below. The
  // reference is dropped only after the registration is gone.
  remove_savepoint_registration(savepoint);
  auto locked = lock();
  dereference_persistent_savepoint(transaction);
}

// --- non-durable commits ------------------------------------------------------------------------------------

bool TransactionTracker::is_unprocessed_non_durable_commit(TransactionId id) const {
  auto locked = lock();
  return state_.unprocessed_non_durable_commits.contains(id);
}

std::optional<TransactionId> TransactionTracker::oldest_unprocessed_non_durable_commit() const {
  auto locked = lock();
  if (state_.unprocessed_non_durable_commits.empty()) return std::nullopt;
  // The set is ordered, so its first element is the lowest id.
  return *state_.unprocessed_non_durable_commits.begin();
}

void TransactionTracker::mark_non_durable_freed_pages_processed(TransactionId id) {
  auto locked = lock();
  state_.unprocessed_non_durable_commits.erase(id);
}

void TransactionTracker::mark_non_durable_freed_pages_processed(std::span<const TransactionId> ids) {
  auto locked = lock();
  for (TransactionId id : ids) state_.unprocessed_non_durable_commits.erase(id);
}

std::optional<TransactionId> TransactionTracker::oldest_live_read_nondurable_transaction() const {
  auto locked = lock();
  for (const auto& [id, count] : state_.local_references)
    if (state_.pending_non_durable_commits.contains(id)) return id;
  return std::nullopt;
}

std::optional<TransactionId> TransactionTracker::oldest_local_referenced_transaction() const {
  auto locked = lock();
  if (state_.local_references.empty()) return std::nullopt;
  // Counts that reach zero are erased, so the first key is still referenced, whether by a read, a
  // persistent savepoint or a pending non-durable commit.
  return state_.local_references.begin()->first;
}

// --- inspection ---------------------------------------------------------------------------------------------

WriteSlotState TransactionTracker::write_slot_state() const {
  auto locked = lock();
  return state_.write_slot;
}

TransactionId TransactionTracker::last_transaction_id() const {
  auto locked = lock();
  // Includes ids that were issued or reserved but whose transactions may not have committed.
  return state_.last_transaction_id;
}

SavepointId TransactionTracker::next_savepoint_id() const {
  auto locked = lock();
  return state_.next_savepoint_id;
}

uint64_t TransactionTracker::local_reference_count(TransactionId id) const {
  auto locked = lock();
  auto it = state_.local_references.find(id);
  return it == state_.local_references.end() ? 0 : it->second;
}

uint64_t TransactionTracker::persistent_reference_count(TransactionId id) const {
  auto locked = lock();
  return persistent_count(id);
}

std::optional<TransactionId> TransactionTracker::savepoint_transaction(SavepointId id) const {
  auto locked = lock();
  auto it = state_.valid_savepoints.find(id);
  // An invalidated savepoint gives nothing here, even while its reference still keeps the
  // transaction counted.
  if (it == state_.valid_savepoints.end()) return std::nullopt;
  return it->second.transaction;
}

bool TransactionTracker::is_persistent_savepoint(SavepointId id) const {
  auto locked = lock();
  return state_.persistent_savepoints.contains(id);
}

bool TransactionTracker::has_deferred_close() const {
  auto locked = lock();
  // True from the time a close is deferred until end_write_transaction takes it out.
  return static_cast<bool>(state_.deferred_close);
}

}  // namespace vorn
