// The durable-commit peers shared by the commit benchmarks: SQLite (WAL, synchronous=FULL) and LMDB (default
// sync), each writing rows of u64 keys and fixed-size values, plus the directory and statistics helpers.
#pragma once

#include <lmdb.h>
#include <sqlite3.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// SQLite in WAL mode with synchronous=FULL: every COMMIT waits for its sync.
struct SqliteDurable {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  int64_t key = 0;
  std::vector<uint8_t> value;

  SqliteDurable(const std::string& path, size_t value_size) : value(value_size, 0x5A) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open failed");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)");
    if (sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?1, ?2)", -1, &insert, nullptr) != SQLITE_OK)
      die("sqlite prepare failed");
  }
  ~SqliteDurable() {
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

// LMDB with its default flags: every commit syncs.
struct LmdbDurable {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  uint64_t key = 0;
  std::vector<uint8_t> value;

  LmdbDurable(const std::string& dir, size_t value_size, size_t map_size) : value(value_size, 0x5A) {
    std::filesystem::create_directory(dir);
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, map_size);
    if (mdb_env_open(env, dir.c_str(), 0, 0664) != 0) die("lmdb open failed");
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    mdb_txn_commit(txn);
  }
  ~LmdbDurable() { mdb_env_close(env); }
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

// Transactions of `rows` rows per second over `count` transactions.
template <class Db>
double transactions_per_second(Db& db, int rows, int count) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) db.transaction(rows);
  return count / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A fresh directory on the file system the project lives on (not tmpfs, where fdatasync costs nothing), under
// DC_BENCH_DIR or build/bench.
inline std::string durable_dir(const std::string& name) {
  std::string base = std::getenv("DC_BENCH_DIR") ? std::getenv("DC_BENCH_DIR") : "";
  if (base.empty()) base = std::filesystem::exists("build/bench") ? "build/bench" : ".";
  std::string tmpl = std::filesystem::absolute(base).string() + "/" + name + "_XXXXXX";
  if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
  struct statfs fs;
  if (statfs(tmpl.c_str(), &fs) == 0 && fs.f_type == 0x01021994)
    std::fprintf(stderr, "%s: %s is on tmpfs; the figures do not measure syncs\n", name.c_str(), tmpl.c_str());
  return tmpl;
}

}  // namespace bench
