// bench-deps: pemu_base
// Mapped-address lookups (address to endpoint id, the send path's probe) in our lock-free-read address map while
// a writer keeps inserting and evicting, against an unlocked std::unordered_map read with no writer.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pemu_base/mapped_addrs.hpp"
#include "pemu_base/testing/keys.hpp"
#include "report.hpp"
#include "run.hpp"

using namespace pemu_base;

namespace {

constexpr std::size_t kEntries = 1000;
constexpr int kLookups = 5'000'000;

EndpointId id(std::uint32_t n) { return pemu_base::testing::endpoint_id(n); }

template <class F>
double ns_per_op(int ops, F&& f) {
  return bench::best_of(5, [&] {
           for (int i = 0; i < ops; ++i) f(i);
         }) * 1e9 / ops;
}

}  // namespace

int main() {
  using Map = EndpointIdAddrMap;
  Map map(2 * kEntries);
  std::vector<Map::Pin> pins;  // the looked-up entries belong to live connections: never evicted
  std::vector<EndpointIdMappedAddr> addrs;
  std::unordered_map<EndpointIdMappedAddr, EndpointId, EndpointIdMappedAddr::Hash> plain;
  for (std::uint32_t n = 0; n < kEntries; ++n) {
    auto p = map.pin(id(n));
    if (!p) std::abort();
    addrs.push_back(p->addr());
    plain.emplace(p->addr(), id(n));
    pins.push_back(std::move(*p));
  }

  std::uint64_t sink = 0;
  auto lookup = [&](int i) {
    auto k = map.lookup(addrs[static_cast<std::size_t>(i) % kEntries]);
    if (!k) std::abort();
    sink += k->as_bytes()[0];
  };
  // The same lookups with no writer: what the table costs apart from the concurrency.
  const double idle = ns_per_op(kLookups, lookup);

  // The writer inserts a new key every 10 µs (100,000 new sources a second, far above any real rate), evicting
  // older unpinned ones at the cap.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> writes{0};
  std::thread writer([&] {
    for (std::uint32_t n = kEntries; !stop.load(std::memory_order_relaxed); ++n) {
      if (!map.get(id(n))) std::abort();
      writes.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
  });

  const double ours = ns_per_op(kLookups, lookup);
  stop = true;
  writer.join();

  const double peer = ns_per_op(kLookups, [&](int i) {
    auto it = plain.find(addrs[static_cast<std::size_t>(i) % kEntries]);
    if (it == plain.end()) std::abort();
    EndpointId k = it->second;
    asm volatile("" : : "r"(k.as_bytes().data()) : "memory");
    sink += k.as_bytes()[0];
  });

  std::printf("addr map lookup: %.1f ns/op with %llu concurrent writes, %.1f ns/op without; unordered_map: %.1f ns/op "
              "(sink %llu)\n",
              ours, static_cast<unsigned long long>(writes.load()), idle, peer, static_cast<unsigned long long>(sink));
  bench::record("address map lookup, concurrent writer", "ns/op", ours, "unlocked std::unordered_map read", peer,
                bench::Better::Lower);
  bench::record("address map lookup, no writer", "ns/op", idle, "unlocked std::unordered_map read", peer,
                bench::Better::Lower);
  return 0;
}
