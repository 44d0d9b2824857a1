// The seven tables of "docs.vorn" with their engine types, the writable set of one write transaction (whose
// mutators keep an undo log of before-images) and the read-only set of one snapshot. Included by .cpp files only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pemu_docs/store/fs/store.hpp"
#include "vorn/multimap_table.hpp"
#include "vorn/table.hpp"
#include "vorn/tuple.hpp"
#include "vorn/types.hpp"

namespace pemu::docs::store::fs {

using Id32 = vorn::ByteArray<32>;
using Sig64 = vorn::ByteArray<64>;
// (namespace, author, key) -> (timestamp, namespace signature, author signature, content length, content hash)
using RecordsKey = vorn::Tuple<Id32, Id32, vorn::ByteString>;
using RecordsValue = vorn::Tuple<vorn::U64, Sig64, Sig64, vorn::U64, Id32>;
// (namespace, key, author) -> ()
using ByKeyKey = vorn::Tuple<Id32, vorn::ByteString, Id32>;
// namespace -> (kind, 32 bytes)
using NamespacesValue = vorn::Tuple<vorn::U8, Id32>;
// (namespace, author) -> (timestamp, key)
using LatestKey = vorn::Tuple<Id32, Id32>;
using LatestValue = vorn::Tuple<vorn::U64, vorn::ByteString>;
// namespace -> {(time ns, peer)}
using PeerValue = vorn::Tuple<vorn::U64, Id32>;

inline constexpr std::string_view kRecordsTable = "records-1";
inline constexpr std::string_view kByKeyTable = "records-by-key-1";
inline constexpr std::string_view kNamespacesTable = "namespaces-2";
inline constexpr std::string_view kLatestTable = "latest-by-author-1";
inline constexpr std::string_view kSyncPeersTable = "sync-peers-1";
inline constexpr std::string_view kDownloadPolicyTable = "download-policy-1";
inline constexpr std::string_view kAuthorsTable = "authors-1";
inline constexpr std::string_view kNamespacesV1Table = "namespaces-1";

using RecordsTable = vorn::Table<RecordsKey, RecordsValue>;
using ByKeyTable = vorn::Table<ByKeyKey, vorn::Unit>;
using NamespacesTable = vorn::Table<Id32, NamespacesValue>;
using LatestTable = vorn::Table<LatestKey, LatestValue>;
using SyncPeersTable = vorn::MultimapTable<Id32, PeerValue>;
using PolicyTable = vorn::Table<Id32, vorn::ByteString>;
using AuthorsTable = vorn::Table<Id32, Id32>;

using RecordsKeyT = RecordsKey::value_type;
using RecordsValueT = RecordsValue::value_type;

// A records value as owned bytes of its fields.
struct RecordRow {
  uint64_t timestamp = 0;
  std::array<uint8_t, 64> namespace_signature{};
  std::array<uint8_t, 64> author_signature{};
  uint64_t len = 0;
  std::array<uint8_t, 32> hash{};
};
RecordRow record_row_of(const SignedEntry& e);
// The exact 176-byte value layout; a shorter or longer value is a storage error.
Result<RecordRow> decode_record_value(std::span<const uint8_t> value);
// The engine's value form of a row (views into the row).
RecordsValueT record_value(const RecordRow& row);
// Namespace and author (64 bytes) and the key; a key shorter than 64 bytes is a storage error.
Result<SignedEntry> entry_of_row(std::span<const uint8_t> records_key, std::span<const uint8_t> records_value);

// Storage and table errors of the engine, wrapped unchanged.
Error wrap(const vorn::StorageError& e);
Error wrap(const vorn::TableError& e);
Error wrap(const vorn::TransactionError& e);
Error wrap(const vorn::CommitError& e);

enum class TableId : uint8_t { Records, ByKey, Namespaces, Latest, SyncPeers, Policy, Authors };

// One before-image: the key's earlier value (none: the key was absent), or for the multimap whether the
// (key, value) pair was present.
struct UndoRecord {
  TableId table;
  std::vector<uint8_t> key;
  std::optional<std::vector<uint8_t>> before;  // normal tables
  std::vector<uint8_t> value;                  // multimap: the pair's value
  bool was_present = false;                    // multimap
};

struct Tables {
  RecordsTable records;
  ByKeyTable records_by_key;
  NamespacesTable namespaces;
  LatestTable latest_by_author;
  SyncPeersTable sync_peers;
  PolicyTable download_policy;
  AuthorsTable authors;

  // Opens (creating) the seven tables in their order.
  static Result<Tables> open(vorn::WriteTransaction& txn);

