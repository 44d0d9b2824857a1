// Two bare relay clients through one relay: the relay connection's own capacity.
#include "relay_clients.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <asio/experimental/awaitable_operators.hpp>

#include "base/async/semaphore.hpp"
#include "pemu_relay/client/client.hpp"

namespace bench::relay {

namespace rc = pemu::relay::client;
namespace pr = pemu::relay;
using Clock = std::chrono::steady_clock;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "relay clients: %s\n", what);
    std::abort();
  }
}

asio::awaitable<rc::Client> connect_client(std::shared_ptr<rc::ClientBuilder> b) {
  auto connecting = b->connect();
  auto c = co_await std::move(connecting);
  check(c.has_value(), "client connect");
  co_return std::move(*c);
}

}  // namespace

// Sender and receiver run concurrently in this coroutine, tied by a window of permits: each
// message sent takes one and each datagram message received gives one back, so at most
// `window_size` are in flight. `total` counts messages, not segments. Every message has to arrive,
// since the receiver waits for exactly `total` of them.
asio::awaitable<double> clients_bulk(std::shared_ptr<rc::ClientBuilder> from, std::shared_ptr<rc::ClientBuilder> to,
                                     int total, std::size_t size, int window_size, std::size_t segments, int run) {
  auto ca = co_await connect_client(from);
  auto cb = co_await connect_client(to);
  auto [sa, ka] = std::move(ca).split();
  auto [sb, kb] = std::move(cb).split();
  pr::ClientDatagrams d;
  d.dst_endpoint_id = to->settings().key.public_key();
  d.datagrams.contents = pr::SharedBytes(std::vector<std::uint8_t>(size * segments, 0x5a));
  // A batch is one buffer plus the length at which to cut it: size 1,200 with 10 segments is
  // 12,000 bytes. `size` must fit in 16 bits here.
  if (segments > 1) d.datagrams.segment_size = static_cast<std::uint16_t>(size);
  const pr::ClientToRelayMsg msg(d);
  base::async::Semaphore window(window_size);
  std::size_t bytes = 0;
  auto sender = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < total; ++i) {
      auto acquiring = window.acquire(1);
      auto permit = co_await std::move(acquiring);
      // Keeps the permit from returning when it leaves scope; the receiver gives it back once a
      // message has arrived.
      permit.forget();
      auto readying = ka.ready();
      check((co_await std::move(readying)).has_value(), "client ready");
      check(ka.start_send(msg).has_value(), "client send");
      // Flushes per run, after the last message and whenever the window is used up. With total
      // 100, run 32 and a wide window that is after 32, 64, 96 and 100. Without the window test,
      // unflushed messages could wait while the sender waits for permits that only their arrival
      // returns. `run` must not be zero.
      if ((i + 1) % run == 0 || i + 1 == total || window.available() == 0) {
        auto flushing = ka.flush();
        check((co_await std::move(flushing)).has_value(), "client flush");
      }
    }
  };
  auto receiver = [&]() -> asio::awaitable<void> {
    for (int got = 0; got < total;) {
      auto receiving = sb.next();
      auto m = co_await std::move(receiving);
      check(m && *m, "client receive");
      // Other relay messages are passed over without counting or returning a permit.
      if (auto* dg = std::get_if<pr::RelayDatagrams>(&**m)) {
        bytes += dg->datagrams.contents.size();
        ++got;
        window.add_permits(1);
      }
    }
  };
  using namespace asio::experimental::awaitable_operators;
  const auto t0 = Clock::now();
  // Finishes when both are done. The two lambdas are named locals because their coroutines reach
  // the captures through them.
  auto both = sender() && receiver();
  co_await std::move(both);
  const double mbs = bytes / std::chrono::duration<double>(Clock::now() - t0).count() / 1e6;
  auto ca_closing = ka.close();
  (void)co_await std::move(ca_closing);
  auto cb_closing = kb.close();
  (void)co_await std::move(cb_closing);
  co_return mbs;
}

// Strict ping-pong: a single datagram is under way at a time, so the next one to arrive is the one
// awaited. Connecting both clients happens before the first sample.
asio::awaitable<std::vector<double>> clients_rtt(std::shared_ptr<rc::ClientBuilder> a,
                                                 std::shared_ptr<rc::ClientBuilder> b, int count, std::size_t size) {
  auto ca = co_await connect_client(a);
  auto cb = co_await connect_client(b);
  auto one = [size](rc::Client& c, const pr::EndpointIdBytes& to) -> asio::awaitable<void> {
    pr::ClientDatagrams d;
    d.dst_endpoint_id = to;
    d.datagrams.contents = pr::SharedBytes(std::vector<std::uint8_t>(size, 0x5a));
    check(c.conn().start_send(pr::ClientToRelayMsg(d)).has_value(), "client send");
    auto flushing = c.conn().flush();
    check((co_await std::move(flushing)).has_value(), "client flush");
  };
  auto wait_datagram = [](rc::Client& c) -> asio::awaitable<void> {
    for (;;) {
      auto receiving = c.conn().next();
      auto m = co_await std::move(receiving);
      check(m && *m, "client receive");
      if (std::holds_alternative<pr::RelayDatagrams>(**m)) co_return;
    }
  };
  std::vector<double> out;
  const auto ida = a->settings().key.public_key(), idb = b->settings().key.public_key();
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    auto there = one(ca, idb);
    co_await std::move(there);
    auto arriving = wait_datagram(cb);
    co_await std::move(arriving);
    auto back = one(cb, ida);
    co_await std::move(back);
    auto returning = wait_datagram(ca);
    co_await std::move(returning);
    // Covers both directions, in microseconds, including the flush on each side.
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  auto closing_a = ca.conn().close();
  (void)co_await std::move(closing_a);
  auto closing_b = cb.conn().close();
  (void)co_await std::move(closing_b);
  co_return out;
}

// Takes the sorted element at the rank rounded down, without interpolating: for 100 samples and p
// 0.99, 0.99 * 99 is 98.01, so index 98. `v` must not be empty and `p` must lie between 0 and 1.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

}  // namespace bench::relay
