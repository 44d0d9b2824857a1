// bench-deps: vorn vorn_testing PkgConfig::LMDB SQLite::SQLite3
// Reading and deleting over 1,000,000 entries (8-byte keys, 16-byte values), warm, in one process: a full scan
// (entries/s) and 100-key range scans (scans/s) against an LMDB cursor (MDB_SET_RANGE / MDB_NEXT) and a
// prepared SQLite SELECT ... WHERE k BETWEEN; then deleting a random half of the keys in one transaction
// (deletes/s) against mdb_del and a prepared SQLite DELETE by key, and the pages the file uses afterwards.
#include <lmdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "report.hpp"
#include "vorn/testing/tree_db.hpp"
#include "vorn/tree_store/btree_range.hpp"

using namespace vorn::tree_store;
using Clock = std::chrono::steady_clock;
using Tree = BtreeMutOf<keys::U64, keys::FixedBytes<16>>;
using Range = BtreeCursorRange;

namespace {

// The keys are exactly 0 to N - 1 with no gaps, which is what lets the scans check their entry
// counts.
constexpr uint64_t N = 1'000'000;
constexpr uint64_t SCAN_LEN = 100;
constexpr uint64_t RANGE_SCANS = 200'000;
volatile uint64_t sink;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void die(const char* what) {
  std::fprintf(stderr, "btree_scan_bench: %s\n", what);
  std::exit(1);
}

// The eight bytes of k, lowest first, written twice. For k = 258, bytes 0 and 1 are 2 and 1, and
// so are bytes 8 and 9.
std::array<uint8_t, 16> value_of(uint64_t k) {
  std::array<uint8_t, 16> v{};
  for (int i = 0; i < 16; ++i) v[i] = uint8_t(k >> (i % 8 * 8));
  return v;
}

// The largest start is N - 101 = 999,899, whose range ends at key 999,998, so each range lies
// wholly inside the data and holds exactly 100 keys. The fixed seed gives all three stores the
// same ranges.
std::vector<uint64_t> range_starts() {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> s(RANGE_SCANS);
  for (auto& x : s) x = rng() % (N - SCAN_LEN);
  return s;
}

// Shuffling the full key list and keeping the first half gives 500,000 distinct keys, so no key is
// deleted twice. The fixed seed gives each store the same keys in the same order.
std::vector<uint64_t> half_to_delete() {
  std::vector<uint64_t> keys(N);
  for (uint64_t i = 0; i < N; ++i) keys[i] = i;
  std::mt19937_64 rng(11);
  std::shuffle(keys.begin(), keys.end(), rng);
  keys.resize(N / 2);
  return keys;
}

// Higher is better for the three rates, lower for the page count.
struct Figures {
  double scan_entries_per_s = 0;
  double range_scans_per_s = 0;
  double deletes_per_s = 0;
  double pages_after = 0;
};

// Runs f several times and keeps the smallest result. f times itself and returns seconds, so it
// can leave its own setup out.
template <class F>
double best_of(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, f());
  return best;
}

