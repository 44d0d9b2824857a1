// bench-deps: pemu_docs pemu_docs_testing
// The live engine's gossip message codec: encoding and decoding Put ops (the entry behind one variant byte)
// against the signed entry's own codec on the same entries.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pemu_docs/engine/messages.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"
#include "report.hpp"

namespace {

using namespace pemu::docs;
using Clock = std::chrono::steady_clock;

// Reads a monotonic clock, so a change of the system time during a round cannot bend the result.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main() {
  constexpr size_t kEntries = 10'000;
  constexpr int kRounds = 20;
  const auto ns = testing::namespace_from_seed(1);
  const auto author = testing::author_from_seed(1);
  std::vector<SignedEntry> entries;
  for (size_t i = 0; i < kEntries; ++i)
    entries.push_back(testing::make_entry(ns, author, "key/" + std::to_string(i), 1000 + i, "c" + std::to_string(i)));

  // Both bests start far above a real round, so the first round replaces them and later ones can
  // only lower them.
  double ours_best = 1e9, peer_best = 1e9;
  // The Put loop adds each decoded length and the entry loop subtracts it again, so the sum is
  // back at zero after every round. It also makes both loops use what they decode.
  size_t check = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto t = Clock::now();
    for (const auto& e : entries) {
      const auto bytes = engine::encode_put(e);
      auto back = engine::decode_op(bytes);
      if (!back) std::abort();
      check += std::get<engine::op::Put>(*back).entry.entry.record.len;
    }
    ours_best = std::min(ours_best, seconds_since(t));
    t = Clock::now();
    for (const auto& e : entries) {
      std::vector<uint8_t> bytes;
      base::codec::Writer w(bytes);
      e.encode(w);
      base::codec::Reader r(bytes);
      auto back = SignedEntry::decode(r);
      if (!back) std::abort();
      check -= back->entry.record.len;
    }
    peer_best = std::min(peer_best, seconds_since(t));
  }
  // A nonzero sum means the two codecs gave back different lengths; the run stops before it
  // reports a figure.
  if (check != 0) std::abort();
  std::printf("Put op codec: %.0f ops/s; signed entry codec: %.0f entries/s\n", kEntries / ours_best,
              kEntries / peer_best);
  // One operation is an encode plus a decode: a best round of 0.01 s gives 10,000 / 0.01 =
  // 1,000,000 ops/s.
  bench::record("gossip Put encode+decode (10,000 entries)", "ops/s", kEntries / ours_best,
                "signed entry encode+decode", kEntries / peer_best);
  return 0;
}
