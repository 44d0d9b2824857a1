// bench-deps: dovecask_core base
// Key derivations of the passphrase box and the PIN-sealed recovery text against the argon2 tool, and HPKE
// single-shot seal+open against libsodium's sealed boxes.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/crypto/hpke.hpp"
#include "dovecask_core/keyfile.hpp"
#include "report.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Our derivation: KdfParams::derive, milliseconds per derivation (median of runs).
double ours_ms(const dovecask::core::KdfParams& p, int runs) {
  std::array<uint8_t, 16> salt;
  salt.fill(0x5A);
  const std::string pw = "482915";
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto key = p.derive({reinterpret_cast<const uint8_t*>(pw.data()), pw.size()}, salt);
    auto end = Clock::now();
    if (!key) {
      std::fprintf(stderr, "derivation failed\n");
      std::exit(1);
    }
    t.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  return median(t);
}

// The argon2 tool's own timing of the same derivation (it reports the seconds of the hash alone, without
// process start-up), milliseconds per derivation (median of runs).
double tool_ms(const dovecask::core::KdfParams& p, int runs) {
  const std::string cmd = "printf 482915 | argon2 ZZZZZZZZZZZZZZZZ -id -t " + std::to_string(p.t_cost) + " -k " +
                          std::to_string(p.m_cost) + " -p " + std::to_string(p.p_cost) + " -l 32";
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) std::exit(1);
    char line[256];
    double seconds = -1;
    while (std::fgets(line, sizeof line, f)) {
      double s;
      if (std::sscanf(line, "%lf seconds", &s) == 1) seconds = s;
    }
    if (pclose(f) != 0 || seconds < 0) {
      std::fprintf(stderr, "argon2 tool failed\n");
      std::exit(1);
    }
    t.push_back(seconds * 1000);
  }
  return median(t);
}

template <class F>
double ops_per_second(F&& op, double seconds) {
  size_t n = 0;
  auto start = Clock::now();
  double elapsed = 0;
  while (elapsed < seconds) {
    for (int i = 0; i < 64; ++i) op();
    n += 64;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return n / elapsed;
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  using dovecask::core::KdfParams;

  // Interleave ours and the tool's runs so that both see the same machine load.
  const KdfParams unlock = KdfParams::default_set(), pin = KdfParams::recovery_pin();
  std::vector<double> ou, tu, op, tp;
  for (int round = 0; round < 5; ++round) {
    ou.push_back(ours_ms(unlock, 3));
    tu.push_back(tool_ms(unlock, 3));
    op.push_back(ours_ms(pin, 2));
    tp.push_back(tool_ms(pin, 1));
  }
  bench::record("argon2id unlock derivation (19 MiB, t=2)", "ms/derivation", median(ou), "argon2 tool", median(tu),
                bench::Better::Lower);
  bench::record("argon2id recovery PIN derivation (64 MiB, t=3)", "ms/derivation", median(op), "argon2 tool",
                median(tp), bench::Better::Lower);

  // HPKE single-shot seal and open of a bundle-sized plaintext.
  std::vector<uint8_t> plaintext(512, 0x33);
  const std::vector<uint8_t> info(28, 'i'), aad(72, 'a');
  auto recipient = base::crypto::hpke::generate_key_pair();
  if (!recipient) return 1;
  std::array<uint8_t, crypto_box_PUBLICKEYBYTES> pk;
  std::array<uint8_t, crypto_box_SECRETKEYBYTES> sk;
  crypto_box_keypair(pk.data(), sk.data());
  std::vector<uint8_t> boxed(plaintext.size() + crypto_box_SEALBYTES), back(plaintext.size());
  auto hpke_op = [&] {
    auto sealed = base::crypto::hpke::seal(recipient->public_key, info, aad, plaintext);
    auto opened = base::crypto::hpke::open(*recipient, sealed->enc, info, aad, sealed->ciphertext);
    if (!opened || opened->size() != plaintext.size()) std::exit(1);
  };
  auto sodium_op = [&] {
    crypto_box_seal(boxed.data(), plaintext.data(), plaintext.size(), pk.data());
    if (crypto_box_seal_open(back.data(), boxed.data(), boxed.size(), pk.data(), sk.data()) != 0) std::exit(1);
  };
  // Alternate short bursts so that both see the same machine load; report the medians.
  std::vector<double> hpke_rates, sodium_rates;
  for (int round = 0; round < 9; ++round) {
    hpke_rates.push_back(ops_per_second(hpke_op, 0.3));
    sodium_rates.push_back(ops_per_second(sodium_op, 0.3));
  }
  const double hpke = median(hpke_rates), sodium = median(sodium_rates);
  bench::record("HPKE seal+open (512 B)", "ops/s", hpke, "libsodium crypto_box_seal+open", sodium,
                bench::Better::Higher);
  return 0;
}