Figures run_ours() {
  Figures fig;
  vorn::tree_store::testing::TreeDb db(4096, uint64_t{1} << 28);
  // The committed root outlives the tree that produced it: the scans read from it and the deletion
  // starts from it.
  std::optional<BtreeHeader> root;
  {
    Tree tree(std::nullopt, db.ctx(), db.freed());
    for (uint64_t k = 0; k < N; ++k) {
      auto key = keys::U64::encode(k);
      auto v = value_of(k);
      if (!tree.insert(key, v)) die("insert");
    }
    // Finalizing returns the root that the commit needs, so it follows the last insert.
    auto fin = tree.finalize_dirty_checksums();
    if (!fin || !db.commit(*fin)) die("commit");
    root = *fin;
  }
  auto source = page_source(db.mem());
  // The cursor is not a template over key and value, so it is given their types at run time.
  const TreeTypes types = tree_types<keys::U64, keys::FixedBytes<16>>();
  const double scan = best_of(3, [&] {
    auto t = Clock::now();
    Range r =
        Range::from_bounds(types, Bound::unbounded(), Bound::unbounded(), root->root, source, ReadHint::Committed);
    uint64_t n = 0, acc = 0;
    for (;;) {
      // The result has two layers: an empty outer one is an error, while an empty inner one is the
      // normal end of the range.
      auto e = r.next();
      if (!e) die("scan");
      if (!*e) break;
      // Reading a byte of both key and value makes the scan touch the entry's data, not just step
      // over it.
      acc += (*e)->key()[0] + (*e)->value()[15];
      ++n;
    }
    if (n != N) die("scan count");
    sink = acc;
    return seconds_since(t);
  });
  fig.scan_entries_per_s = N / scan;
  const auto starts = range_starts();
  const double ranges = best_of(3, [&] {
    auto t = Clock::now();
    uint64_t acc = 0;
    for (uint64_t s : starts) {
      auto lo = keys::U64::encode(s);
      // Both bounds are inclusive, hence the - 1: a start of 500 covers keys 500 to 599.
      auto hi = keys::U64::encode(s + SCAN_LEN - 1);
      Range r = Range::from_bounds(types, Bound::included(lo), Bound::included(hi), root->root, source,
                                   ReadHint::Committed);
      uint64_t n = 0;
      for (;;) {
        auto e = r.next();
        if (!e) die("range");
        if (!*e) break;
        acc += (*e)->value()[0];
        ++n;
      }
      if (n != SCAN_LEN) die("range count");
    }
    sink = acc;
    return seconds_since(t);
  });
  fig.range_scans_per_s = RANGE_SCANS / ranges;

  // The deletion order is prepared before the clock starts.
  const auto victims = half_to_delete();
  auto t = Clock::now();
  {
    // A second tree continues from the committed root, with the same write context and freed-page
    // list as the first.
    Tree tree(root, db.ctx(), db.freed());
    for (uint64_t k : victims) {
      auto key = keys::U64::encode(k);
      auto r = tree.remove(key);
      // A removal that finds no key is a failure too, since each victim was inserted and occurs
      // once.
      if (!r || !*r) die("remove");
    }
    auto fin = tree.finalize_dirty_checksums();
    if (!fin || !db.commit(*fin)) die("commit after removal");
  }
  // The time covers finalizing and committing as well as the removals, as the peers' times also
  // include their commits.
  fig.deletes_per_s = victims.size() / seconds_since(t);
  fig.pages_after = double(db.allocated_base_pages());
  return fig;
}

// Writes the key with its highest byte first, because LMDB compares keys bytewise by default. For
// k = 258 the last two bytes are 1 and 2. With the lowest byte first, 256 would sort before 1.
void be_key(uint64_t k, uint8_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(k >> (56 - 8 * i));
}

