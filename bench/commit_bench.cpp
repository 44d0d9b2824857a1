// bench-deps: vorn PkgConfig::LMDB SQLite::SQLite3
// Durable commits per second of transactions that write one page, at the page store (one-phase and two-phase),
// against SQLite (WAL, synchronous=FULL, one-row insert per transaction) and LMDB (default sync, one put per
// transaction), all in one directory on the same file system, in the same run. All three wait for fdatasync.
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "report.hpp"
#include "vorn/tree_store/page_store/file_backend/optimized.hpp"
#include "vorn/tree_store/page_store/page_allocator.hpp"
#include "vorn/tree_store/page_store/transactional_memory.hpp"
#include "vorn/tree_store/page_store/xxh3.hpp"

namespace ps = vorn::tree_store::page_store;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t PAGE = 4096;
constexpr int WARMUP = 20;
constexpr int COMMITS = 300;  // per round
constexpr int ROUNDS = 5;
constexpr size_t VALUE = 128;  // the peers' row / value size

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "commit_bench: %s\n", what);
  std::exit(1);
}

// The page store: each transaction allocates a fresh page, fills it, commits it as the new root, and frees the
// root it replaced once the commit is durable (copy-on-write of a one-page tree).
struct Ours {
  std::shared_ptr<ps::TransactionalMemory> mem;
  bool two_phase;
  uint64_t id = 0;
  std::optional<ps::PageNumber> root;

  Ours(const std::string& path, bool two_phase_) : two_phase(two_phase_) {
    auto backend = ps::FileBackend::open(path);
    if (!backend) die("open failed");
    auto opened = ps::TransactionalMemory::open(std::move(*backend), true, PAGE, std::nullopt, 64 << 20);
    if (!opened) die("page store open failed");
    mem = *opened;
    mem->load_empty_allocator_state();
    if (!mem->begin_writable()) die("begin_writable failed");
  }
  ~Ours() {
    auto writer = mem->lock_writer();
    (void)mem->close(&writer);
  }
  void commit() {
    ++id;
    ps::PageTracker none;
    none.disable();
    ps::PageAllocator alloc(mem, ps::AllocationPolicy::Normal);
    vorn::tree_store::BtreeHeader header;
    {
      auto page = alloc.allocate(PAGE, none);
      if (!page) die("allocation failed");
      auto bytes = page->memory_mut();
      std::memset(bytes.data(), static_cast<int>(id), bytes.size());
      std::memcpy(bytes.data(), &id, sizeof id);
      header = vorn::tree_store::BtreeHeader{page->get_page_number(), ps::hash128_with_seed(bytes, 0), id};
    }
    alloc.take_allocated_since_commit();
    if (!mem->commit(header, std::nullopt, vorn::TransactionId{id}, two_phase, ps::ShrinkPolicy::Never))
      die("commit failed");
    if (root) mem->free_helper(*root, none);
    root = header.root;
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
  void commit() {
    exec("BEGIN");
    sqlite3_bind_int64(insert, 1, ++key);
    sqlite3_bind_blob(insert, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) die("sqlite insert failed");
    sqlite3_reset(insert);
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
    mdb_env_set_mapsize(env, size_t{256} << 20);
    if (mdb_env_open(env, dir.c_str(), 0, 0664) != 0) die("lmdb open failed");  // default: sync every commit
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    mdb_txn_commit(txn);
  }
  ~Lmdb() { mdb_env_close(env); }
  void commit() {
    MDB_txn* txn;
    if (mdb_txn_begin(env, nullptr, 0, &txn) != 0) die("lmdb begin failed");
    uint64_t k = __builtin_bswap64(++key);
    MDB_val kv{sizeof k, &k}, vv{value.size(), value.data()};
    if (mdb_put(txn, dbi, &kv, &vv, 0) != 0) die("lmdb put failed");
    if (mdb_txn_commit(txn) != 0) die("lmdb commit failed");
  }
};

template <class Db>
double commits_per_second(Db& db) {
  const auto start = Clock::now();
  for (int i = 0; i < COMMITS; ++i) db.commit();
  return COMMITS / std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A directory on the file system the project lives on (not tmpfs, where fdatasync costs nothing).
std::string bench_dir() {
  std::string base = std::getenv("DC_BENCH_DIR") ? std::getenv("DC_BENCH_DIR") : "";
  if (base.empty()) base = std::filesystem::exists("build/bench") ? "build/bench" : ".";
  std::string tmpl = std::filesystem::absolute(base).string() + "/commit_bench_XXXXXX";
  if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
  struct statfs fs;
  if (statfs(tmpl.c_str(), &fs) == 0 && fs.f_type == 0x01021994)
    std::fprintf(stderr, "commit_bench: %s is on tmpfs; the figures do not measure syncs\n", tmpl.c_str());
  return tmpl;
}

}  // namespace

int main() {
  const std::string dir = bench_dir();
  {
    Ours one(dir + "/one_phase.vorn", false), two(dir + "/two_phase.vorn", true);
    Sqlite sqlite(dir + "/sqlite.db");
    Lmdb lmdb(dir + "/lmdb");
    for (int i = 0; i < WARMUP; ++i) {
      one.commit();
      two.commit();
      sqlite.commit();
      lmdb.commit();
    }
    // Rounds alternate between the four so that a busy moment of a shared disk hits them alike.
    std::vector<double> r_one, r_two, r_sqlite, r_lmdb;
    for (int round = 0; round < ROUNDS; ++round) {
      r_one.push_back(commits_per_second(one));
      r_two.push_back(commits_per_second(two));
      r_sqlite.push_back(commits_per_second(sqlite));
      r_lmdb.push_back(commits_per_second(lmdb));
    }
    const double o1 = median(r_one), o2 = median(r_two), s = median(r_sqlite), l = median(r_lmdb);
    std::fprintf(stderr, "commits/s: one-phase %.0f, two-phase %.0f, SQLite %.0f, LMDB %.0f\n", o1, o2, s, l);
    const char* sq = "SQLite WAL synchronous=FULL, 1-row insert";
    const char* lm = "LMDB default sync, 1 put";
    bench::record("durable 1-page commits, one-phase", "commits/s", o1, sq, s);
    bench::record("durable 1-page commits, one-phase", "commits/s", o1, lm, l);
    bench::record("durable 1-page commits, two-phase", "commits/s", o2, sq, s);
    bench::record("durable 1-page commits, two-phase", "commits/s", o2, lm, l);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
