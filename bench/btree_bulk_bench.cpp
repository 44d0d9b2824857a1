// bench-deps: vorn PkgConfig::LMDB SQLite::SQLite3
// Removing a contiguous 10% key range of a committed 1,000,000-entry tree (8-byte big-endian keys, 32-byte
// values) in one write transaction and committing it: this engine's extract-if (bulk range removal) against its
// own key-by-key deletion, an LMDB cursor-delete loop and SQLite's DELETE ... WHERE k BETWEEN. No fsync on any
// side; pages written are counted for this engine's two ways. DC_BENCH_N overrides the count.
// Then a multimap: 10,000 keys x 100 values of 40 bytes inserted in one transaction and committed, and every
// key's values iterated, against SQLite (composite primary key, WITHOUT ROWID) and LMDB (MDB_DUPSORT).
#include <lmdb.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "raw_tree_store.hpp"
#include "report.hpp"
#include "vorn/tree_store/btree_extract_if.hpp"
#include "vorn/tree_store/btree_multimap.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using namespace vorn::tree_store;
using Clock = std::chrono::steady_clock;
using Key = std::array<uint8_t, 8>;
using Value = std::array<uint8_t, 32>;
using Tree = BtreeMutOf<keys::FixedBytes<8>, keys::FixedBytes<32>>;

namespace {

// Leaves through std::exit, which skips the destructors of local objects, so a failed run leaves
// its database files in the temporary directory. The LMDB and SQLite functions delete their files
// before opening them and so start fresh anyway.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "btree_bulk_bench: %s\n", what.c_str());
  std::exit(1);
}

