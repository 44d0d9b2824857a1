// The tables of "docs.vorn": opening them, the row layouts of entries, and the undo log of an operation.
#include "pemu_docs/store/fs/tables.hpp"

#include <algorithm>

#include "base/endian.hpp"

namespace pemu::docs::store::fs {

namespace {
// Converts signed entries to and from their stored byte layout, opens the tables of a transaction,
// and changes them so that a half-done operation can be taken back. An entry passes through
// record_row_of and record_value into three tables, and entry_of_row rebuilds it from a raw key
// and value. The mutators ask count_write first, then change the table and append to undo_log what
// is needed to reverse the change. undo() empties that log from its newest end through
// restore_one. The constant sums the field widths of a records value: 176 bytes.
constexpr size_t kRecordValueSize = 8 + 64 + 64 + 8 + 32;
// Requires at least N bytes in `b`: copy_n does not check, so callers test the size of the whole
// value first.
template <size_t N>
std::array<uint8_t, N> copy_array(std::span<const uint8_t> b) {
  std::array<uint8_t, N> a{};
  std::copy_n(b.begin(), N, a.begin());
  return a;
}
Error table_error(std::string_view what, const Error& cause) { return Error(std::string(what), cause); }
}  // namespace

Error wrap(const vorn::StorageError& e) { return Error(e); }
Error wrap(const vorn::TableError& e) { return Error(e); }
Error wrap(const vorn::TransactionError& e) { return Error(e); }
Error wrap(const vorn::CommitError& e) { return Error(e); }

// Copies the signatures and hash into owned arrays, because record_value only hands out views and
// needs something that outlives them.
RecordRow record_row_of(const SignedEntry& e) {
  RecordRow r;
  r.timestamp = e.timestamp();
  r.namespace_signature = e.signature.namespace_signature.to_bytes();
  r.author_signature = e.signature.author_signature.to_bytes();
  r.len = e.content_len();
  r.hash = e.content_hash().bytes();
  return r;
}

// The size test comes first because the reads below use fixed offsets: timestamp at 0, namespace
// signature at 8, author signature at 72, length at 136, hash at 144, ending at 144 + 32 = 176.
Result<RecordRow> decode_record_value(std::span<const uint8_t> v) {
  if (v.size() != kRecordValueSize)
    return std::unexpected(wrap(vorn::StorageError::corrupted("records-1 value of " + std::to_string(v.size()) +
                                                              " bytes, not 176")));
  RecordRow r;
  r.timestamp = base::endian::load_le<uint64_t>(v.data());
  r.namespace_signature = copy_array<64>(v.subspan(8));
  r.author_signature = copy_array<64>(v.subspan(72));
  r.len = base::endian::load_le<uint64_t>(v.data() + 136);
  r.hash = copy_array<32>(v.subspan(144));
  return r;
}

// `row` must stay alive until the engine has taken the value; put_record keeps it in a local for
// that reason.
RecordsValueT record_value(const RecordRow& row) {
  return {row.timestamp, std::span<const uint8_t, 64>(row.namespace_signature),
          std::span<const uint8_t, 64>(row.author_signature), row.len, std::span<const uint8_t, 32>(row.hash)};
}

// Splits the key at fixed offsets: bytes 0 to 31 are the namespace, 32 to 63 the author, and the
// rest is the entry's key. A 70-byte records key thus carries a 6-byte entry key, and one of
// exactly 64 bytes an empty entry key.
Result<SignedEntry> entry_of_row(std::span<const uint8_t> key, std::span<const uint8_t> value) {
  if (key.size() < 64)
    return std::unexpected(wrap(vorn::StorageError::corrupted("records-1 key of " + std::to_string(key.size()) +
                                                              " bytes, shorter than 64")));
  auto row = decode_record_value(value);
  if (!row) return std::unexpected(row.error());
  const auto ns = NamespaceId::from_bytes(key.first<32>());
  const auto author = AuthorId::from_bytes(key.subspan<32, 32>());
  // The order flips here: EntrySignature takes the author signature first, while the stored row
  // has the namespace signature first. Both have the same type, so a swap would still compile.
  SignedEntry e{EntrySignature{pemu_base::Signature::from_bytes(row->author_signature),
                               pemu_base::Signature::from_bytes(row->namespace_signature)},
                Entry{RecordIdentifier::make(ns, author, key.subspan(64)),
                      Record{row->len, Hash(row->hash), row->timestamp}}};
  return e;
}

namespace {

// Opens the seven tables of `txn` in their order (creating them in a write transaction) and makes `Out` of them
// followed by `rest`; the first failure instead.
template <class Out, class Txn, class... Rest>
Result<Out> open_tables(Txn& txn, Rest&&... rest) {
  auto records = vorn::open_table<RecordsKey, RecordsValue>(txn, kRecordsTable);
  if (!records) return std::unexpected(wrap(records.error()));
  auto by_key = vorn::open_table<ByKeyKey, vorn::Unit>(txn, kByKeyTable);
  if (!by_key) return std::unexpected(wrap(by_key.error()));
  auto namespaces = vorn::open_table<Id32, NamespacesValue>(txn, kNamespacesTable);
  if (!namespaces) return std::unexpected(wrap(namespaces.error()));
  auto latest = vorn::open_table<LatestKey, LatestValue>(txn, kLatestTable);
  if (!latest) return std::unexpected(wrap(latest.error()));
  auto peers = vorn::open_multimap_table<Id32, PeerValue>(txn, kSyncPeersTable);
  if (!peers) return std::unexpected(wrap(peers.error()));
  auto policy = vorn::open_table<Id32, vorn::ByteString>(txn, kDownloadPolicyTable);
  if (!policy) return std::unexpected(wrap(policy.error()));
  auto authors = vorn::open_table<Id32, Id32>(txn, kAuthorsTable);
  if (!authors) return std::unexpected(wrap(authors.error()));
  // This is aggregate initialization, so the order must match the member order of both Tables and
  // ReadOnlyTables, with `rest` filling the members after the seven tables.
  return Out{std::move(*records), std::move(*by_key), std::move(*namespaces), std::move(*latest),
             std::move(*peers),   std::move(*policy), std::move(*authors),    std::forward<Rest>(rest)...};
}

}  // namespace

Result<Tables> Tables::open(vorn::WriteTransaction& txn) {
  // The set starts with an empty undo log and no write fault, so count_write lets each write
  // through until a fault is set.
  return open_tables<Tables>(txn, std::vector<UndoRecord>{}, static_cast<Store::WriteFault*>(nullptr), &txn);
}

Result<ReadOnlyTables> ReadOnlyTables::open(const vorn::ReadTransaction& txn, std::shared_ptr<const AtRestKey> key) {
  return open_tables<ReadOnlyTables>(txn, std::move(key));
}

// Runs before each counted write and decides whether it fails. With countdown 2 the first call
// lowers it to 1 and passes, and the second reaches 0 and fails. A sticky fault stays tripped, so
// later calls fail too; otherwise the flag is cleared at once and the third call passes. A
// countdown of 0 that has not tripped does nothing.
Result<void> Tables::count_write() {
  if (!write_fault) return {};
  auto& f = *write_fault;
  if (f.countdown > 0 && --f.countdown == 0) f.tripped = true;
  else if (!(f.tripped && f.sticky)) return {};
  if (!f.sticky) f.tripped = false;
  return std::unexpected(wrap(vorn::StorageError::io(vorn::IoError::make(vorn::IoErrorKind::Other, "injected write failure"))));
  return {};
}

// Writes three rows, each through insert and so each with its own undo record. If a later insert
// fails, the earlier rows are still in the tables, and the caller has to run undo() to take them
// out. The latest row is replaced whatever timestamp it held.
Result<void> Tables::put_record(const SignedEntry& e) {
  const std::array<uint8_t, 32> ns = e.namespace_id().as_bytes();
  const std::array<uint8_t, 32> author = e.author().as_bytes();
  const auto key = e.key();
  const RecordRow row = record_row_of(e);
  if (auto ok = insert(records, TableId::Records, RecordsKeyT{ns, author, key}, record_value(row)); !ok) return ok;
  if (auto ok = insert(records_by_key, TableId::ByKey, ByKeyKey::value_type{ns, key, author}, std::monostate{}); !ok)
    return ok;
  return insert(latest_by_author, TableId::Latest, LatestKey::value_type{ns, author},
                LatestValue::value_type{row.timestamp, key});
}

Result<void> Tables::peers_insert(std::span<const uint8_t, 32> ns, uint64_t time, std::span<const uint8_t, 32> peer) {
  if (auto ok = count_write(); !ok) return ok;
  // Encoded before the table is touched, so a pair that cannot be encoded leaves both table and
  // log as they were.
  auto value = PeerValue::as_bytes({time, peer});
  if (!value) return std::unexpected(wrap(value.error()));
  auto fresh = sync_peers.insert(ns, {time, peer});
  if (!fresh) return std::unexpected(wrap(fresh.error()));
  // insert reports whether the pair was already there.
  undo_log.push_back(UndoRecord{TableId::SyncPeers, {ns.begin(), ns.end()}, std::nullopt, std::move(*value), *fresh});
  return {};
}

Result<void> Tables::peers_remove(std::span<const uint8_t, 32> ns, uint64_t time, std::span<const uint8_t, 32> peer) {
  if (auto ok = count_write(); !ok) return ok;
  auto value = PeerValue::as_bytes({time, peer});
  if (!value) return std::unexpected(wrap(value.error()));
  auto removed = sync_peers.remove(ns, {time, peer});
  if (!removed) return std::unexpected(wrap(removed.error()));
  // `*removed` tells whether the pair existed. If it did not, the record says so, and undoing it
  // removes the absent pair again rather than adding one.
  undo_log.push_back(UndoRecord{TableId::SyncPeers, {ns.begin(), ns.end()}, std::nullopt, std::move(*value), *removed});
  return {};
}

// Counts as a single write however many rows go. Only the records table changes; by-key and latest
// rows stay as they are. After a failure partway, the rows already logged remain in undo_log.
Result<size_t> Tables::remove_records_if(const vorn::TableBound<RecordsKey>& start,
                                         const vorn::TableBound<RecordsKey>& end,
                                         const std::function<bool(const Record&)>& pred) {
  if (auto ok = count_write(); !ok) return std::unexpected(ok.error());
  auto it = records.extract_from_if(start, end, [&](const RecordsKeyT&, const RecordsValueT& v) {
    // The names follow the field order of RecordsValue; Record below wants length, hash, timestamp
    // instead.
    const auto& [ts, nsig, asig, len, hash] = v;
    (void)nsig, (void)asig;
    return pred(Record{len, Hash::from_bytes(hash), ts});
  });
  if (!it) return std::unexpected(wrap(it.error()));
  size_t n = 0;
  for (;;) {
    auto item = it->next();
    if (!item) return std::unexpected(wrap(item.error()));
    if (!*item) break;
    // Key and value are copied into the log as encoded bytes, the form restore decodes again.
    auto k = (*item)->first.bytes();
    auto v = (*item)->second.bytes();
    undo_log.push_back(UndoRecord{TableId::Records, {k.begin(), k.end()}, std::vector<uint8_t>(v.begin(), v.end()), {}, false});
    ++n;
  }
  // Closing can fail as well, so the count is returned only once it has succeeded.
  if (auto closed = it->close(); !closed) return std::unexpected(wrap(closed.error()));
  return n;
}

namespace {
// Puts `before` back under the encoded key, or removes the key when it was absent.
template <class K, class V, class Tbl>
Result<void> restore(Tbl& table, const UndoRecord& u) {
  auto key = K::from_bytes(u.key);
  if (!key) return std::unexpected(wrap(key.error()));
  if (!u.before) {
    auto r = table.remove(*key);
    if (!r) return std::unexpected(wrap(r.error()));
    return {};
  }
  auto value = V::from_bytes(*u.before);
  if (!value) return std::unexpected(wrap(value.error()));
  auto r = table.insert(*key, *value);
  if (!r) return std::unexpected(wrap(r.error()));
  return {};
}
}  // namespace

// Restoring counts as a write too, so a sticky write fault also makes the undo fail. K and V in
// each case must be the types the table was opened with, since restore decodes the logged bytes
// with them.
Result<void> Tables::restore_one(const UndoRecord& u) {
  if (auto ok = count_write(); !ok) return ok;
  switch (u.table) {
    case TableId::Records: return restore<RecordsKey, RecordsValue>(records, u);
    case TableId::ByKey: return restore<ByKeyKey, vorn::Unit>(records_by_key, u);
    case TableId::Namespaces: return restore<Id32, NamespacesValue>(namespaces, u);
    case TableId::Latest: return restore<LatestKey, LatestValue>(latest_by_author, u);
    case TableId::Policy: return restore<Id32, vorn::ByteString>(download_policy, u);
    case TableId::Authors: return restore<Id32, Id32>(authors, u);
    // The multimap has no single earlier value per key, so it is handled below by presence of the
    // pair.
    case TableId::SyncPeers: break;
  }
  auto ns = Id32::from_bytes(u.key);
  auto value = PeerValue::from_bytes(u.value);
  if (!ns || !value) return std::unexpected(Error("undo record of sync-peers-1 cannot be decoded"));
  // A pair that was present goes back in; one that was absent goes out again.
  auto done = u.was_present ? sync_peers.insert(*ns, *value) : sync_peers.remove(*ns, *value);
  if (!done) return std::unexpected(wrap(done.error()));
  return {};
}

// Newest first matters when one key was written twice: for A, then B, then C, the log holds A and
// B, and going backwards restores B and then A. The oldest first would end at B.
Result<void> Tables::undo() {
  while (!undo_log.empty()) {
    // Moved out before pop_back, which destroys the element.
    const UndoRecord u = std::move(undo_log.back());
    undo_log.pop_back();
    if (auto r = restore_one(u); !r) {
      // The remaining records are dropped, so a later undo() does not resume halfway; the tables
      // may then be only partly restored.
      undo_log.clear();
      return std::unexpected(table_error("undoing a failed operation failed", r.error()));
    }
  }
  return {};
}

}  // namespace pemu::docs::store::fs
