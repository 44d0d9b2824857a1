// bench-deps: pemu_net
// Mapped-address lookups (address to endpoint id, the send path's probe) in our lock-free-read address map while
// a writer keeps inserting and evicting, against an unlocked std::unordered_map read with no writer.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pemu_net/addr_map.hpp"
#include "pemu_net/endpoint_id.hpp"
#include "pemu_net/mapped_addr.hpp"
#include "report.hpp"

using namespace pemu::net;

namespace {

constexpr std::size_t kEntries = 1000;
constexpr int kLookups = 5'000'000;

EndpointIdBytes id(std::uint32_t n) {
  EndpointIdBytes b{};
  base::endian::store_le<std::uint32_t>(b.data(), n);
  b[31] = 0x77;
  return b;
}

template <class F>
double ns_per_op(int ops, F&& f) {
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < ops; ++i) f(i);
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / ops);
  }
  return best;
}

}  // namespace

int main() {
  using Map = AddrMap<EndpointIdBytes, EndpointIdMappedAddr, EndpointIdHash>;
  Map map(2 * kEntries);
  std::vector<Map::Pin> pins;  // the looked-up entries belong to live connections: never evicted
  std::vector<EndpointIdMappedAddr> addrs;
  std::unordered_map<EndpointIdMappedAddr, EndpointIdBytes, EndpointIdMappedAddr::Hash> plain;
  for (std::uint32_t n = 0; n < kEntries; ++n) {
    auto p = map.pin(id(n));
    if (!p) std::abort();
    addrs.push_back(p->addr());
    plain.emplace(p->addr(), id(n));
    pins.push_back(std::move(*p));
  }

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

  std::uint64_t sink = 0;
  const double ours = ns_per_op(kLookups, [&](int i) {
    auto k = map.lookup(addrs[static_cast<std::size_t>(i) % kEntries]);
    if (!k) std::abort();
    sink += (*k)[0];
  });
  stop = true;
  writer.join();

  const double peer = ns_per_op(kLookups, [&](int i) {
    auto it = plain.find(addrs[static_cast<std::size_t>(i) % kEntries]);
    if (it == plain.end()) std::abort();
    EndpointIdBytes k = it->second;
    asm volatile("" : : "r"(k.data()) : "memory");
    sink += k[0];
  });

  std::printf("addr map lookup: %.1f ns/op with %llu concurrent writes, unordered_map: %.1f ns/op (sink %llu)\n", ours,
              static_cast<unsigned long long>(writes.load()), peer, static_cast<unsigned long long>(sink));
  bench::record("address map lookup, concurrent writer", "ns/op", ours, "unlocked std::unordered_map read", peer,
                bench::Better::Lower);
  return 0;
}