Figures run_lmdb(const std::string& dir) {
  Figures fig;
  MDB_env* env;
  // The map may grow to 4 GiB. Without MDB_NOSUBDIR the path must be an existing directory, which
  // main creates beforehand.
  if (mdb_env_create(&env) || mdb_env_set_mapsize(env, size_t{1} << 32) ||
      mdb_env_open(env, dir.c_str(), MDB_NOSYNC | MDB_NOMETASYNC, 0644))
    die("lmdb open");
  MDB_dbi dbi;
  MDB_txn* txn;
  mdb_txn_begin(env, nullptr, 0, &txn);
  mdb_dbi_open(txn, nullptr, 0, &dbi);
  for (uint64_t k = 0; k < N; ++k) {
    uint8_t kb[8];
    be_key(k, kb);
    auto v = value_of(k);
    MDB_val key{8, kb}, val{16, v.data()};
    // MDB_APPEND skips the search for the insert position and fails if a key is not greater than
    // the last one. The ascending loop and the big-endian encoding meet that condition.
    if (mdb_put(txn, dbi, &key, &val, MDB_APPEND)) die("lmdb put");
  }
  if (mdb_txn_commit(txn)) die("lmdb commit");

  // The database handle stays valid after the commit that opened it, so later transactions reuse
  // it. One read transaction and one cursor serve both scan tests.
  mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  MDB_cursor* cur;
  mdb_cursor_open(txn, dbi, &cur);
  const double scan = best_of(3, [&] {
    auto t = Clock::now();
    MDB_val key, val;
    uint64_t n = 0, acc = 0;
    for (int rc = mdb_cursor_get(cur, &key, &val, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &key, &val, MDB_NEXT)) {
      acc += static_cast<uint8_t*>(key.mv_data)[0] + static_cast<uint8_t*>(val.mv_data)[15];
      ++n;
    }
    if (n != N) die("lmdb scan count");
    sink = acc;
    return seconds_since(t);
  });
  fig.scan_entries_per_s = N / scan;
  const auto starts = range_starts();
  const double ranges = best_of(3, [&] {
    auto t = Clock::now();
    uint64_t acc = 0;
    for (uint64_t s : starts) {
      uint8_t lo[8], hi[8];
      be_key(s, lo);
      be_key(s + SCAN_LEN - 1, hi);
      MDB_val key{8, lo}, val;
      uint64_t n = 0;
      // MDB_SET_RANGE moves to the first key not below lo and points key at the stored key,
      // leaving the lo buffer unchanged. The loop ends on the first key above hi, so it fetches
      // one entry past the range without counting it.
      for (int rc = mdb_cursor_get(cur, &key, &val, MDB_SET_RANGE);
           rc == 0 && std::memcmp(key.mv_data, hi, 8) <= 0; rc = mdb_cursor_get(cur, &key, &val, MDB_NEXT)) {
        acc += static_cast<uint8_t*>(val.mv_data)[0];
        ++n;
      }
      if (n != SCAN_LEN) die("lmdb range count");
    }
    sink = acc;
    return seconds_since(t);
  });
  fig.range_scans_per_s = RANGE_SCANS / ranges;
  // Ending a read-only transaction does not free its cursors, so this one is closed explicitly.
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);

  const auto victims = half_to_delete();
  auto t = Clock::now();
  mdb_txn_begin(env, nullptr, 0, &txn);
  for (uint64_t k : victims) {
    uint8_t kb[8];
    be_key(k, kb);
    MDB_val key{8, kb};
    // A missing key gives MDB_NOTFOUND, which is non-zero and so counts as a failure.
    if (mdb_del(txn, dbi, &key, nullptr)) die("lmdb del");
  }
  if (mdb_txn_commit(txn)) die("lmdb commit after removal");
  fig.deletes_per_s = victims.size() / seconds_since(t);
  MDB_stat st;
  mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  mdb_stat(txn, dbi, &st);
  mdb_txn_abort(txn);
  // These counts cover the pages that make up the tree, not pages waiting on LMDB's free list.
  fig.pages_after = double(st.ms_branch_pages + st.ms_leaf_pages + st.ms_overflow_pages);
  mdb_env_close(env);
  return fig;
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) die(err ? err : sql);
}

