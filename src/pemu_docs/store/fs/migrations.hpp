// Migrations of "docs.vorn" files written with earlier layouts, run in order each time the store is created.
// Each looks at the file and either does nothing or brings it up to date in one write transaction of its own.
#pragma once

#include <cstdint>
#include <optional>

#include "pemu_docs/store/fs/store.hpp"

namespace vorn {
class WriteTransaction;
}

namespace pemu::docs::store::fs {

// Skipped (none) or Executed with the rows affected.
using MigrationOutcome = std::optional<uint64_t>;
using Migration = Result<MigrationOutcome> (*)(vorn::WriteTransaction& txn, const AtRestKey& key);

Result<MigrationOutcome> migration_001_populate_latest_table(vorn::WriteTransaction& txn, const AtRestKey& key);
// Copies "namespaces-1" as write capabilities, sealing the secrets it copies.
Result<MigrationOutcome> migration_002_namespaces_populate_v2(vorn::WriteTransaction& txn, const AtRestKey& key);
Result<MigrationOutcome> migration_003_namespaces_delete_v1(vorn::WriteTransaction& txn, const AtRestKey& key);
Result<MigrationOutcome> migration_004_populate_by_key_index(vorn::WriteTransaction& txn, const AtRestKey& key);

// Debug "Start migration {}", then debug "Skip migration {}: Not needed" or, after the commit, info
// "Executed migration {} ({} rows affected)"; target pemu_docs::store::fs::migrations.
Result<void> run_migration(vorn::db::Database& db, std::string_view name, Migration migration, const AtRestKey& key);
// Migrations 1 to 4 in order; the first error ends the run.
Result<void> run_migrations(vorn::db::Database& db, const AtRestKey& key);

}  // namespace pemu::docs::store::fs
