// bench-deps: dovecask_core
// DCB1 encryption and decryption throughput, on one core and on all cores, against `openssl speed` for
// ChaCha20-Poly1305 on 64 KiB messages measured in the same run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include "dovecask_core/crypto.hpp"
#include "report.hpp"

namespace {

using dovecask::core::SecretBytes;
using dovecask::core::SegmentOpener;
using dovecask::core::SegmentSealer;
namespace core = dovecask::core;

constexpr size_t kSize = size_t{256} << 20;
constexpr int kRounds = 3;

double seconds_of(auto&& fn) {
  double best = 1e30;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

double mb_per_s(size_t bytes, double s) { return static_cast<double>(bytes) / s / 1e6; }

// Runs `openssl speed` and returns the 65536-byte figure in MB/s. Its table is in units of 1000 bytes per second
// ("3684696.06k"); with -multi it prints one summed row.
double openssl_speed(const std::string& extra) {
  std::string cmd = "openssl speed " + extra + " -evp chacha20-poly1305 -bytes 65536 -seconds 3 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return 0;
  char line[4096];
  double value = 0;
  while (std::fgets(line, sizeof line, p.get())) {
    std::string s(line);
    if (s.rfind("ChaCha20-Poly1305", 0) != 0) continue;
    auto k = s.rfind('k');
    auto start = s.find_last_of(" \t", k);
    if (k == std::string::npos || start == std::string::npos) continue;
    value = std::strtod(s.substr(start + 1, k - start - 1).c_str(), nullptr) * 1000 / 1e6;
  }
  return value;
}

// OpenSSL's ChaCha20-Poly1305 called directly over the same 256 MiB in 64 KiB messages, each followed by its tag:
// the bare cipher streaming through memory exactly as DCB1 does, without the format.
// `round(encrypt)` calls encrypt(out) once with the output of that round.
double openssl_stream_seconds(std::span<const uint8_t> plain, auto&& round) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t key[32] = {7};
  uint8_t nonce[12] = {};
  const double s = seconds_of([&] { round([&](std::span<uint8_t> out) {
    size_t at = 0;
    for (size_t off = 0; off < plain.size(); off += 65536) {
      const int n = static_cast<int>(std::min<size_t>(65536, plain.size() - off));
      int len = 0;
      nonce[0] = static_cast<uint8_t>(off >> 16);
      if (EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce) != 1 ||
          EVP_EncryptUpdate(ctx, nullptr, &len, nonce, 12) != 1 ||
          EVP_EncryptUpdate(ctx, out.data() + at, &len, plain.data() + off, n) != 1 ||
          EVP_EncryptFinal_ex(ctx, out.data() + at + n, &len) != 1 ||
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + at + n) != 1)
        std::abort();
      at += static_cast<size_t>(n) + 16;
    }
  }); });
  EVP_CIPHER_CTX_free(ctx);
  return s;
}

// Seals segments [first, last) of the plaintext into their places in the blob.
void seal_share(const SegmentSealer& sealer, std::span<const uint8_t> plain, std::span<uint8_t> blob, size_t first,
                size_t last, size_t segments) {
  for (size_t i = first; i < last; ++i) {
    const size_t off = i * core::kDcb1SegmentSize;
    const size_t len = std::min(core::kDcb1SegmentSize, plain.size() - off);
    auto out = blob.subspan(core::kDcb1HeaderSize + i * core::kDcb1SealedSegmentSize, len + core::kDcb1TagSize);
    if (!sealer.seal(static_cast<uint32_t>(i), plain.subspan(off, len), i + 1 == segments, out)) std::abort();
  }
}

void open_share(const SegmentOpener& opener, std::span<const uint8_t> blob, std::span<uint8_t> plain, size_t first,
                size_t last, size_t segments) {
  for (size_t i = first; i < last; ++i) {
    const size_t off = i * core::kDcb1SegmentSize;
    const size_t len = std::min(core::kDcb1SegmentSize, plain.size() - off);
    auto in = blob.subspan(core::kDcb1HeaderSize + i * core::kDcb1SealedSegmentSize, len + core::kDcb1TagSize);
    if (!opener.open_into(static_cast<uint32_t>(i), in, i + 1 == segments, plain.subspan(off, len))) std::abort();
  }
}

// The advice the whole-blob functions give for a fresh output (huge pages), for the peer that mimics them.
void advise_huge_pages(void* data, size_t size) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// n threads take runs of 16 segments (1 MiB) from a shared counter until none is left: on a shared machine a
// thread that loses its core holds up one run, not a fixed eighth of the work.
void on_threads(unsigned n, size_t segments, auto&& work) {
  constexpr size_t kRun = 16;
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < n; ++t)
    threads.emplace_back([&] {
      for (size_t first; (first = next.fetch_add(kRun)) < segments;) work(first, std::min(first + kRun, segments));
    });
  for (auto& t : threads) t.join();
}

}  // namespace