Figures run_sqlite(const std::string& path) {
  Figures fig;
  sqlite3* db;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open");
  // A negative cache size is in KiB, so this is 256 MiB. The settings are made before BEGIN
  // because the synchronous mode cannot be changed inside a transaction.
  exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-262144;");
  // INTEGER PRIMARY KEY makes k the rowid itself, so the table's own B-tree is ordered by k and no
  // separate index exists.
  exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB NOT NULL)");
  exec(db, "BEGIN");
  sqlite3_stmt* ins;
  sqlite3_prepare_v2(db, "INSERT INTO t(k, v) VALUES (?, ?)", -1, &ins, nullptr);
  for (uint64_t k = 0; k < N; ++k) {
    auto v = value_of(k);
    sqlite3_bind_int64(ins, 1, int64_t(k));
    // The value is bound without a copy and lives for one pass of the loop. That is long enough,
    // as the step finishes within the pass and the next pass binds again before stepping.
    sqlite3_bind_blob(ins, 2, v.data(), 16, SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) die("sqlite insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  exec(db, "COMMIT");

  sqlite3_stmt* all;
  sqlite3_prepare_v2(db, "SELECT k, v FROM t", -1, &all, nullptr);
  const double scan = best_of(3, [&] {
    auto t = Clock::now();
    uint64_t n = 0, acc = 0;
    // An error ends this loop just as the last row does. The count check below catches a scan that
    // stopped early.
    while (sqlite3_step(all) == SQLITE_ROW) {
      // The blob pointer is valid only until the next step or reset, so the byte is read at once.
      acc += uint64_t(sqlite3_column_int64(all, 0)) + static_cast<const uint8_t*>(sqlite3_column_blob(all, 1))[15];
      ++n;
    }
    // The reset rewinds the statement, so the next of the three runs starts at the first row
    // again.
    sqlite3_reset(all);
    if (n != N) die("sqlite scan count");
    sink = acc;
    return seconds_since(t);
  });
  sqlite3_finalize(all);
  fig.scan_entries_per_s = N / scan;
  sqlite3_stmt* between;
  sqlite3_prepare_v2(db, "SELECT k, v FROM t WHERE k BETWEEN ? AND ?", -1, &between, nullptr);
  const auto starts = range_starts();
  const double ranges = best_of(3, [&] {
    auto t = Clock::now();
    uint64_t acc = 0;
    for (uint64_t s : starts) {
      sqlite3_bind_int64(between, 1, int64_t(s));
      // BETWEEN includes both ends, so the upper bound is the start plus 99.
      sqlite3_bind_int64(between, 2, int64_t(s + SCAN_LEN - 1));
      uint64_t n = 0;
      while (sqlite3_step(between) == SQLITE_ROW) {
        acc += static_cast<const uint8_t*>(sqlite3_column_blob(between, 1))[0];
        ++n;
      }
      // The statement must be reset before the next range can be bound.
      sqlite3_reset(between);
      if (n != SCAN_LEN) die("sqlite range count");
    }
    sink = acc;
    return seconds_since(t);
  });
  sqlite3_finalize(between);
  fig.range_scans_per_s = RANGE_SCANS / ranges;

  const auto victims = half_to_delete();
  auto t = Clock::now();
  // One transaction for all deletions, as in the other two stores.
  exec(db, "BEGIN");
  sqlite3_stmt* del;
  sqlite3_prepare_v2(db, "DELETE FROM t WHERE k = ?", -1, &del, nullptr);
  for (uint64_t k : victims) {
    sqlite3_bind_int64(del, 1, int64_t(k));
    if (sqlite3_step(del) != SQLITE_DONE) die("sqlite delete");
    sqlite3_reset(del);
  }
  sqlite3_finalize(del);
  exec(db, "COMMIT");
  fig.deletes_per_s = victims.size() / seconds_since(t);
  sqlite3_stmt* pc;
  sqlite3_prepare_v2(db, "PRAGMA page_count", -1, &pc, nullptr);
  sqlite3_step(pc);
  // page_count is the size of the whole database in pages, including free ones that the deletions
  // left behind.
  fig.pages_after = double(sqlite3_column_int64(pc, 0));
  sqlite3_finalize(pc);
  sqlite3_close(db);
  return fig;
}

}  // namespace

int main() {
  // mkdtemp replaces the X characters in place, so the template must be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/btree_scan_bench.XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  const std::string dir = tmpl;
  const Figures ours = run_ours();
  std::filesystem::create_directory(dir + "/lmdb");
  const Figures lmdb = run_lmdb(dir + "/lmdb");
  const Figures sqlite = run_sqlite(dir + "/sqlite.db");
  // The LMDB and SQLite functions have closed their databases by now, so the directory can go.
  std::filesystem::remove_all(dir);

  using bench::Better;
  // Each of our figures is recorded once per peer, so the same value appears in two records.
  bench::record("btree full scan, 1M entries", "entries/s", ours.scan_entries_per_s, "LMDB cursor",
                lmdb.scan_entries_per_s);
  bench::record("btree full scan, 1M entries", "entries/s", ours.scan_entries_per_s, "SQLite SELECT",
                sqlite.scan_entries_per_s);
  bench::record("btree 100-key range scan", "scans/s", ours.range_scans_per_s, "LMDB MDB_SET_RANGE/NEXT",
                lmdb.range_scans_per_s);
  bench::record("btree 100-key range scan", "scans/s", ours.range_scans_per_s, "SQLite BETWEEN",
                sqlite.range_scans_per_s);
  bench::record("btree delete random half of 1M", "deletes/s", ours.deletes_per_s, "LMDB mdb_del",
                lmdb.deletes_per_s);
  bench::record("btree delete random half of 1M", "deletes/s", ours.deletes_per_s, "SQLite DELETE",
                sqlite.deletes_per_s);
  bench::record("btree pages after deleting half", "4 KiB pages", ours.pages_after, "LMDB", lmdb.pages_after,
                Better::Lower);
  bench::record("btree pages after deleting half", "4 KiB pages", ours.pages_after, "SQLite", sqlite.pages_after,
                Better::Lower);
  return 0;
}
