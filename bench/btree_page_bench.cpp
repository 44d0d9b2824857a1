// bench-deps: vorn
// B-tree pages: leaf binary search vs std::lower_bound, build plus checksum of a full leaf vs raw XXH3-128 of
// 4 KiB, and an in-place insert into a half-full leaf vs rebuilding that page.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "report.hpp"
#include "vorn/tree_store/btree_edit.hpp"
#include "vorn/tree_store/btree_leaf.hpp"
#include "vorn/tree_store/btree_leaf_builder.hpp"
#include "vorn/tree_store/page_store/xxh3.hpp"

using namespace vorn::tree_store;
using Key = std::array<uint8_t, 16>;
using Clock = std::chrono::steady_clock;

namespace {

// Results are written to a volatile so that the compiler cannot drop the measured work as unused.
volatile uint64_t sink;

// Average time of one call, loop overhead included. The body receives the iteration index, and
// iterations must not be zero because it is the divisor.
template <class F>
double ns_per(uint64_t iterations, F&& body) {
  auto start = Clock::now();
  for (uint64_t i = 0; i < iterations; ++i) body(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / double(iterations);
}

// Best of five runs.
template <class F>
double best_ns(uint64_t iterations, F&& body) {
  double best = 1e300;
  // The body is passed on as an lvalue, not forwarded, because it is called again in each of the
  // five runs.
  for (int r = 0; r < 5; ++r) best = std::min(best, ns_per(iterations, body));
  return best;
}

}  // namespace

int main() {
  constexpr uint32_t P = 4096;
  constexpr Width K16 = 16, V8 = 8;
  // 4092 / 24 is 170.5, and the integer division drops the fraction.
  const uint64_t full = (P - 4) / 24;  // 170 pairs of 16-byte keys and 8-byte values
  std::mt19937_64 rng(1);
  std::vector<Key> keys(full);
  for (auto& k : keys)
    for (auto& b : k) b = uint8_t(rng());
  // The leaf builder is fed in key order and std::lower_bound needs sorted input. Comparing arrays
  // of unsigned bytes gives the same order as the memcmp used below.
  std::sort(keys.begin(), keys.end());
  std::vector<std::array<uint8_t, 8>> values(full);
  for (auto& v : values)
    for (auto& b : v) b = uint8_t(rng());

  // A full leaf image.
  std::vector<uint8_t> leaf(P, 0);
  {
    // The last argument is the total of key bytes, 16 * 170 = 2720. The block ends the builder's
    // life before the image is read.
    RawLeafBuilder raw(leaf, full, K16, V8, 16 * full);
    for (uint64_t i = 0; i < full; ++i) raw.append(keys[i], values[i]);
  }
  LeafAccessor acc(leaf, K16, V8);

  // The probe order is drawn in advance so that random number generation is not timed. There are
  // 65536 entries, so masking the index with 0xFFFF wraps around without a division. Each probe is
  // below full, so every lookup searches for a key that is present.
  std::vector<uint32_t> probes(1 << 16);
  for (auto& p : probes) p = uint32_t(rng() % full);
  const uint64_t lookups = 4'000'000;
  double ours = best_ns(lookups, [&](uint64_t i) {
    sink = sink + acc.position<keys::FixedBytes<16>>(keys[probes[i & 0xFFFF]]).first;
  });
  double peer = best_ns(lookups, [&](uint64_t i) {
    const Key& q = keys[probes[i & 0xFFFF]];
    auto it = std::lower_bound(keys.begin(), keys.end(), q,
                               [](const Key& a, const Key& b) { return std::memcmp(a.data(), b.data(), 16) < 0; });
    sink = sink + uint64_t(it - keys.begin());
  });
  bench::record("leaf search, 170 x 16-byte keys", "ns/lookup", ours, "std::lower_bound on vector", peer,
                bench::Better::Lower);

  // Build plus checksum of a full leaf, against hashing 4 KiB.
  const uint64_t builds = 20'000;
  double build_ns = 1e300;
  // The loop is written out instead of using best_ns so that each run gets its own allocator and
  // tracker, created outside the timed part.
  for (int r = 0; r < 5; ++r) {
    MemoryPageAllocator alloc(P);
    PageTracker tracker;
    tracker.disable();
    build_ns = std::min(build_ns, ns_per(builds, [&](uint64_t) {
      LeafBuilder b(alloc, tracker, full, K16, V8);
      // The empty exception means that no pair is left out: all 170 are taken from the existing
      // leaf.
      b.push_all_except(acc, std::nullopt);
      auto page = std::move(b).build();
      // Narrowing the checksum to 64 bits is enough to keep its computation alive.
      sink = sink + uint64_t(*leaf_checksum(page->memory(), page->get_page_number(), K16, V8));
    }));
  }
  double hash_ns = best_ns(200'000, [&](uint64_t) {
    sink = sink + uint64_t(vorn::tree_store::page_store::hash128_with_seed(leaf, 0));
  });
  bench::record("build + checksum full 4 KiB leaf (in-memory allocator)", "us", build_ns / 1000, "XXH3-128 of 4 KiB",
                hash_ns / 1000, bench::Better::Lower);
  // The same without page allocation: the image written into a reused page, then checksummed.
  std::vector<uint8_t> image(P, 0);
  double image_ns = best_ns(builds * 5, [&](uint64_t) {
    {
      // The inner block destroys the builder before the checksum reads the image.
      RawLeafBuilder raw(image, full, K16, V8, 16 * full);
      for (uint64_t i = 0; i < full; ++i) raw.append(keys[i], values[i]);
    }
    sink = sink + uint64_t(*leaf_checksum(image, PageNumber{}, K16, V8));
  });
  bench::record("write + checksum full 4 KiB leaf image", "us", image_ns / 1000, "XXH3-128 of 4 KiB", hash_ns / 1000,
                bench::Better::Lower);

