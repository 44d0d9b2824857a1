// bench-deps: vorn PkgConfig::LMDB SQLite::SQLite3
// Single-row durable commits on a loaded table (engine_bench's data: 1M random 16-byte keys, 100-byte values),
// the engine against SQLite (WAL, synchronous=FULL), beside the floor of each one's write pattern on this disk:
// a plain loop that replays, on a file of its own, the writes of the engine's last round exactly (recorded under
// the engine by a pass-through backend: the same offsets and lengths, grouped by sync), one that writes seven
// 4 KiB pages at random places of a file of the loaded size after a 512-byte header (places the disk has not
// seen lately), and one that writes what a SQLite commit writes (two 4 KiB frames appended to a log), each
// commit followed by one fdatasync. All sides take turns in rounds with the first side rotating; a rate is a
// side's commits over its total time.
//
// DC_COMMIT_SIDES=ours,sqlite,floor_replay,floor_scattered,floor_appended picks sides (default all; the replay
// needs ours); DC_COMMIT_ROUNDS and DC_COMMIT_PER_ROUND set the rounds (6 x 500 by default: SQLite
// checkpoints its log about every 1,000 commits here, so a run takes in several checkpoints). DC_PERF_CTL names
// a perf control fifo (perf record --control fifo:<path> -D -1): profiling is enabled around the engine's
// commit rounds only. DC_ENGINE_CACHE_MIB sets the engine's memory budget (256 MiB unless set).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "durable_peers.hpp"
#include "engine_data.hpp"
#include "engine_write.hpp"
#include "perf_control.hpp"
#include "report.hpp"
#include "vorn/db.hpp"
#include "vorn/table.hpp"
#include "vorn/tree_store/page_store/file_backend/optimized.hpp"

namespace fs = std::filesystem;

namespace {

using bench::engine::Clock;
using bench::engine::die;
using bench::engine::K16;
using bench::engine::Key;
using bench::engine::seconds_since;
using bench::engine::VALUE;
using bench::PerfControl;

// User and system CPU seconds of this process so far.
std::pair<double, double> cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return {s(u.ru_utime), s(u.ru_stime)};
}

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

class Side {
 public:
  virtual ~Side() = default;
  virtual const char* name() const = 0;
  // One durable transaction per key.
  virtual void commits(const std::vector<Key>& keys) = 0;
};

// The engine's writes, grouped by the sync that ends each group.
struct WriteLog {
  bool recording = false;
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> commits{{}};  // (offset, length)
  void clear() { commits.assign(1, {}); }
};

// A pass-through backend that notes every write while the log records.
class RecordingBackend final : public vorn::StorageBackend {
 public:
  RecordingBackend(std::unique_ptr<vorn::StorageBackend> inner, WriteLog& log) : inner_(std::move(inner)), log_(log) {}
  std::string debug() const override { return inner_->debug(); }
  vorn::IoResult<uint64_t> len() const override { return inner_->len(); }
  vorn::IoResult<void> read(uint64_t offset, std::span<uint8_t> out) const override { return inner_->read(offset, out); }
  vorn::IoResult<void> set_len(uint64_t len) override { return inner_->set_len(len); }
  vorn::IoResult<void> sync_data() override {
    if (log_.recording && !log_.commits.back().empty()) log_.commits.emplace_back();
    return inner_->sync_data();
  }
  vorn::IoResult<void> write(uint64_t offset, std::span<const uint8_t> data) override {
    note(offset, data.size());
    return inner_->write(offset, data);
  }
  vorn::IoResult<void> write_vectored(uint64_t offset, std::span<const std::span<const uint8_t>> parts) override {
    uint64_t n = 0;
    for (const auto& p : parts) n += p.size();
    note(offset, n);
    return inner_->write_vectored(offset, parts);
  }
  vorn::IoResult<void> close() override { return inner_->close(); }
  vorn::LockResult<bool> try_lock_range(const vorn::LockRange& r) override { return inner_->try_lock_range(r); }
  vorn::LockResult<bool> try_lock_shared_range(const vorn::LockRange& r) override {
    return inner_->try_lock_shared_range(r);
  }
  vorn::LockResult<void> lock_range(const vorn::LockRange& r) override { return inner_->lock_range(r); }
  vorn::LockResult<void> lock_shared_range(const vorn::LockRange& r) override { return inner_->lock_shared_range(r); }
  vorn::LockResult<void> unlock_range(const vorn::LockRange& r) override { return inner_->unlock_range(r); }
  vorn::LockResult<bool> query_lock_range(const vorn::LockRange& r) override { return inner_->query_lock_range(r); }

