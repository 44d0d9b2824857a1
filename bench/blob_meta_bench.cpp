// bench-deps: pemu_blobs SQLite::SQLite3
// The blob store's metadata actor against SQLite (WAL, synchronous=FULL) on the same 32-byte keys and 32-byte
// values, in one directory: awaited Sets from many tasks against 1,000-row transactions, one lone awaited Set
// against one durable single-row insert, and Gets from one task against a prepared point select. Every Set is
// answered only after its batch's durable commit.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <vector>

#include "base/async/runtime.hpp"
#include "common/durable_peers.hpp"
#include "common/report.hpp"
#include "pemu_blobs/store/fs/meta/actor.hpp"
#include "pemu_blobs/store/fs/meta/db.hpp"

namespace {

using namespace pemu::blobs;
using namespace pemu::blobs::store::fs;
using namespace pemu::blobs::store::fs::meta;
using Clock = std::chrono::steady_clock;

// The same generated keys and values go first to the metadata actor, then to a SQLite table, in
// three phases: bulk writes, lone writes and point reads. Coroutines talk to the actor through
// copies of one Db handle, while the SQLite side runs directly on the main thread. The phases
// share state: the reads expect rows 0 to kRows - 1 from the bulk phase, and the lone writes use
// indexes from kRows upward. The actor must be shut down through its handle before its thread is
// joined.
constexpr uint32_t kRows = 100000;
constexpr uint32_t kTasks = 8;
constexpr uint32_t kInFlight = 128;
constexpr int kLone = 200;

Hash key(uint32_t i) {
  std::array<uint8_t, 32> b{};
  // Spreads the four bytes of the hashed index over every fourth position, lowest byte first. For
  // i = 1 the product is 0x9E3779B1, so bytes 0, 4, 8 and 12 become B1, 79, 37 and 9E, and the
  // pattern then repeats.
  for (int j = 0; j < 8; ++j) b[j * 4] = static_cast<uint8_t>((i * 2654435761u) >> (j % 4 * 8));
  // The last four bytes hold i itself in big-endian order, replacing what the loop put at 28, so
  // different indexes always give different keys.
  b[28] = static_cast<uint8_t>(i >> 24);
  b[29] = static_cast<uint8_t>(i >> 16);
  b[30] = static_cast<uint8_t>(i >> 8);
  b[31] = static_cast<uint8_t>(i);
  return Hash(b);
}

// The value: 32 bytes of inline data (the entry's row plus its inline-data row).
EntryState value(uint32_t i) {
  // All 32 bytes repeat the low byte of i, so i = 300 gives 32 times 44.
  std::vector<uint8_t> v(32, static_cast<uint8_t>(i));
  return EntryState::complete(InlineData<hashweave::Bytes>{hashweave::Bytes::from_vector(std::move(v))},
                              NotNeededOutboard{});
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Each setter has one Set outstanding at a time, so the number in flight equals the number of
// setters. Failures are only counted here; main checks the counter after all of them have been
// joined.
asio::awaitable<void> setter(Db db, uint32_t first, uint32_t step, std::atomic<uint32_t>* failed) {
  for (uint32_t i = first; i < kRows; i += step)
    if (!(co_await db.set(key(i), value(i)))) failed->fetch_add(1);
}

asio::awaitable<double> lone_sets(Db db) {
  const auto t0 = Clock::now();
  // The next Set starts only after the last one was answered, so no two of them can share a
  // commit. The indexes from kRows up were not written by the bulk phase.
  for (int i = 0; i < kLone; ++i)
    if (!(co_await db.set(key(kRows + i), value(i)))) bench::die("lone set failed");
  co_return seconds_since(t0) / kLone;
}

// One task keeps `window` Gets in flight and waits for the oldest before sending the next.
asio::awaitable<double> gets(Db db, uint32_t window) {
  const auto t0 = Clock::now();
  std::deque<base::async::OneshotReceiver<GetResult>> pending;
  uint32_t found = 0;
  // Runs until every Get has been sent and every answer taken. Sending has priority while the
  // window has room; once it is full, one answer is awaited for each new Get. A window of 1
  // therefore alternates strictly between the two.
  for (uint32_t i = 0; i < kRows || !pending.empty();) {
    if (i < kRows && pending.size() < window) {
      auto ends = base::async::oneshot<GetResult>();
      // 7919 shares no factor with 100,000, so i * 7919 % kRows visits each row exactly once in a
      // scattered order: 0, 7919, 15838 and, at i = 13, 2947. The largest product, about 792
      // million, fits in 32 bits.
      Command cmd{ReadOnlyCommand{Get{key(i * 7919 % kRows), std::move(ends.first), {}}}};
      if (!(co_await db.send(std::move(cmd)))) bench::die("get send failed");
      pending.push_back(std::move(ends.second));
      ++i;
      continue;
    }
    auto r = co_await pending.front().recv();
    pending.pop_front();
    // Each layer is tested in turn: that an answer arrived, that it is not an error, and that it
    // holds an entry.
    if (r && *r && **r) ++found;
  }
  if (found != kRows) bench::die("get missed rows");
  co_return kRows / seconds_since(t0);
}

struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  explicit Sqlite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::die("sqlite open failed");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    // The table must exist before the two statements below are prepared, since SQLite resolves
    // table names at that point.
    exec("CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
    if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t VALUES(?1, ?2)", -1, &insert, nullptr) != SQLITE_OK)
      bench::die("sqlite prepare failed");
    if (sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?1", -1, &select, nullptr) != SQLITE_OK)
      bench::die("sqlite prepare failed");
  }
  ~Sqlite() {
    // Statements are finalized first because sqlite3_close refuses to close a connection that
    // still has some.
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close(db);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) bench::die(sql);
  }
  // Without a surrounding BEGIN each call commits on its own; the bulk phase wraps 1,000 calls in
  // one transaction, the lone phase none.
  void put(uint32_t i) {
    const Hash k = key(i);
    std::vector<uint8_t> v(32, static_cast<uint8_t>(i));
    // SQLITE_TRANSIENT makes SQLite copy the bytes, as k and v are locals that end with this call
    // while the bindings stay on the statement.
    sqlite3_bind_blob(insert, 1, k.bytes().data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, v.data(), 32, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) bench::die("sqlite insert failed");
    sqlite3_reset(insert);
  }
  bool get(uint32_t i) {
    const Hash k = key(i);
    sqlite3_bind_blob(select, 1, k.bytes().data(), 32, SQLITE_TRANSIENT);
    // The column size is read before the reset, which ends the row's validity.
    const bool found = sqlite3_step(select) == SQLITE_ROW && sqlite3_column_bytes(select, 0) == 32;
    sqlite3_reset(select);
    return found;
  }
};

}  // namespace

