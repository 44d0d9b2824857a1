// bench-deps: vorn PkgConfig::LMDB SQLite::SQLite3
// Tree insertion in one write transaction: 1,000,000 random inserts (16-byte keys, 100-byte values) and as many
// sequential appends, against LMDB (one transaction) and SQLite (one transaction, WITHOUT ROWID) on files on the
// same file system, durability off on all sides: no fsync anywhere (vorn's backend drops sync requests, LMDB runs
// with MDB_NOSYNC, SQLite with synchronous=OFF), but every side writes its pages to its file before the clock
// stops. DC_BENCH_N overrides the count.
#include <lmdb.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "raw_tree_store.hpp"
#include "report.hpp"
#include "vorn/tree_store/btree_mut.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using namespace vorn::tree_store;
using Clock = std::chrono::steady_clock;
using Key = std::array<uint8_t, 16>;
using Value = std::array<uint8_t, 100>;

namespace {

// The noreturn attribute lets callers use a result straight after testing it, because control
// cannot come back from a failed check.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "btree_insert_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One transaction with every insert, the checksum pass and a commit whose pages reach the file.
double vorn_inserts(const fs::path& path, const std::vector<Key>& keys, const Value& value) {
  // The page store, allocator and write context are set up before the clock starts, so opening the
  // file is not part of the figure.
  auto [mem, pages] = bench::open_raw_tree_store(path);
  auto ctx = std::make_shared<WriteContext>(std::make_shared<TransactionPageAllocator>(pages), mem);
  // The empty root means the tree starts with no entries. Each call builds a new one on its own
  // store.
  BtreeMutOf<keys::FixedBytes<16>, keys::FixedBytes<100>> tree(std::nullopt, ctx, std::make_shared<FreedPageList>());
  const auto start = Clock::now();
  for (const Key& k : keys) {
    if (auto r = tree.insert(k, value); !r) die("vorn insert: " + r.error().to_string());
  }
  // Finalizing yields the root header that the commit takes, so it has to come after the last
  // insert and before the commit. It stays inside the timed span because it is part of the cost of
  // a durable-format tree.
  auto root = tree.finalize_dirty_checksums();
  if (!root) die("vorn finalize: " + root.error().to_string());
  if (auto r = mem->commit(*root, std::nullopt, TransactionId{1}, false, page_store::ShrinkPolicy::Never); !r)
    die("vorn commit: " + r.error().to_string());
  const double s = seconds_since(start);
  pages->take_allocated_since_commit();
  // The length matches only if all keys are distinct. The sequential keys differ by their counter,
  // and two equal random 16-byte keys are too improbable to matter. The check runs after the clock
  // has been read.
  if (!root->has_value() || (*root)->length != keys.size()) die("vorn: wrong entry count");
  (void)mem->close(nullptr);
  fs::remove(path);
  return s;
}

double lmdb_inserts(const fs::path& path, const std::vector<Key>& keys, const Value& value) {
  // Files left by an interrupted run would make the database start non-empty. Removing a path that
  // does not exist is not an error here. With MDB_NOSUBDIR the path is the data file itself and
  // LMDB puts its lock file beside it with the suffix "-lock".
  fs::remove(path);
  fs::remove(path.string() + "-lock");
  MDB_env* env = nullptr;
  // The map size, 8 GiB, is the upper limit of the database, and a put that needs more fails. LMDB
  // calls return zero on success, so the chain stops at the first failing one. The size_t cast
  // keeps the shift from overflowing an int.
  if (mdb_env_create(&env) || mdb_env_set_mapsize(env, size_t{8} << 30) ||
      mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC | MDB_NOMETASYNC, 0644))
    die("lmdb: open");
  const auto start = Clock::now();
  MDB_txn* txn = nullptr;
  MDB_dbi dbi;
  // A null name opens the unnamed main database, which needs no mdb_env_set_maxdbs call.
  if (mdb_txn_begin(env, nullptr, 0, &txn) || mdb_dbi_open(txn, nullptr, 0, &dbi)) die("lmdb: begin");
  for (const Key& k : keys) {
    // MDB_val holds a non-const pointer for input and output alike. With flags 0, mdb_put copies
    // from these buffers and does not write to them, so casting const away is sound.
    MDB_val key{k.size(), const_cast<uint8_t*>(k.data())};
    MDB_val val{value.size(), const_cast<uint8_t*>(value.data())};
    if (int rc = mdb_put(txn, dbi, &key, &val, 0); rc) die(std::string("lmdb put: ") + mdb_strerror(rc));
  }
  if (mdb_txn_commit(txn)) die("lmdb: commit");
  const double s = seconds_since(start);
  MDB_stat st;
  // The commit has freed the write transaction, so the statistics need a new one. Aborting is a
  // normal way to end a read-only transaction, as there is nothing to save.
  mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  mdb_stat(txn, dbi, &st);
  mdb_txn_abort(txn);
  if (st.ms_entries != keys.size()) die("lmdb: wrong entry count");
  mdb_env_close(env);
  fs::remove(path);
  fs::remove(path.string() + "-lock");
  return s;
}

// Runs statements that return no rows the caller needs. When SQLite supplies no message, the SQL
// text itself is reported.
void sql(sqlite3* db, const char* text) {
  char* err = nullptr;
  if (sqlite3_exec(db, text, nullptr, nullptr, &err) != SQLITE_OK) die(std::string("sqlite: ") + (err ? err : text));
}

