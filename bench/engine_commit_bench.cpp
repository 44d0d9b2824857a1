// bench-deps: vorn PkgConfig::LMDB SQLite::SQLite3
// Single-row durable commits on a loaded table (engine_bench's data: 1M random 16-byte keys, 100-byte values),
// the engine against SQLite (WAL, synchronous=FULL), beside the floor of each one's write pattern on this disk:
// a plain loop that writes what one engine commit writes (the header and the pages at the places strace shows a
// commit writing them, scattered over a file of the loaded size) and one that writes what a SQLite commit
// writes (two 4 KiB frames appended to a log), each followed by one fdatasync. All sides take turns in rounds
// with the first side rotating; a rate is a side's commits over its total time.
//
// DC_COMMIT_SIDES=ours,sqlite,floor_scattered,floor_appended picks sides (default all); DC_COMMIT_ROUNDS and
// DC_COMMIT_PER_ROUND set the rounds. DC_PERF_CTL names a perf control fifo (perf record --control
// fifo:<path> -D -1): profiling is enabled around the engine's commit rounds only.
#include <fcntl.h>
#include <sqlite3.h>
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
#include "report.hpp"
#include "vorn/db.hpp"
#include "vorn/table.hpp"

namespace fs = std::filesystem;

namespace {

using bench::engine::Clock;
using bench::engine::die;
using bench::engine::Key;
using bench::engine::seconds_since;
using bench::engine::VALUE;
using K16 = vorn::ByteArray<16>;

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// Turns profiling on and off around the measured part when run under `perf record --control fifo:...`.
class PerfControl {
 public:
  PerfControl() {
    if (const char* p = std::getenv("DC_PERF_CTL")) fd_ = ::open(p, O_WRONLY);
  }
  ~PerfControl() {
    if (fd_ >= 0) ::close(fd_);
  }
  void enable() { say("enable\n"); }
  void disable() { say("disable\n"); }

 private:
  void say(const std::string& s) {
    if (fd_ >= 0 && ::write(fd_, s.data(), s.size()) != static_cast<ssize_t>(s.size())) die("perf control");
  }
  int fd_ = -1;
};

class Side {
 public:
  virtual ~Side() = default;
  virtual const char* name() const = 0;
  // One durable transaction per key.
  virtual void commits(const std::vector<Key>& keys) = 0;
};

class Ours final : public Side {
 public:
  Ours(const fs::path& dir, const bench::engine::Rows& d, PerfControl& perf) : perf_(perf) {
    vorn::db::OpenOptions options;
    options.read_cache_size_bytes = uint64_t{256} << 20;
    auto opened = vorn::db::Database::create((dir / "engine.vorn").string(), options);
    if (!opened) die("open failed: " + opened.error().to_string());
    db_ = std::move(*opened);
    write([&](auto& t) {
      for (const auto& k : d.keys)
        if (!t.insert(std::span<const uint8_t, 16>(k), vorn::Bytes(d.value))) die("insert failed");
    });
    value_ = d.value;
    file_len_ = fs::file_size(dir / "engine.vorn");
  }
  const char* name() const override { return "ours"; }
  void commits(const std::vector<Key>& keys) override {
    perf_.enable();
    for (const auto& k : keys)
      write([&](auto& t) {
        if (!t.insert(std::span<const uint8_t, 16>(k), vorn::Bytes(value_))) die("insert failed");
      });
    perf_.disable();
  }
  uint64_t file_len() const { return file_len_; }

 private:
  template <class Body>
  void write(Body&& body) {
    auto w = db_->begin_write();
    if (!w) die("begin_write failed");
    {
      auto t = vorn::open_table<K16, vorn::ByteString>(**w, "t");
      if (!t) die("open_table failed");
      body(*t);
    }
    auto c = (*w)->commit();
    if (!c || c->cleanup_error) die("commit failed");
  }
  PerfControl& perf_;
  std::unique_ptr<vorn::db::Database> db_;
  std::vector<uint8_t> value_;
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
  std::vector<uint8_t> block(1 << 20, 0x33);
  for (uint64_t off = 0; off < len; off += block.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), len - off));
    if (::pwrite(fd, block.data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) die("floor fill failed");
  }
  if (::fsync(fd) != 0) die("floor fsync failed");
  return fd;
}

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
  const size_t per_round = env_size("DC_COMMIT_PER_ROUND", 200);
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
  uint64_t engine_len = uint64_t{176} << 20;
  if (wanted(sides_env, "ours")) {
    auto ours = std::make_unique<Ours>(dir, data, perf);
    engine_len = ours->file_len();
    sides.push_back(std::move(ours));
  }
  if (wanted(sides_env, "sqlite")) sides.push_back(std::make_unique<Sqlite>(dir, data));
  if (wanted(sides_env, "floor_scattered")) sides.push_back(std::make_unique<FloorScattered>(dir, engine_len));
  if (wanted(sides_env, "floor_appended")) sides.push_back(std::make_unique<FloorAppended>(dir));
  if (sides.empty()) die("no side chosen");

  std::vector<double> seconds(sides.size(), 0.0);
  for (size_t round = 0; round < rounds; ++round)
    for (size_t k = 0; k < sides.size(); ++k) {
      const size_t s = (round + k) % sides.size();
      const auto t0 = Clock::now();
      sides[s]->commits(round_keys[round]);
      seconds[s] += seconds_since(t0);
    }
  std::vector<double> rate(sides.size());
  for (size_t s = 0; s < sides.size(); ++s) {
    rate[s] = static_cast<double>(rounds * per_round) / seconds[s];
    std::fprintf(stderr, "%s: %.0f commits/s\n", sides[s]->name(), rate[s]);
  }
  auto find = [&](const char* name) -> double {
    for (size_t s = 0; s < sides.size(); ++s)
      if (std::string(sides[s]->name()) == name) return rate[s];
    return 0;
  };
  const double ours = find("ours"), sqlite = find("sqlite");
  const double scattered = find("floor_scattered"), appended = find("floor_appended");
  if (ours > 0 && sqlite > 0)
    bench::record("engine: single-row durable txns on 1M rows", "txn/s", ours, "SQLite WAL", sqlite);
  if (ours > 0 && scattered > 0)
    bench::record("engine: single-row durable txns on 1M rows", "txn/s", ours,
                  "plain loop, engine's pattern (header + 7 scattered pages + fdatasync)", scattered);
  if (scattered > 0 && appended > 0)
    bench::record("disk floor: header + 7 scattered pages + fdatasync", "syncs/s", scattered,
                  "plain loop, SQLite's pattern (2 appended frames + fdatasync)", appended);
  sides.clear();
  fs::remove_all(dir);
  return 0;
}
