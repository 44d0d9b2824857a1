// The framed reader against a peer on the in-process transport: a length prefix reserves nothing ahead of the
// bytes that arrive (the largest allocation is watched by the replaced allocation functions below), and a frame
// dripped a byte at a time is cut off by its budget on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/async/runtime.hpp"
#include "base/endian.hpp"
#include "pemu_docs/net/framed.hpp"
#include "pemu_docs/testing/sync_peers.hpp"

namespace {
// The largest single allocation made while `watching` is set, over every thread of the program.
std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};

void note(std::size_t n) {
  if (!watching.load(std::memory_order_relaxed)) return;
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (n > seen && !largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}
void* allocate(std::size_t n) {
  note(n);
  return std::malloc(n ? n : 1);
}
void* allocate_aligned(std::size_t n, std::align_val_t a) {
  note(n);
  const std::size_t align = static_cast<std::size_t>(a);
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}
template <class P>
P or_throw(P p) {
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

// Every replaceable form, so that each allocation and its release meet in malloc and free.
void* operator new(std::size_t n) { return or_throw(allocate(n)); }
void* operator new[](std::size_t n) { return or_throw(allocate(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return or_throw(allocate_aligned(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return or_throw(allocate_aligned(n, a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_aligned(n, a);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace pemu::docs::net {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A length prefix announcing `len` bytes.
Bytes prefix(uint32_t len) {
  Bytes b(4);
  base::endian::store_be(b.data(), len);
  return b;
}

// Accepts the stream the peer opens and reads one frame from it: "message", or the reader's error.
asio::awaitable<std::string> read_one(asio::awaitable<Connection> accept, Deadline deadline) {
  Connection c = co_await std::move(accept);
  auto s = co_await c.accept_bi();
  if (!s) co_return "accept failed";
  const codec::SyncCodec codec;
  FramedReader reader(s->recv, codec, deadline);
  auto got = co_await reader.next();
  if (got) co_return "message";
  co_return got.error().to_string();
}

struct FramedReading : ::testing::Test {
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt->block_on(std::move(task));
  }
  testing::SyncPeers peers;
  std::unique_ptr<base::async::Runtime> rt = *base::async::Runtime::multi_thread({.name = "framed", .worker_threads = 2});
};

// Four bytes announcing 60 MiB, then a thousand: the buffer holds what came, not what was announced.
TEST_F(FramedReading, ALengthPrefixReservesNothingAheadOfItsBytes) {
  Bytes out = prefix(60u << 20);
  out.resize(out.size() + 1000, 0x5a);
  largest = 0;
  watching = true;
  auto served = rt->spawn(read_one(peers.accept_raw(), Deadline{&base::async::steady_clock(), 60s}));
  Connection c = run(peers.dial_raw());
  auto s = run(c.open_bi());
  ASSERT_TRUE(s);
  ASSERT_TRUE(run(s->send.write_all(out)));
  ASSERT_TRUE(s->send.finish());
  auto got = run(served.join());
  watching = false;
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "bytes remaining on stream");
  EXPECT_LT(largest.load(), std::size_t{1} << 20);
}

// A frame of 1,000 bytes whose bytes come one an hour, each well within the idle deadline of a day: it must be
// whole within a day plus 1,000 bytes at the minimum rate (61 ms), and is cut off then.
TEST_F(FramedReading, ADrippedFrameIsCutOffByItsBudget) {
  base::async::ManualClock clock;
  const Deadline deadline{&clock, 24h};
  ASSERT_EQ(deadline.min_frame_rate, codec::SyncCodec::kDefaultMinFrameRate);
  auto served = rt->spawn(read_one(peers.accept_raw(), deadline));
  Connection c = run(peers.dial_raw());
  auto s = run(c.open_bi());
  ASSERT_TRUE(s);
  Bytes first = prefix(1000);
  first.push_back(0);
  ASSERT_TRUE(run(s->send.write_all(first)));
  const Bytes one{0};
  // The clock moves only once the reader waits under its deadline (a reader that started late would measure its
  // budget from a later time and see the stream end first).
  clock.wait_for_sleepers(1);
  // A byte each time the clock moves: the reader never waits long on any one read. (After the cut the writes
  // may fail; the loop ends when the reader has.)
  for (int i = 0; i < 100 && !served.is_finished(); ++i) {
    clock.advance(1h);
    (void)run(s->send.write_all(one));
  }
  (void)s->send.finish();
  auto got = run(served.join());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "receiving a frame timed out after 86400061 ms");
}

}  // namespace
}  // namespace pemu::docs::net
