// Chain: buffered bytes first, in pieces as small as the reader's room, then the stream below; a read with no
// room keeps the buffered bytes.
#include "pemu_relay/client/chain.hpp"

#include <gtest/gtest.h>

#include "base/async/testing/async_test_util.hpp"
#include "base/testing/co_assert.hpp"
#include "pemu_relay/testing/loopback.hpp"

namespace pemu::relay::client {
namespace {

// Checks the switch from buffered bytes to the stream below over a loopback TCP pair. In both
// tests the Chain owns one end and the peer writes its bytes before the first read, so bytes from
// the socket could turn up early if the order were wrong. The coroutines do the checking and the
// test bodies run them to the end with block_on.
struct ChainTest : ::testing::Test {
  std::unique_ptr<base::async::Runtime> rt = base::async::testing::make_runtime(1);
};

// Each byte equals its index, so a lost, repeated or swapped byte shows up in the comparison.
std::vector<std::uint8_t> ch_ten() { return {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}; }

asio::awaitable<void> ch_read_in_pieces(asio::ip::tcp::socket mine, asio::ip::tcp::socket peer) {
  TcpStream other(std::move(peer));
  Chain chain(ch_ten(), std::make_unique<TcpStream>(std::move(mine)));
  const std::uint8_t later[] = {10, 11, 12};
  auto w = co_await other.write_all(later);
  CO_ASSERT(w.has_value());

  std::vector<std::uint8_t> got;
  std::vector<std::size_t> sizes;
  // The third read finds 10 - 8 = 2 buffered bytes and returns just those: a read is not topped up
  // from the stream. The fourth is the first to reach the socket.
  for (int i = 0; i < 4; ++i) {
    std::uint8_t room[4];
    auto n = co_await chain.read_some(room);
    CO_ASSERT(n.has_value());
    sizes.push_back(*n);
    // Only the first *n bytes of room were written by this read.
    got.insert(got.end(), room, room + *n);
  }
  // 4, 4 and 2 buffered bytes, then the stream's bytes.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 2, 3}));
  std::vector<std::uint8_t> want = ch_ten();
  want.insert(want.end(), {10, 11, 12});
  EXPECT_EQ(got, want);
}

TEST_F(ChainTest, TenBufferedBytesReadAsFourFourTwo) {
  auto [a, b] = relay::testing::tcp_pair(rt->executor());
  rt->block_on(ch_read_in_pieces(std::move(a), std::move(b)));
}

asio::awaitable<void> ch_read_without_room(asio::ip::tcp::socket mine, asio::ip::tcp::socket peer) {
  TcpStream other(std::move(peer));
  Chain chain(ch_ten(), std::make_unique<TcpStream>(std::move(mine)));
  const std::uint8_t later[] = {10};
  auto w = co_await other.write_all(later);
  CO_ASSERT(w.has_value());
  // No room: nothing is read and nothing buffered is given up.
  auto none = co_await chain.read_some(std::span<std::uint8_t>());
  CO_ASSERT(none.has_value());
  EXPECT_EQ(*none, 0u);
  CO_ASSERT(chain.buffered() == 10u);
  std::uint8_t room[16];
  // Room for 16 but 10 bytes come back: the eleventh, already sent by the peer, has to wait for
  // the next read.
  auto n = co_await chain.read_some(room);
  CO_ASSERT(n.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(room, room + *n), ch_ten());
  // The buffer is used up now, so this read goes to the socket and gets the peer's single byte.
  auto m = co_await chain.read_some(room);
  CO_ASSERT(m.has_value());
  EXPECT_EQ(*m, 1u);
  EXPECT_EQ(room[0], 10);
}

TEST_F(ChainTest, ReadWithoutRoomKeepsTheBufferedBytes) {
  auto [a, b] = relay::testing::tcp_pair(rt->executor());
  rt->block_on(ch_read_without_room(std::move(a), std::move(b)));
}

}  // namespace
}  // namespace pemu::relay::client
