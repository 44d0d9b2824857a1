// bench-deps: vorn PkgConfig::LMDB SQLite::SQLite3
// Random gets and single-row durable commits of the engine, LMDB and SQLite (WAL, synchronous=FULL) measured in
// alternating rounds over the same loaded data, so that a busy machine slows every side alike: each side's rate
// is its total work over its total time across all rounds. The data matches engine_bench (1M random 16-byte keys,
// 100-byte values, loaded in one transaction); gets read the checksummed pages of a clean load.
#include <lmdb.h>
#include <sqlite3.h>

#include <array>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <unistd.h>

#include "engine_data.hpp"
#include "engine_write.hpp"
#include "report.hpp"
#include "vorn/db.hpp"
#include "vorn/table.hpp"

namespace fs = std::filesystem;

namespace {

using namespace bench::engine;

// Integer division drops a remainder, so a few entries of probes or single may go unused; main
// computes its rates from the products of these constants, which count just the work that was
// done.
constexpr size_t ROUNDS = 8;
constexpr size_t GETS_PER_ROUND = PROBES / ROUNDS;
constexpr size_t COMMITS_PER_ROUND = SINGLE / ROUNDS;

// Commits take the keys of Rows::single, gets probe Rows::probes.
using Data = Rows;

// One store under test: load once, then rounds of gets and of single-row commits on demand.
class Side {
 public:
  virtual ~Side() = default;
  virtual void load(const Data& d) = 0;
  // Gets of d.probes[from, from + count); returns how many found a value of the loaded length.
  virtual size_t gets(const Data& d, size_t from, size_t count) = 0;
  // One durable transaction per key of d.single[from, from + count).
  virtual void commits(const Data& d, size_t from, size_t count) = 0;
};

class Ours final : public Side {
 public:
  explicit Ours(const fs::path& dir) {
    vorn::db::OpenOptions options;
    // 256 shifted left by 20 is 268,435,456 bytes, a 256 MiB read cache.
    options.read_cache_size_bytes = uint64_t{256} << 20;
    auto opened = vorn::db::Database::create((dir / "engine.vorn").string(), options);
    if (!opened) die("open failed: " + opened.error().to_string());
    db_ = std::move(*opened);
  }
  void load(const Data& d) override {
    // The whole key set goes through a single write call, whereas commits makes one call per key.
    write([&](auto& t) {
      for (const auto& k : d.keys)
        if (!t.insert(std::span<const uint8_t, 16>(k), vorn::Bytes(d.value))) die("insert failed");
    });
  }
  size_t gets(const Data& d, size_t from, size_t count) override {
    // One read transaction and one table handle serve the whole slice, so their opening cost is
    // spread over count lookups.
    auto r = db_->begin_read();
    if (!r) die("begin_read failed");
    auto t = vorn::open_table<K16, vorn::ByteString>(**r, "t");
    if (!t) die("open_table (read) failed");
    size_t found = 0;
    for (size_t i = from; i < from + count; ++i) {
      // probes holds positions in d.keys, not keys.
      auto g = t->get(std::span<const uint8_t, 16>(d.keys[d.probes[i]]));
      if (!g) die("get failed");
      // The bool adds 0 or 1. has_value is tested before the dereference, so an absent key just
      // leaves the count short, while a failed get dies above.
      found += g->has_value() && (*g)->bytes().size() == VALUE;
    }
    return found;
  }
  void commits(const Data& d, size_t from, size_t count) override {
    for (size_t i = from; i < from + count; ++i)
      write([&](auto& t) {
        if (!t.insert(std::span<const uint8_t, 16>(d.single[i]), vorn::Bytes(d.value))) die("insert failed");
      });
  }