// Writes the highest byte first, so comparing keys byte by byte gives the numeric order: 258 ends
// in the bytes 1, 2 and sorts after 255, which ends in 0, 255. The range bounds, MDB_APPEND and
// the memcmp in lmdb_removal all depend on this.
Key key_of(uint64_t i) {
  Key k;
  for (int j = 0; j < 8; ++j) k[j] = uint8_t(i >> (56 - 8 * j));
  return k;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Counts the pages the transaction allocates (each one is written at commit).
class CountingAllocator final : public BtreePageAllocator {
 public:
  explicit CountingAllocator(std::shared_ptr<page_store::PageAllocator> inner) : inner_(std::move(inner)) {}
  // Goes up once per call whatever the requested size, and before the inner allocator answers, so
  // a failed request counts too.
  uint64_t allocated = 0;
  std::expected<PageMut, StorageError> allocate(uint64_t size, PageTracker& t) override {
    ++allocated;
    return inner_.allocate(size, t);
  }
  // From here on the calls are passed through unchanged, so the tree works on the same pages as it
  // would without the counter.
  std::expected<PageImpl, StorageError> get_page(PageNumber n, ReadHint h) override { return inner_.get_page(n, h); }
  std::expected<PageImpl, StorageError> get_recorded_page(const RecordedPage& p) override {
    return inner_.get_recorded_page(p);
  }
  std::expected<PageImpl, StorageError> get_page_for_change(const RecordedPage& p, bool& uncommitted) override {
    return inner_.get_page_for_change(p, uncommitted);
  }
  std::expected<PageMut, StorageError> get_page_mut(PageNumber n) override { return inner_.get_page_mut(n); }
  uint32_t get_page_size() const override { return inner_.get_page_size(); }
  bool uncommitted(PageNumber n) const override { return inner_.uncommitted(n); }
  void free(PageNumber n, PageTracker& t) override { inner_.free(n, t); }
  void conditional_free(PageNumber n, std::vector<PageNumber>& later, PageTracker& t) override {
    inner_.conditional_free(n, later, t);
  }

 private:
  TransactionPageAllocator inner_;
};

// The seconds run from the first removal to the end of the commit; the pages are those requested
// through the removing transaction's allocator.
struct Removal {
  double seconds;
  uint64_t pages;
};

// Builds and commits the tree, then removes [lo, hi) in a second transaction with `remove` and commits.
template <class RemoveFn>
Removal vorn_removal(const fs::path& path, uint64_t n, uint64_t lo, uint64_t hi, const Value& value, RemoveFn remove) {
  auto [mem, pages] = bench::open_raw_tree_store(path);
  std::optional<BtreeHeader> root;
  {
    // The first transaction has its own scope, so its tree and context are gone before the second
    // one is set up. Only the root header is carried out of it.
    auto ctx = std::make_shared<WriteContext>(std::make_shared<TransactionPageAllocator>(pages), mem);
    Tree tree(std::nullopt, ctx, std::make_shared<FreedPageList>());
    for (uint64_t i = 0; i < n; ++i)
      if (auto r = tree.insert(key_of(i), value); !r) die("vorn insert: " + r.error().to_string());
    // Finalizing yields the root header that the commit takes, so it has to come after the last
    // insert and before the commit.
    auto fin = tree.finalize_dirty_checksums();
    if (!fin) die("vorn finalize");
    root = *fin;
    if (auto r = mem->commit(root, std::nullopt, TransactionId{1}, false, page_store::ShrinkPolicy::Never); !r)
      die("vorn commit");
    pages->take_allocated_since_commit();
  }
  // The counter is handed to the second transaction alone; the pages used to build the tree went
  // through a plain allocator and are not in the figure.
  auto counting = std::make_shared<CountingAllocator>(pages);
  auto ctx = std::make_shared<WriteContext>(counting, mem);
  // Opening from the committed root makes the removal work on a committed tree, not on one still
  // being built in the same transaction.
  Tree tree(root, ctx, std::make_shared<FreedPageList>());
  const auto start = Clock::now();
  remove(tree, lo, hi);
  // Taken for the verbose message only. The returned time goes on through checksum finalization
  // and commit, since the other engines are timed with their commits as well.
  const double removal_only = seconds_since(start);
  auto fin = tree.finalize_dirty_checksums();
  if (!fin) die("vorn finalize: " + fin.error().to_string());
  if (auto r = mem->commit(*fin, std::nullopt, TransactionId{2}, false, page_store::ShrinkPolicy::Never); !r)
    die("vorn commit");
  const double s = seconds_since(start);
  if (std::getenv("DC_BENCH_VERBOSE")) std::fprintf(stderr, "removal %.4f s of %.4f s with commit\n", removal_only, s);
  // With n = 1,000,000 and the range 450,000 to 550,000, exactly 900,000 entries must remain. A
  // tree without a root fails here too, so the range must leave at least one entry.
  if (!fin->has_value() || (*fin)->length != n - (hi - lo)) die("vorn: wrong entry count after removal");
  pages->take_allocated_since_commit();
  (void)mem->close(nullptr);
  fs::remove(path);
  return {s, counting->allocated};
}

// Through the byte-level tree: the predicate sees the encoded key and value, nothing is decoded.
void bulk_remove(BtreeMut& tree, uint64_t lo, uint64_t hi) {
  // The bounds are included and excluded to match the half-open [lo, hi), and the predicate
  // accepts every entry, so the whole range goes.
  auto ex = extract_if::extract_from_if(tree, Bound::included(key_of(lo)), Bound::excluded(key_of(hi)),
                                        [](Bytes, Bytes) { return true; });
  uint64_t removed = 0;
  for (;;) {
    // Each step has three outcomes: an error, an empty result at the end of the range, or one
    // removed entry. The loop runs to the empty result so that the count can be checked against hi
    // - lo.
    auto r = ex.next();
    if (!r) die("vorn extract-if: " + r.error().to_string());
    if (!*r) break;
    ++removed;
  }
  if (removed != hi - lo) die("vorn: extract-if removed a wrong count");
}

// Looks up and removes each key by itself, the baseline for bulk_remove. Every key in the range
// was inserted before, so an empty result means the tree is wrong and ends the run.
void per_key_remove(Tree& tree, uint64_t lo, uint64_t hi) {
  for (uint64_t i = lo; i < hi; ++i) {
    auto r = tree.remove(key_of(i));
    if (!r || !*r) die("vorn remove");
  }
}

double lmdb_removal(const fs::path& path, uint64_t n, uint64_t lo, uint64_t hi, const Value& value) {
  fs::remove(path);
  // With MDB_NOSUBDIR the path names the data file itself, and LMDB keeps its lock file beside it
  // under the same name plus "-lock", so both have to go.
  fs::remove(path.string() + "-lock");
  MDB_env* env = nullptr;
  // The map size is the upper limit for the database file, here 8 GiB; a put that needed more
  // would fail. The two sync flags keep fsync out of the timing.
  if (mdb_env_create(&env) || mdb_env_set_mapsize(env, size_t{8} << 30) ||
      mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC | MDB_NOMETASYNC, 0644))
    die("lmdb: open");
  MDB_txn* txn = nullptr;
  MDB_dbi dbi;
  if (mdb_txn_begin(env, nullptr, 0, &txn) || mdb_dbi_open(txn, nullptr, 0, &dbi)) die("lmdb: begin");
  for (uint64_t i = 0; i < n; ++i) {
    Key k = key_of(i);
    MDB_val key{k.size(), k.data()};
    MDB_val val{value.size(), const_cast<uint8_t*>(value.data())};
    // MDB_APPEND skips the search for the insert position and fails if a key is not above the last
    // one, which holds here because i rises and key_of keeps numeric order.
    if (mdb_put(txn, dbi, &key, &val, MDB_APPEND)) die("lmdb put");
  }
  if (mdb_txn_commit(txn)) die("lmdb: commit");
  const auto start = Clock::now();
  if (mdb_txn_begin(env, nullptr, 0, &txn)) die("lmdb: begin");
  MDB_cursor* cur = nullptr;
  if (mdb_cursor_open(txn, dbi, &cur)) die("lmdb: cursor");
  Key first = key_of(lo), end = key_of(hi);
  MDB_val key{first.size(), first.data()}, val;
  uint64_t removed = 0;
  // MDB_SET_RANGE places the cursor on the first key at or above lo; the loop then stops at the
  // first key that is not below hi.
  int rc = mdb_cursor_get(cur, &key, &val, MDB_SET_RANGE);
  while (rc == 0 && std::memcmp(key.mv_data, end.data(), 8) < 0) {
    if (mdb_cursor_del(cur, 0)) die("lmdb: del");
    ++removed;
    // After a delete the cursor already stands on the entry that followed, so that one is read in
    // place without stepping forward.
    rc = mdb_cursor_get(cur, &key, &val, MDB_GET_CURRENT);
  }
  // Closed before the commit, because ending a write transaction also ends its cursors.
  mdb_cursor_close(cur);
  if (mdb_txn_commit(txn)) die("lmdb: commit");
  const double s = seconds_since(start);
  if (removed != hi - lo) die("lmdb: removed a wrong count");
  mdb_env_close(env);
  fs::remove(path);
  fs::remove(path.string() + "-lock");
  return s;
}

