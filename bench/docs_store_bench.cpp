// bench-deps: pemu_docs pemu_docs_testing vorn SQLite::SQLite3
// The document database: 10,000 pre-signed entries put through the reconciliation store in one transaction
// against the same rows inserted raw into engine tables and into SQLite (WAL, same schema, one transaction);
// and latest-per-key under a prefix holding 5% of the entries against a naive scan, filter and sort.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "base/async/clock.hpp"
#include "pemu_docs/ranger/ranger.hpp"
#include "pemu_docs/store/fs/query.hpp"
#include "pemu_docs/store/fs/store_instance.hpp"
#include "pemu_docs/store/fs/tables.hpp"
#include "pemu_docs/testing/store_fixture.hpp"
#include "report.hpp"
#include "run.hpp"
#include "vorn/db.hpp"

namespace {

using namespace pemu::docs;
namespace fs = pemu::docs::store::fs;

constexpr size_t kEntries = 10'000;

// mkdtemp writes the chosen name over the six X characters, so it needs a writable string. Each
// call gives a new, empty directory.
std::filesystem::path fresh_dir() {
  std::string t = (std::filesystem::temp_directory_path() / "docs-bench-XXXXXX").string();
  if (!::mkdtemp(t.data())) std::abort();
  return t;
}

// Every author writes every key. With n = 10,000, 5 authors and 20 groups there are 2,000 keys,
// 100 in each group, and so 500 entries under one group byte. authors must not be zero and should
// divide n, or fewer than n entries come back.
std::vector<SignedEntry> signed_entries(size_t n, size_t authors, uint8_t groups) {
  const auto ns = testing::namespace_from_seed(1);
  std::vector<Author> as;
  for (size_t i = 0; i < authors; ++i) as.push_back(testing::author_from_seed(static_cast<uint8_t>(i + 1)));
  // The fixed seed gives the same keys, timestamps and order in each run, as long as the draws
  // below keep their order.
  std::mt19937_64 rng(42);
  std::vector<SignedEntry> out;
  out.reserve(n);
  const size_t keys = n / authors;
  std::vector<std::vector<uint8_t>> key_set;
  for (size_t k = 0; k < keys; ++k) {
    std::vector<uint8_t> key(32);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    key[0] = static_cast<uint8_t>(k % groups);  // the group byte: each group holds 1/groups of the keys
    key_set.push_back(std::move(key));
  }
  for (size_t a = 0; a < authors; ++a)
    for (size_t k = 0; k < keys; ++k)
      out.push_back(testing::make_entry_bytes(ns, as[a], key_set[k], 1000 + rng() % 1000, "content"));
  // Without the shuffle the entries would come grouped by author, in the order in which the keys
  // were made.
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

double put_ours(const std::vector<SignedEntry>& entries) {
  return bench::best_of(3, [&] {
    const auto dir = fresh_dir();
    base::async::ManualClock clock;  // one transaction: only the flush commits
    auto store = fs::Store::open(dir / "docs.vorn", testing::at_rest_key(1), fs::StoreOptions{&clock, {}});
    if (!store) std::abort();
    {
      // Works on the store by reference, so it lives in a scope of its own that closes before the
      // store is reset.
      fs::StoreInstance inst(entries[0].namespace_id(), **store);
      for (const auto& e : entries)
        if (!ranger::put(inst, e)) std::abort();
      if (!(*store)->flush()) std::abort();
    }
    // The store is closed before its directory is deleted. Opening, closing and deleting are in
    // the measured body of all three put variants.
    store->reset();
    std::filesystem::remove_all(dir);
  });
}

double put_raw_vorn(const std::vector<SignedEntry>& entries) {
  return bench::best_of(3, [&] {
    const auto dir = fresh_dir();
    {
      auto db = vorn::db::Database::create((dir / "raw.vorn").string());
      if (!db) std::abort();
      auto txn = (*db)->begin_write();
      if (!txn) std::abort();
      {
        // The three tables sit in an inner scope, so their handles are gone before the transaction
        // commits.
        auto records = vorn::open_table<fs::RecordsKey, fs::RecordsValue>(**txn, fs::kRecordsTable);
        auto by_key = vorn::open_table<fs::ByKeyKey, vorn::Unit>(**txn, fs::kByKeyTable);
        auto latest = vorn::open_table<fs::LatestKey, fs::LatestValue>(**txn, fs::kLatestTable);
        if (!records || !by_key || !latest) std::abort();
        // Each entry becomes three rows: the record itself, an index row with the key ahead of the
        // author, and the author's latest row. Turning the entry into a row is timed here, as it
        // is for SQLite.
        for (const auto& e : entries) {
          const auto ns = e.namespace_id().as_bytes();
          const auto author = e.author().as_bytes();
          const auto row = fs::record_row_of(e);
          if (!records->insert({ns, author, e.key()}, fs::record_value(row))) std::abort();
          if (!by_key->insert({ns, e.key(), author}, std::monostate{})) std::abort();
          if (!latest->insert({ns, author}, {row.timestamp, e.key()})) std::abort();
        }
      }
      if (!(*txn)->commit()) std::abort();
    }
    std::filesystem::remove_all(dir);
  });
}

// Stops the run on any SQL error. The message pointer can stay null, hence the fallback text.
void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
    std::abort();
  }
}

