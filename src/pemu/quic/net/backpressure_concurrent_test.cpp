// A socket without room holds the QUIC driver back: packets it refuses with "try again" are sent, unchanged and
// in order, once it is writable again, and a transfer over it completes.
#include "pemu/quic/net/adapter.hpp"
#include "pemu/testing/quic_transport.hpp"

#include "base/async/testing/async_test_util.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace pemu::quic::net {
namespace {

using base::async::testing::make_runtime;

// Refuses every third transmit of the stream path with "try again" (sending nothing), remembers what it refused
// and what it sent, and is writable again at once.
class BusySocket : public DatagramSocket {
 public:
  explicit BusySocket(std::unique_ptr<DatagramSocket> inner) : inner_(std::move(inner)) {}

  asio::awaitable<std::expected<std::size_t, std::error_code>> recv(std::vector<Datagram>& out,
                                                                    std::size_t max) override {
    co_return co_await inner_->recv(out, max);
  }
  std::expected<void, std::error_code> send(const SocketAddr& to, std::span<const std::uint8_t> data) override {
    return inner_->send(to, data);
  }
  std::expected<std::size_t, std::error_code> send_batch(std::span<const Transmit> batch) override {
    std::lock_guard l(mu_);
    if (batch.size() == 1 && ++calls_ % 3 == 0) {
      refused_.emplace_back(batch[0].data.begin(), batch[0].data.end());
      return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    auto r = inner_->send_batch(batch);
    for (const auto& t : batch) sent_.emplace(t.data.begin(), t.data.end());
    return r;
  }
  asio::awaitable<void> writable() override {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
  }
  SocketAddr local_addr() const override { return inner_->local_addr(); }
  std::size_t max_payload() const override { return inner_->max_payload(); }

  // Refused transmits, and how many of them later went out byte for byte.
  std::pair<std::size_t, std::size_t> refused_then_sent() {
    std::lock_guard l(mu_);
    std::size_t later = 0;
    for (const auto& r : refused_) later += sent_.contains(r) ? 1 : 0;
    return {refused_.size(), later};
  }

 private:
  std::unique_ptr<DatagramSocket> inner_;
  std::mutex mu_;
  std::uint64_t calls_ = 0;                          // guarded by mu_
  std::vector<std::vector<std::uint8_t>> refused_;   // guarded by mu_
  std::set<std::vector<std::uint8_t>> sent_;         // guarded by mu_
};

asio::awaitable<void> bp_send_all(SendStream w, Bytes data) {
  auto wrote = co_await w.write_all(data);
  EXPECT_TRUE(wrote.has_value());
  EXPECT_TRUE(w.finish().has_value());
  auto acked = co_await w.stopped();  // the stream lives until the peer has everything
  EXPECT_TRUE(acked.has_value());
}

asio::awaitable<Bytes> bp_transfer(testing::ConnectedPair pair, Bytes data, base::async::RuntimeHandle rt) {
  auto w = co_await pair.dialler.open_uni();
  EXPECT_TRUE(w.has_value());
  if (!w) co_return Bytes{};
  auto writer = rt.spawn(bp_send_all(std::move(*w), data));
  auto r = co_await pair.acceptor.accept_uni();
  EXPECT_TRUE(r.has_value());
  if (!r) co_return Bytes{};
  auto all = co_await r->read_to_end(data.size());
  (void)co_await writer.join();
  co_return all.value_or(Bytes{});
}

TEST(QuicBackPressure, RefusedPacketsGoOutUnchangedOnceWritable) {
  auto rt = make_runtime(4);
  std::vector<BusySocket*> busy;
  auto factory = testing::quic_transport(rt->handle(), [&busy](std::unique_ptr<DatagramSocket> s) {
    auto b = std::make_unique<BusySocket>(std::move(s));
    busy.push_back(b.get());
    return std::unique_ptr<DatagramSocket>(std::move(b));
  });
  const Bytes alpn = alpn_bytes("bp/1");
  testing::Limits limits{.stream_window = 1 << 20, .connection_window = 4 << 20};
  auto a = factory->bind(testing::test_id(1), {alpn}, limits);
  auto b = factory->bind(testing::test_id(2), {alpn}, limits);
  auto pair = rt->block_on(testing::connect_pair(a, b, alpn));
  ASSERT_TRUE(pair.dialler && pair.acceptor);
  Bytes data(512 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  auto got = rt->block_on(bp_transfer(pair, data, rt->handle()));
  EXPECT_TRUE(got == data);
  // A packet refused at the very end (an acknowledgement, new stream credit) may still be held when the transfer
  // is done: it goes out on the socket's next writable turn, just after. Counted once that turn had its chance.
  std::size_t refused = 0, later = 0;
  for (int tries = 0; tries < 10000; ++tries) {
    refused = later = 0;
    for (auto* s : busy) {
      auto [r, l] = s->refused_then_sent();
      refused += r;
      later += l;
    }
    if (later == refused) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(later, refused);
  pair = {};
  a.close(0, {});
  b.close(0, {});
  rt->block_on(a.wait_idle());
  rt->block_on(b.wait_idle());
}

}  // namespace
}  // namespace pemu::quic::net