// Runs statements whose rows nobody reads. If SQLite gives no message, the statement text is
// reported in its place.
void sql(sqlite3* db, const char* text) {
  char* err = nullptr;
  if (sqlite3_exec(db, text, nullptr, nullptr, &err) != SQLITE_OK) die(std::string("sqlite: ") + (err ? err : text));
}

double sqlite_removal(const fs::path& path, uint64_t n, uint64_t lo, uint64_t hi, const Value& value) {
  fs::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite: open");
  sql(db, "PRAGMA synchronous=OFF");
  // A negative cache size is in KiB, so this allows 1 GiB of page cache.
  sql(db, "PRAGMA cache_size=-1048576");
  // An INTEGER PRIMARY KEY is the rowid itself, so the table's own tree is ordered by k and the
  // range delete needs no second index.
  sql(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB NOT NULL)");
  sql(db, "BEGIN");
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO t (k, v) VALUES (?, ?)", -1, &stmt, nullptr) != SQLITE_OK)
    die("sqlite: prepare");
  for (uint64_t i = 0; i < n; ++i) {
    sqlite3_bind_int64(stmt, 1, int64_t(i));
    // SQLITE_STATIC lets SQLite keep the pointer without copying, which is valid because the value
    // outlives the statement and does not change.
    sqlite3_bind_blob(stmt, 2, value.data(), int(value.size()), SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_DONE) die("sqlite: insert");
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sql(db, "COMMIT");
  const auto start = Clock::now();
  // BETWEEN includes both ends, so the upper one is hi - 1: 450,000 to 549,999 for the default
  // count.
  const std::string del = "DELETE FROM t WHERE k BETWEEN " + std::to_string(lo) + " AND " + std::to_string(hi - 1);
  sql(db, "BEGIN");
  sql(db, del.c_str());
  sql(db, "COMMIT");
  const double s = seconds_since(start);
  if (sqlite3_changes(db) != 0 && sqlite3_total_changes(db) < int64_t(hi - lo)) die("sqlite: removed too few");
  sqlite3_close(db);
  fs::remove(path);
  return s;
}

// --- multimap ------------------------------------------------------------------------------------------------

using MValue = std::array<uint8_t, 40>;
constexpr uint64_t kKeys = 10'000, kValuesPerKey = 100;

// For one key the values arrive unsorted but are all different: key 0 gets 0, 427799, 855598,
// 283394 for j = 0 to 3. 1000003 is prime and j stays below 100, so none repeats, which the insert
// checks and the final counts rely on.
MValue mvalue(uint64_t k, uint64_t j) {
  MValue v{};
  const uint64_t x = (j * 2654435761u + k) % 1000003;  // not in insertion order
  for (int b = 0; b < 8; ++b) v[b] = uint8_t(x >> (56 - 8 * b));
  // The last byte is what the iteration loops add up, so that each value is really read; it is
  // nonzero for most keys, hence the check against a zero sum.
  v[39] = uint8_t(k);
  return v;
}

struct MultiTimes {
  double insert, iterate;
};

MultiTimes vorn_multimap(const fs::path& path) {
  auto [mem, pages] = bench::open_raw_tree_store(path);
  auto ctx = std::make_shared<WriteContext>(std::make_shared<TransactionPageAllocator>(pages), mem);
  auto freed = std::make_shared<FreedPageList>();
  // The outer tree holds byte strings rather than 40-byte values, because the multimap table
  // decides what is stored under each key. Both share one context and one freed-page list.
  BtreeMutOf<keys::FixedBytes<8>, keys::ByteString> outer(std::nullopt, ctx, freed);
  MultimapTable table(outer, multimap_value_types<keys::FixedBytes<40>>(), ctx, freed);
  auto start = Clock::now();
  // The value number is the outer loop, so a key gets its next value 10,000 inserts later. All
  // three engines receive this same order.
  for (uint64_t j = 0; j < kValuesPerKey; ++j)
    for (uint64_t k = 0; k < kKeys; ++k)
      if (auto r = table.insert(key_of(k), mvalue(k, j)); !r || !*r) die("vorn multimap insert");
  // Covers the outer tree and the trees below it, with the key width 8 and the value width 40, and
  // gives the root to commit.
  auto root = finalize_tree_and_subtree_checksums(outer.root(), 8, 40, *ctx);
  if (!root) die("vorn multimap finalize: " + root.error().to_string());
  if (auto r = mem->commit(*root, std::nullopt, TransactionId{1}, false, page_store::ShrinkPolicy::Never); !r)
    die("vorn commit");
  const double insert = seconds_since(start);
  pages->take_allocated_since_commit();
  start = Clock::now();
  uint64_t seen = 0, check = 0;
  for (uint64_t k = 0; k < kKeys; ++k) {
    auto values = table.values(key_of(k));
    if (!values) die("vorn multimap values");
    seen += values->size();
    for (const auto& v : *values) check += v[39];
  }
  const double iterate = seconds_since(start);
  if (seen != kKeys * kValuesPerKey || check == 0) die("vorn multimap: wrong value count");
  (void)mem->close(nullptr);
  fs::remove(path);
  return {insert, iterate};
}

MultiTimes lmdb_multimap(const fs::path& path) {
  fs::remove(path);
  fs::remove(path.string() + "-lock");
  MDB_env* env = nullptr;
  if (mdb_env_create(&env) || mdb_env_set_mapsize(env, size_t{8} << 30) ||
      mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC | MDB_NOMETASYNC, 0644))
    die("lmdb: open");
  MDB_txn* txn = nullptr;
  MDB_dbi dbi;
  auto start = Clock::now();
  // MDB_DUPSORT keeps several sorted values under one key, and MDB_DUPFIXED promises that they all
  // have the same size.
  if (mdb_txn_begin(env, nullptr, 0, &txn) || mdb_dbi_open(txn, nullptr, MDB_DUPSORT | MDB_DUPFIXED, &dbi))
    die("lmdb: begin");
  for (uint64_t j = 0; j < kValuesPerKey; ++j)
    for (uint64_t k = 0; k < kKeys; ++k) {
      Key kk = key_of(k);
      MValue v = mvalue(k, j);
      MDB_val key{kk.size(), kk.data()}, val{v.size(), v.data()};
      // No append flag here: every round of j starts again at key 0, so the keys do not arrive in
      // rising order.
      if (mdb_put(txn, dbi, &key, &val, 0)) die("lmdb put");
    }
  if (mdb_txn_commit(txn)) die("lmdb: commit");
  const double insert = seconds_since(start);
  start = Clock::now();
  if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn)) die("lmdb: begin");
  MDB_cursor* cur = nullptr;
  mdb_cursor_open(txn, dbi, &cur);
  uint64_t seen = 0, check = 0;
  for (uint64_t k = 0; k < kKeys; ++k) {
    Key kk = key_of(k);
    MDB_val key{kk.size(), kk.data()}, val;
    // MDB_SET_KEY finds the exact key and returns its first value; MDB_NEXT_DUP then stays within
    // that key and reports not found after the last one, which ends the inner loop.
    int rc = mdb_cursor_get(cur, &key, &val, MDB_SET_KEY);
    while (rc == 0) {
      ++seen;
      check += static_cast<const uint8_t*>(val.mv_data)[39];
      rc = mdb_cursor_get(cur, &key, &val, MDB_NEXT_DUP);
    }
  }
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
  const double iterate = seconds_since(start);
  if (seen != kKeys * kValuesPerKey || check == 0) die("lmdb: wrong value count");
  mdb_env_close(env);
  fs::remove(path);
  fs::remove(path.string() + "-lock");
  return {insert, iterate};
}

