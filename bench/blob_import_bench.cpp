// bench-deps: base hashweave vorn pemu_blobs SQLite::SQLite3
// The blob store's local road for one 1 GiB file on one file system: ImportBytes, ImportByteStream (1 MiB chunks)
// and ImportPath (Copy), each answered Finished only once durable, against the slower of `b3sum --num-threads 1`
// and `cp` plus `sync`; ExportPath (Copy) against `cp` plus `sync`; and 10,000 ImportBytes of 4 KiB from 16 tasks
// against 16 SQLite connections (WAL, synchronous=FULL) inserting them in one durable transaction each.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/join_set.hpp"
#include "base/async/runtime.hpp"
#include "base/crypto/blake3.hpp"
#include "base/endian.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "report.hpp"
#include "run.hpp"

namespace {

namespace async = base::async;
namespace sfs = std::filesystem;
namespace proto = pemu::blobs::api::proto;
using namespace pemu::blobs;
using namespace pemu::blobs::store::fs;

// Each coroutine puts the sending end of a fresh channel into one store command, sends it to an
// FsStore and judges the run by the last progress item that comes back. main writes one generated
// blob to disk, times the shell commands on it, then passes the imports through timed, which gives
// each run its own store directory and deletes it afterwards. The export needs a store that
// already holds the blob, so one is filled before its timing starts. For the small blobs, tasks
// and SQLite threads split the indexes by the same stride of 16.
constexpr size_t kSize = size_t{1} << 30;
constexpr size_t kChunk = size_t{1} << 20;
constexpr size_t kSmall = 4096;
constexpr size_t kSmallCount = 10000;
constexpr size_t kTasks = 16;

// Fills the buffer with xorshift output, eight bytes a step, so the same seed gives the same bytes
// again. If n is not a multiple of 8, the last n % 8 bytes stay zero. The seed must differ from
// the constant below, because a zero state would produce only zeros.
std::vector<uint8_t> make_data(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    base::endian::store_le<uint64_t>(v.data() + i, x);
  }
  return v;
}

// The progress stream to its end: whether it ended with Finished.
asio::awaitable<bool> finished(async::Receiver<proto::AddProgressItem> rx) {
  // Each item overwrites ok, so only the last one before the channel closes decides. A stream that
  // closes without any item gives false.
  bool ok = false;
  while (auto item = co_await rx.recv()) ok = std::holds_alternative<proto::AddProgressItem::Finished>(item->item);
  co_return ok;
}

// The store is held by reference across suspension points, so it must outlive the coroutine;
// callers block on it or join it before they shut the store down.
asio::awaitable<bool> import_bytes(const FsStore& store, hashweave::Bytes data) {
  auto ch = async::channel<proto::AddProgressItem>(64);
  Command c{cmd::ImportBytes{{std::move(data), BlobFormat::Raw, {}}, std::move(ch.first), {}}};
  co_await store.send(std::move(c));
  co_return co_await finished(std::move(ch.second));
}

asio::awaitable<bool> import_stream(const FsStore& store, hashweave::Bytes data) {
  auto progress = async::channel<proto::AddProgressItem>(64);
  auto updates = async::channel<proto::ImportByteStreamUpdate>(8);
  Command c{cmd::ImportByteStream{{}, std::move(updates.second), std::move(progress.first), {}}};
  co_await store.send(std::move(c));
  auto rt = async::RuntimeHandle::current();
  // The progress reader runs as its own task before the first chunk is sent. Otherwise nothing
  // would drain the 64-slot progress channel while this coroutine waits for room in the 8-slot
  // update channel.
  auto result = rt->spawn(finished(std::move(progress.second)));
  // The last slice is cut to what is left. For 1 GiB this makes 1,024 full chunks; a blob of 2.5
  // MiB would go out as 1 MiB, 1 MiB and 0.5 MiB.
  for (size_t at = 0; at < data.size(); at += kChunk) {
    proto::ImportByteStreamUpdate u{proto::ImportByteStreamUpdate::Bytes{data.slice(at, std::min(kChunk, data.size() - at))}};
    // A failed send ends the feeding early, and the verdict still comes from the progress task
    // joined at the end.
    if (!co_await updates.first.send(std::move(u))) break;
  }
  // Done marks the end of the data explicitly, as a separate update after the last chunk.
  proto::ImportByteStreamUpdate done{proto::ImportByteStreamUpdate::Done{}};
  (void)co_await updates.first.send(std::move(done));
  co_return co_await result.join();
}

