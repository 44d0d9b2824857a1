// bench-deps: pemu_docs
// Endpoint key speed on one core: PublicKey::verify and SecretKey::sign against `openssl speed ed25519` run in
// the same process run, and validate_entry of a remote entry (40-byte key, keys not cached) against two raw
// libsodium verifications of the same signed bytes; and the public key check of every QUIC handshake (the dialler's
// expected key, each side's view of the other's) for a key checked before, against libsodium's full check.
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto/ed25519.hpp"
#include "pemu_docs/sync.hpp"
#include "report.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Calls per second of f over about `seconds`.
template <class F>
double rate(double seconds, F&& f) {
  size_t n = 0;
  const auto t0 = Clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 64; ++i) f();
    n += 64;
    elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  } while (elapsed < seconds);
  return static_cast<double>(n) / elapsed;
}

struct OpensslRates {
  double sign = 0, verify = 0;
};

// Runs `openssl speed` (one process, one core) and reads its Ed25519 row: "... Ed25519) <s> <s> <sign/s> <verify/s>".
std::optional<OpensslRates> openssl_speed() {
  FILE* p = popen("openssl speed -seconds 3 ed25519 2>/dev/null", "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  std::istringstream lines(out);
  std::string line;
  std::optional<OpensslRates> found;
  while (std::getline(lines, line)) {
    const auto pos = line.find("(Ed25519)");
    if (pos == std::string::npos) continue;
    std::istringstream fields(line.substr(pos + 9));
    std::string sign_time, verify_time;
    OpensslRates r;
    if (fields >> sign_time >> verify_time >> r.sign >> r.verify) found = r;
  }
  return found;
}

}  // namespace

int main() {
  using namespace pemu::docs;
  if (sodium_init() < 0) return 1;
  const auto key = pemu_base::SecretKey::from_bytes(std::array<uint8_t, 32>{42});
  const std::vector<uint8_t> msg(64, 0x5a);  // what `openssl speed` signs: short messages
  const auto sig = key.sign(msg);
  const auto pub = key.public_key();

  volatile bool sink = false;
  auto best = [](auto f) { return std::max(f(), f()); };
  const double verify_rate = best([&] { return rate(1.5, [&] { sink = pub.verify(msg, sig).has_value(); }); });
  const double sign_rate = best([&] { return rate(1.5, [&] { sink = key.sign(msg).to_bytes()[0] == 0; }); });
  if (!sink && false) return 1;

  if (auto o = openssl_speed()) {
    bench::record("Ed25519 verify, one core", "verify/s", verify_rate, "openssl speed ed25519", o->verify);
    bench::record("Ed25519 sign, one core", "sign/s", sign_rate, "openssl speed ed25519", o->sign);
  } else {
    std::fprintf(stderr, "openssl speed did not run; no peer figures\n");
  }

  // A remote entry with a 40-byte key, validated with a key store that decodes both keys on every call.
  const NamespaceSecret ns = NamespaceSecret::from_bytes(std::array<uint8_t, 32>{1});
  const Author author = Author::from_bytes(std::array<uint8_t, 32>{2});
  const std::vector<uint8_t> entry_key(40, 'k');
  const SignedEntry entry =
      Entry{RecordIdentifier::make(ns.id(), author.id(), entry_key), Record{1000, Hash(std::array<uint8_t, 32>{7}), 1}}
          .sign(ns, author);
  UncachedKeys keys;
  const InsertOrigin origin = SyncOrigin{};
  if (!validate_entry(2, keys, ns.id(), entry, origin)) return 1;
  const double validate_rate =
      best([&] { return rate(1.5, [&] { sink = validate_entry(2, keys, ns.id(), entry, origin).has_value(); }); });
  const auto signed_bytes = entry.entry.to_vec();
  const auto ns_id = ns.id().as_bytes();
  const auto author_id = author.id().as_bytes();
  const double raw_rate = best([&] {
    return rate(1.5, [&] {
      sink = crypto_sign_verify_detached(entry.signature.namespace_signature.to_bytes().data(), signed_bytes.data(),
                                         signed_bytes.size(), ns_id.data()) == 0 &&
             crypto_sign_verify_detached(entry.signature.author_signature.to_bytes().data(), signed_bytes.data(),
                                         signed_bytes.size(), author_id.data()) == 0;
    });
  });
  bench::record("validate_entry, remote, 40-byte key, keys uncached", "entries/s", validate_rate,
                "two libsodium verifies of the signed bytes", raw_rate);

  // The same peer's key at every connection: remembered once it was found valid.
  const auto& peer_key = pub.as_bytes();
  const std::span<const uint8_t, 32> peer(peer_key.data(), 32);
  const double check_rate =
      best([&] { return rate(1.5, [&] { sink = base::crypto::ed25519::is_valid_public_key(peer); }); });
  const double sodium_check_rate =
      best([&] { return rate(1.5, [&] { sink = crypto_core_ed25519_is_valid_point(peer.data()) == 1; }); });
  bench::record("Ed25519 public key check, a key checked before", "checks/s", check_rate,
                "libsodium crypto_core_ed25519_is_valid_point", sodium_check_rate);
  return 0;
}
