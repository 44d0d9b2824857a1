// bench-deps: vorn PkgConfig::LMDB SQLite::SQLite3
// Durable commits per second of transactions that write one page, at the page store (one-phase and two-phase),
// against SQLite (WAL, synchronous=FULL, one-row insert per transaction) and LMDB (default sync, one put per
// transaction), all in one directory on the same file system, in the same run. All three wait for fdatasync.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "durable_peers.hpp"
#include "report.hpp"
#include "vorn/tree_store/page_store/file_backend/optimized.hpp"
#include "vorn/tree_store/page_store/page_allocator.hpp"
#include "vorn/tree_store/page_store/transactional_memory.hpp"
#include "vorn/tree_store/page_store/xxh3.hpp"

namespace ps = vorn::tree_store::page_store;
using bench::die;

namespace {

constexpr uint64_t PAGE = 4096;
constexpr int WARMUP = 20;
constexpr int COMMITS = 300;  // per round
constexpr int ROUNDS = 5;
constexpr size_t VALUE = 128;  // the peers' row / value size

double commits_per_second(auto& db) { return bench::transactions_per_second(db, 1, COMMITS); }

// The page store: each transaction (of one row: the count is ignored) allocates a fresh page, fills it, commits it as the new root, and frees the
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
  void transaction(int) {
    ++id;
    ps::PageTracker none;
    none.disable();
    ps::PageAllocator alloc(mem, ps::AllocationPolicy::Normal);
    ps::BtreeHeader header;
    {
      auto page = alloc.allocate(PAGE, none);
      if (!page) die("allocation failed");
      auto bytes = page->memory_mut();
      std::memset(bytes.data(), static_cast<int>(id), bytes.size());
      std::memcpy(bytes.data(), &id, sizeof id);
      header = ps::BtreeHeader{page->get_page_number(), ps::hash128_with_seed(bytes, 0), id};
    }
    alloc.take_allocated_since_commit();
    if (!mem->commit(header, std::nullopt, vorn::TransactionId{id}, two_phase, ps::ShrinkPolicy::Never))
      die("commit failed");
    if (root) mem->free_helper(*root, none);
    root = header.root;
  }
};

}  // namespace

int main() {
  const std::string dir = bench::durable_dir("commit_bench");
  {
    Ours one(dir + "/one_phase.vorn", false), two(dir + "/two_phase.vorn", true);
    bench::SqliteDurable sqlite(dir + "/sqlite.db", VALUE);
    bench::LmdbDurable lmdb(dir + "/lmdb", VALUE, size_t{256} << 20);
    for (int i = 0; i < WARMUP; ++i) {
      one.transaction(1);
      two.transaction(1);
      sqlite.transaction(1);
      lmdb.transaction(1);
    }
    // Rounds alternate between the four so that a busy moment of a shared disk hits them alike.
    std::vector<double> r_one, r_two, r_sqlite, r_lmdb;
    for (int round = 0; round < ROUNDS; ++round) {
      r_one.push_back(commits_per_second(one));
      r_two.push_back(commits_per_second(two));
      r_sqlite.push_back(commits_per_second(sqlite));
      r_lmdb.push_back(commits_per_second(lmdb));
    }
    const double o1 = bench::median(r_one), o2 = bench::median(r_two);
    const double s = bench::median(r_sqlite), l = bench::median(r_lmdb);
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