asio::awaitable<bool> import_path(const FsStore& store, sfs::path path) {
  auto ch = async::channel<proto::AddProgressItem>(64);
  Command c{cmd::ImportPath{{std::move(path), proto::ExportMode::Copy, BlobFormat::Raw, {}}, std::move(ch.first), {}}};
  co_await store.send(std::move(c));
  co_return co_await finished(std::move(ch.second));
}

asio::awaitable<bool> export_path(const FsStore& store, Hash hash, sfs::path target) {
  auto ch = async::channel<proto::ExportProgressItem>(64);
  Command c{cmd::ExportPath{{hash, proto::ExportMode::Copy, std::move(target)}, std::move(ch.first), {}}};
  co_await store.send(std::move(c));
  bool ok = false;
  while (auto item = co_await ch.second.recv()) ok = std::holds_alternative<proto::ExportProgressItem::Done>(item->item);
  co_return ok;
}

// Task first takes the blobs first, first + 16, first + 32 and so on, and awaits each import
// before it starts the next. With 10,000 blobs each of the 16 tasks does 625, and at most 16
// imports are in flight.
asio::awaitable<void> small_imports(const FsStore& store, const std::vector<hashweave::Bytes>* blobs, size_t first) {
  for (size_t i = first; i < blobs->size(); i += kTasks)
    if (!co_await import_bytes(store, (*blobs)[i])) std::fprintf(stderr, "small import failed\n");
}

asio::awaitable<void> all_small(const FsStore& store, const std::vector<hashweave::Bytes>* blobs) {
  async::JoinSet<void> set(*async::RuntimeHandle::current());
  // The tasks borrow store and blobs, so the set is drained below before this coroutine returns.
  for (size_t t = 0; t < kTasks; ++t) set.spawn(small_imports(store, blobs, t));
  while (!set.empty()) co_await set.join_next();
}

void sqlite_inserts(const std::string& path, const std::vector<hashweave::Bytes>& blobs) {
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kTasks; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference, which holds because all threads are joined before the function
    // returns.
    threads.emplace_back([&, t] {
      sqlite3* db = nullptr;
      if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
      // WAL still admits one writer at a time, so a connection waits up to 60 seconds for its turn
      // instead of failing at once with SQLITE_BUSY.
      sqlite3_busy_timeout(db, 60000);
      // This setting belongs to the connection and is not stored in the database, so every thread
      // sets it for itself.
      sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO blobs(id, data) VALUES(?, ?)", -1, &st, nullptr);
      // No BEGIN is issued, so each step is a transaction of its own and commits before the next
      // row is bound.
      for (size_t i = t; i < blobs.size(); i += kTasks) {
        sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(i));
        // SQLITE_STATIC lets SQLite read the caller's buffer without copying it; blobs stays
        // unchanged until the threads are joined.
        sqlite3_bind_blob(st, 2, blobs[i].data(), static_cast<int>(blobs[i].size()), SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE) std::fprintf(stderr, "sqlite insert: %s\n", sqlite3_errmsg(db));
        sqlite3_reset(st);
      }
      sqlite3_finalize(st);
      sqlite3_close(db);
    });
  }
  for (auto& th : threads) th.join();
}

double seconds_of(const std::string& cmd) {
  return bench::best_of(2, [&] {
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  });
}

}  // namespace

