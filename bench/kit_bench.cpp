// bench-deps: base
// The run-time kit's second half, each figure against the plainer way to do the same in the same run:
// broadcast to 8 receivers vs 8 bounded channels, timeout-wrapped channel round trips vs bare ones, a keyed
// merge of 1,000 streams vs one channel fed by 1,000 senders.
#include "base/async/broadcast.hpp"
#include "base/async/channel.hpp"
#include "base/async/merge.hpp"
#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"
#include "report.hpp"

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

using namespace base::async;

namespace {

template <class F>
double seconds(F run) {
  auto t0 = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// --- broadcast: 1,000,000 small values to 8 receivers; both sides hold every value (no lag, no waiting).
constexpr int kValues = 1'000'000;
constexpr int kReceivers = 8;
constexpr std::size_t kFanCapacity = 1 << 20;

asio::awaitable<void> bcast_receiver(BroadcastReceiver<int> rx) {
  int expected = 0;
  for (;;) {
    auto v = co_await rx.recv();
    if (!v) {
      if (v.error().lagged()) std::abort();  // the capacity holds everything: nobody may lag
      break;
    }
    if (*v != expected++) std::abort();
  }
  if (expected != kValues) std::abort();
}

asio::awaitable<void> chan_receiver(Receiver<int> rx) {
  int expected = 0;
  while (auto v = co_await rx.recv())
    if (*v != expected++) std::abort();
  if (expected != kValues) std::abort();
}

double broadcast_rate(Runtime& rt) {
  return kValues * double(kReceivers) / seconds([&] {
    auto [tx, first] = broadcast<int>(kFanCapacity);
    std::vector<JoinHandle<>> hs;
    for (int i = 1; i < kReceivers; ++i) hs.push_back(rt.spawn(bcast_receiver(tx.subscribe())));
    hs.push_back(rt.spawn(bcast_receiver(std::move(first))));
    for (int i = 0; i < kValues; ++i) tx.send(i);
    tx.reset();
    for (auto& h : hs) rt.block_on(h.join());
  });
}

double channels_rate(Runtime& rt) {
  return kValues * double(kReceivers) / seconds([&] {
    std::vector<Sender<int>> txs;
    std::vector<JoinHandle<>> hs;
    for (int i = 0; i < kReceivers; ++i) {
      auto ends = channel<int>(kFanCapacity);
      txs.push_back(std::move(ends.first));
      hs.push_back(rt.spawn(chan_receiver(std::move(ends.second))));
    }
    for (int i = 0; i < kValues; ++i)
      for (auto& tx : txs)
        if (!tx.try_send(i)) std::abort();
    txs.clear();
    for (auto& h : hs) rt.block_on(h.join());
  });
}

// --- round trips between two tasks over two channels, the client's receive bare or under a timeout.
constexpr int kRounds = 200'000;

asio::awaitable<void> echo(Receiver<int> in, Sender<int> out) {
  while (auto v = co_await in.recv())
    if (!co_await out.send(*v)) break;
}

asio::awaitable<void> client(Sender<int> out, Receiver<int> in, bool with_timeout) {
  for (int i = 0; i < kRounds; ++i) {
    if (!co_await out.send(i)) std::abort();
    if (with_timeout) {
      auto v = co_await timeout(steady_clock(), std::chrono::seconds(10), in.recv());
      if (!v || !*v || **v != i) std::abort();
    } else {
      auto v = co_await in.recv();
      if (!v || *v != i) std::abort();
    }
  }
}

double round_trip_rate(Runtime& rt, bool with_timeout) {
  return kRounds / seconds([&] {
    auto a = channel<int>(16);
    auto b = channel<int>(16);
    auto server = rt.spawn(echo(std::move(a.second), std::move(b.first)));
    rt.block_on(client(std::move(a.first), std::move(b.second), with_timeout));
    rt.block_on(server.join());
  });
}

// --- 1,000 producers, 1,000 items each: a keyed merge of their streams vs one shared channel.
constexpr int kStreams = 1000;
constexpr int kItems = 1000;
constexpr std::size_t kStreamCapacity = 16;

asio::awaitable<void> producer(Sender<int> tx) {
  for (int i = 0; i < kItems; ++i)
    if (!co_await tx.send(i)) std::abort();
}

asio::awaitable<long> drain_merge(StreamMerge<int, int>& merge) {
  long items = 0;
  int ended = 0;
  while (ended < kStreams) {
    auto k = co_await merge.next();
    if (k.item)
      ++items;
    else
      ++ended;
  }
  co_return items;
}

asio::awaitable<long> drain_channel(Receiver<int> rx) {
  long items = 0;
  while (auto item = co_await rx.recv()) ++items;
  co_return items;
}

double merge_rate(Runtime& rt) {
  return double(kStreams) * kItems / seconds([&] {
    StreamMerge<int, int> merge;
    std::vector<JoinHandle<>> hs;
    for (int k = 0; k < kStreams; ++k) {
      auto ends = channel<int>(kStreamCapacity);
      merge.insert(k, std::move(ends.second));
      hs.push_back(rt.spawn(producer(std::move(ends.first))));
    }
    if (rt.block_on(drain_merge(merge)) != long(kStreams) * kItems) std::abort();
    for (auto& h : hs) rt.block_on(h.join());
  });
}

double shared_channel_rate(Runtime& rt) {
  return double(kStreams) * kItems / seconds([&] {
    auto [tx, rx] = channel<int>(kStreamCapacity * kStreams);
    std::vector<JoinHandle<>> hs;
    for (int k = 0; k < kStreams; ++k) hs.push_back(rt.spawn(producer(tx)));
    tx.reset();
    if (rt.block_on(drain_channel(std::move(rx))) != long(kStreams) * kItems) std::abort();
    for (auto& h : hs) rt.block_on(h.join());
  });
}

// The best of three runs of each side, the sides taking turns: the machine is shared and noisy.
template <class A, class B>
std::pair<double, double> best_of_three(A ours, B peer) {
  double a = 0, b = 0;
  for (int i = 0; i < 3; ++i) {
    a = std::max(a, ours());
    b = std::max(b, peer());
  }
  return {a, b};
}

}  // namespace

// With an argument ("broadcast", "timeout" or "merge") only that figure is measured.
int main(int argc, char** argv) {
  std::string_view only = argc > 1 ? argv[1] : "";
  auto wanted = [&](std::string_view name) { return only.empty() || only == name; };
  auto made = Runtime::multi_thread(RuntimeOptions{.name = "bench", .worker_threads = 4});
  if (!made) return 1;
  auto& rt = **made;

  if (wanted("broadcast")) {
    auto [bc, ch] = best_of_three([&] { return broadcast_rate(rt); }, [&] { return channels_rate(rt); });
    std::printf("fan-out values/s: broadcast %.0f, 8 bounded channels %.0f\n", bc, ch);
    bench::record("broadcast of 1M values to 8 receivers", "values/s", bc, "8 bounded channels", ch);
  }

  if (wanted("timeout")) {
    auto [timed, bare] =
        best_of_three([&] { return round_trip_rate(rt, true); }, [&] { return round_trip_rate(rt, false); });
    std::printf("round trips/s: with timeout %.0f, bare %.0f\n", timed, bare);
    bench::record("channel round trips under a timeout", "round trips/s", timed, "bare channel round trips", bare);
  }

  if (wanted("merge")) {
    auto [merged, shared] = best_of_three([&] { return merge_rate(rt); }, [&] { return shared_channel_rate(rt); });
    std::printf("items/s: keyed merge of 1000 streams %.0f, one channel with 1000 senders %.0f\n", merged, shared);
    bench::record("keyed merge of 1000 streams", "items/s", merged, "one channel, 1000 senders", shared);
  }
  return 0;
}