  // In-place insert into a half-full leaf vs rebuilding the page with the new pair.
  const uint64_t half = full / 2;
  std::vector<Key> half_keys;
  // Every second key, 85 of the 170, still in sorted order as the builder needs.
  for (uint64_t i = 0; i < full; i += 2) half_keys.push_back(keys[i]);
  std::vector<uint8_t> half_leaf(P, 0);
  {
    RawLeafBuilder raw(half_leaf, half_keys.size(), K16, V8, 16 * half_keys.size());
    for (uint64_t i = 0; i < half_keys.size(); ++i) raw.append(half_keys[i], values[i]);
  }
  LeafAccessor half_acc(half_leaf, K16, V8);
  const uint64_t used = half_acc.total_length();
  const Key& new_key = keys[half + 1];
  const auto pos = half_acc.position<keys::FixedBytes<16>>(new_key).first;
  std::vector<uint8_t> work(P, 0);
  const uint64_t edits = 1'000'000;
  double inplace_ns = best_ns(edits, [&](uint64_t) {
    // Only the occupied bytes are copied. The copy is part of the measured time, because each
    // insert must start from the same half-full state.
    std::memcpy(work.data(), half_leaf.data(), used);  // fresh half-full page each round
    LeafMutator(work, K16, V8).insert(pos, new_key, values[0]);
    sink = sink + work[100];
  });
  std::vector<uint8_t> rebuilt(P, 0);
  double rebuild_ns = best_ns(edits, [&](uint64_t) {
    const uint64_t n = half_acc.num_pairs();
    // The new page is sized for one more pair than the old: 86 pairs with 16 * 86 = 1376 key
    // bytes.
    RawLeafBuilder raw(rebuilt, n + 1, K16, V8, 16 * (n + 1));
    for (uint64_t i = 0; i < n; ++i) {
      // The new pair goes in just before the entry that now holds its position, which keeps the
      // keys in order.
      if (i == pos) raw.append(new_key, values[0]);
      auto e = *half_acc.entry(i);
      raw.append(e.key, e.value);
    }
    // An insert position after the last entry is never reached by the loop, so the new pair is
    // appended here.
    if (pos == n) raw.append(new_key, values[0]);
    sink = sink + rebuilt[100];
  });
  bench::record("insert into half-full leaf", "ns", inplace_ns, "rebuild the page", rebuild_ns, bench::Better::Lower);
  return 0;
}