 private:
  void note(uint64_t offset, uint64_t n) {
    if (log_.recording) log_.commits.back().emplace_back(offset, n);
  }
  std::unique_ptr<vorn::StorageBackend> inner_;
  WriteLog& log_;
};

class Ours final : public Side {
 public:
  Ours(const fs::path& dir, const bench::engine::Rows& d, PerfControl& perf, WriteLog& log) : perf_(perf), log_(log) {
    vorn::db::OpenOptions options;
    options.read_cache_size_bytes = bench::engine::engine_cache_bytes();
    auto file = vorn::tree_store::page_store::FileBackend::open((dir / "engine.vorn").string());
    if (!file) die("open failed");
    auto opened =
        vorn::db::Database::open(std::make_unique<RecordingBackend>(std::move(*file), log_), options);
    if (!opened) die("open failed: " + opened.error().to_string());
    db_ = std::move(*opened);
    write([&](auto& t) {
      for (const auto& k : d.keys)
        if (!t.insert(std::span<const uint8_t, 16>(k), vorn::Bytes(d.value))) die("insert failed");
    });
    value_ = d.value;
    path_ = dir / "engine.vorn";
    file_len_ = fs::file_size(path_);
    report_file("after the load");
  }
  ~Ours() override { report_file("after the commits"); }
  // A file grown by a length change holds no blocks until written: the first write into such a block makes
  // the sync allocate it and write file metadata as well.
  void report_file(const char* when) const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return;
    std::fprintf(stderr, "engine file %s: %.1f MiB long, %.1f MiB allocated\n", when,
                 static_cast<double>(st.st_size) / 1048576.0, static_cast<double>(st.st_blocks) * 512 / 1048576.0);
  }
  const char* name() const override { return "ours"; }
  void commits(const std::vector<Key>& keys) override {
    log_.clear();
    log_.recording = true;
    perf_.enable();
    for (const auto& k : keys)
      write([&](auto& t) {
        if (!t.insert(std::span<const uint8_t, 16>(k), vorn::Bytes(value_))) die("insert failed");
      });
    perf_.disable();
    log_.recording = false;
    if (log_.commits.back().empty()) log_.commits.pop_back();
  }
  uint64_t file_len() const { return file_len_; }

 private:
  template <class Body>
  void write(Body&& body) {
    bench::engine::write_table(*db_, "t", body);
  }
  PerfControl& perf_;
  WriteLog& log_;
  std::unique_ptr<vorn::db::Database> db_;
  std::vector<uint8_t> value_;
  fs::path path_;
  uint64_t file_len_ = 0;
};

class Sqlite final : public Side {
 public:
  Sqlite(const fs::path& dir, const bench::engine::Rows& d) : value_(d.value) {
    if (sqlite3_open((dir / "engine.sqlite").c_str(), &db_) != SQLITE_OK) die("sqlite open failed");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO t VALUES(?1, ?2)", -1, &ins_, nullptr);
    exec("BEGIN");
    for (const auto& k : d.keys) insert(k);
    exec("COMMIT");
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  ~Sqlite() override {
    sqlite3_finalize(ins_);
    sqlite3_close(db_);
  }
  const char* name() const override { return "sqlite"; }
  void commits(const std::vector<Key>& keys) override {
    for (const auto& k : keys) {
      exec("BEGIN");
      insert(k);
      exec("COMMIT");
    }
  }

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sql);
  }
  void insert(const Key& k) {
    sqlite3_bind_blob(ins_, 1, k.data(), 16, SQLITE_STATIC);
    sqlite3_bind_blob(ins_, 2, value_.data(), static_cast<int>(value_.size()), SQLITE_STATIC);
    if (sqlite3_step(ins_) != SQLITE_DONE) die("sqlite insert failed");
    sqlite3_reset(ins_);
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* ins_ = nullptr;
  std::vector<uint8_t> value_;
};

// A file of `len` bytes written in full once, so that later writes into it change no block mapping.
int filled_file(const fs::path& path, uint64_t len) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die("floor open failed");
  // Filled in calls of 64 KiB, as the engine writes its file: the page cache builds a file's folios as large as
  // the write calls that create them, and a later one-page write into a large folio costs the sync more.
  std::vector<uint8_t> block(64 << 10, 0x33);
  for (uint64_t off = 0; off < len; off += block.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), len - off));
    if (::pwrite(fd, block.data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) die("floor fill failed");
  }
  if (::fsync(fd) != 0) die("floor fsync failed");
  return fd;
}