  // Mutators of the open operation: each logs a before-image first, so a failing operation can be undone.
  Result<void> put_record(const SignedEntry& e);  // records, by-key and latest rows
  template <class Tbl>
  Result<void> insert(Tbl& table, TableId id, const typename Tbl::KeyT& key, const typename Tbl::ValueT& value);
  template <class Tbl>
  Result<void> remove(Tbl& table, TableId id, const typename Tbl::KeyT& key);
  Result<void> peers_insert(std::span<const uint8_t, 32> ns, uint64_t time, std::span<const uint8_t, 32> peer);
  Result<void> peers_remove(std::span<const uint8_t, 32> ns, uint64_t time, std::span<const uint8_t, 32> peer);
  // Removes the records rows in [start, end] whose Record satisfies pred; the count.
  Result<size_t> remove_records_if(const vorn::TableBound<RecordsKey>& start, const vorn::TableBound<RecordsKey>& end,
                                   const std::function<bool(const Record&)>& pred);

  // Restores the before-images, newest first. Requires: the log holds only this operation's records.
  Result<void> undo();
  Result<void> restore_one(const UndoRecord& u);

  std::vector<UndoRecord> undo_log;
  Store::WriteFault* write_fault = nullptr;  // the store's injected failure (tests)
  vorn::WriteTransaction* txn = nullptr;
  Result<void> count_write();
};

struct ReadOnlyTables {
  vorn::ReadOnlyTable<RecordsKey, RecordsValue> records;
  vorn::ReadOnlyTable<ByKeyKey, vorn::Unit> records_by_key;
  vorn::ReadOnlyTable<Id32, NamespacesValue> namespaces;
  vorn::ReadOnlyTable<LatestKey, LatestValue> latest_by_author;
  vorn::ReadOnlyMultimapTable<Id32, PeerValue> sync_peers;
  vorn::ReadOnlyTable<Id32, vorn::ByteString> download_policy;
  vorn::ReadOnlyTable<Id32, Id32> authors;
  // The at-rest key, to unseal listed secrets.
  std::shared_ptr<const AtRestKey> key;

  static Result<ReadOnlyTables> open(const vorn::ReadTransaction& txn, std::shared_ptr<const AtRestKey> key);
};

template <class Tbl>
Result<void> Tables::insert(Tbl& table, TableId id, const typename Tbl::KeyT& key, const typename Tbl::ValueT& value) {
  if (auto ok = count_write(); !ok) return ok;
  auto kb = [&] {
    if constexpr (std::is_same_v<Tbl, RecordsTable>) return RecordsKey::as_bytes(key);
    else if constexpr (std::is_same_v<Tbl, ByKeyTable>) return ByKeyKey::as_bytes(key);
    else if constexpr (std::is_same_v<Tbl, LatestTable>) return LatestKey::as_bytes(key);
    else return std::expected<std::vector<uint8_t>, vorn::StorageError>(std::vector<uint8_t>(key.begin(), key.end()));
  }();
  if (!kb) return std::unexpected(wrap(kb.error()));
  auto old = table.insert(key, value);
  if (!old) return std::unexpected(wrap(old.error()));
  UndoRecord u{id, std::move(*kb), std::nullopt, {}, false};
  if (*old) {
    auto b = (*old)->bytes();
    u.before.emplace(b.begin(), b.end());
  }
  undo_log.push_back(std::move(u));
  return {};
}

template <class Tbl>
Result<void> Tables::remove(Tbl& table, TableId id, const typename Tbl::KeyT& key) {
  if (auto ok = count_write(); !ok) return ok;
  auto kb = [&] {
    if constexpr (std::is_same_v<Tbl, RecordsTable>) return RecordsKey::as_bytes(key);
    else if constexpr (std::is_same_v<Tbl, ByKeyTable>) return ByKeyKey::as_bytes(key);
    else if constexpr (std::is_same_v<Tbl, LatestTable>) return LatestKey::as_bytes(key);
    else return std::expected<std::vector<uint8_t>, vorn::StorageError>(std::vector<uint8_t>(key.begin(), key.end()));
  }();
  if (!kb) return std::unexpected(wrap(kb.error()));
  auto old = table.remove(key);
  if (!old) return std::unexpected(wrap(old.error()));
  if (*old) {
    auto b = (*old)->bytes();
    undo_log.push_back(UndoRecord{id, std::move(*kb), std::vector<uint8_t>(b.begin(), b.end()), {}, false});
  }
  return {};
}

}  // namespace pemu::docs::store::fs
