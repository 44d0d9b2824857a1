// The four migrations of "docs.vorn" and their runner.
#include "pemu_docs/store/fs/migrations.hpp"

#include <unordered_map>

#include "base/log.hpp"
#include "pemu_docs/store/fs/seal.hpp"
#include "pemu_docs/store/fs/tables.hpp"
#include "vorn/db.hpp"

namespace pemu::docs::store::fs {

namespace {
// Brings a store file with an earlier table layout up to date in four steps, each in a write
// transaction of its own. A step inspects the tables and returns none when it has nothing to do,
// or a count once it has written through the transaction; the runner commits only in the second
// case. Steps pass nothing to each other except through the file, so each sees what the earlier
// ones committed. The order matters for namespaces, whose secrets must be copied in sealed form
// before the table holding them is deleted.
auto& log() {
  static auto l = base::log::logger("pemu_docs::store::fs::migrations");
  return l;
}
Result<bool> has_namespaces_v1(vorn::WriteTransaction& txn) {
  auto names = txn.list_tables();
  if (!names) return std::unexpected(wrap(names.error()));
  return std::ranges::find(*names, kNamespacesV1Table) != names->end();
}
struct ArrayHash {
  // The standard library has no hash for std::array, so the 64 bytes are hashed through a string
  // view over the same memory.
  size_t operator()(const std::array<uint8_t, 64>& a) const {
    return std::hash<std::string_view>()({reinterpret_cast<const char*>(a.data()), a.size()});
  }
};
}  // namespace

// Reads all records into a map first and writes the latest table afterwards. The result counts
// (namespace, author) pairs, not records: four records by two authors in one namespace give 2.
Result<MigrationOutcome> migration_001_populate_latest_table(vorn::WriteTransaction& txn, const AtRestKey&) {
  auto latest = vorn::open_table<LatestKey, LatestValue>(txn, kLatestTable);
  if (!latest) return std::unexpected(wrap(latest.error()));
  auto records = vorn::open_table<RecordsKey, RecordsValue>(txn, kRecordsTable);
  if (!records) return std::unexpected(wrap(records.error()));
  auto latest_empty = latest->is_empty();
  if (!latest_empty) return std::unexpected(wrap(latest_empty.error()));
  auto records_empty = records->is_empty();
  if (!records_empty) return std::unexpected(wrap(records_empty.error()));
  // One row already in the latest table is enough to skip; the check does not look for missing
  // pairs. A store without records is skipped as well.
  if (!*latest_empty || *records_empty) return std::nullopt;
  // (namespace, author) -> (timestamp, key); a later row of equal or greater timestamp replaces the kept one.
  std::unordered_map<std::array<uint8_t, 64>, std::pair<uint64_t, std::vector<uint8_t>>, ArrayHash> kept;
  auto range = records->iter();
  if (!range) return std::unexpected(wrap(range.error()));
  for (;;) {
    auto row = range->next();
    if (!row) return std::unexpected(wrap(row.error()));
    if (!*row) break;
    auto key = (*row)->first.bytes();
    auto value = decode_record_value((*row)->second.bytes());
    if (!value) return std::unexpected(value.error());
    // Must precede the copy and the key.begin() + 64 below, which would run past a shorter key.
    // Exactly 64 bytes is accepted and stands for an empty entry key.
    if (key.size() < 64) return std::unexpected(wrap(vorn::StorageError::corrupted("records-1 key shorter than 64 bytes")));
    std::array<uint8_t, 64> pair;
    std::copy_n(key.begin(), 64, pair.begin());
    auto [it, fresh] = kept.try_emplace(pair, value->timestamp, std::vector<uint8_t>(key.begin() + 64, key.end()));
    // With rows x at 5, y at 9 and z at 9 for one pair, x is placed first, y replaces it as 9 >=
    // 5, and z replaces y as 9 >= 9.
    if (!fresh && value->timestamp >= it->second.first)
      it->second = {value->timestamp, std::vector<uint8_t>(key.begin() + 64, key.end())};
  }
  for (const auto& [pair, tk] : kept) {
    auto r = latest->insert(LatestKey::value_type{std::span(pair).first<32>(), std::span(pair).last<32>()},
                            LatestValue::value_type{tk.first, tk.second});
    if (!r) return std::unexpected(wrap(r.error()));
  }
  return kept.size();
}

Result<MigrationOutcome> migration_002_namespaces_populate_v2(vorn::WriteTransaction& txn, const AtRestKey& key) {
  auto has = has_namespaces_v1(txn);
  if (!has) return std::unexpected(has.error());
  // Tested before the table is opened, because opening a table in a write transaction creates a
  // missing one; the migration would then run on an empty table instead of being skipped.
  if (!*has) return std::nullopt;
  auto v1 = vorn::open_table<Id32, Id32>(txn, kNamespacesV1Table);
  if (!v1) return std::unexpected(wrap(v1.error()));
  auto v2 = vorn::open_table<Id32, NamespacesValue>(txn, kNamespacesTable);
  if (!v2) return std::unexpected(wrap(v2.error()));
  auto range = v1->iter();
  if (!range) return std::unexpected(wrap(range.error()));
  uint64_t n = 0;
  for (;;) {
    auto row = range->next();
    if (!row) return std::unexpected(wrap(row.error()));
    if (!*row) break;
    auto bytes = (*row)->second.bytes();
    if (bytes.size() != 32) return std::unexpected(wrap(vorn::StorageError::corrupted("namespaces-1 value not 32 bytes")));
    const auto secret = NamespaceSecret::from_bytes(bytes.first<32>());
    // The id is computed from the secret and becomes the row key in the new table; the key of the
    // old row is not read.
    const auto id = secret.id();
    const auto sealed = seal(key, kNamespacesTable, id.as_bytes(), secret.to_bytes().bytes());
    // Replaces a row already stored under this id, so a read capability there becomes a write
    // capability. It also makes a repeated copy harmless if a run stops before the old table is
    // deleted.
    auto r = v2->insert(id.as_bytes(), NamespacesValue::value_type{static_cast<uint8_t>(CapabilityKind::Write), sealed});
    if (!r) return std::unexpected(wrap(r.error()));
    ++n;
  }
  return n;
}

Result<MigrationOutcome> migration_003_namespaces_delete_v1(vorn::WriteTransaction& txn, const AtRestKey&) {
  auto has = has_namespaces_v1(txn);
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::nullopt;
  // The table holds namespace secrets in the clear: its pages, and any free page of the file, are overwritten
  // before the commit returns.
  txn.clear_freed_pages_on_commit();
  auto deleted = txn.delete_table(kNamespacesV1Table);
  if (!deleted) return std::unexpected(wrap(deleted.error()));
  // Counts the deleted table, not the rows it held, so 400 secrets are still reported as 1.
  return 1;
}

Result<MigrationOutcome> migration_004_populate_by_key_index(vorn::WriteTransaction& txn, const AtRestKey&) {
  auto by_key = vorn::open_table<ByKeyKey, vorn::Unit>(txn, kByKeyTable);
  if (!by_key) return std::unexpected(wrap(by_key.error()));
  auto records = vorn::open_table<RecordsKey, RecordsValue>(txn, kRecordsTable);
  if (!records) return std::unexpected(wrap(records.error()));
  auto empty = by_key->is_empty();
  if (!empty) return std::unexpected(wrap(empty.error()));
  // Only the index is tested, not the records. A store without records therefore runs this on
  // every creation, commits, and reports 0 rows.
  if (!*empty) return std::nullopt;
  auto range = records->iter();
  if (!range) return std::unexpected(wrap(range.error()));
  uint64_t n = 0;
  for (;;) {
    auto row = range->next();
    if (!row) return std::unexpected(wrap(row.error()));
    if (!*row) break;
    auto k = (*row)->first.value();
    if (!k) return std::unexpected(wrap(k.error()));
    const auto& [ns, author, key] = *k;
    // The tuple is reordered from (namespace, author, key) to (namespace, key, author), which puts
    // all authors' rows of one key side by side. The row has no value of its own; the key carries
    // everything.
    auto r = by_key->insert(ByKeyKey::value_type{ns, key, author}, std::monostate{});
    if (!r) return std::unexpected(wrap(r.error()));
    ++n;
  }
  return n;
}

Result<void> run_migration(vorn::db::Database& db, std::string_view name, Migration migration, const AtRestKey& key) {
  auto txn = db.begin_write();
  if (!txn) return std::unexpected(wrap(txn.error()));
  log()->debug("Start migration {}", name);
  auto outcome = migration(**txn, key);
  if (!outcome) return std::unexpected(outcome.error());
  // The outer layer of the outcome is failure, the inner one is "not needed". Both return without
  // a commit, so tables created by merely opening them are not committed either.
  if (!*outcome) {
    log()->debug("Skip migration {}: Not needed", name);
    return {};
  }
  auto committed = (*txn)->commit();
  if (!committed) return std::unexpected(wrap(committed.error()));
  // Durable, but a step after the commit point (clearing freed pages among them) failed: not done.
  if (committed->cleanup_error) return std::unexpected(wrap(*committed->cleanup_error));
  // Reached only when the commit and its cleanup both succeeded, so for the deletion of the old
  // namespaces table this line also means that the freed pages were cleared.
  log()->info("Executed migration {} ({} rows affected)", name, **outcome);
  return {};
}

Result<void> run_migrations(vorn::db::Database& db, const AtRestKey& key) {
  struct Step {
    std::string_view name;
    Migration run;
  };
  // Array order is run order. If the deletion came before the copy, the secrets would be gone and
  // the copy would find no table and skip.
  static constexpr Step kSteps[] = {
      {"migration_001_populate_latest_table", &migration_001_populate_latest_table},
      {"migration_002_namespaces_populate_v2", &migration_002_namespaces_populate_v2},
      {"migration_003_namespaces_delete_v1", &migration_003_namespaces_delete_v1},
      {"migration_004_populate_by_key_index", &migration_004_populate_by_key_index},
  };
  // Steps committed before an error stay committed; the next run evaluates every step's condition
  // again from the start.
  for (const auto& s : kSteps)
    if (auto ok = run_migration(db, s.name, s.run, key); !ok) return ok;
  return {};
}

}  // namespace pemu::docs::store::fs