int main() {
  const std::string dir = bench::durable_dir("blob_meta_bench");
  auto rt = base::async::Runtime::multi_thread({.name = "bench", .worker_threads = 4});
  if (!rt) bench::die("run time");
  auto [db, rx] = command_channel();
  auto [del, prot] = DeleteSet::pair(Options::make(dir).path);
  auto actor = Actor::create(std::filesystem::path(dir) / kDbFileName, std::move(rx), del, BatchOptions{});
  if (!actor) bench::die("actor");
  auto thread = ActorThread::spawn(std::move(*actor));
  if (!thread) bench::die("actor thread");

  // Awaited Sets from 8 tasks with 128 in flight each.
  std::atomic<uint32_t> failed{0};
  auto t0 = Clock::now();
  {
    std::vector<base::async::JoinHandle<void>> tasks;
    // Starts 1,024 setters, with t as first index and 1,024 as stride. Together they cover each
    // row once: setters 0 to 671 write 98 rows, the others 97.
    for (uint32_t t = 0; t < kTasks * kInFlight; ++t) tasks.push_back((*rt)->spawn(setter(db, t, kTasks * kInFlight, &failed)));
    for (auto& t : tasks) (void)(*rt)->block_on(t.join());
  }
  const double ours_sets = kRows / seconds_since(t0);
  if (failed) bench::die("sets failed");

  Sqlite sq(dir + "/sqlite.db");
  t0 = Clock::now();
  // Makes 100 transactions of 1,000 rows. kRows must stay a multiple of 1,000, or the tail would
  // not be inserted and the selects below would miss it.
  for (uint32_t b = 0; b < kRows / 1000; ++b) {
    sq.exec("BEGIN");
    for (uint32_t i = 0; i < 1000; ++i) sq.put(b * 1000 + i);
    sq.exec("COMMIT");
  }
  const double sqlite_sets = kRows / seconds_since(t0);
  bench::record("meta: awaited Sets, 8 tasks x 128 in flight", "ops/s", ours_sets, "sqlite 1000-row txns", sqlite_sets);

  const double ours_lone = (*rt)->block_on(lone_sets(db)) * 1e6;
  t0 = Clock::now();
  for (int i = 0; i < kLone; ++i) sq.put(kRows + i);
  const double sqlite_lone = seconds_since(t0) / kLone * 1e6;
  bench::record("meta: one lone awaited Set", "us", ours_lone, "sqlite durable insert", sqlite_lone, bench::Better::Lower);

  const double ours_gets = (*rt)->block_on(gets(db, kInFlight));
  const double ours_gets_serial = (*rt)->block_on(gets(db, 1));
  t0 = Clock::now();
  uint32_t found = 0;
  // Reads in the same scattered order as gets, so both sides look up the same sequence of keys.
  for (uint32_t i = 0; i < kRows; ++i) found += sq.get(i * 7919 % kRows);
  const double sqlite_gets = kRows / seconds_since(t0);
  if (found != kRows) bench::die("sqlite missed rows");
  bench::record("meta: Gets from one task, 128 in flight", "ops/s", ours_gets, "sqlite prepared select", sqlite_gets);
  bench::record("meta: Gets from one task, one at a time", "ops/s", ours_gets_serial, "sqlite prepared select",
                sqlite_gets);

  (void)(*rt)->block_on(db.shutdown());
  // join waits for the actor's thread to end, so the shutdown comes first, and the directory is
  // deleted only after both.
  thread->join();
  std::filesystem::remove_all(dir);
  return 0;
}
