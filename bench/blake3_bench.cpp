// bench-deps: base hashweave
// BLAKE3 throughput against b3sum on the same 1 GiB file in tmpfs (one thread and all cores), and the cost of
// computing a pre-order outboard against plain hashing of the same data.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/blake3.hpp"
#include "hashweave/outboard.hpp"
#include "report.hpp"
#include "run.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace b3 = base::crypto::blake3;

// Must stay a multiple of the 1 MiB buffer in write_file, which writes whole buffers, and must
// match the length read back for the outboard test.
constexpr size_t kSize = size_t{1} << 30;
constexpr int kRuns = 5;

// Lowercase, two digits per byte, to compare directly with the text b3sum prints; `buf` has room
// for the two digits and the terminator.
std::string hex(std::span<const uint8_t> bytes) {
  std::string s;
  char buf[3];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s;
}

using bench::best_of;
using bench::run_capture;

// Fills the file from a xorshift generator with a fixed start, so each run hashes the same bytes.
// The state must not be zero, or it would stay zero; it carries over between buffers, so the 1 MiB
// blocks differ.
void write_file(const std::string& path) {
  std::vector<uint8_t> buf(1 << 20);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  for (size_t done = 0; done < kSize; done += buf.size()) {
    for (size_t i = 0; i < buf.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(buf.data() + i, &x, 8);
    }
    std::fwrite(buf.data(), 1, buf.size(), f);
  }
  std::fclose(f);
}

// Maps the file, hashes it with `threads` threads (1: the sequential hasher) and unmaps it.
b3::Hash hash_file_mmap(const std::string& path, unsigned threads) {
  int fd = open(path.c_str(), O_RDONLY);
  struct stat st {};
  fstat(fd, &st);
  size_t len = static_cast<size_t>(st.st_size);
  void* p = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  // The mapping stays valid after the descriptor is closed. It must outlive the hashing, though,
  // since `data` only points into it.
  close(fd);
  std::span<const uint8_t> data(static_cast<const uint8_t*>(p), len);
  b3::Hash h = threads == 1 ? b3::hash(data) : b3::hash_parallel(data, threads);
  munmap(p, len);
  return h;
}

}  // namespace

int main() {
  const std::string path = "/dev/shm/dc_blake3_bench.bin";
  write_file(path);
  // Decimal gigabytes: 2^30 bytes are 1.074 GB, so a run of 0.5 s counts as 2.15 GB/s.
  const double gb = static_cast<double>(kSize) / 1e9;
  // hardware_concurrency may return 0 when the count is unknown; one thread is then used.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("backend %s, %u cores\n", std::string(b3::backend_name(b3::active_backend())).c_str(), cores);

  // Results must agree before anything is timed.
  std::string want = run_capture("b3sum --no-names " + path);
  // Checks the sequential and the parallel path separately; with a single core both calls take the
  // sequential one.
  if (hex(hash_file_mmap(path, 1)) != want || hex(hash_file_mmap(path, cores)) != want) {
    std::fprintf(stderr, "hash differs from b3sum\n");
    return 1;
  }

  // One thread.
  b3::Hash sink{};
  double ours1 = best_of(kRuns, [&] { sink = hash_file_mmap(path, 1); });
  // The peer's time includes starting its process, while ours includes opening, mapping and
  // unmapping the file.
  double peer1 = best_of(kRuns, [&] { run_capture("b3sum --num-threads 1 --no-names " + path); });
  std::printf("1 thread:  ours %.3f s (%.2f GB/s), b3sum %.3f s (%.2f GB/s)\n", ours1, gb / ours1, peer1, gb / peer1);
  bench::record("blake3 1 GiB, 1 thread (mmap)", "GB/s", gb / ours1, "b3sum --num-threads 1", gb / peer1);

  // All cores.
  double oursn = best_of(kRuns, [&] { sink = hash_file_mmap(path, cores); });
  double peern = best_of(kRuns, [&] { run_capture("b3sum --no-names " + path); });
  std::printf("%u threads: ours %.3f s (%.2f GB/s), b3sum %.3f s (%.2f GB/s)\n", cores, oursn, gb / oursn, peern,
              gb / peern);
  bench::record("blake3 1 GiB, all cores (mmap)", "GB/s", gb / oursn, "b3sum", gb / peern);

  // Outboard computation against plain hashing, both in memory on one thread.
  {
    // A copy in ordinary memory keeps mapping and page faults on the file out of both timings
    // below.
    std::vector<uint8_t> data(kSize);
    int fd = open(path.c_str(), O_RDONLY);
    for (size_t done = 0; done < kSize;) {
      // pread may return fewer bytes than asked, so the loop continues from the offset reached.
      ssize_t n = pread(fd, data.data() + done, kSize - done, static_cast<off_t>(done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
    b3::Hash plain{};
    double plain_s = best_of(kRuns, [&] { plain = b3::hash(data); });
    hashweave::Hash root{};
    // `ob` is destroyed inside the lambda, so allocating and freeing the outboard count towards
    // its time.
    double outboard_s = best_of(kRuns, [&] {
      auto ob = hashweave::PreOrderMemOutboard::create(data, hashweave::BlockSize::standard());
      root = ob.root;
    });
    // The outboard's root is the BLAKE3 hash of the data, so a mismatch means the two timings did
    // not do equivalent work.
    if (root != plain) {
      std::fprintf(stderr, "outboard root differs from the plain hash\n");
      return 1;
    }
    std::printf("outboard:  %.3f s, plain hash %.3f s, overhead x%.3f\n", outboard_s, plain_s, outboard_s / plain_s);
    bench::record("outboard of 1 GiB vs plain hash", "s", outboard_s, "plain blake3 (ours)", plain_s,
                  bench::Better::Lower);
  }
  // Each SIMD back end against the portable one, on 64 MiB in memory, one thread.
  {
    std::vector<uint8_t> data(64 << 20);
    // The first term repeats every 256 bytes; the second adds one per 4096-byte page, so
    // neighbouring pages differ: byte 0 is 0 and byte 4096 is 1.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    // Despite the name this is in units of 1e9 bytes, about 0.067, so dividing by seconds gives
    // GB/s.
    const double mb = static_cast<double>(data.size()) / 1e9;
    // The forced back end stays in effect for later b3::hash calls, so the baseline must be timed
    // before the loop switches it.
    b3::force_backend(b3::Backend::Portable);
    double portable = best_of(3, [&] { sink = b3::hash(data); });
    for (b3::Backend be : {b3::Backend::Sse41, b3::Backend::Avx2, b3::Backend::Avx512}) {
      // A back end that cannot be forced is skipped and gets no row in the report.
      if (!b3::force_backend(be)) continue;
      double t = best_of(kRuns, [&] { sink = b3::hash(data); });
      std::string name(b3::backend_name(be));
      std::printf("%-8s %.2f GB/s, portable %.2f GB/s\n", name.c_str(), mb / t, mb / portable);
      bench::record("blake3 64 MiB in memory, " + name, "GB/s", mb / t, "portable back end (ours)", mb / portable);
    }
    // Ends the override, so that hashing after this block does not stay on the last back end
    // tried.
    b3::force_backend(b3::detected_backend());
  }

  // The file lives in tmpfs and would hold 1 GiB of memory until removed.
  unlink(path.c_str());
  (void)sink;
  return 0;
}
