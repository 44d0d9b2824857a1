// Entries entering a replica: local writes and deletions, entries from peers, and what they share.
#include "pemu_docs/sync/replica.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"

namespace pemu::docs::sync {

namespace {

// Turns local writes, prefix deletions and entries from peers into stored rows and tells
// subscribers about the accepted ones. insert_local and delete_prefix stamp and sign a new entry,
// while insert_remote takes one already signed and checks its empty rule. These paths meet in
// insert_entry, which validates, calls ranger::put and then sends one event. A refusal returns an
// InsertError before the later steps run, so an event goes out only once put has reported
// Inserted. The closed flag, capability and subscribers live in the ReplicaInfo that the replica
// refers to, so a change there shows at the next call.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::log::logger("pemu_docs::sync");
  return l;
}

// Length 0 exactly when the hash is the hash of no content.
bool breaks_empty_rule(const SignedEntry& e) { return (e.content_len() == 0) != (e.content_hash() == Hash::empty()); }

std::string debug(const ranger::PutOutcome& o) {
  if (auto* i = std::get_if<ranger::Inserted>(&o)) return "Inserted { removed: " + std::to_string(i->removed) + " }";
  return "NotInserted";
}

}  // namespace

std::string ReplicaInfo::debug() const {
  return "ReplicaInfo { capability: " + capability.debug() + ", subscribers: " + subscribers.debug() +
         ", content_status_cb: ContentStatusCallback }";
}

std::string_view describe(InsertErrorKind kind) {
  // There is no default case, so a compiler can warn when a new kind has no text; the final return
  // serves values outside the enum.
  switch (kind) {
    case InsertErrorKind::Store: return "storage error";
    case InsertErrorKind::Validation: return "validation failure";
    case InsertErrorKind::NewerEntryExists:
      return "A newer entry exists for either this entry's key or a prefix of the key.";
    case InsertErrorKind::EntryIsEmpty: return "Attempted to insert an empty entry";
    case InsertErrorKind::ReadOnly: return "Attempted to insert to read only replica";
    case InsertErrorKind::Closed: return "replica is closed";
    case InsertErrorKind::TimeDrift: return "time drift";
  }
  return "insert error";
}

InsertError InsertError::validation(ValidationFailure f) {
  // The failure is kept twice: as text in the cause, and as the enum value below for callers that
  // compare. docs:: is needed because the class has its own message().
  InsertError e(Validation, base::AnyError(std::string(docs::message(f))));
  e.failure = f;
  return e;
}

std::string InsertError::debug() const {
  switch (kind()) {
    case Store: return "Store(" + (cause() ? cause()->to_string() : std::string()) + ")";
    // "?" appears when a Validation error was built without going through validation(), which is
    // what sets failure.
    case Validation: return "Validation(" + std::string(failure ? docs::debug(*failure) : "?") + ")";
    case NewerEntryExists: return "NewerEntryExists";
    case EntryIsEmpty: return "EntryIsEmpty";
    case ReadOnly: return "ReadOnly";
    case Closed: return "Closed";
    case TimeDrift: return "TimeDrift";
  }
  return "?";
}

std::string_view describe(ReadOnlyKind) { return "Replica allows read access only."; }

std::expected<size_t, InsertError> Replica::insert_local(std::span<const uint8_t> key, const Author& author,
                                                         const Hash& hash, uint64_t len) {
  // Either sign of emptiness is enough here, so length 0 with a real hash and length 5 with the
  // empty hash are both refused. This comes first, so an empty write to a read-only replica
  // reports EntryIsEmpty.
  if (len == 0 || hash == Hash::empty()) return std::unexpected(InsertError::EntryIsEmpty);
  auto now = now_();
  if (!now) return std::unexpected(InsertError::TimeDrift);
  if (info_.closed) return std::unexpected(InsertError::Closed);
  const NamespaceSecret* ns = info_.capability.secret();
  if (!ns) return std::unexpected(InsertError::ReadOnly);
  const Entry entry{RecordIdentifier::make(id(), author.id(), key), Record{len, hash, *now}};
  return insert_entry(entry.sign(*ns, author), LocalOrigin{});
}