// The engine's last round of writes, replayed with plain pwrite and fdatasync on a file of the same length.
class FloorReplay final : public Side {
 public:
  FloorReplay(const fs::path& dir, uint64_t len, const WriteLog& log)
      : fd_(filled_file(dir / "replay.floor", len + len / 8)), log_(log) {}
  ~FloorReplay() override { ::close(fd_); }
  const char* name() const override { return "floor_replay"; }
  void commits(const std::vector<Key>& keys) override {
    if (log_.commits.empty()) die("nothing recorded to replay");
    for (size_t i = 0; i < keys.size(); ++i) {
      buf_[0] = static_cast<uint8_t>(i);
      for (const auto& [offset, n] : log_.commits[i % log_.commits.size()]) {
        if (buf_.size() < n) buf_.resize(n, 0x66);
        if (::pwrite(fd_, buf_.data(), n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n))
          die("replay write failed");
      }
      if (::fdatasync(fd_) != 0) die("replay sync failed");
    }
  }

 private:
  int fd_;
  const WriteLog& log_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(1 << 16, 0x66);
};

// The engine's write pattern with no engine: a 512-byte header at offset 0, then seven 4 KiB pages at random
// page-aligned places (each its own write, as scattered pages are), then fdatasync.
class FloorScattered final : public Side {
 public:
  FloorScattered(const fs::path& dir, uint64_t len) : fd_(filled_file(dir / "scattered.floor", len)), len_(len) {}
  ~FloorScattered() override { ::close(fd_); }
  const char* name() const override { return "floor_scattered"; }
  void commits(const std::vector<Key>& keys) override {
    const uint64_t pages = len_ / PAGE;
    for (size_t i = 0; i < keys.size(); ++i) {
      page_[0] = static_cast<uint8_t>(i);
      if (::pwrite(fd_, page_.data(), 512, 0) != 512) die("floor write failed");
      for (int p = 0; p < 7; ++p) {
        const uint64_t at = (1 + rng_() % (pages - 1)) * PAGE;
        if (::pwrite(fd_, page_.data(), PAGE, static_cast<off_t>(at)) != static_cast<ssize_t>(PAGE))
          die("floor write failed");
      }
      if (::fdatasync(fd_) != 0) die("floor sync failed");
    }
  }

 private:
  static constexpr uint64_t PAGE = 4096;
  int fd_;
  uint64_t len_;
  std::mt19937_64 rng_{7};
  std::vector<uint8_t> page_ = std::vector<uint8_t>(PAGE, 0x44);
};

// SQLite's write pattern with no SQLite: two frames (24-byte frame header + 4 KiB page) appended to a log that
// starts over after 1,000 frames (as its automatic checkpoint does), then fdatasync.
class FloorAppended final : public Side {
 public:
  explicit FloorAppended(const fs::path& dir) : fd_(filled_file(dir / "appended.floor", RING)) {}
  ~FloorAppended() override { ::close(fd_); }
  const char* name() const override { return "floor_appended"; }
  void commits(const std::vector<Key>& keys) override {
    for (size_t i = 0; i < keys.size(); ++i) {
      frame_[0] = static_cast<uint8_t>(i);
      if (at_ + 2 * frame_.size() > RING) at_ = 32;
      for (int f = 0; f < 2; ++f) {
        if (::pwrite(fd_, frame_.data(), frame_.size(), static_cast<off_t>(at_)) !=
            static_cast<ssize_t>(frame_.size()))
          die("floor write failed");
        at_ += frame_.size();
      }
      if (::fdatasync(fd_) != 0) die("floor sync failed");
    }
  }

 private:
  static constexpr uint64_t RING = 32 + 1000 * (24 + 4096);
  int fd_;
  uint64_t at_ = 32;
  std::vector<uint8_t> frame_ = std::vector<uint8_t>(24 + 4096, 0x55);
};

