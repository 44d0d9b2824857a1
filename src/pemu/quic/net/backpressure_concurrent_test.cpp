// A socket without room holds the QUIC driver back: packets it refuses with "try again" are sent, unchanged and
// in order, once it is writable again, and a transfer over it completes. A socket whose send takes its time
// holds up no read of bytes that have already come.
#include "pemu/quic/net/adapter.hpp"
#include "pemu/testing/quic_transport.hpp"

#include "base/async/testing/async_test_util.hpp"
#include "base/testing/eventually.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace pemu::quic::net {
namespace {

using base::async::testing::make_runtime;

// A socket that passes everything on to the one it wraps; the tests' sockets change what they need.
class ForwardingSocket : public DatagramSocket {
 public:
  explicit ForwardingSocket(std::unique_ptr<DatagramSocket> inner) : inner_(std::move(inner)) {}

  asio::awaitable<std::expected<std::size_t, std::error_code>> recv(std::vector<Datagram>& out,
                                                                    std::size_t max) override {
    co_return co_await inner_->recv(out, max);
  }
  std::expected<void, std::error_code> send(const SocketAddr& to, std::span<const std::uint8_t> data) override {
    return inner_->send(to, data);
  }
  std::expected<std::size_t, std::error_code> send_batch(std::span<const Transmit> batch) override {
    return inner_->send_batch(batch);
  }
  SocketAddr local_addr() const override { return inner_->local_addr(); }
  std::size_t max_payload() const override { return inner_->max_payload(); }

 protected:
  std::unique_ptr<DatagramSocket> inner_;
};

// Refuses every third transmit of the stream path with "try again" (sending nothing), remembers what it refused
// and what it sent, and is writable again at once.
class BusySocket : public ForwardingSocket {
 public:
  using ForwardingSocket::ForwardingSocket;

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

  // Refused transmits, and how many of them later went out byte for byte.
  std::pair<std::size_t, std::size_t> refused_then_sent() {
    std::lock_guard l(mu_);
    std::size_t later = 0;
    for (const auto& r : refused_) later += sent_.contains(r) ? 1 : 0;
    return {refused_.size(), later};
  }

 private:
  std::mutex mu_;
  std::uint64_t calls_ = 0;                          // guarded by mu_
  std::vector<std::vector<std::uint8_t>> refused_;   // guarded by mu_
  std::set<std::vector<std::uint8_t>> sent_;         // guarded by mu_
};

// QUIC endpoints whose sockets are wrapped in an `S` each, in the order they are bound.
template <class S>
std::unique_ptr<testing::TransportFactory> wrapped_transport(base::async::RuntimeHandle rt, std::vector<S*>& made) {
  return testing::quic_transport(rt, [&made](std::unique_ptr<DatagramSocket> s) {
    auto w = std::make_unique<S>(std::move(s));
    made.push_back(w.get());
    return std::unique_ptr<DatagramSocket>(std::move(w));
  });
}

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
  auto factory = wrapped_transport(rt->handle(), busy);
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

// Passes everything on; while closed, a send waits inside the socket (the endpoint's lock held by its caller)
// until the socket is opened again.
class GateSocket : public ForwardingSocket {
 public:
  using ForwardingSocket::ForwardingSocket;

  std::expected<void, std::error_code> send(const SocketAddr& to, std::span<const std::uint8_t> data) override {
    wait_open();
    return inner_->send(to, data);
  }
  std::expected<std::size_t, std::error_code> send_batch(std::span<const Transmit> batch) override {
    wait_open();
    return inner_->send_batch(batch);
  }

  void close() {
    std::lock_guard l(mu_);
    open_ = false;
  }
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until a send waits inside; false if none did within `bound`.
  bool wait_for_held_send(std::chrono::seconds bound) {
    std::unique_lock l(mu_);
    return changed_.wait_for(l, bound, [&] { return held_ > 0; });
  }