double put_sqlite(const std::vector<SignedEntry>& entries) {
  return bench::best_of(3, [&] {
    const auto dir = fresh_dir();
    sqlite3* db = nullptr;
    if (sqlite3_open((dir / "docs.sqlite").c_str(), &db) != SQLITE_OK) std::abort();
    // With FULL in WAL mode SQLite syncs the log at commit, so the time includes getting the data
    // to disk.
    exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    // WITHOUT ROWID keeps each row in the tree of its primary key, so no separate index has to be
    // maintained.
    exec(db,
         "CREATE TABLE records(ns BLOB, author BLOB, key BLOB, ts INTEGER, nsig BLOB, asig BLOB, len INTEGER, hash "
         "BLOB, PRIMARY KEY(ns, author, key)) WITHOUT ROWID;"
         "CREATE TABLE by_key(ns BLOB, key BLOB, author BLOB, PRIMARY KEY(ns, key, author)) WITHOUT ROWID;"
         "CREATE TABLE latest(ns BLOB, author BLOB, ts INTEGER, key BLOB, PRIMARY KEY(ns, author)) WITHOUT ROWID;");
    sqlite3_stmt *rec = nullptr, *idx = nullptr, *lat = nullptr;
    // Prepared once and reused, so the SQL is not parsed again for each row. OR REPLACE overwrites
    // on an equal primary key: main passes a single author, so latest ends with one row after
    // 10,000 inserts.
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO records VALUES(?,?,?,?,?,?,?,?)", -1, &rec, nullptr);
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO by_key VALUES(?,?,?)", -1, &idx, nullptr);
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO latest VALUES(?,?,?,?)", -1, &lat, nullptr);
    // Without an explicit transaction each insert would commit on its own, three times per entry.
    exec(db, "BEGIN");
    for (const auto& e : entries) {
      const auto ns = e.namespace_id().as_bytes();
      const auto author = e.author().as_bytes();
      const auto key = e.key();
      const auto row = fs::record_row_of(e);
      // Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so
      // the locals need not outlive it.
      sqlite3_bind_blob(rec, 1, ns.data(), 32, SQLITE_TRANSIENT);
      sqlite3_bind_blob(rec, 2, author.data(), 32, SQLITE_TRANSIENT);
      sqlite3_bind_blob(rec, 3, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(rec, 4, static_cast<sqlite3_int64>(row.timestamp));
      sqlite3_bind_blob(rec, 5, row.namespace_signature.data(), 64, SQLITE_TRANSIENT);
      sqlite3_bind_blob(rec, 6, row.author_signature.data(), 64, SQLITE_TRANSIENT);
      sqlite3_bind_int64(rec, 7, static_cast<sqlite3_int64>(row.len));
      sqlite3_bind_blob(rec, 8, row.hash.data(), 32, SQLITE_TRANSIENT);
      if (sqlite3_step(rec) != SQLITE_DONE) std::abort();
      // A statement that has been stepped must be reset before new values can be bound for the
      // next entry.
      sqlite3_reset(rec);
      sqlite3_bind_blob(idx, 1, ns.data(), 32, SQLITE_TRANSIENT);
      sqlite3_bind_blob(idx, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(idx, 3, author.data(), 32, SQLITE_TRANSIENT);
      if (sqlite3_step(idx) != SQLITE_DONE) std::abort();
      sqlite3_reset(idx);
      sqlite3_bind_blob(lat, 1, ns.data(), 32, SQLITE_TRANSIENT);
      sqlite3_bind_blob(lat, 2, author.data(), 32, SQLITE_TRANSIENT);
      sqlite3_bind_int64(lat, 3, static_cast<sqlite3_int64>(row.timestamp));
      sqlite3_bind_blob(lat, 4, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(lat) != SQLITE_DONE) std::abort();
      sqlite3_reset(lat);
    }
    exec(db, "COMMIT");
    // The statements go first: sqlite3_close refuses to close a connection that still has some.
    sqlite3_finalize(rec);
    sqlite3_finalize(idx);
    sqlite3_finalize(lat);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
  });
}

// Latest per key under one group's prefix, by the index, and by a scan of the whole namespace.
void latest_per_key() {
  const auto entries = signed_entries(kEntries, 5, 20);
  const auto ns = entries[0].namespace_id();
  auto store = fs::Store::memory();
  {
    fs::StoreInstance inst(ns, *store);
    for (const auto& e : entries)
      if (!inst.entry_put(e)) std::abort();
  }
  // Both queries read this one snapshot, so they answer from the same state.
  auto snap = store->snapshot_owned();
  if (!snap) std::abort();
  const std::vector<uint8_t> prefix{7};
  size_t ours_n = 0, naive_n = 0;
  const double ours = bench::best_of(5, [&] {
    store::Query q = store::QueryBuilder().latest_per_key().key_prefix(prefix);
    auto it = fs::QueryIterator::create(*snap, ns, q);
    if (!it) std::abort();
    // best_of runs the body several times; without the reset the count would grow with each run,
    // to 500 after five.
    ours_n = 0;
    while (auto e = it->next()) ours_n += e->has_value();
  });
  const double naive = bench::best_of(5, [&] {
    auto it = fs::QueryIterator::create(*snap, ns, store::Query::all());
    if (!it) std::abort();
    std::vector<SignedEntry> all;
    while (auto e = it->next())
      if (*e && (*e)->key().size() >= 1 && (*e)->key()[0] == prefix[0]) all.push_back(std::move(**e));
    // Brings the versions of one key next to each other, which the pass below needs, since it
    // compares only with the last entry kept.
    std::ranges::stable_sort(all, [](const SignedEntry& a, const SignedEntry& b) {
      return std::ranges::lexicographical_compare(a.key(), b.key());
    });
    std::vector<SignedEntry> out;
    for (auto& e : all)
      if (!out.empty() && std::ranges::equal(out.back().key(), e.key())) {
        // Only a strictly newer version replaces the one kept, so on equal timestamps the first
        // stays. The number of keys is the same either way.
        if (e.timestamp() > out.back().timestamp()) out.back() = e;
      } else {
        out.push_back(e);
      }
    naive_n = out.size();
  });
  // 2,000 keys in 20 groups leave 100 under the prefix. The fixed number also catches the case
  // where both ways agree on a wrong count.
  if (ours_n != naive_n || ours_n != 100) {
    std::fprintf(stderr, "latest-per-key disagrees: %zu vs %zu\n", ours_n, naive_n);
    std::abort();
  }
  bench::record("docs latest-per-key, 5% prefix of 10k entries", "queries/s", 1.0 / ours, "naive scan+filter+sort",
                1.0 / naive);
}

}  // namespace

int main() {
  // One author gives 10,000 keys with one entry each. All three variants get the same entries in
  // the same shuffled order, signed before any timing.
  const auto entries = signed_entries(kEntries, 1, 20);
  const double ours = put_ours(entries);
  const double raw = put_raw_vorn(entries);
  const double lite = put_sqlite(entries);
  bench::record("docs put 10k entries, one transaction", "entries/s", kEntries / ours, "raw vorn tables", kEntries / raw);
  bench::record("docs put 10k entries, one transaction", "entries/s", kEntries / ours, "SQLite WAL", kEntries / lite);
  latest_per_key();
  return 0;
}