 private:
  template <class Body>
  void write(Body&& body) {
    // The name must match the one gets opens, or reads would not see the loaded rows.
    bench::engine::write_table(*db_, "t", body);
  }
  std::unique_ptr<vorn::db::Database> db_;
};

class Lmdb final : public Side {
 public:
  explicit Lmdb(const fs::path& dir) {
    const auto path = dir / "lmdb";
    // LMDB takes a directory here and does not create it, so it has to exist before the open.
    fs::create_directories(path);
    mdb_env_create(&env_);
    // The map size is the upper limit of the store, 8 GiB here. The size_t matters because 8 << 30
    // does not fit a 32-bit int.
    mdb_env_set_mapsize(env_, size_t{8} << 30);
    // Flags of 0 keep LMDB's default of syncing to disk on commit, which the durable commit rounds
    // depend on.
    if (mdb_env_open(env_, path.c_str(), 0, 0664) != 0) die("lmdb open failed");
    MDB_txn* txn;
    mdb_txn_begin(env_, nullptr, 0, &txn);
    // A null name selects the unnamed main database. The handle becomes usable by later
    // transactions once this one commits; an abort would close it.
    mdb_dbi_open(txn, nullptr, 0, &dbi_);
    mdb_txn_commit(txn);
  }
  ~Lmdb() override { mdb_env_close(env_); }
  void load(const Data& d) override {
    MDB_txn* txn;
    mdb_txn_begin(env_, nullptr, 0, &txn);
    for (const auto& k : d.keys) put(txn, d, k);
    if (mdb_txn_commit(txn) != 0) die("lmdb commit failed");
  }
  size_t gets(const Data& d, size_t from, size_t count) override {
    MDB_txn* txn;
    mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
    size_t found = 0;
    for (size_t i = from; i < from + count; ++i) {
      // MDB_val has no const form, hence the cast; mdb_get does not write through the key.
      MDB_val kv{16, const_cast<uint8_t*>(d.keys[d.probes[i]].data())}, vv;
      found += mdb_get(txn, dbi_, &kv, &vv) == 0 && vv.mv_size == VALUE;
    }
    // A read-only transaction has nothing to commit, so abort simply releases it.
    mdb_txn_abort(txn);
    return found;
  }
  void commits(const Data& d, size_t from, size_t count) override {
    for (size_t i = from; i < from + count; ++i) {
      MDB_txn* txn;
      mdb_txn_begin(env_, nullptr, 0, &txn);
      put(txn, d, d.single[i]);
      // Commit frees the transaction even when it fails, so no abort may follow.
      if (mdb_txn_commit(txn) != 0) die("lmdb commit failed");
    }
  }

