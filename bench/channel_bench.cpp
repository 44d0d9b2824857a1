// bench-deps: base
// Request/reply round trips between two tasks: our mailbox + one-shot call against a bare asio concurrent
// channel ping-pong, on the same run time in the same run.
#include "base/async/actor.hpp"
#include "base/async/runtime.hpp"
#include "report.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <variant>

using namespace base::async;

namespace {

// The echo server and its client both loop this many times, so neither waits for a message that
// will not come.
constexpr int kRounds = 200000;

struct Echo {
  int x;
  using Reply = int;
};
using Msg = std::variant<Call<Echo>>;

// Answers one request at a time and ends when recv yields an empty result. main relies on that
// when it joins the actor after the client has finished.
asio::awaitable<void> echo_actor(Mailbox<Msg> box) {
  while (auto msg = co_await box.recv()) {
    auto& call = std::get<Call<Echo>>(*msg);
    call.respond(call.request.x);
  }
}

// Waits for each reply before sending the next request, so at most one call is in flight and the
// figure measures latency, not batching. The address is held by value and goes away with the
// coroutine.
asio::awaitable<void> ours_client(Address<Msg> addr) {
  for (int i = 0; i < kRounds; ++i) {
    Echo req{i};
    auto r = co_await addr.call(std::move(req));
    if (!r || *r != i) std::abort();
  }
}

using Chan = asio::experimental::concurrent_channel<void(std::error_code, int)>;

// Returns each value unchanged. The two channels are named from this side's point of view: in
// carries requests and out carries replies.
asio::awaitable<void> peer_server(Chan& in, Chan& out) {
  for (int i = 0; i < kRounds; ++i) {
    int v = co_await in.async_receive(asio::use_awaitable);
    co_await out.async_send(std::error_code{}, v, asio::use_awaitable);
  }
}

asio::awaitable<void> peer_client(Chan& in, Chan& out) {
  for (int i = 0; i < kRounds; ++i) {
    co_await out.async_send(std::error_code{}, i, asio::use_awaitable);
    int v = co_await in.async_receive(asio::use_awaitable);
    if (v != i) std::abort();
  }
}

// Runs the whole exchange once and divides the rounds by the elapsed seconds. Setup and joining
// done inside run are part of the time.
template <class F>
double rate(F run) {
  auto t0 = std::chrono::steady_clock::now();
  run();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return kRounds / secs;
}

}  // namespace

int main() {
  auto rt = Runtime::multi_thread(RuntimeOptions{.name = "bench", .worker_threads = 2});
  if (!rt) return 1;
  auto& r = **rt;
  double ours = rate([&] {
    // The capacity of 16 matches that of the two channels below.
    auto [addr, box] = mailbox<Msg>(16);
    auto actor = r.spawn(echo_actor(std::move(box)));
    r.block_on(ours_client(std::move(addr)));
    r.block_on(actor.join());
  });
  double peer = rate([&] {
    // The coroutines hold the channels by reference, so both must finish before this lambda
    // returns. block_on and the join ensure that.
    Chan a(r.executor(), 16), b(r.executor(), 16);
    auto server = r.spawn(peer_server(a, b));
    // The channels are passed in the opposite order to the server's, so what one side sends the
    // other receives.
    r.block_on(peer_client(b, a));
    r.block_on(server.join());
  });
  std::printf("round trips/s: ours %.0f, asio concurrent_channel %.0f\n", ours, peer);
  bench::record("actor call round trips", "round trips/s", ours, "asio concurrent_channel ping-pong", peer,
                bench::Better::Higher);
  return 0;
}