int main() {
  const sfs::path dir = sfs::path("/tmp") / ("dc-blob-import-bench-" + std::to_string(::getpid()));
  sfs::create_directories(dir);
  const auto file = dir / "blob.bin";
  hashweave::Bytes data = hashweave::Bytes::from_vector(make_data(kSize, 1));
  {
    // The enclosing scope closes the stream, and so flushes it, before b3sum and cp read the file.
    std::ofstream f(file, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  // The export asks for the blob by this hash, computed here from the bytes rather than taken from
  // an import's answer.
  const Hash hash = Hash::from_bytes(base::crypto::blake3::hash(data.span()));
  const double b3 = seconds_of("b3sum --num-threads 1 " + file.string() + " > /dev/null");
  const std::string copy = (dir / "copy.bin").string();
  const double cp = seconds_of("cp " + file.string() + " " + copy + " && sync && rm -f " + copy);
  // The slower peer is the one with more seconds. With b3sum at 1.5 s and cp at 2 s, peer is 2 and
  // the name is "cp + sync"; a tie goes to b3sum in both lines.
  const double peer = std::max(b3, cp);
  const char* peer_name = b3 >= cp ? "b3sum --num-threads 1" : "cp + sync";

  auto rt = std::move(*async::Runtime::multi_thread(async::RuntimeOptions{.name = "bench", .worker_threads = 2}));
  int run = 0;
  auto fresh = [&] {
    // run counts up with each store opened, so no two share a directory and an import never meets
    // a blob that an earlier run left behind.
    auto store = FsStore::load_blocking(dir / ("store-" + std::to_string(run++)));
    if (!store) std::abort();
    return std::move(*store);
  };
  auto timed = [&](const std::function<bool(const FsStore&)>& f) {
    return bench::best_of(2, [&] {
      std::optional<FsStore> store(fresh());
      if (!f(*store)) std::fprintf(stderr, "import failed\n");
      rt->block_on(store->shutdown());
      // The store is shut down and destroyed before its directory is removed. run - 1 is the
      // number that fresh just used, which holds as long as nothing else calls fresh in between.
      store.reset();
      std::error_code ec;
      sfs::remove_all(dir / ("store-" + std::to_string(run - 1)), ec);
    });
  };
  const double bytes_s = timed([&](const FsStore& s) { return rt->block_on(import_bytes(s, data)); });
  const double stream_s = timed([&](const FsStore& s) { return rt->block_on(import_stream(s, data)); });
  const double path_s = timed([&](const FsStore& s) { return rt->block_on(import_path(s, file)); });

  std::optional<FsStore> store(fresh());
  if (!rt->block_on(import_path(*store, file))) std::fprintf(stderr, "import failed\n");
  int target_n = 0;
  const double export_s = bench::best_of(2, [&] {
    // Each run exports to a new name, so it does not write over an existing target.
    const auto target = dir / ("export-" + std::to_string(target_n++));
    if (!rt->block_on(export_path(*store, hash, target))) std::fprintf(stderr, "export failed\n");
    std::error_code ec;
    sfs::remove(target, ec);
  });
  rt->block_on(store->shutdown());
  store.reset();
  // The large blob is no longer needed, so main lets go of it before the small runs.
  data = {};

  std::vector<hashweave::Bytes> small;
  // The seeds run from 7 to 10,006, so each small blob starts from a different generator state.
  for (size_t i = 0; i < kSmallCount; ++i) small.push_back(hashweave::Bytes::from_vector(make_data(kSmall, i + 7)));
  const double ours_small = timed([&](const FsStore& s) {
    rt->block_on(all_small(s, &small));
    // Failed small imports are reported one by one in small_imports, so there is no overall result
    // to pass on.
    return true;
  });
  int db_n = 0;
  const double sqlite_small = bench::best_of(2, [&] {
    const std::string path = (dir / ("peer-" + std::to_string(db_n++) + ".db")).string();
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // WAL mode is stored in the database file, so the 16 connections opened later get it without
    // setting it again.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE blobs(id INTEGER PRIMARY KEY, data BLOB)", nullptr,
                 nullptr, nullptr);
    sqlite3_close(db);
    sqlite_inserts(path, small);
  });

  // Dividing the size in GiB, here 1, by seconds gives the rate: a run of 0.5 s is recorded as 2
  // GiB/s.
  const double gib = static_cast<double>(kSize) / (1 << 30);
  bench::record("ImportBytes 1 GiB (durable when Finished)", "GiB/s", gib / bytes_s, peer_name, gib / peer);
  bench::record("ImportByteStream 1 GiB in 1 MiB chunks", "GiB/s", gib / stream_s, peer_name, gib / peer);
  bench::record("ImportPath Copy 1 GiB", "GiB/s", gib / path_s, peer_name, gib / peer);
  bench::record("ExportPath Copy 1 GiB", "GiB/s", gib / export_s, "cp + sync", gib / cp);
  bench::record("10,000 ImportBytes of 4 KiB from 16 tasks", "imports/s", kSmallCount / ours_small,
                "SQLite WAL FULL, 16 connections, a transaction each", kSmallCount / sqlite_small);
  std::printf("bytes %.2f s, stream %.2f s, path %.2f s, export %.2f s, b3sum %.2f s, cp+sync %.2f s, small %.2f s, "
              "sqlite %.2f s\n",
              bytes_s, stream_s, path_s, export_s, b3, cp, ours_small, sqlite_small);
  std::error_code ec;
  sfs::remove_all(dir, ec);
  return 0;
}
