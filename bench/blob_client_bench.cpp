// bench-deps: base hashweave vorn pemu_blobs dovecask_core dovecask_core_vault
// Reading blobs through the store's client: a BlobReader over a 1 GiB blob in 65,552-byte reads and get_bytes of
// a 64 MiB blob, each against `b3sum --num-threads 1` on the same bytes (both verify every byte); and a vault
// round trip of a 256 MiB file (import_bytes with its tag, then read_to_vec), and each half alone, against the
// slower of `openssl speed -evp chacha20-poly1305 -bytes 65536` and `b3sum --num-threads 1`. Beside them, the
// disk's own share of a durable import: 256 MiB written to a fresh file in the store's folder, with and without
// its fdatasync.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/endian.hpp"
#include "dovecask_core/vault.hpp"
#include "pemu_blobs/api/blobs.hpp"
#include "pemu_blobs/api/reader.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "report.hpp"
#include "run.hpp"

namespace {

namespace async = base::async;
namespace sfs = std::filesystem;
using namespace pemu::blobs;

std::vector<uint8_t> make_data(size_t size, uint64_t seed) {
  std::vector<uint8_t> v(size);
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    base::endian::store_le<uint64_t>(v.data() + i, x);
  }
  return v;
}

double seconds_of(const std::string& cmd) {
  return bench::best_of(2, [&] {
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  });
}

// openssl's 65,536-byte ChaCha20-Poly1305 figure in bytes per second (its table is in 1000s of bytes/s).
double openssl_bytes_per_s() {
  std::unique_ptr<FILE, int (*)(FILE*)> p(
      popen("openssl speed -evp chacha20-poly1305 -bytes 65536 -seconds 3 2>/dev/null", "r"), pclose);
  if (!p) return 0;
  char line[4096];
  double value = 0;
  while (std::fgets(line, sizeof line, p.get())) {
    std::string s(line);
    if (s.rfind("ChaCha20-Poly1305", 0) != 0) continue;
    auto k = s.rfind('k');
    auto start = s.find_last_of(" \t", k);
    if (k == std::string::npos || start == std::string::npos) continue;
    value = std::strtod(s.substr(start + 1, k - start - 1).c_str(), nullptr) * 1000.0;
  }
  return value;
}

asio::awaitable<Hash> add(api::Blobs blobs, std::vector<uint8_t> data) {
  auto progress = blobs.add_bytes(hashweave::Bytes::from_vector(std::move(data)));
  auto op = std::move(progress).with_named_tag("bench");
  auto value = co_await std::move(op);
  if (!value) std::abort();
  co_return value->hash;
}

asio::awaitable<size_t> read_all(api::Blobs blobs, Hash hash) {
  auto reader = blobs.reader_with_opts({hash});
  std::vector<uint8_t> buf(65552);
  size_t total = 0;
  for (;;) {
    api::ReadBuf rb{buf, 0};
    auto r = co_await reader.read(rb);
    if (!r) std::abort();
    if (rb.filled == 0) break;
    total += rb.filled;
  }
  co_return total;
}

// The vault's file under a fixed folder key; import and read are timed apart and together.
struct VaultFile {
  dovecask::core::FolderKey folder = dovecask::core::FolderKey::from_bytes(fixed_key());
  static std::array<uint8_t, 32> fixed_key() {
    std::array<uint8_t, 32> k{};
    k.fill(3);
    return k;
  }
};

asio::awaitable<dovecask::core::ImportedFile> import_file(dovecask::core::Vault vault, const VaultFile& f,
                                                          std::span<const uint8_t> data) {
  auto keys = dovecask::core::new_file_keys(f.folder);
  if (!keys) std::abort();
  auto imported = co_await vault.import_bytes(*keys, data);
  if (!imported) std::abort();
  co_return std::move(*imported);
}

asio::awaitable<size_t> read_file(dovecask::core::Vault vault, const VaultFile& f, dovecask::core::ImportedFile file) {
  auto back = co_await vault.read_to_vec(file, f.folder);
  if (!back) std::abort();
  co_return back->size();
}

// Writes `data` to the fresh file `path` in 1 MiB writes (as the store writes its temp files), then
// fdatasync when `sync`; the file is removed afterwards. False on any failure.
bool write_fresh_file(const sfs::path& path, std::span<const uint8_t> data, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t at = 0; ok && at < data.size();) {
    const ssize_t n = ::pwrite(fd, data.data() + at, std::min<size_t>(size_t{1} << 20, data.size() - at),
                               static_cast<off_t>(at));
    if (n <= 0) ok = false;
    else at += static_cast<size_t>(n);
  }
  if (ok && sync) ok = ::fdatasync(fd) == 0;
  ::close(fd);
  ::unlink(path.c_str());
  return ok;
}