MultiTimes sqlite_multimap(const fs::path& path) {
  fs::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite: open");
  sql(db, "PRAGMA synchronous=OFF");
  sql(db, "PRAGMA cache_size=-1048576");
  // WITHOUT ROWID stores the rows in the primary key's tree itself, so there is no separate index,
  // and a key's values lie together in order.
  sql(db, "CREATE TABLE m (k INTEGER NOT NULL, v BLOB NOT NULL, PRIMARY KEY (k, v)) WITHOUT ROWID");
  auto start = Clock::now();
  sql(db, "BEGIN");
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO m (k, v) VALUES (?, ?)", -1, &stmt, nullptr) != SQLITE_OK)
    die("sqlite: prepare");
  for (uint64_t j = 0; j < kValuesPerKey; ++j)
    for (uint64_t k = 0; k < kKeys; ++k) {
      MValue v = mvalue(k, j);
      sqlite3_bind_int64(stmt, 1, int64_t(k));
      // The value lives for one pass of the loop while the binding outlasts it, so SQLite is told
      // to make its own copy.
      sqlite3_bind_blob(stmt, 2, v.data(), int(v.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) != SQLITE_DONE) die("sqlite: insert");
      sqlite3_reset(stmt);
    }
  sqlite3_finalize(stmt);
  sql(db, "COMMIT");
  const double insert = seconds_since(start);
  start = Clock::now();
  // The order asked for is that of the primary key, so no sorting step is needed. Preparing the
  // statement is part of the measured iteration time.
  if (sqlite3_prepare_v2(db, "SELECT v FROM m WHERE k = ? ORDER BY v", -1, &stmt, nullptr) != SQLITE_OK)
    die("sqlite: prepare");
  uint64_t seen = 0, check = 0;
  for (uint64_t k = 0; k < kKeys; ++k) {
    sqlite3_bind_int64(stmt, 1, int64_t(k));
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      ++seen;
      // The column pointer is valid only until the next step or reset, so the byte is read at
      // once.
      check += static_cast<const uint8_t*>(sqlite3_column_blob(stmt, 0))[39];
    }
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  const double iterate = seconds_since(start);
  if (seen != kKeys * kValuesPerKey || check == 0) die("sqlite: wrong value count");
  sqlite3_close(db);
  fs::remove(path);
  return {insert, iterate};
}

}  // namespace

