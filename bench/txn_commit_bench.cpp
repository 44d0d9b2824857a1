// bench-deps: vorn PkgConfig::LMDB SQLite::SQLite3
// Durable write transactions per second through the whole engine (write transaction, table tree, system tables,
// commit): empty transactions, one-row and 1,000-row transactions (u64 key, 128-byte value), against SQLite (WAL,
// synchronous=FULL) and LMDB (default sync), in one directory, in the same run. Both peers finish a transaction
// that changed nothing without writing or syncing, so an empty commit is not durable work for them: the empty
// figure is set against their smallest durable commit, a one-row insert.
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "report.hpp"
#include "vorn/db.hpp"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int ROWS = 1000;
constexpr size_t VALUE = 128;
constexpr int ROUNDS = 5;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "txn_commit_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Ours {
  std::unique_ptr<vorn::db::Database> db;
  uint64_t key = 0;
  std::vector<uint8_t> value = std::vector<uint8_t>(VALUE, 0x5A);

  explicit Ours(const std::string& path) {
    vorn::db::OpenOptions options;
    options.read_cache_size_bytes = uint64_t{64} << 20;
    auto opened = vorn::db::Database::create(path, options);
    if (!opened) die("open failed: " + opened.error().to_string());
    db = std::move(*opened);
  }
  void transaction(int rows) {
    auto txn = db->begin_write();
    if (!txn) die("begin_write failed: " + txn.error().to_string());
    if (rows > 0) {
      auto table = (*txn)->open_table<vorn::Integer<uint64_t>, vorn::ByteString>("t");
      if (!table) die("open_table failed");
      for (int i = 0; i < rows; ++i)
        if (!(*table)->insert(++key, value)) die("insert failed");
    }
    auto c = (*txn)->commit();
    if (!c || c->cleanup_error) die("commit failed");
  }
};

struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  int64_t key = 0;
  std::vector<uint8_t> value = std::vector<uint8_t>(VALUE, 0x5A);

  explicit Sqlite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open failed");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)");
    if (sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?1, ?2)", -1, &insert, nullptr) != SQLITE_OK)
      die("sqlite prepare failed");
  }
  ~Sqlite() {
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sql);
  }
  void transaction(int rows) {
    exec("BEGIN IMMEDIATE");
    for (int i = 0; i < rows; ++i) {
      sqlite3_bind_int64(insert, 1, ++key);
      sqlite3_bind_blob(insert, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) die("sqlite insert failed");
      sqlite3_reset(insert);
    }
    exec("COMMIT");
  }
};

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  uint64_t key = 0;
  std::vector<uint8_t> value = std::vector<uint8_t>(VALUE, 0x5A);

  explicit Lmdb(const std::string& dir) {
    std::filesystem::create_directory(dir);
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, size_t{1} << 30);
    if (mdb_env_open(env, dir.c_str(), 0, 0664) != 0) die("lmdb open failed");  // default: sync every commit
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    mdb_txn_commit(txn);
  }
  ~Lmdb() { mdb_env_close(env); }
  void transaction(int rows) {
    MDB_txn* txn;
    if (mdb_txn_begin(env, nullptr, 0, &txn) != 0) die("lmdb begin failed");
    for (int i = 0; i < rows; ++i) {
      uint64_t k = __builtin_bswap64(++key);
      MDB_val kv{sizeof k, &k}, vv{value.size(), value.data()};
      if (mdb_put(txn, dbi, &kv, &vv, 0) != 0) die("lmdb put failed");
    }
    if (mdb_txn_commit(txn) != 0) die("lmdb commit failed");
  }
};

template <class Db>
double per_second(Db& db, int rows, int count) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) db.transaction(rows);
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string bench_dir() {
  std::string base = std::getenv("DC_BENCH_DIR") ? std::getenv("DC_BENCH_DIR") : "";
  if (base.empty()) base = std::filesystem::exists("build/bench") ? "build/bench" : ".";
  std::string tmpl = std::filesystem::absolute(base).string() + "/txn_commit_bench_XXXXXX";
  if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
  struct statfs fs;
  if (statfs(tmpl.c_str(), &fs) == 0 && fs.f_type == 0x01021994)
    std::fprintf(stderr, "txn_commit_bench: %s is on tmpfs; the figures do not measure syncs\n", tmpl.c_str());
  return tmpl;
}

struct Figure {
  const char* name;
  int rows;       // ours
  int peer_rows;  // the peers'
  int count;
  const char* peer_note;
};

}  // namespace

int main() {
  const std::string dir = bench_dir();
  {
    Ours ours(dir + "/ours.vorn");
    Sqlite sqlite(dir + "/sqlite.db");
    Lmdb lmdb(dir + "/lmdb");
    const Figure figures[] = {
        {"durable empty write transactions", 0, 1, 200, ", 1-row insert"},
        {"durable 1-row write transactions", 1, 1, 200, ""},
        {"durable 1,000-row write transactions", ROWS, ROWS, 40, ""},
    };
    for (const Figure& f : figures) {
      for (int i = 0; i < 5; ++i) {
        ours.transaction(f.rows);
        sqlite.transaction(f.peer_rows);
        lmdb.transaction(f.peer_rows);
      }
      // Rounds alternate between the three so that a busy moment of a shared disk hits them alike.
      std::vector<double> o, s, l;
      for (int round = 0; round < ROUNDS; ++round) {
        o.push_back(per_second(ours, f.rows, f.count));
        s.push_back(per_second(sqlite, f.peer_rows, f.count));
        l.push_back(per_second(lmdb, f.peer_rows, f.count));
      }
      const double mo = median(o), ms = median(s), ml = median(l);
      std::fprintf(stderr, "%s per second: ours %.0f, SQLite %.0f, LMDB %.0f\n", f.name, mo, ms, ml);
      bench::record(f.name, "txn/s", mo, std::string("SQLite WAL synchronous=FULL") + f.peer_note, ms);
      bench::record(f.name, "txn/s", mo, std::string("LMDB default sync") + f.peer_note, ml);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