int main() {
  std::array<uint8_t, 32> key_bytes;
  key_bytes.fill(7);
  const auto key = SecretBytes::from_bytes(key_bytes);
  std::vector<uint8_t> plain(kSize);
  for (size_t i = 0; i < kSize; ++i) plain[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
  const size_t blob_size = *core::dcb1_blob_size(kSize);

  // One core into buffers that already exist (the cipher and the framing, streaming 256 MiB through memory).
  std::vector<uint8_t> blob(blob_size, 1), back(kSize, 1);
  const double enc_s = seconds_of([&] {
    if (!core::encrypt_into(key, plain, blob)) std::abort();
  });
  const double dec_s = seconds_of([&] {
    if (auto n = core::decrypt_into(key, blob, back); !n || *n != kSize) std::abort();
  });
  if (back != plain) std::abort();
  std::vector<uint8_t> ssl_out(blob_size);
  const double ssl_stream_s = openssl_stream_seconds(plain, [&](auto&& encrypt) { encrypt(std::span(ssl_out)); });

  // The bare cipher into a fresh output of the blob's size on every call, with the same huge-page advice: what a
  // fresh 256 MiB costs by itself (the kernel zeroes every new page before it is written).
  const double ssl_fresh_s = openssl_stream_seconds(plain, [&](auto&& encrypt) {
    std::unique_ptr<uint8_t[]> fresh(new uint8_t[blob_size]);
    advise_huge_pages(fresh.get(), blob_size);
    encrypt(std::span<uint8_t>(fresh.get(), blob_size));
  });

  // One core through the whole-blob functions, which also fault in a fresh 256 MiB output on every call.
  const double enc_vec_s = seconds_of([&] {
    if (!core::encrypt_to_vec(key, plain)) std::abort();
  });
  const double dec_vec_s = seconds_of([&] {
    if (auto r = core::decrypt_to_vec(key, blob); !r || r->size() != kSize) std::abort();
  });

  // One 64 KiB segment over and over, cache-resident: what the format adds per segment to the bare cipher.
  const auto made = SegmentSealer::create(key);
  if (!made) std::abort();
  const SegmentSealer& sealer = *made;
  constexpr size_t kHotRounds = 8192;
  std::vector<uint8_t> hot_out(core::kDcb1SealedSegmentSize);
  const double hot_s = seconds_of([&] {
    for (size_t i = 0; i < kHotRounds; ++i)
      if (!sealer.seal(static_cast<uint32_t>(i), std::span(plain).first(core::kDcb1SegmentSize), false, hot_out))
        std::abort();
  });
  const double ssl_enc = openssl_speed("");
  const double ssl_dec = openssl_speed("-decrypt");

  // All cores: segments are independent, so threads seal and open disjoint shares of one buffer.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t segments = core::dcb1_segment_count(kSize);
  std::vector<uint8_t> par_blob(blob_size, 1);
  std::copy(sealer.header().begin(), sealer.header().end(), par_blob.begin());
  const double par_enc_s = seconds_of([&] {
    on_threads(cores, segments, [&](size_t a, size_t b) { seal_share(sealer, plain, par_blob, a, b, segments); });
  });
  if (auto n = core::decrypt_into(key, par_blob, back); !n || *n != kSize || back != plain) std::abort();
  auto opener = SegmentOpener::create(key, std::span(blob).first(core::kDcb1HeaderSize));
  if (!opener) std::abort();
  const double par_dec_s = seconds_of([&] {
    on_threads(cores, segments, [&](size_t a, size_t b) { open_share(*opener, blob, back, a, b, segments); });
  });
  if (back != plain) std::abort();
  // What memory alone allows: the same threads copying the same 256 MiB between the same buffers.
  const double par_copy_s = seconds_of([&] {
    on_threads(cores, segments, [&](size_t a, size_t b) {
      const size_t from = a * core::kDcb1SegmentSize, to = std::min(b * core::kDcb1SegmentSize, kSize);
      std::memcpy(par_blob.data() + core::kDcb1HeaderSize + from, plain.data() + from, to - from);
    });
  });
  const std::string multi = "-multi " + std::to_string(cores);
  const double ssl_enc_multi = openssl_speed(multi);
  const double ssl_dec_multi = openssl_speed(multi + " -decrypt");

  const std::string peer = "openssl speed chacha20-poly1305 64KiB";
  const std::string peer_dec = peer + " -decrypt";
  const std::string peer_multi = peer + " -multi " + std::to_string(cores);
  const std::string threads = std::to_string(cores) + " threads";
  bench::record("dcb1 encrypt_into 256MiB, 1 core", "MB/s", mb_per_s(kSize, enc_s), peer, ssl_enc);
  bench::record("dcb1 encrypt_into 256MiB, 1 core", "MB/s", mb_per_s(kSize, enc_s),
                "OpenSSL EVP chacha20-poly1305, same 256MiB in 64KiB messages", mb_per_s(kSize, ssl_stream_s));
  bench::record("dcb1 decrypt_into 256MiB, 1 core", "MB/s", mb_per_s(kSize, dec_s), peer_dec, ssl_dec);
  bench::record("dcb1 encrypt_to_vec 256MiB (fresh output), 1 core", "MB/s", mb_per_s(kSize, enc_vec_s), peer,
                ssl_enc);
  bench::record("dcb1 encrypt_to_vec 256MiB (fresh output), 1 core", "MB/s", mb_per_s(kSize, enc_vec_s),
                "OpenSSL EVP chacha20-poly1305, same 256MiB in 64KiB messages into a fresh output",
                mb_per_s(kSize, ssl_fresh_s));
  bench::record("dcb1 decrypt_to_vec 256MiB (fresh output), 1 core", "MB/s", mb_per_s(kSize, dec_vec_s), peer_dec,
                ssl_dec);
  bench::record("dcb1 seal 64KiB segment, cache-resident, 1 core", "MB/s",
                mb_per_s(kHotRounds * core::kDcb1SegmentSize, hot_s), peer, ssl_enc);
  bench::record("dcb1 encrypt 256MiB, " + threads, "MB/s", mb_per_s(kSize, par_enc_s), peer_multi, ssl_enc_multi);
  bench::record("dcb1 decrypt 256MiB, " + threads, "MB/s", mb_per_s(kSize, par_dec_s), peer_multi + " -decrypt",
                ssl_dec_multi);
  bench::record("dcb1 encrypt 256MiB, " + threads, "MB/s", mb_per_s(kSize, par_enc_s),
                "memcpy of the same 256MiB, " + threads + " (the memory bound)", mb_per_s(kSize, par_copy_s));
  return 0;
}