 private:
  void put(MDB_txn* txn, const Data& d, const Key& k) {
    MDB_val kv{16, const_cast<uint8_t*>(k.data())};
    // mdb_put copies key and value into the store, so both pointers need to last only for the
    // call. Flags of 0 let an existing key be overwritten.
    MDB_val vv{VALUE, const_cast<uint8_t*>(d.value.data())};
    if (mdb_put(txn, dbi_, &kv, &vv, 0) != 0) die("lmdb put failed");
  }
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

class Sqlite final : public Side {
 public:
  explicit Sqlite(const fs::path& dir) {
    if (sqlite3_open((dir / "engine.sqlite").c_str(), &db_) != SQLITE_OK) die("sqlite open failed");
    exec("PRAGMA journal_mode=WAL");
    // In WAL mode FULL syncs the log on every commit; NORMAL would leave recent commits unsynced.
    exec("PRAGMA synchronous=FULL");
    // WITHOUT ROWID keeps the row in the primary key's own tree, so a lookup by k descends one
    // tree instead of an index and then a table. The table must exist before the statements below
    // can be prepared.
    exec("CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO t VALUES(?1, ?2)", -1, &ins_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT v FROM t WHERE k = ?1", -1, &get_, nullptr);
  }
  ~Sqlite() override {
    // Statements go first, because sqlite3_close refuses a connection that still has unfinalized
    // ones.
    sqlite3_finalize(ins_);
    sqlite3_finalize(get_);
    sqlite3_close(db_);
  }
  void load(const Data& d) override {
    // Without the explicit transaction each insert would commit, and sync, by itself.
    exec("BEGIN");
    for (const auto& k : d.keys) insert(d, k);
    exec("COMMIT");
    // Moves the loaded pages from the log into the database file and empties the log, so the get
    // rounds start without a large WAL to search.
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  size_t gets(const Data& d, size_t from, size_t count) override {
    // Holds one read snapshot for the slice, so the selects don't each start and end a
    // transaction.
    exec("BEGIN");
    size_t found = 0;
    for (size_t i = from; i < from + count; ++i) {
      // SQLITE_STATIC makes SQLite keep the pointer without copying, so the key must stay in place
      // while it is bound; data in main outlives the sides.
      sqlite3_bind_blob(get_, 1, d.keys[d.probes[i]].data(), 16, SQLITE_STATIC);
      found += sqlite3_step(get_) == SQLITE_ROW && sqlite3_column_bytes(get_, 0) == VALUE;
      // A stepped statement has to be reset before the next key can be bound.
      sqlite3_reset(get_);
    }
    exec("COMMIT");
    return found;
  }
  void commits(const Data& d, size_t from, size_t count) override {
    for (size_t i = from; i < from + count; ++i) {
      exec("BEGIN");
      insert(d, d.single[i]);
      exec("COMMIT");
    }
  }

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sql);
  }
  void insert(const Data& d, const Key& k) {
    sqlite3_bind_blob(ins_, 1, k.data(), 16, SQLITE_STATIC);
    sqlite3_bind_blob(ins_, 2, d.value.data(), VALUE, SQLITE_STATIC);
    if (sqlite3_step(ins_) != SQLITE_DONE) die("sqlite insert failed");
    sqlite3_reset(ins_);
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* ins_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
};

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("engine_interleaved_bench." + std::to_string(::getpid()));
  // A leftover directory of an earlier process with the same id would make CREATE TABLE fail.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const Data data = [] {
    std::mt19937_64 rng(42);
    return Data(rng);
  }();
  std::array<double, 3> get_seconds{}, commit_seconds{};
  {
    // Index 0 is the engine and the peers follow in the order of the names in peers below. The
    // enclosing block destroys the sides, closing their files, before the directory is removed.
    std::array<std::unique_ptr<Side>, 3> sides{std::make_unique<Ours>(dir), std::make_unique<Lmdb>(dir),
                                               std::make_unique<Sqlite>(dir)};
    for (auto& s : sides) s->load(data);
    // Each round runs every side once; the side that goes first rotates, so none always follows the same one.
    for (size_t round = 0; round < ROUNDS; ++round)
      for (size_t k = 0; k < sides.size(); ++k) {
        // Round 1 runs sides 1, 2, 0. Over 8 rounds sides 0 and 1 go first three times and side 2
        // twice.
        const size_t s = (round + k) % sides.size();
        auto t0 = Clock::now();
        // Every side gets the same slice of probes in a round, and the count check keeps quick
        // misses from passing as quick gets.
        if (sides[s]->gets(data, round * GETS_PER_ROUND, GETS_PER_ROUND) != GETS_PER_ROUND) die("gets missed keys");
        get_seconds[s] += seconds_since(t0);
      }
    // Commits start only after the last get round, so the gets see just the loaded data.
    for (size_t round = 0; round < ROUNDS; ++round)
      for (size_t k = 0; k < sides.size(); ++k) {
        const size_t s = (round + k) % sides.size();
        auto t0 = Clock::now();
        sides[s]->commits(data, round * COMMITS_PER_ROUND, COMMITS_PER_ROUND);
        commit_seconds[s] += seconds_since(t0);
      }
  }
  fs::remove_all(dir);
  const double gets = ROUNDS * GETS_PER_ROUND, commits = ROUNDS * COMMITS_PER_ROUND;
  const char* peers[] = {"LMDB", "SQLite WAL"};
  // Peer p is compared with side 0, and its name sits at p - 1.
  for (size_t p = 1; p < 3; ++p) {
    bench::record("engine, interleaved rounds: random gets", "gets/s", gets / get_seconds[0], peers[p - 1],
                  gets / get_seconds[p]);
    bench::record("engine, interleaved rounds: single-row durable txns", "txn/s", commits / commit_seconds[0],
                  peers[p - 1], commits / commit_seconds[p]);
  }
  return 0;
}