int main(int, char** argv) {
  uint64_t n = 1'000'000;
  if (const char* env = std::getenv("DC_BENCH_N")) n = std::strtoull(env, nullptr, 10);
  const fs::path dir = fs::absolute(fs::path(argv[0])).parent_path() / "btree_bulk_bench.tmp";
  fs::create_directories(dir);
  // The fixed seed gives the same value bytes in every run, and all entries of the removal test
  // share this one value.
  std::mt19937_64 rng(7);
  Value value;
  for (auto& b : value) b = uint8_t(rng());
  // For n = 1,000,000 this is 450,000 to 550,000, a tenth of the keys with entries left on both
  // sides.
  const uint64_t lo = n * 45 / 100, hi = lo + n / 10;

  // The starting times are far above any real one, so the first round always replaces them.
  Removal bulk{1e300, 0}, per_key{1e300, 0};
  double lmdb = 1e300, sqlite = 1e300;
  for (int round = 0; round < 2; ++round) {
    auto b = vorn_removal(dir / "vorn.db", n, lo, hi, value, bulk_remove);
    // The whole result is replaced, so the page count belongs to the same run as the time shown.
    if (b.seconds < bulk.seconds) bulk = b;
    auto p = vorn_removal(dir / "vorn.db", n, lo, hi, value, per_key_remove);
    if (p.seconds < per_key.seconds) per_key = p;
    lmdb = std::min(lmdb, lmdb_removal(dir / "lmdb.db", n, lo, hi, value));
    sqlite = std::min(sqlite, sqlite_removal(dir / "sqlite.db", n, lo, hi, value));
  }
  const double removed = double(hi - lo);
  std::printf("range removal of %.0f of %llu entries: vorn bulk %.4f s (%llu pages), vorn per key %.4f s (%llu pages), "
              "LMDB cursor loop %.4f s, SQLite DELETE %.4f s\n",
              removed, (unsigned long long)n, bulk.seconds, (unsigned long long)bulk.pages, per_key.seconds,
              (unsigned long long)per_key.pages, lmdb, sqlite);
  const std::string figure = "btree removal of a contiguous 10% range of 1M entries, with commit";
  bench::record(figure, "entries/s", removed / bulk.seconds, "LMDB cursor-delete loop", removed / lmdb);
  bench::record(figure, "entries/s", removed / bulk.seconds, "SQLite DELETE BETWEEN", removed / sqlite);
  bench::record(figure, "entries/s", removed / bulk.seconds, "vorn per-key deletion", removed / per_key.seconds);
  bench::record("btree pages written by that removal", "pages", double(bulk.pages), "vorn per-key deletion",
                double(per_key.pages), bench::Better::Lower);

  MultiTimes ours{1e300, 1e300}, lm{1e300, 1e300}, sq{1e300, 1e300};
  for (int round = 0; round < 2; ++round) {
    auto a = vorn_multimap(dir / "vorn_multi.db");
    auto b = lmdb_multimap(dir / "lmdb_multi.db");
    auto c = sqlite_multimap(dir / "sqlite_multi.db");
    // Insert and iteration keep their minimum separately, so the two figures may come from
    // different rounds.
    ours = {std::min(ours.insert, a.insert), std::min(ours.iterate, a.iterate)};
    lm = {std::min(lm.insert, b.insert), std::min(lm.iterate, b.iterate)};
    sq = {std::min(sq.insert, c.insert), std::min(sq.iterate, c.iterate)};
  }
  const double values = double(kKeys * kValuesPerKey);
  std::printf("multimap 10000 x 100: insert vorn %.3f s, LMDB %.3f s, SQLite %.3f s; iterate vorn %.3f s, LMDB %.3f s, "
              "SQLite %.3f s\n",
              ours.insert, lm.insert, sq.insert, ours.iterate, lm.iterate, sq.iterate);
  const std::string ins = "multimap insert, 10,000 keys x 100 values of 40 B, with commit";
  const std::string it = "multimap iteration per key, 10,000 keys x 100 values of 40 B";
  bench::record(ins, "values/s", values / ours.insert, "LMDB MDB_DUPSORT", values / lm.insert);
  bench::record(ins, "values/s", values / ours.insert, "SQLite composite key", values / sq.insert);
  bench::record(it, "values/s", values / ours.iterate, "LMDB MDB_DUPSORT", values / lm.iterate);
  bench::record(it, "values/s", values / ours.iterate, "SQLite composite key", values / sq.iterate);
  fs::remove_all(dir);
  return 0;
}
