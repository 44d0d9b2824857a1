// bench-deps: vorn PkgConfig::LMDB SQLite::SQLite3
// Durable write transactions per second through the whole engine (write transaction, table tree, system tables,
// commit): empty transactions, one-row and 1,000-row transactions (u64 key, 128-byte value), against SQLite (WAL,
// synchronous=FULL) and LMDB (default sync), in one directory, in the same run. Both peers finish a transaction
// that changed nothing without writing or syncing, so an empty commit is not durable work for them: the empty
// figure is set against their smallest durable commit, a one-row insert.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "durable_peers.hpp"
#include "report.hpp"
#include "vorn/db.hpp"
#include "vorn/table.hpp"

using bench::die;

namespace {

constexpr int ROWS = 1000;
constexpr size_t VALUE = 128;
constexpr int ROUNDS = 5;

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
      auto table = vorn::open_table<vorn::Integer<uint64_t>, vorn::ByteString>(**txn, "t");
      if (!table) die("open_table failed");
      for (int i = 0; i < rows; ++i)
        if (!table->insert(++key, value)) die("insert failed");
    }
    auto c = (*txn)->commit();
    if (!c || c->cleanup_error) die("commit failed");
  }
};

struct Figure {
  const char* name;
  int rows;       // ours
  int peer_rows;  // the peers'
  int count;
  const char* peer_note;
};

}  // namespace

int main() {
  const std::string dir = bench::durable_dir("txn_commit_bench");
  {
    Ours ours(dir + "/ours.vorn");
    bench::SqliteDurable sqlite(dir + "/sqlite.db", VALUE);
    bench::LmdbDurable lmdb(dir + "/lmdb", VALUE, size_t{1} << 30);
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
        o.push_back(bench::transactions_per_second(ours, f.rows, f.count));
        s.push_back(bench::transactions_per_second(sqlite, f.peer_rows, f.count));
        l.push_back(bench::transactions_per_second(lmdb, f.peer_rows, f.count));
      }
      const double mo = bench::median(o), ms = bench::median(s), ml = bench::median(l);
      std::fprintf(stderr, "%s per second: ours %.0f, SQLite %.0f, LMDB %.0f\n", f.name, mo, ms, ml);
      bench::record(f.name, "txn/s", mo, std::string("SQLite WAL synchronous=FULL") + f.peer_note, ms);
      bench::record(f.name, "txn/s", mo, std::string("LMDB default sync") + f.peer_note, ml);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