// One round trip; its import's and its read's own times go to `phases` (seconds), so that they can be set
// beside the halves timed apart.
asio::awaitable<size_t> round_trip(dovecask::core::Vault vault, const VaultFile& f, std::span<const uint8_t> data,
                                   std::array<double, 2>& phases) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto imported = co_await import_file(vault, f, data);
  const auto imported_at = Clock::now();
  const size_t n = co_await read_file(vault, f, std::move(imported));
  phases = {std::chrono::duration<double>(imported_at - start).count(),
            std::chrono::duration<double>(Clock::now() - imported_at).count()};
  co_return n;
}

}  // namespace

int main() {
  const sfs::path dir = sfs::path("/tmp") / ("dc-blob-client-bench-" + std::to_string(::getpid()));
  sfs::create_directories(dir);
  auto rt = std::move(*async::Runtime::multi_thread(async::RuntimeOptions{.name = "bench", .worker_threads = 2}));
  auto store = store::fs::FsStore::load_blocking(dir / "store");
  if (!store) std::abort();
  api::Blobs blobs(store->store());

  constexpr size_t kBig = size_t{1} << 30, kMid = size_t{64} << 20, kVault = size_t{256} << 20;
  auto write_file = [&](const sfs::path& p, const std::vector<uint8_t>& d) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
  };
  // DC_BENCH_ONLY=reader or =vault runs one half; =import only the vault's imports, =read only its reads.
  const std::string only = std::getenv("DC_BENCH_ONLY") ? std::getenv("DC_BENCH_ONLY") : "";
  const double gib = 1024.0 * 1024 * 1024;
  if (only.empty() || only == "reader") {
    Hash big, mid;
    {
      auto d = make_data(kBig, 1);
      write_file(dir / "big.bin", d);
      big = rt->block_on(add(blobs, std::move(d)));
    }
    {
      auto d = make_data(kMid, 2);
      write_file(dir / "mid.bin", d);
      mid = rt->block_on(add(blobs, std::move(d)));
    }
    const double b3_big = seconds_of("b3sum --num-threads 1 " + (dir / "big.bin").string() + " > /dev/null");
    const double b3_mid = seconds_of("b3sum --num-threads 1 " + (dir / "mid.bin").string() + " > /dev/null");
    // DC_BENCH_READER_ROUNDS: more reader rounds (for profiles); the figure is the best round.
    const char* rounds_env = std::getenv("DC_BENCH_READER_ROUNDS");
    const int reader_rounds = rounds_env ? std::atoi(rounds_env) : 2;
    const double reader_s = bench::best_of(std::max(reader_rounds, 1), [&] {
      if (rt->block_on(read_all(blobs, big)) != kBig) std::fprintf(stderr, "reader short\n");
    });
    // The first call fills fresh memory; later ones may reuse the result let go before.
    double first_get_s = 0;
    const double get_s = bench::best_of(2, [&] {
      const double t = bench::best_of(1, [&] {
        auto got = rt->block_on(blobs.get_bytes(mid));
        if (!got || got->size() != kMid) std::fprintf(stderr, "get_bytes failed\n");
      });
      if (first_get_s == 0) first_get_s = t;
    });
    // Steadiness: get_bytes repeated (DC_BENCH_GET_ROUNDS, 9 unless set), its median and slowest call.
    const char* get_rounds_env = std::getenv("DC_BENCH_GET_ROUNDS");
    const int get_rounds = std::max(get_rounds_env ? std::atoi(get_rounds_env) : 9, 1);
    std::vector<double> get_times;
    for (int i = 0; i < get_rounds; ++i) {
      get_times.push_back(bench::best_of(1, [&] {
        auto got = rt->block_on(blobs.get_bytes(mid));
        if (!got || got->size() != kMid) std::fprintf(stderr, "get_bytes failed\n");
      }));
    }
    std::printf("get_bytes first call %.1f ms; then (ms):", first_get_s * 1e3);
    for (double t : get_times) std::printf(" %.1f", t * 1e3);
    std::printf("\n");
    std::sort(get_times.begin(), get_times.end());
    bench::record("BlobReader 1 GiB in 65,552-byte reads", "GiB/s", kBig / reader_s / gib, "b3sum --num-threads 1",
                  kBig / b3_big / gib);
    bench::record("get_bytes of a 64 MiB blob", "GiB/s", kMid / get_s / gib, "b3sum --num-threads 1", kMid / b3_mid / gib);
    bench::record("get_bytes of a 64 MiB blob, median of " + std::to_string(get_rounds) + " calls", "GiB/s",
                  kMid / get_times[get_times.size() / 2] / gib, "b3sum --num-threads 1", kMid / b3_mid / gib);
    bench::record("get_bytes of a 64 MiB blob, slowest of " + std::to_string(get_rounds) + " calls", "GiB/s",
                  kMid / get_times.back() / gib, "b3sum --num-threads 1", kMid / b3_mid / gib);
    std::printf("reader %.2f s, b3sum 1 GiB %.2f s; get_bytes %.3f s, b3sum 64 MiB %.3f s\n", reader_s, b3_big, get_s,
                b3_mid);
  }
  if (only == "import") {
    dovecask::core::Vault vault(store->store());
    const auto vdata = make_data(kVault, 3);
    const VaultFile vf;
    const double import_s = bench::best_of(3, [&] { (void)rt->block_on(import_file(vault, vf, vdata)); });
    std::printf("vault import_bytes of 256 MiB: %.3f s, %.3f GiB/s\n", import_s, kVault / import_s / gib);
  }
  if (only == "read") {
    dovecask::core::Vault vault(store->store());
    const VaultFile vf;
    const auto imported = rt->block_on(import_file(vault, vf, make_data(kVault, 3)));
    const double read_s = bench::best_of(3, [&] {
      const double t = bench::best_of(1, [&] {
        if (rt->block_on(read_file(vault, vf, imported)) != kVault) std::fprintf(stderr, "vault read failed\n");
      });
      std::printf("vault read: %.3f s\n", t);
    });
    std::printf("vault read_to_vec of 256 MiB: %.3f s, %.3f GiB/s\n", read_s, kVault / read_s / gib);
  }
  if (only.empty() || only == "vault") {
    dovecask::core::Vault vault(store->store());
    auto vdata = make_data(kVault, 3);
    write_file(dir / "vault.bin", vdata);
    const double b3_vault = seconds_of("b3sum --num-threads 1 " + (dir / "vault.bin").string() + " > /dev/null");
    const double b3_rate = kVault / b3_vault;
    const double ossl_rate = openssl_bytes_per_s();
    const bool b3_slower = ossl_rate <= 0 || b3_rate < ossl_rate;
    const double peer_rate = b3_slower ? b3_rate : ossl_rate;
    const VaultFile vf;
    std::array<double, 2> phases{};
    const double vault_s = bench::best_of(2, [&] {
      if (rt->block_on(round_trip(vault, vf, vdata, phases)) != kVault) std::fprintf(stderr, "vault round trip failed\n");
      std::printf("vault round trip: import %.3f s, then read %.3f s\n", phases[0], phases[1]);
    });
    std::optional<dovecask::core::ImportedFile> imported;
    const double import_s = bench::best_of(2, [&] {
      const double t = bench::best_of(1, [&] { imported = rt->block_on(import_file(vault, vf, vdata)); });
      std::printf("vault import apart: %.3f s\n", t);
    });
    const double read_s = bench::best_of(2, [&] {
      const double t = bench::best_of(1, [&] {
        if (rt->block_on(read_file(vault, vf, *imported)) != kVault) std::fprintf(stderr, "vault read failed\n");
      });
      std::printf("vault read apart: %.3f s\n", t);
    });
    // The disk alone, in the same folder as the store's files: a fresh file each time, so that its page cache
    // is fresh memory as the import's is.
    const double write_s = bench::best_of(2, [&] {
      if (!write_fresh_file(dir / "floor.bin", vdata, false)) std::fprintf(stderr, "floor write failed\n");
    });
    const double synced_s = bench::best_of(2, [&] {
      if (!write_fresh_file(dir / "floor.bin", vdata, true)) std::fprintf(stderr, "floor write failed\n");
    });
    const char* peer_name = b3_slower ? "b3sum --num-threads 1" : "openssl speed chacha20-poly1305 64 KiB";
    bench::record("vault round trip of 256 MiB (import_bytes + tag, read_to_vec)", "GiB/s", kVault / vault_s / gib,
                  peer_name, peer_rate / gib);
    bench::record("vault import_bytes of 256 MiB (+ tag)", "GiB/s", kVault / import_s / gib, peer_name, peer_rate / gib);
    bench::record("vault read_to_vec of 256 MiB", "GiB/s", kVault / read_s / gib, peer_name, peer_rate / gib);
    // Time rows against the disk alone: the ratio is the share of our time that the disk alone takes.
    const char* synced_peer = "disk alone: write 256 MiB to a fresh file + fdatasync";
    bench::record("vault round trip of 256 MiB, time", "s", vault_s, synced_peer, synced_s, bench::Better::Lower);
    bench::record("vault import_bytes of 256 MiB (+ tag), time", "s", import_s, synced_peer, synced_s,
                  bench::Better::Lower);
    bench::record("vault import_bytes of 256 MiB (+ tag), time", "s", import_s,
                  "disk alone: write 256 MiB to a fresh file, no sync", write_s, bench::Better::Lower);
    std::printf("vault %.2f s (import %.2f s, read %.2f s), b3sum %.2f GiB/s, openssl %.2f GiB/s\n", vault_s, import_s,
                read_s, b3_rate / gib, ossl_rate / gib);
    std::printf("disk alone: write 256 MiB %.3f s, write + fdatasync %.3f s\n", write_s, synced_s);
  }
  // The clients above still hold the store; shut it down in order before its folder goes.
  if (!rt->block_on(store->shutdown())) std::fprintf(stderr, "store shutdown failed\n");
  std::error_code ec;
  sfs::remove_all(dir, ec);
  return 0;
}