bool wanted(const std::string& sides, const char* name) {
  if (sides.empty()) return true;
  const std::string n = name;
  size_t pos = 0;
  while (pos <= sides.size()) {
    const size_t end = std::min(sides.find(',', pos), sides.size());
    if (sides.compare(pos, end - pos, n) == 0) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

int main() {
  const std::string sides_env = std::getenv("DC_COMMIT_SIDES") ? std::getenv("DC_COMMIT_SIDES") : "";
  const size_t rounds = env_size("DC_COMMIT_ROUNDS", 6);
  const size_t per_round = env_size("DC_COMMIT_PER_ROUND", 500);
  const fs::path dir = bench::durable_dir("engine_commit_bench");
  PerfControl perf;
  std::mt19937_64 rng(42);
  const bench::engine::Rows data(rng);
  // Commit keys beyond Rows::single, drawn from the same generator.
  std::vector<std::vector<Key>> round_keys(rounds, std::vector<Key>(per_round));
  for (auto& keys : round_keys)
    for (auto& k : keys)
      for (size_t i = 0; i < 16; i += 8) {
        const uint64_t r = rng();
        std::memcpy(k.data() + i, &r, 8);
      }

  std::vector<std::unique_ptr<Side>> sides;
  WriteLog log;
  uint64_t engine_len = uint64_t{176} << 20;
  const bool with_ours = wanted(sides_env, "ours");
  if (with_ours) {
    auto ours = std::make_unique<Ours>(dir, data, perf, log);
    engine_len = ours->file_len();
    sides.push_back(std::move(ours));
  }
  if (wanted(sides_env, "sqlite")) sides.push_back(std::make_unique<Sqlite>(dir, data));
  // Placed right after the engine, so the rotation runs it after the engine in all but one round (whose replay
  // is of the round before).
  if (with_ours && wanted(sides_env, "floor_replay"))
    sides.insert(sides.begin() + 1, std::make_unique<FloorReplay>(dir, engine_len, log));
  if (wanted(sides_env, "floor_scattered")) sides.push_back(std::make_unique<FloorScattered>(dir, engine_len));
  if (wanted(sides_env, "floor_appended")) sides.push_back(std::make_unique<FloorAppended>(dir));
  if (sides.empty()) die("no side chosen");

  std::vector<double> seconds(sides.size(), 0.0), user(sides.size(), 0.0), system(sides.size(), 0.0);
  for (size_t round = 0; round < rounds; ++round)
    for (size_t k = 0; k < sides.size(); ++k) {
      const size_t s = (round + k) % sides.size();
      const auto t0 = Clock::now();
      const auto [u0, s0] = cpu_seconds();
      sides[s]->commits(round_keys[round]);
      const auto [u1, s1] = cpu_seconds();
      seconds[s] += seconds_since(t0);
      user[s] += u1 - u0;
      system[s] += s1 - s0;
    }
  if (!log.commits.empty()) {
    uint64_t writes = 0, bytes = 0;
    for (const auto& c : log.commits) {
      writes += c.size();
      for (const auto& w : c) bytes += w.second;
    }
    const double syncs = static_cast<double>(log.commits.size());
    std::fprintf(stderr, "the engine's last round: %.2f writes and %.1f KiB per sync over %zu syncs\n",
                 static_cast<double>(writes) / syncs, static_cast<double>(bytes) / 1024.0 / syncs, log.commits.size());
  }
  std::vector<double> rate(sides.size());
  const double commits = static_cast<double>(rounds * per_round);
  for (size_t s = 0; s < sides.size(); ++s) {
    rate[s] = commits / seconds[s];
    std::fprintf(stderr, "%s: %.0f commits/s, %.0f us each: CPU %.0f us user + %.0f us system\n", sides[s]->name(),
                 rate[s], 1e6 / rate[s], 1e6 * user[s] / commits, 1e6 * system[s] / commits);
  }
  auto find = [&](const char* name) -> double {
    for (size_t s = 0; s < sides.size(); ++s)
      if (std::string(sides[s]->name()) == name) return rate[s];
    return 0;
  };
  const double ours = find("ours"), sqlite = find("sqlite");
  const double scattered = find("floor_scattered"), appended = find("floor_appended");
  const double replay = find("floor_replay");
  if (ours > 0 && sqlite > 0)
    bench::record("engine: single-row durable txns on 1M rows", "txn/s", ours, "SQLite WAL", sqlite);
  if (ours > 0 && replay > 0)
    bench::record("engine: single-row durable txns on 1M rows", "txn/s", ours,
                  "plain loop replaying the engine's writes + fdatasync", replay);
  if (replay > 0 && appended > 0)
    bench::record("disk floor: the engine's writes replayed + fdatasync", "syncs/s", replay,
                  "plain loop, SQLite's pattern (2 appended frames + fdatasync)", appended);
  if (scattered > 0 && appended > 0)
    bench::record("disk floor: header + 7 pages at random places + fdatasync", "syncs/s", scattered,
                  "plain loop, SQLite's pattern (2 appended frames + fdatasync)", appended);
  sides.clear();
  fs::remove_all(dir);
  return 0;
}
