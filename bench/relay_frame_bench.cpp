// bench-deps: pemu_relay
// Relay frame decoding of 1,200-byte datagram frames (the sender's key cached, the payload sliced, not copied)
// against a memcpy of the same payload, in the same run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/crypto/ed25519.hpp"
#include "pemu_relay/messages.hpp"
#include "report.hpp"

using namespace pemu::relay;

namespace {

constexpr int kFrames = 2'000'000;
constexpr std::size_t kPayload = 1200;

// Runs f ops times per round, passing the call's index, and returns the lowest per-call average in
// nanoseconds. The loop's own cost is included for both sides alike.
template <class F>
double ns_per_op(int ops, F&& f) {
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {  // the best of five: the machine is shared
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < ops; ++i) f(i);
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / ops);
  }
  return best;
}

}  // namespace

int main() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(3);
  const auto sender = base::crypto::ed25519::SigningKey::from_seed(seed).public_key();
  // The frame is built by hand: 1 type byte, the 32-byte public key, one byte of 2, then 1,200
  // payload bytes, 1,234 in all.
  std::vector<std::uint8_t> raw = {static_cast<std::uint8_t>(FrameType::RelayToClientDatagram)};
  raw.insert(raw.end(), sender.begin(), sender.end());
  raw.push_back(2);
  raw.resize(raw.size() + kPayload, 0x5a);
  const SharedBytes frame(std::move(raw));
  // Lives outside the timed lambda, so an entry made by one decode is there for the next; a cache
  // built per call would start empty each time.
  KeyCache keys(KeyCache::kDefaultCapacity);

  std::size_t sink = 0;
  const double ours = ns_per_op(kFrames, [&](int) {
    auto msg = relay_to_client_from_bytes(frame, keys, ProtocolVersion::V3);
    if (!msg) std::abort();
    sink += std::get<RelayDatagrams>(*msg).datagrams.contents.size();
  });

  std::vector<std::uint8_t> dst(kPayload);
  // The payload starts after the type byte, the key and the single byte: 1 + 32 + 1 = 34. A change
  // to the frame built above has to change this offset too.
  const std::uint8_t* payload = frame.data() + 34;
  const double peer = ns_per_op(kFrames, [&](int) {
    std::memcpy(dst.data(), payload, kPayload);
    // Tells the compiler that the copied bytes may be read here, so it can't drop the memcpy or
    // shrink it to the one byte that sink uses.
    asm volatile("" : : "r"(dst.data()) : "memory");
    sink += dst[0];
  });

  // Printing sink makes the results of both loops observable, which keeps the optimiser from
  // removing their work.
  std::printf("relay frame decode: %.1f ns/frame, memcpy of 1200 bytes: %.1f ns (sink %zu)\n", ours, peer, sink);
  bench::record("relay datagram frame decode (1,200-byte payload)", "ns/frame", ours, "memcpy of the payload", peer,
                bench::Better::Lower);
  return 0;
}
