// Concurrency of the UDP socket: batch sends from several threads while one task receives, through the lossy
// decorator, with the counters read from yet another thread.
#include "pemu/quic/udp/udp_socket.hpp"
#include "pemu/testing/lossy_socket.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <tuple>

namespace pemu::quic {
namespace {

constexpr std::uint32_t kThreads = 4;
constexpr std::uint32_t kRuns = 100;
constexpr std::uint32_t kSegments = 8;
constexpr std::size_t kSegment = 1000;

using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;  // thread, run, segment

TEST(UdpSocketConcurrent, BatchSendsFromManyThreadsReachOneLossyReceiver) {
  auto rx = open_udp(ipv4_addr(127, 0, 0, 1, 0));
  auto tx = open_udp(ipv4_addr(127, 0, 0, 1, 0));
  ASSERT_TRUE(rx && tx);
  const SocketAddr to = (*rx)->local_addr();
  auto lossy = testing::lossy(std::move(*rx), {.drop = 0.1, .duplicate = 0.05, .reorder = 0.1, .seed = 17});
  auto& receiver = *lossy;

  std::map<Key, int> seen;
  std::atomic<bool> stop{false};
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<Datagram> batch;
        while (!stop.load()) {
          batch.clear();
          if (!co_await receiver.recv(batch, 32)) co_return;
          for (const Datagram& d : batch) {
            std::uint32_t k[3];
            if (d.data.size() != kSegment) continue;
            std::memcpy(k, d.data.data(), sizeof k);
            ++seen[{k[0], k[1], k[2]}];
          }
        }
      },
      asio::detached);
  std::thread receiving([&] { io.run(); });

  std::vector<std::thread> senders;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      std::vector<std::uint8_t> run(kSegments * kSegment);
      for (std::uint32_t r = 0; r < kRuns; ++r) {
        for (std::uint32_t s = 0; s < kSegments; ++s) {
          const std::uint32_t k[3] = {t, r, s};
          std::memcpy(run.data() + s * kSegment, k, sizeof k);
        }
        const Transmit tr{to, run, kSegment};
        EXPECT_EQ(tx.value()->send_batch({&tr, 1}).value_or(0), 1u);
        (void)tx.value()->features();
      }
    });
  }
  std::uint64_t last = 0;
  const std::uint64_t total = kThreads * kRuns * kSegments;
  // Until every datagram sent has passed the decorator (a bound of 10 s makes a failure, not a timing check).
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((last = receiver.counts().received) < total && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& s : senders) s.join();
  stop = true;
  // Wakes the receiving task for its last look at `stop`, and lets the decorator release what it holds.
  const std::uint8_t wake[1] = {0};
  std::uint64_t wakes = 0;
  for (int i = 0; i < 50 && !io.stopped(); ++i, ++wakes) {
    (void)tx.value()->send(to, wake);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  io.stop();
  receiving.join();

  ASSERT_EQ(last, total);
  const testing::FaultCounts c = receiver.counts();
  EXPECT_GT(c.dropped, 0u);
  EXPECT_GT(c.duplicated, 0u);
  std::uint64_t delivered = 0;
  for (const auto& [key, n] : seen) {
    EXPECT_LT(std::get<0>(key), kThreads);
    EXPECT_LE(n, 2);
    delivered += n;
  }
  // Everything not dropped arrived, up to the wake-ups' own fates (the counts include them) and a reordered
  // datagram or two still held when the wake-ups end.
  EXPECT_LE(delivered, total - c.dropped + c.duplicated + wakes);
  EXPECT_GE(delivered + wakes + 8, total - c.dropped + c.duplicated);
}

}  // namespace
}  // namespace pemu::quic