double sqlite_inserts(const fs::path& path, const std::vector<Key>& keys, const Value& value) {
  fs::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite: open");
  sql(db, "PRAGMA synchronous=OFF");
  sql(db, "PRAGMA cache_size=-1048576");  // the same 1 GiB of cache as vorn's page cache
  // WITHOUT ROWID keeps the rows in the primary key's own B-tree. An ordinary table with a BLOB
  // key would maintain a second tree as its index and do more work per insert than the other
  // sides.
  sql(db, "CREATE TABLE t (k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID");
  const auto start = Clock::now();
  // Without an explicit BEGIN, each insert would commit as its own transaction.
  sql(db, "BEGIN");
  sqlite3_stmt* stmt = nullptr;
  // OR REPLACE overwrites an existing key, as mdb_put does with flags 0.
  if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t (k, v) VALUES (?, ?)", -1, &stmt, nullptr) != SQLITE_OK)
    die("sqlite: prepare");
  for (const Key& k : keys) {
    // SQLITE_STATIC makes SQLite read the caller's memory without copying it, so the key and value
    // must stay alive and unchanged while the statement runs. Both belong to the caller and
    // outlive the loop.
    sqlite3_bind_blob(stmt, 1, k.data(), int(k.size()), SQLITE_STATIC);
    sqlite3_bind_blob(stmt, 2, value.data(), int(value.size()), SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_DONE) die("sqlite: insert");
    // A stepped statement must be reset before new values can be bound to it.
    sqlite3_reset(stmt);
  }
  // The statement has to be finalized before sqlite3_close, which refuses to close a connection
  // that still has one.
  sqlite3_finalize(stmt);
  sql(db, "COMMIT");
  const double s = seconds_since(start);
  sqlite3_close(db);
  fs::remove(path);
  return s;
}

// Seconds for one complete run of each store, so smaller is better.
struct Sides {
  double vorn, lmdb, sqlite;
};

Sides run(const fs::path& dir, const std::vector<Key>& keys, const Value& value) {
  // DC_BENCH_ONLY=vorn skips the peers (for profiling).
  const char* only = std::getenv("DC_BENCH_ONLY");
  const bool peers = !only || std::strcmp(only, "vorn") != 0;
  // 1e300 stands for "not measured": any real time is smaller and replaces it, and main compares
  // against exactly this value to see whether the peers ran.
  Sides best{1e300, 1e300, 1e300};
  // Each round starts from new files, and the faster of the two counts, which dampens disturbance
  // from other activity on the machine.
  for (int round = 0; round < 2; ++round) {
    best.vorn = std::min(best.vorn, vorn_inserts(dir / "vorn.db", keys, value));
    if (!peers) continue;
    best.lmdb = std::min(best.lmdb, lmdb_inserts(dir / "lmdb.db", keys, value));
    best.sqlite = std::min(best.sqlite, sqlite_inserts(dir / "sqlite.db", keys, value));
  }
  return best;
}

}  // namespace

int main(int, char** argv) {
  uint64_t n = 1'000'000;
  if (const char* env = std::getenv("DC_BENCH_N")) n = std::strtoull(env, nullptr, 10);
  // Next to the executable: on the build's file system, not a tmpfs.
  const fs::path dir = fs::absolute(fs::path(argv[0])).parent_path() / "btree_insert_bench.tmp";
  fs::create_directories(dir);

  // The fixed seed gives the same keys and value on each run, so results can be compared.
  std::mt19937_64 rng(42);
  Value value;
  for (auto& b : value) b = uint8_t(rng());
  std::vector<Key> random_keys(n), sequential_keys(n);
  for (uint64_t i = 0; i < n; ++i) {
    for (auto& b : random_keys[i]) b = uint8_t(rng());
    // For i = 258 the last two bytes become 1 and 2 and the rest stay zero, so bytewise order
    // equals numeric order and each insert lands at the right edge of the tree.
    for (int j = 0; j < 8; ++j) sequential_keys[i][8 + j] = uint8_t(i >> (56 - 8 * j));  // big-endian counter
  }

  for (auto [name, keys] : {std::pair{"random", &random_keys}, {"sequential", &sequential_keys}}) {
    const Sides s = run(dir, *keys, value);
    // The exact comparison works because a skipped peer leaves the initial value untouched.
    // Nothing is recorded in that case, since there is no peer to compare with.
    if (s.lmdb == 1e300) {
      std::printf("%-10s inserts: vorn %.0f ops/s\n", name, double(n) / s.vorn);
      continue;
    }
    const double ours = double(n) / s.vorn, lmdb = double(n) / s.lmdb, sqlite = double(n) / s.sqlite;
    // The ratios are vorn's rate divided by the peer's, so a value above 1 means vorn was faster.
    std::printf("%-10s inserts: vorn %.0f ops/s, LMDB %.0f ops/s (%.2fx), SQLite %.0f ops/s (%.2fx)\n", name, ours,
                lmdb, ours / lmdb, sqlite, ours / sqlite);
    const std::string figure = std::string("btree ") + name + " inserts, one transaction (16 B key, 100 B value)";
    bench::record(figure, "ops/s", ours, "LMDB", lmdb);
    bench::record(figure, "ops/s", ours, "SQLite", sqlite);
  }
  fs::remove_all(dir);
  return 0;
}