// Writes an empty record at the prefix itself and leaves the removal to put. With the author's "a"
// and "ab" stored earlier, deleting "a" returns 2 and leaves the marker under "a". It bypasses
// insert_local, whose emptiness check would refuse the marker.
std::expected<size_t, InsertError> Replica::delete_prefix(std::span<const uint8_t> prefix, const Author& author) {
  auto now = now_();
  if (!now) return std::unexpected(InsertError::TimeDrift);
  if (info_.closed) return std::unexpected(InsertError::Closed);
  const NamespaceSecret* ns = info_.capability.secret();
  if (!ns) return std::unexpected(InsertError::ReadOnly);
  const Entry marker{RecordIdentifier::make(id(), author.id(), prefix), Record::empty(*now)};
  return insert_entry(marker.sign(*ns, author), LocalOrigin{});
}

std::expected<size_t, InsertError> Replica::insert_remote(const SignedEntry& entry, const PeerId& from,
                                                          ContentStatus remote_status) {
  // No secret is asked for on this path: the entry arrives signed, so a read-only replica can take
  // it.
  if (breaks_empty_rule(entry)) return std::unexpected(InsertError::validation(ValidationFailure::InvalidEmptyEntry));
  return insert_entry(entry, SyncOrigin{from, remote_status});
}

std::expected<size_t, InsertError> Replica::insert_entry(const SignedEntry& entry, const InsertOrigin& origin) {
  if (info_.closed) return std::unexpected(InsertError::Closed);
  auto now = now_();
  if (!now) return std::unexpected(InsertError::TimeDrift);
  // Must stay ahead of put, which writes to the store.
  if (auto ok = validate_entry(*now, store_.keys(), id(), entry, origin); !ok)
    return std::unexpected(InsertError::validation(ok.error()));
  // Two layers of refusal: an error here is a storage failure, while a successful call may still
  // yield NotInserted, reported below as NewerEntryExists.
  auto outcome = ranger::put(store_.entries(), entry);
  if (!outcome) return std::unexpected(InsertError::store(std::move(outcome.error())));
  // The level is tested first because the arguments, hex text included, would otherwise be built
  // even when nothing is logged.
  if (log()->should_log(spdlog::level::debug))
    log()->debug("insert origin={} hash={} outcome={}", docs::debug(origin), entry.content_hash().to_hex(),
                 debug(*outcome));
  const auto* inserted = std::get_if<ranger::Inserted>(&*outcome);
  if (!inserted) return std::unexpected(InsertError::NewerEntryExists);

  if (std::holds_alternative<LocalOrigin>(origin)) {
    info_.subscribers.send(LocalInsert{id(), entry});
  } else {
    // Relies on InsertOrigin having no third alternative; std::get would throw on one.
    const auto& sync = std::get<SyncOrigin>(origin);
    // A policy that cannot be read gives way to the default, which wants every content.
    auto policy = store_.download_policy();
    const bool download = policy ? policy->matches(entry.entry) : store::DownloadPolicy().matches(entry.entry);
    info_.subscribers.send(RemoteInsert{id(), entry, sync.from, download, sync.remote_content_status});
  }
  return inserted->removed;
}

// Hands out a reference, not a copy, so it must not be kept beyond the capability it was taken
// from.
std::expected<std::reference_wrapper<const NamespaceSecret>, ReadOnly> Replica::secret() const {
  const NamespaceSecret* ns = info_.capability.secret();
  if (!ns) return std::unexpected(ReadOnly());
  return std::cref(*ns);
}

ranger::Result<ranger::Message> Replica::sync_initial_message() { return ranger::init(store_.entries()); }

}  // namespace pemu::docs::sync