 private:
  void wait_open() {
    std::unique_lock l(mu_);
    if (open_) return;
    ++held_;
    changed_.notify_all();
    changed_.wait(l, [&] { return open_; });
    --held_;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = true;     // guarded by mu_
  std::size_t held_ = 0;  // guarded by mu_: sends waiting inside
};

// Bytes that have come are read while the endpoint is busy sending (its lock held the while), and the peer's
// credit for them still comes back: after the socket opens, a stream of several windows read in small pieces
// completes.
TEST(QuicBackPressure, BytesThatCameAreReadWhileTheEndpointIsBusy) {
  auto rt = make_runtime(4);
  std::vector<GateSocket*> gates;
  auto factory = wrapped_transport(rt->handle(), gates);
  const Bytes alpn = alpn_bytes("bp/1");
  testing::Limits limits{.stream_window = 64 * 1024, .connection_window = 128 * 1024};
  auto a = factory->bind(testing::test_id(1), {alpn}, limits);
  auto b = factory->bind(testing::test_id(2), {alpn}, limits);
  ASSERT_EQ(gates.size(), 2u);
  GateSocket& reader_socket = *gates[1];
  auto pair = rt->block_on(testing::connect_pair(a, b, alpn));
  ASSERT_TRUE(pair.dialler && pair.acceptor);

  // Two bytes come in one packet; the first is read, the second waits at the reader's end.
  Bytes data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 5);
  auto w = rt->block_on(pair.dialler.open_uni());
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(rt->block_on(w->write_all(std::span(data).first(2))).has_value());
  auto accepted = rt->block_on(pair.acceptor.accept_uni());
  ASSERT_TRUE(accepted.has_value());
  std::optional<RecvStream> r(std::move(*accepted));
  Bytes got(data.size());
  std::uint8_t one = 0;
  ASSERT_EQ(rt->block_on(r->read(std::span(&one, 1))).value_or(std::nullopt), std::optional<std::size_t>(1));
  got[0] = one;
  // A read into no room takes nothing and does not wait.
  EXPECT_EQ(rt->block_on(r->read({})).value_or(std::nullopt), std::optional<std::size_t>(0));

  // The reader's endpoint sends, and its send waits inside the socket.
  reader_socket.close();
  auto back = rt->block_on(pair.acceptor.open_uni());
  ASSERT_TRUE(back.has_value());
  auto sender = rt->spawn([](SendStream s) -> asio::awaitable<void> {
    const std::uint8_t b = 1;
    (void)co_await s.write_all(std::span(&b, 1));
  }(std::move(*back)));
  ASSERT_TRUE(reader_socket.wait_for_held_send(std::chrono::seconds(30)));

  // The byte that came is read meanwhile.
  std::atomic<bool> read_done{false};
  auto second = rt->spawn([](RecvStream& s, std::uint8_t& out, std::atomic<bool>& done) -> asio::awaitable<bool> {
    auto n = co_await s.read(std::span(&out, 1));
    done = true;
    co_return n && *n == std::optional<std::size_t>(1);
  }(*r, got[1], read_done));
  EXPECT_TRUE(base::testing::eventually([&] { return read_done.load(); }, std::chrono::seconds(30)))
      << "the read waited for the busy endpoint";
  reader_socket.open();
  EXPECT_TRUE(rt->block_on(second.join()).value_or(false));
  (void)rt->block_on(sender.join());

  // The rest, sixteen stream windows, read in pieces smaller than the credit a reader may owe.
  auto writer = rt->spawn(bp_send_all(std::move(*w), Bytes(data.begin() + 2, data.end())));
  auto rest = rt->block_on([](RecvStream& s, std::span<std::uint8_t> into) -> asio::awaitable<std::size_t> {
    std::size_t at = 0;
    while (at < into.size()) {
      auto n = co_await s.read(into.subspan(at, std::min<std::size_t>(4096, into.size() - at)));
      if (!n || !*n) break;
      at += **n;
    }
    co_return at;
  }(*r, std::span(got).subspan(2)));
  EXPECT_EQ(rest, data.size() - 2);
  (void)rt->block_on(writer.join());
  EXPECT_TRUE(got == data);

  r.reset();
  pair = {};
  a.close(0, {});
  b.close(0, {});
  rt->block_on(a.wait_idle());
  rt->block_on(b.wait_idle());
}

}  // namespace
}  // namespace pemu::quic::net
