// bench-deps: vorn PkgConfig::LMDB PkgConfig::XXHASH
// Page cache and checksum: warm random 4 KiB page reads through the paged cached file against LMDB's mdb_get of
// 4 KiB values over the same amount of data, 8 threads each; XXH3-128 throughput on 4 KiB blocks against
// libxxhash's XXH3_64bits on the same blocks.
#include <lmdb.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "report.hpp"
#include "vorn/tree_store/page_store/cached_file.hpp"
#include "vorn/tree_store/page_store/file_backend/optimized.hpp"
#include "vorn/tree_store/page_store/xxh3.hpp"

namespace ps = vorn::tree_store::page_store;
using Clock = std::chrono::steady_clock;

namespace {

// Fills two stores with the same generated pages, reads each page once to warm it, then times
// random reads through run_threads with the same page sequence on both sides. The hash half works
// on memory alone: hash_rate times a hash over a buffer block by block, and main keeps the best of
// alternating rounds. The sums built from page bytes and hashes keep that work observable, so the
// compiler cannot drop it.
constexpr uint64_t PAGE = 4096;
constexpr uint64_t PAGES = 16384;  // 64 MiB
constexpr int THREADS = 8;
constexpr uint64_t READS_PER_THREAD = 1'000'000;

// Each byte is the low 8 bits of page * 131 + i: byte 17 of page 1 is 148, and byte 0 of page 2 is
// 262 - 256 = 6. Pages 256 apart are identical, so contents alone do not identify a page.
void fill_page(std::vector<uint8_t>& buf, uint64_t page) {
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(page * 131 + i);
}

// Runs `body(thread, rng)` on 8 threads at once; returns operations per second over all threads.
template <class F>
double run_threads(F body) {
  // Threads count themselves in and then spin on go, so thread creation and rng seeding stay
  // outside the timed span.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::atomic<uint64_t> sink{0};
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      // Fixed seeds per thread: both stores are asked for the same pages in the same order, as
      // each body draws once per read.
      std::mt19937_64 rng(1234 + t);
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      sink.fetch_add(body(t, rng));
    });
  }
  while (ready.load() < THREADS) std::this_thread::yield();
  // Read before go is set, so no work can start ahead of the clock; the span ends when the slowest
  // thread is joined.
  const auto start = Clock::now();
  go = true;
  for (auto& th : threads) th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (sink.load() == 42) std::fprintf(stderr, " ");
  return double(THREADS) * double(READS_PER_THREAD) / secs;
}

double bench_ours(const std::string& path) {
  auto backend = ps::FileBackend::open(path);
  if (!backend) {
    std::fprintf(stderr, "open failed\n");
    std::exit(1);
  }
  (void)(*backend)->set_len(PAGES * PAGE);
  std::vector<uint8_t> buf(PAGE);
  for (uint64_t p = 0; p < PAGES; ++p) {
    fill_page(buf, p);
    (void)(*backend)->write(p * PAGE, buf);
  }
  (void)(*backend)->sync_data();
  ps::PagedCachedFile file(std::move(*backend), PAGE, 2 * PAGES * PAGE);
  for (uint64_t p = 0; p < PAGES; ++p) (void)file.read(p * PAGE, PAGE, ps::ReadHint::Committed);  // warm
  return run_threads([&](int, std::mt19937_64& rng) {
    uint64_t acc = 0;
    for (uint64_t i = 0; i < READS_PER_THREAD; ++i) {
      auto r = file.read((rng() % PAGES) * PAGE, PAGE, ps::ReadHint::Committed);
      acc += (**r)[17];
    }
    return acc;
  });
}

double bench_lmdb(const std::string& dir) {
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_mapsize(env, size_t{512} << 20);
  mdb_env_set_maxreaders(env, 64);
  if (mdb_env_open(env, dir.c_str(), MDB_NOSYNC, 0664) != 0) {
    std::fprintf(stderr, "lmdb open failed\n");
    std::exit(1);
  }
  MDB_dbi dbi;
  MDB_txn* txn;
  mdb_txn_begin(env, nullptr, 0, &txn);
  mdb_dbi_open(txn, nullptr, 0, &dbi);
  std::vector<uint8_t> buf(PAGE);
  for (uint64_t p = 0; p < PAGES; ++p) {
    fill_page(buf, p);
    // LMDB compares these keys as byte strings, so on a little-endian host the swap makes byte
    // order match numeric order. Unswapped, 256 (00 01 ...) would sort before 1 (01 00 ...), and
    // MDB_APPEND, which demands ascending keys, would refuse it.
    uint64_t k = __builtin_bswap64(p);
    MDB_val key{8, &k}, val{PAGE, buf.data()};
    mdb_put(txn, dbi, &key, &val, MDB_APPEND);
  }
  mdb_txn_commit(txn);
  {  // warm
    MDB_txn* rt;
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &rt);
    for (uint64_t p = 0; p < PAGES; ++p) {
      uint64_t k = __builtin_bswap64(p);
      MDB_val key{8, &k}, val;
      mdb_get(rt, dbi, &key, &val);
    }
    mdb_txn_abort(rt);
  }
  const double rate = run_threads([&](int, std::mt19937_64& rng) {
    // One read transaction per thread spans all its reads, which spreads its set-up cost over a
    // million gets; by default LMDB ties a read transaction to the thread that began it.
    MDB_txn* rt;
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &rt);
    uint64_t acc = 0;
    for (uint64_t i = 0; i < READS_PER_THREAD; ++i) {
      uint64_t k = __builtin_bswap64(rng() % PAGES);
      MDB_val key{8, &k}, val;
      if (mdb_get(rt, dbi, &key, &val) == 0) acc += static_cast<const uint8_t*>(val.mv_data)[17];
    }
    mdb_txn_abort(rt);
    return acc;
  });
  mdb_env_close(env);
  return rate;
}

template <class F>
double hash_rate(const std::vector<uint8_t>& data, F hash) {
  // A partial block at the end would go unhashed but still count in the rate, so the size must be
  // a multiple of PAGE; main's 64 MiB gives 16384 blocks.
  const size_t blocks = data.size() / PAGE;
  uint64_t acc = 0;
  const int rounds = 20;
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r)
    for (size_t b = 0; b < blocks; ++b) acc += hash(data.data() + b * PAGE);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (acc == 42) std::fprintf(stderr, " ");
  return double(rounds) * double(data.size()) / secs / 1e9;
}

}  // namespace

int main() {
  // mkdtemp writes the final name into this array, so it must be writable and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/vorn_pagecache_bench_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const double ours = bench_ours(dir + "/db");
  std::filesystem::create_directory(dir + "/lmdb");
  const double lmdb = bench_lmdb(dir + "/lmdb");
  std::filesystem::remove_all(dir);
  bench::record("warm random 4 KiB page reads, 8 threads (64 MiB)", "reads/s", ours, "LMDB mdb_get", lmdb);

  std::vector<uint8_t> data(64 << 20);
  std::mt19937_64 rng(5);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // Alternate the two and keep the best of three each: the machine may be shared.
  double x128 = 0, x64 = 0;
  for (int round = 0; round < 3; ++round) {
    x128 = std::max(x128, hash_rate(data, [](const uint8_t* p) {
                      return static_cast<uint64_t>(ps::hash128_with_seed({p, PAGE}, 0));
                    }));
    x64 = std::max(x64, hash_rate(data, [](const uint8_t* p) { return XXH3_64bits(p, PAGE); }));
  }
  bench::record("XXH3-128 checksum of 4 KiB blocks", "GB/s", x128, "libxxhash XXH3_64bits", x64);
  return 0;
}
