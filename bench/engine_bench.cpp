// bench-deps: vorn PkgConfig::LMDB SQLite::SQLite3
// The whole engine through its typed tables against LMDB and SQLite (WAL, synchronous=FULL), on the same data in
// the same run: bulk load of random 16-byte keys with 100-byte values in one transaction, single-row durable
// transactions, random gets, a full scan, random range scans of 100 entries, deletion of half the keys, and the
// file size after the load and after the deletion; then, each in a fresh file, a bulk load of sequential keys
// and a multimap table of 10,000 keys with 100 values each (LMDB: sorted duplicates; SQLite: a (key, value)
// primary key) and the deletion of half its pairs. Each store runs in child processes of its own, forked from the
// same state (bench/common/engine_data.hpp), in rounds whose first store rotates; engine_interleaved_bench takes
// finer turns within one process.
#include <lmdb.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine_data.hpp"
#include "engine_write.hpp"
#include "perf_control.hpp"
#include "report.hpp"
#include "vorn/db.hpp"
#include "vorn/multimap_table.hpp"
#include "vorn/table.hpp"

namespace fs = std::filesystem;

namespace {

using namespace bench::engine;

constexpr size_t GETS = PROBES;
// Must not exceed PROBES: the range scans take their start positions from the first RANGES entries
// of the probes that the gets use.
constexpr size_t RANGES = 100'000;
constexpr size_t RANGE_LEN = 100;
constexpr size_t MM_KEYS = 10'000;
constexpr size_t MM_VALUES = 100;


// Accepts a single file or a directory because the stores differ: the engine and SQLite pass one
// file, LMDB passes the directory that holds its data and lock files, whose sizes are added up.
// SQLite's write-ahead log is a separate file beside the main one and is not counted here.
uint64_t dir_size(const fs::path& p) {
  uint64_t total = 0;
  if (fs::is_regular_file(p)) return fs::file_size(p);
  for (const auto& e : fs::recursive_directory_iterator(p))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

// The shared rows, then range starts and the multimap rows drawn on from the same generator.
struct Data : Rows {
  std::vector<Key> sorted;                       // for range starts
  std::vector<uint64_t> mm_keys;                 // multimap keys in insertion order (random)
  std::vector<std::vector<uint64_t>> mm_values;  // per key, its values in insertion order (random)
  explicit Data(std::mt19937_64 rng) : Rows(rng) {
    // A copy, so that keys itself stays in its random order, which the load and the deletions
    // follow.
    sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    // The multiplier is odd, so distinct k give distinct keys modulo 2^40. The product is taken in
    // 64 bits and wraps only at the modulo: k = 1 gives 2654435761, while k = 415 gives
    // 1101590840815, which comes out as 2079213039. Keys below 2^40 also stay positive when SQLite
    // gets them as signed integers.
    for (uint64_t k = 0; k < MM_KEYS; ++k) mm_keys.push_back(k * 2654435761u % (uint64_t{1} << 40));
    std::shuffle(mm_keys.begin(), mm_keys.end(), rng);
    mm_values.resize(MM_KEYS);
    // Entry i belongs to mm_keys[i], not to the i-th smallest key. The deletions rely on the
    // values within one key being distinct: a repeated pair is stored once, and a second removal
    // of it would stop the run.
    for (auto& vs : mm_values) {
      vs.resize(MM_VALUES);
      for (auto& v : vs) v = rng();
    }
  }
};

// A figure that a partial run does not measure stays 0, and main leaves its row out. The rates are
// items per second, so higher is better; for the two sizes lower is better, and main averages the
// two kinds differently.
struct Figures {
  double load = 0, single = 0, gets = 0, scan = 0, ranges = 0, del = 0;
  double size_loaded = 0, size_deleted = 0;  // MiB
  double seq = 0, mm_insert = 0, mm_delete = 0;
};

// The 16-byte big-endian form of a counter: keys that arrive in ascending order.
Key sequential_key(uint64_t i) {
  Key k{};
  // Puts the lowest byte last and leaves the first eight bytes zero, so comparing the bytes from
  // the left gives numeric order. For i = 258, k[14] is 1 and k[15] is 2, which sorts after i =
  // 255 with k[14] = 0 and k[15] = 255.
  for (size_t b = 0; b < 8; ++b) k[15 - b] = static_cast<uint8_t>(i >> (8 * b));
  return k;
}

// LMDB compares keys and sorted duplicates byte by byte from the left by default, so the integers
// are handed to it with the highest byte first to sort in numeric order. 300 becomes six zero
// bytes, then 1, then 44.
std::array<uint8_t, 8> be64(uint64_t v) {
  std::array<uint8_t, 8> out;
  for (size_t b = 0; b < 8; ++b) out[7 - b] = static_cast<uint8_t>(v >> (8 * b));
  return out;
}

// The engine's memory budget for this run: 256 MiB unless DC_ENGINE_CACHE_MIB names another (the engine's own
// default, which every database of the application opens with, is 1,024).
// DC_BENCH_ONLY=seq runs only the sequential load, =gets only the random load and the gets (for profiling and
// for quick comparisons of those rows), =del only the random load and the deletion of half its keys; the other rows
// are then left out of the report. DC_PERF_CTL names a perf control fifo (perf record --control fifo:<path> -D -1):
// profiling is enabled around the engine's deletion of half the keys only.
enum class Only { All, Seq, Gets, Del };
// Unset and empty both mean All, and an unknown word ends the run. The environment is read anew on
// each call; forked children inherit it, so parent and child come to the same answer.
Only only_part() {
  const char* only = std::getenv("DC_BENCH_ONLY");
  const std::string o = only ? only : "";
  if (o == "seq") return Only::Seq;
  if (o == "gets") return Only::Gets;
  if (o == "del") return Only::Del;
  if (!o.empty()) die("DC_BENCH_ONLY is seq, gets or del");
  return Only::All;
}

// Builds both tables in one new database, one transaction per step: the sequential load, the
// multimap insert, then the deletion of half the pairs. The last step needs the pairs of the one
// before it.
void run_ours_fresh(const Data& d, const fs::path& dir, Figures& f) {
  const auto path = (dir / "fresh.vorn").string();
  vorn::db::OpenOptions options;
  options.read_cache_size_bytes = engine_cache_bytes();
  auto opened = vorn::db::Database::create(path, options);
  if (!opened) die("open failed: " + opened.error().to_string());
  // Only a reference: the database belongs to opened and lives until the function returns.
  auto& db = **opened;
  auto commit = [](auto& w) {
    auto c = w->commit();
    // A commit can return a result and still carry a cleanup error; either kind of failure ends
    // the run, so no rate is taken from it.
    if (!c || c->cleanup_error) die("commit failed");
  };
  // The time covers opening the table and the commit as well as the inserts, so the cost of making
  // the data durable is part of the rate.
  auto t0 = Clock::now();
  {
    auto w = db.begin_write();
    if (!w) die("begin_write failed");
    {
      // The inner block ends the table handle before the transaction commits.
      auto t = vorn::open_table<K16, vorn::ByteString>(**w, "seq");
      if (!t) die("open_table failed");
      for (uint64_t i = 0; i < N; ++i) {
        const Key k = sequential_key(i);
        if (!t->insert(std::span<const uint8_t, 16>(k), vorn::Bytes(d.value))) die("insert failed");
      }
    }
    commit(*w);
  }
  f.seq = N / seconds_since(t0);
  // The sequential figure is complete here; the multimap figures stay 0 and are not reported.
  if (only_part() == Only::Seq) return;
  using U64 = vorn::Integer<uint64_t>;
  t0 = Clock::now();
  {
    auto w = db.begin_write();
    if (!w) die("begin_write failed");
    {
      auto t = vorn::open_multimap_table<U64, U64>(**w, "mm");
      if (!t) die("open_multimap_table failed");
      for (size_t i = 0; i < MM_KEYS; ++i)
        for (uint64_t v : d.mm_values[i])
          if (!t->insert(d.mm_keys[i], v)) die("multimap insert failed");
    }
    commit(*w);
  }
  f.mm_insert = MM_KEYS * MM_VALUES / seconds_since(t0);
  t0 = Clock::now();
  {
    auto w = db.begin_write();
    if (!w) die("begin_write failed");
    {
      auto t = vorn::open_multimap_table<U64, U64>(**w, "mm");
      if (!t) die("open_multimap_table failed");
      // Takes the values at positions 0, 2, ..., 98 of each key, so every key loses 50 of its 100
      // values and none is emptied. The positions are in insertion order, which is random, so the
      // removed values lie scattered among the sorted ones.
      for (size_t i = 0; i < MM_KEYS; ++i)
        for (size_t j = 0; j < MM_VALUES; j += 2) {
          auto r = t->remove(d.mm_keys[i], d.mm_values[i][j]);
          // Two failures are told apart by the result: an error, and a pair that was not there.
          // Both end the run, since the rate assumes that each removal did its work.
          if (!r || !*r) die("multimap remove failed");
        }
    }
    commit(*w);
  }
  // Evaluated from the left: 10,000 * 100 / 2 = 500,000 pairs, divided by the seconds.
  f.mm_delete = MM_KEYS * MM_VALUES / 2 / seconds_since(t0);
}

void run_lmdb_fresh(const Data& d, const fs::path& dir, Figures& f) {
  const auto path = dir / "lmdb-fresh";
  // Without MDB_NOSUBDIR, LMDB takes the path as a directory, which has to exist before the
  // environment is opened.
  fs::create_directories(path);
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  // The map size is the upper limit on the database's growth; a put beyond it fails with
  // MDB_MAP_FULL. Without MDB_WRITEMAP the file does not take this size up front, so file sizes
  // still reflect the data.
  mdb_env_set_mapsize(env, size_t{8} << 30);
  // Named databases need this, and it has to be set before mdb_env_open.
  mdb_env_set_maxdbs(env, 4);
  // With no flags, LMDB syncs at each commit, which makes its commits durable like those it is
  // compared with.
  if (mdb_env_open(env, path.c_str(), 0, 0664) != 0) die("lmdb open failed");
  MDB_dbi seq, mm;
  {
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    if (mdb_dbi_open(txn, "seq", MDB_CREATE, &seq) != 0) die("lmdb dbi failed");
    if (mdb_dbi_open(txn, "mm", MDB_CREATE | MDB_DUPSORT, &mm) != 0) die("lmdb dbi failed");
    // Once this transaction commits, both handles remain valid for the later transactions on the
    // environment.
    mdb_txn_commit(txn);
  }
  auto t0 = Clock::now();
  {
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    for (uint64_t i = 0; i < N; ++i) {
      Key k = sequential_key(i);
      MDB_val kv{16, k.data()};
      // MDB_val holds a plain void pointer, hence the cast; a put without MDB_RESERVE or similar
      // flags copies the value and does not write to it.
      MDB_val vv{VALUE, const_cast<uint8_t*>(d.value.data())};
      if (mdb_put(txn, seq, &kv, &vv, 0) != 0) die("lmdb put failed");
    }
    if (mdb_txn_commit(txn) != 0) die("lmdb commit failed");
  }
  f.seq = N / seconds_since(t0);
  if (only_part() == Only::Seq) {
    mdb_env_close(env);
    return;
  }
  t0 = Clock::now();
  {
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    for (size_t i = 0; i < MM_KEYS; ++i) {
      auto k = be64(d.mm_keys[i]);
      for (uint64_t v : d.mm_values[i]) {
        auto vb = be64(v);
        MDB_val kv{8, k.data()}, vv{8, vb.data()};
        if (mdb_put(txn, mm, &kv, &vv, 0) != 0) die("lmdb dup put failed");
      }
    }
    if (mdb_txn_commit(txn) != 0) die("lmdb commit failed");
  }
  f.mm_insert = MM_KEYS * MM_VALUES / seconds_since(t0);
  t0 = Clock::now();
  {
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    for (size_t i = 0; i < MM_KEYS; ++i) {
      auto k = be64(d.mm_keys[i]);
      for (size_t j = 0; j < MM_VALUES; j += 2) {
        auto vb = be64(d.mm_values[i][j]);
        MDB_val kv{8, k.data()}, vv{8, vb.data()};
        // In a table with sorted duplicates, passing the value removes that one pair; a null value
        // would remove all values of the key.
        if (mdb_del(txn, mm, &kv, &vv) != 0) die("lmdb dup del failed");
      }
    }
    if (mdb_txn_commit(txn) != 0) die("lmdb commit failed");
  }
  f.mm_delete = MM_KEYS * MM_VALUES / 2 / seconds_since(t0);
  mdb_env_close(env);
}

void run_sqlite_fresh(const Data& d, const fs::path& dir, Figures& f) {
  const auto path = (dir / "fresh.sqlite").string();
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open failed");
  auto exec = [&](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sql);
  };
  exec("PRAGMA journal_mode=WAL");
  // Under WAL, FULL syncs the log at each commit; NORMAL would leave the latest commits at risk on
  // power loss and make the comparison unequal. The setting belongs to the connection, so each new
  // one has to make it again.
  exec("PRAGMA synchronous=FULL");
  // Without a rowid the rows live in the primary key's own tree, so an insert does not maintain a
  // table and a separate index.
  exec("CREATE TABLE seq(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
  exec("CREATE TABLE mm(k INTEGER, v INTEGER, PRIMARY KEY(k, v)) WITHOUT ROWID");
  sqlite3_stmt *ins, *mins, *mdel;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO seq VALUES(?1, ?2)", -1, &ins, nullptr);
  // Inserting a pair that is already present changes nothing and still counts as done, which gives
  // the set behaviour of a multimap.
  sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO mm VALUES(?1, ?2)", -1, &mins, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM mm WHERE k = ?1 AND v = ?2", -1, &mdel, nullptr);
  auto t0 = Clock::now();
  exec("BEGIN");
  for (uint64_t i = 0; i < N; ++i) {
    const Key k = sequential_key(i);
    // The key is local to the loop body, but a binding outlasts sqlite3_reset, so SQLite is told
    // to copy it. The value lives in d, which outlasts the statement, and is bound without a copy.
    sqlite3_bind_blob(ins, 1, k.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_blob(ins, 2, d.value.data(), VALUE, SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) die("sqlite insert failed");
    // A statement that has been stepped must be reset before its parameters can be bound again.
    sqlite3_reset(ins);
  }
  exec("COMMIT");
  f.seq = N / seconds_since(t0);
  // Values as signed integers in the bit pattern of the u64: SQLite orders them differently, which is fine here.
  t0 = Clock::now();
  exec("BEGIN");
  for (size_t i = 0; i < MM_KEYS; ++i)
    for (uint64_t v : d.mm_values[i]) {
      // The deletion below casts keys and values in the same way, so it finds the same pairs: a
      // value of 2^64 - 1, for instance, is stored and looked up as -1.
      sqlite3_bind_int64(mins, 1, static_cast<int64_t>(d.mm_keys[i]));
      sqlite3_bind_int64(mins, 2, static_cast<int64_t>(v));
      if (sqlite3_step(mins) != SQLITE_DONE) die("sqlite multimap insert failed");
      sqlite3_reset(mins);
    }
  exec("COMMIT");
  f.mm_insert = MM_KEYS * MM_VALUES / seconds_since(t0);
  t0 = Clock::now();
  exec("BEGIN");
  for (size_t i = 0; i < MM_KEYS; ++i)
    for (size_t j = 0; j < MM_VALUES; j += 2) {
      sqlite3_bind_int64(mdel, 1, static_cast<int64_t>(d.mm_keys[i]));
      sqlite3_bind_int64(mdel, 2, static_cast<int64_t>(d.mm_values[i][j]));
      if (sqlite3_step(mdel) != SQLITE_DONE) die("sqlite multimap delete failed");
      sqlite3_reset(mdel);
    }
  exec("COMMIT");
  f.mm_delete = MM_KEYS * MM_VALUES / 2 / seconds_since(t0);
  // The statements go first: sqlite3_close refuses with SQLITE_BUSY while any is left unfinalized.
  for (auto* s : {ins, mins, mdel}) sqlite3_finalize(s);
  sqlite3_close(db);
}

// The steps build on one another in one table: the load, the single rows on top of it, the reads
// that check the count of both, then the deletion. The file is measured after the load and again
// once the database is closed.
Figures run_ours(const Data& d, const fs::path& dir) {
  Figures f;
  const auto path = (dir / "engine.vorn").string();
  vorn::db::OpenOptions options;
  options.read_cache_size_bytes = engine_cache_bytes();
  auto opened = vorn::db::Database::create(path, options);
  if (!opened) die("open failed: " + opened.error().to_string());
  auto& db = **opened;
  // Each call is one transaction on the table "t". The load therefore loops inside the body, and
  // the single-row step loops outside it, with one call per key.
  auto write = [&](auto&& body) { write_table(db, "t", body); };
  auto t0 = Clock::now();
  write([&](auto& t) {
    for (const auto& k : d.keys)
      if (!t.insert(std::span<const uint8_t, 16>(k), vorn::Bytes(d.value))) die("insert failed");
  });
  f.load = N / seconds_since(t0);
  f.size_loaded = dir_size(path) / 1048576.0;
  // With Only::Del the table holds just the N loaded rows when the deletion starts, without the
  // SINGLE extra ones.
  if (only_part() != Only::Del) {  // the rows between the load and the deletion
    t0 = Clock::now();
    for (const auto& k : d.single)
      write([&](auto& t) {
        if (!t.insert(std::span<const uint8_t, 16>(k), vorn::Bytes(d.value))) die("insert failed");
      });
    f.single = SINGLE / seconds_since(t0);
    {
      auto r = db.begin_read();
      if (!r) die("begin_read failed");
      auto t = vorn::open_table<K16, vorn::ByteString>(**r, "t");
      if (!t) die("open_table (read) failed");
      size_t found = 0;
      t0 = Clock::now();
      for (size_t i = 0; i < GETS; ++i) {
        auto g = t->get(std::span<const uint8_t, 16>(d.keys[d.probes[i]]));
        if (!g) die("get failed");
        // Counting hits of the right length uses every result and proves that the gets reached
        // real rows; a total other than GETS ends the run below.
        found += g->has_value() && (*g)->bytes().size() == VALUE;
      }
      f.gets = GETS / seconds_since(t0);
      if (found != GETS) die("gets missed keys");
      if (only_part() == Only::Gets) return f;
      t0 = Clock::now();
      auto it = t->iter();
      if (!it) die("iter failed");
      size_t n = 0;
      for (;;) {
        auto e = it->next();
        if (!e) die("scan failed");
        // An error sits in the outer result and has ended the run above; an empty inner value
        // means the end of the table.
        if (!*e) break;
        n += (*e)->second.bytes().size() == VALUE;
      }
      f.scan = n / seconds_since(t0);
      // Holds only if the single-row keys are new: a key that repeated a loaded one would replace
      // its row, and the count would fall short of N + SINGLE.
      if (n != N + SINGLE) die("scan count wrong");
      t0 = Clock::now();
      size_t seen = 0;
      for (size_t i = 0; i < RANGES; ++i) {
        // The start is a loaded key and the bound includes it, so each scan has at least one
        // entry. A start close to the largest key finds fewer than RANGE_LEN before the table
        // ends.
        auto r2 = t->range(vorn::TableBound<K16>::included(std::span<const uint8_t, 16>(d.sorted[d.probes[i]])),
                           vorn::TableBound<K16>::unbounded());
        if (!r2) die("range failed");
        for (size_t j = 0; j < RANGE_LEN; ++j) {
          auto e = r2->next();
          if (!e) die("range step failed");
          if (!*e) break;
          ++seen;
        }
      }
      f.ranges = RANGES / seconds_since(t0);
      // Allows for those short scans but catches broken ones: at least 100,000 * 100 / 2 =
      // 5,000,000 entries must have been seen.
      if (seen < RANGES * RANGE_LEN / 2) die("ranges too short");
    }
  }
  bench::PerfControl perf;
  // Switched on before the clock starts and off after the rate is taken, so the control traffic
  // does not count towards the figure.
  perf.enable();
  t0 = Clock::now();
  write([&](auto& t) {
    // Every second key in load order, that is keys 0, 2, 4 and so on. As the keys are random, the
    // deletions fall all over the tree, and N / 2 loaded rows stay, plus any single rows.
    for (size_t i = 0; i < N; i += 2)
      if (!t.remove(std::span<const uint8_t, 16>(d.keys[i]))) die("remove failed");
  });
  f.del = (N / 2) / seconds_since(t0);
  perf.disable();
  // db refers to the object destroyed here and must not be used afterwards. The size is read after
  // this step so that the trimming shows in it.
  opened->reset();  // the clean close trims the file
  f.size_deleted = dir_size(path) / 1048576.0;
  return f;
}

// Follows the same steps on the same keys as run_ours, with the early exits at the same points, so
// that the figures can be set side by side.
Figures run_lmdb(const Data& d, const fs::path& dir) {
  Figures f;
  const auto path = dir / "lmdb";
  fs::create_directories(path);
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_mapsize(env, size_t{8} << 30);
  if (mdb_env_open(env, path.c_str(), 0, 0664) != 0) die("lmdb open failed");
  MDB_dbi dbi;
  {
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    // A null name opens the environment's main database, so mdb_env_set_maxdbs is not needed here.
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    mdb_txn_commit(txn);
  }
  // Leaves the commit to the caller: the load puts all its keys into one transaction, the
  // single-row step opens one for each key.
  auto put = [&](MDB_txn* txn, const Key& k) {
    MDB_val kv{16, const_cast<uint8_t*>(k.data())};
    MDB_val vv{VALUE, const_cast<uint8_t*>(d.value.data())};
    if (mdb_put(txn, dbi, &kv, &vv, 0) != 0) die("lmdb put failed");
  };
  auto t0 = Clock::now();
  {
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    for (const auto& k : d.keys) put(txn, k);
    if (mdb_txn_commit(txn) != 0) die("lmdb commit failed");
  }
  f.load = N / seconds_since(t0);
  f.size_loaded = dir_size(path) / 1048576.0;
  if (only_part() != Only::Del) {  // the rows between the load and the deletion
    t0 = Clock::now();
    for (const auto& k : d.single) {
      MDB_txn* txn;
      mdb_txn_begin(env, nullptr, 0, &txn);
      put(txn, k);
      if (mdb_txn_commit(txn) != 0) die("lmdb commit failed");
    }
    f.single = SINGLE / seconds_since(t0);
    {
      MDB_txn* txn;
      mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
      size_t found = 0;
      t0 = Clock::now();
      for (size_t i = 0; i < GETS; ++i) {
        MDB_val kv{16, const_cast<uint8_t*>(d.keys[d.probes[i]].data())}, vv;
        // LMDB returns a pointer into its memory map, not a copy, so a get costs no copying of the
        // value; only the length is checked.
        found += mdb_get(txn, dbi, &kv, &vv) == 0 && vv.mv_size == VALUE;
      }
      f.gets = GETS / seconds_since(t0);
      if (found != GETS) die("lmdb gets missed");
      if (only_part() == Only::Gets) {
        // A read-only transaction has nothing to commit, so aborting it simply ends it, which has
        // to happen before the environment is closed.
        mdb_txn_abort(txn);
        mdb_env_close(env);
        return f;
      }
      MDB_cursor* cur;
      mdb_cursor_open(txn, dbi, &cur);
      MDB_val kv, vv;
      size_t n = 0;
      t0 = Clock::now();
      // Past the last entry the cursor returns MDB_NOTFOUND, which is not 0 and ends the loop.
      for (int rc = mdb_cursor_get(cur, &kv, &vv, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &kv, &vv, MDB_NEXT))
        n += vv.mv_size == VALUE;
      f.scan = n / seconds_since(t0);
      t0 = Clock::now();
      for (size_t i = 0; i < RANGES; ++i) {
        // Each cursor read overwrites kv with the key it found, so the start has to be set again
        // for every scan. MDB_SET_RANGE then moves to the first key not below it.
        kv = MDB_val{16, const_cast<uint8_t*>(d.sorted[d.probes[i]].data())};
        int rc = mdb_cursor_get(cur, &kv, &vv, MDB_SET_RANGE);
        for (size_t j = 0; j < RANGE_LEN && rc == 0; ++j) rc = mdb_cursor_get(cur, &kv, &vv, MDB_NEXT);
      }
      f.ranges = RANGES / seconds_since(t0);
      // A cursor of a read-only transaction is not freed with the transaction and needs closing
      // explicitly.
      mdb_cursor_close(cur);
      // Ends the reader before the deletion: LMDB cannot reuse pages that an open read transaction
      // may still see.
      mdb_txn_abort(txn);
    }
  }
  t0 = Clock::now();
  {
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    for (size_t i = 0; i < N; i += 2) {
      MDB_val kv{16, const_cast<uint8_t*>(d.keys[i].data())};
      // The table has no duplicates, so the key alone names the row and the value can be null.
      if (mdb_del(txn, dbi, &kv, nullptr) != 0) die("lmdb del failed");
    }
    if (mdb_txn_commit(txn) != 0) die("lmdb commit failed");
  }
  f.del = (N / 2) / seconds_since(t0);
  mdb_env_close(env);
  f.size_deleted = dir_size(path) / 1048576.0;
  return f;
}

// Has no branches on only_part because main leaves SQLite out of the partial runs; whoever changes
// that has to add the early exits the other two stores have.
Figures run_sqlite(const Data& d, const fs::path& dir) {
  Figures f;
  const auto path = (dir / "engine.sqlite").string();
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open failed");
  auto exec = [&](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sql);
  };
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=FULL");
  exec("CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
  sqlite3_stmt *ins, *get, *rng, *scan, *del;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t VALUES(?1, ?2)", -1, &ins, nullptr);
  sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?1", -1, &get, nullptr);
  // The 100 is written into the SQL and has to change together with RANGE_LEN.
  sqlite3_prepare_v2(db, "SELECT k, v FROM t WHERE k >= ?1 ORDER BY k LIMIT 100", -1, &rng, nullptr);
  sqlite3_prepare_v2(db, "SELECT k, v FROM t ORDER BY k", -1, &scan, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM t WHERE k = ?1", -1, &del, nullptr);
  auto insert = [&](const Key& k) {
    // Bound without a copy, which requires the key to outlive its use: the callers pass keys that
    // live in d.
    sqlite3_bind_blob(ins, 1, k.data(), 16, SQLITE_STATIC);
    sqlite3_bind_blob(ins, 2, d.value.data(), VALUE, SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) die("sqlite insert failed");
    sqlite3_reset(ins);
  };
  auto t0 = Clock::now();
  exec("BEGIN");
  for (const auto& k : d.keys) insert(k);
  exec("COMMIT");
  f.load = N / seconds_since(t0);
  // Moves the log's pages into the main file, the only one dir_size looks at; without it the size
  // would miss rows that are still in the log. It runs after the load's time is taken.
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  f.size_loaded = dir_size(path) / 1048576.0;
  t0 = Clock::now();
  for (const auto& k : d.single) {
    exec("BEGIN");
    insert(k);
    exec("COMMIT");
  }
  f.single = SINGLE / seconds_since(t0);
  // Holds one read transaction over the gets, the scan and the ranges, as the other stores do;
  // otherwise each SELECT would begin and end its own.
  exec("BEGIN");
  size_t found = 0;
  t0 = Clock::now();
  for (size_t i = 0; i < GETS; ++i) {
    sqlite3_bind_blob(get, 1, d.keys[d.probes[i]].data(), 16, SQLITE_STATIC);
    // The length has to be read before the reset, which discards the current row.
    found += sqlite3_step(get) == SQLITE_ROW && sqlite3_column_bytes(get, 0) == VALUE;
    sqlite3_reset(get);
  }
  f.gets = GETS / seconds_since(t0);
  if (found != GETS) die("sqlite gets missed");
  size_t n = 0;
  t0 = Clock::now();
  while (sqlite3_step(scan) == SQLITE_ROW) n += sqlite3_column_bytes(scan, 1) == VALUE;
  sqlite3_reset(scan);
  f.scan = n / seconds_since(t0);
  t0 = Clock::now();
  for (size_t i = 0; i < RANGES; ++i) {
    sqlite3_bind_blob(rng, 1, d.sorted[d.probes[i]].data(), 16, SQLITE_STATIC);
    while (sqlite3_step(rng) == SQLITE_ROW) (void)sqlite3_column_blob(rng, 1);
    sqlite3_reset(rng);
  }
  f.ranges = RANGES / seconds_since(t0);
  exec("COMMIT");
  t0 = Clock::now();
  exec("BEGIN");
  for (size_t i = 0; i < N; i += 2) {
    sqlite3_bind_blob(del, 1, d.keys[i].data(), 16, SQLITE_STATIC);
    if (sqlite3_step(del) != SQLITE_DONE) die("sqlite delete failed");
    sqlite3_reset(del);
  }
  exec("COMMIT");
  f.del = (N / 2) / seconds_since(t0);
  for (auto* s : {ins, get, rng, scan, del}) sqlite3_finalize(s);
  // Brings the deletions from the log into the main file before it is measured. SQLite by default
  // keeps freed pages in the file for reuse, so the file need not shrink.
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  f.size_deleted = dir_size(path) / 1048576.0;
  return f;
}

// One store's whole run: the shared table's figures, then the fresh files'.
template <Figures (*Run)(const Data&, const fs::path&), void (*Fresh)(const Data&, const fs::path&, Figures&)>
Figures measure(const Data& d, const fs::path& dir) {
  const Only only = only_part();
  Figures f;
  // Run returns a whole Figures and replaces f, so it has to come before Fresh, which only fills
  // in its own fields.
  if (only != Only::Seq) f = Run(d, dir);
  // With Only::Seq, Fresh returns by itself after the sequential load.
  if (only != Only::Gets && only != Only::Del) Fresh(d, dir, f);
  return f;
}

}  // namespace

int main() {
  // The process id keeps runs at the same time apart; removing the directory first clears what an
  // earlier process with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("engine_bench." + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Built once, before any fork, so each child starts with the same rows in memory. The fixed seed
  // repeats the same data on every run of a build.
  const Data data{std::mt19937_64(42)};
  // Each store runs in a child process of its own, forked from the same state, in rounds whose first
  // store rotates, so that a change of machine load does not always fall on the same store.
  // DC_BENCH_ROUNDS sets another number of rounds.
  const char* rounds_env = std::getenv("DC_BENCH_ROUNDS");
  // Unset or empty gives 2 rounds. Text that is not a number parses as 0 and is raised to 1, so
  // each measured store has at least one run to average.
  const size_t rounds = rounds_env && *rounds_env ? std::max<size_t>(1, std::strtoull(rounds_env, nullptr, 10)) : 2;
  using Measure = Figures (*)(const Data&, const fs::path&);
  // The order matters: runs uses the same indexes, and the report reads 0 as the engine, 1 as LMDB
  // and 2 as SQLite.
  const std::array<Measure, 3> stores{measure<run_ours, run_ours_fresh>, measure<run_lmdb, run_lmdb_fresh>,
                                      measure<run_sqlite, run_sqlite_fresh>};
  // With DC_BENCH_ONLY SQLite is left out.
  const Only only = only_part();
  const size_t measured = only == Only::All ? stores.size() : 2;
  std::array<std::vector<Figures>, 3> runs;
  for (size_t round = 0; round < rounds; ++round)
    for (size_t k = 0; k < measured; ++k) {
      // With three stores, round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1.
      const size_t s = (round + k) % measured;
      const fs::path run_dir = dir / ("run" + std::to_string(round) + "-" + std::to_string(s));
      fs::create_directories(run_dir);
      runs[s].push_back(in_child<Figures>([&] { return stores[s](data, run_dir); }));
      // Removed at once, so the files of earlier runs do not pile up on the disk while later ones
      // are timed.
      fs::remove_all(run_dir);
    }
  fs::remove_all(dir);
  struct Row {
    const char* figure;
    const char* unit;
    double Figures::*field;
    // Also tells combined how to average: Higher marks a rate, Lower a size. A rate for which
    // lower is better would need a flag of its own.
    bench::Better better;
  };
  const Row rows[] = {
      {"engine: bulk load 1M x (16 B key, 100 B value), one txn", "rows/s", &Figures::load, bench::Better::Higher},
      {"engine: single-row durable txns", "txn/s", &Figures::single, bench::Better::Higher},
      {"engine: random gets", "gets/s", &Figures::gets, bench::Better::Higher},
      {"engine: full scan", "rows/s", &Figures::scan, bench::Better::Higher},
      {"engine: random range scans of 100", "scans/s", &Figures::ranges, bench::Better::Higher},
      {"engine: delete half the keys, one txn", "rows/s", &Figures::del, bench::Better::Higher},
      {"engine: file size after load", "MiB", &Figures::size_loaded, bench::Better::Lower},
      {"engine: file size after deleting half", "MiB", &Figures::size_deleted, bench::Better::Lower},
      {"engine: bulk load 1M sequential keys, one txn", "rows/s", &Figures::seq, bench::Better::Higher},
      {"engine: multimap insert 10,000 keys x 100 values, one txn", "pairs/s", &Figures::mm_insert,
       bench::Better::Higher},
      {"engine: multimap delete half the pairs, one txn", "pairs/s", &Figures::mm_delete, bench::Better::Higher},
  };
  // A rate is the work of all rounds over their total time (the harmonic mean, as every round does the same
  // work), so one lucky spell does not stand for the whole run; a size is the mean.
  auto combined = [](const std::vector<Figures>& fs, const Row& r) {
    double sum = 0;
    // For rates of 100 and 300, the sum is 1/100 + 1/300 = 1/75, and 2 divided by that gives 150,
    // where the plain mean would be 200. Sizes of 100 and 300 give 200.
    for (const Figures& f : fs) sum += r.better == bench::Better::Higher ? 1 / f.*r.field : f.*r.field;
    const double n = static_cast<double>(fs.size());
    return r.better == bench::Better::Higher ? n / sum : sum / n;
  };
  for (const auto& r : rows) {
    // Skips rows that were not measured: their rate is 0, so 1 / 0 makes the sum infinite and the
    // result a meaningless 0.
    if ((only == Only::Seq && r.field != &Figures::seq) ||
        (only == Only::Gets && r.field != &Figures::load && r.field != &Figures::gets) ||
        (only == Only::Del && r.field != &Figures::load && r.field != &Figures::del))
      continue;
    const double ours = combined(runs[0], r);
    bench::record(r.figure, r.unit, ours, "LMDB", combined(runs[1], r), r.better);
    // runs[2] is empty in a partial run, and combining no figures would divide 0 by 0.
    if (only == Only::All) bench::record(r.figure, r.unit, ours, "SQLite WAL", combined(runs[2], r), r.better);
  }
  return 0;
}
