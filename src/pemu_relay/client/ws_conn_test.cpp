// The WebSocket connection and WsBytesFramed over loopback TCP, a client against a server of the same code (or
// raw bytes where the server must misbehave): pings answered unseen, close ending the stream, text refused, the
// 1 MiB receive limit with close 1009, masked server frames refused, fragmentation on send.
#include "pemu_relay/client/ws_conn.hpp"

#include <gtest/gtest.h>

#include "base/async/testing/async_test_util.hpp"
#include "base/random.hpp"
#include "base/testing/co_assert.hpp"
#include "pemu_relay/client/conn.hpp"
#include "pemu_relay/testing/loopback.hpp"

namespace pemu::relay::client {
namespace {

using ws::Opcode;
using ws::Role;
using ws::WsConnection;

constexpr ws::WsConfig kWcRelay{4 * 1024 * 1024, 1024 * 1024};

struct WsConnTest : ::testing::Test {
  std::unique_ptr<base::async::Runtime> rt = base::async::testing::make_runtime(2);
  std::unique_ptr<WsBytesFramed> client;
  std::unique_ptr<WsConnection> server;
  WsConnTest() {
    auto [c, s] = relay::testing::tcp_pair(rt->executor());
    client = std::make_unique<WsBytesFramed>(
        std::make_unique<WsConnection>(std::make_unique<TcpStream>(std::move(c)), Role::Client, kWcRelay));
    // The server splits its messages into frames of 256 KiB, so that the limit is met across frames.
    server = std::make_unique<WsConnection>(std::make_unique<TcpStream>(std::move(s)), Role::Server,
                                            ws::WsConfig{256 * 1024, 1024 * 1024});
  }
};

asio::awaitable<void> wc_server_send(WsConnection* s, Opcode op, const std::vector<std::uint8_t>& payload) {
  auto q = s->queue(op, payload);
  CO_ASSERT(q.has_value());
  auto f = co_await s->flush();
  CO_ASSERT(f.has_value());
}

using WcNext = std::expected<std::optional<std::vector<std::uint8_t>>, ws::WsError>;

asio::awaitable<void> wc_client_next(WsBytesFramed* c, std::shared_ptr<WcNext> out) { *out = co_await c->next(); }

TEST_F(WsConnTest, ServerPingIsAnsweredUnseenWhileTheClientOnlyReads) {
  auto out = std::make_shared<WcNext>(std::unexpected(ws::WsError(ws::WsError::Closed)));
  // The client waits for a message and sends nothing of its own.
  auto reading = rt->spawn(wc_client_next(client.get(), out));
  auto scenario = [&]() -> asio::awaitable<void> {
    const std::vector<std::uint8_t> ping = {7, 7}, data = {1, 2, 3};
    co_await wc_server_send(server.get(), Opcode::Ping, ping);
    auto m = co_await server->read_message();
    CO_ASSERT(m.has_value() && m->has_value());
    EXPECT_EQ((*m)->kind, Opcode::Pong);
    EXPECT_EQ((*m)->payload, (std::vector<std::uint8_t>{7, 7}));
    co_await wc_server_send(server.get(), Opcode::Binary, data);
    (void)co_await reading.join();
  };
  rt->block_on(scenario());
  ASSERT_TRUE(out->has_value()) << out->error().to_string();
  ASSERT_TRUE(out->value().has_value());
  EXPECT_EQ(*out->value(), (std::vector<std::uint8_t>{1, 2, 3}));  // the ping never reached the caller
}

TEST_F(WsConnTest, CloseEndsTheStreamWithoutAnError) {
  auto scenario = [&]() -> asio::awaitable<void> {
    auto closed = co_await server->close(1000, "bye");
    CO_ASSERT(closed.has_value());
    auto n = co_await client->next();
    CO_ASSERT(n.has_value());
    EXPECT_FALSE(n->has_value());
    // The client answered the close.
    auto m = co_await server->read_message();
    CO_ASSERT(m.has_value() && m->has_value());
    EXPECT_EQ((*m)->kind, Opcode::Close);
    EXPECT_EQ((*m)->close_code, 1000);
  };
  rt->block_on(scenario());
}

TEST_F(WsConnTest, TextMessageIsAnError) {
  auto scenario = [&]() -> asio::awaitable<void> {
    const std::vector<std::uint8_t> text = {'h', 'i'}, data = {9};
    co_await wc_server_send(server.get(), Opcode::Text, text);
    auto n = co_await client->next();
    CO_ASSERT(!n.has_value());
    EXPECT_EQ(n.error().to_string(), "websocket message of unsupported type");
    // The stream goes on.
    co_await wc_server_send(server.get(), Opcode::Binary, data);
    auto m = co_await client->next();
    CO_ASSERT(m.has_value() && m->has_value());
    EXPECT_EQ(**m, std::vector<std::uint8_t>{9});
  };
  rt->block_on(scenario());
}

TEST_F(WsConnTest, OneMebibyteIsTakenOneMoreByteIsRefusedWithClose1009) {
  // Both messages arrive as several frames: the limit is met by the message, not by one frame. The server
  // writes while the client reads.
  const std::vector<std::uint8_t> at_limit(1 << 20, 1), over((1 << 20) + 1, 2);
  auto scenario = [&]() -> asio::awaitable<void> {
    auto sending = rt->spawn(wc_server_send(server.get(), Opcode::Binary, at_limit));
    auto ok = co_await client->next();
    (void)co_await sending.join();
    CO_ASSERT(ok.has_value() && ok->has_value());
    EXPECT_EQ(**ok, at_limit);
    auto sending_over = rt->spawn(wc_server_send(server.get(), Opcode::Binary, over));
    auto big = co_await client->next();
    (void)co_await sending_over.join();
    CO_ASSERT(!big.has_value());
    EXPECT_EQ(big.error().kind(), ws::WsErrorKind::MessageTooLarge);
    auto m = co_await server->read_message();
    CO_ASSERT(m.has_value() && m->has_value());
    EXPECT_EQ((*m)->kind, Opcode::Close);
    EXPECT_EQ((*m)->close_code, ws::kCloseMessageTooBig);
  };
  rt->block_on(scenario());
}

TEST_F(WsConnTest, MaskedServerFrameIsRefused) {
  auto scenario = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> frame;
    ws::encode_frame_as(frame, Role::Client, Opcode::Binary, true, std::vector<std::uint8_t>{1});
    auto w = co_await server->stream().write_all(frame);
    CO_ASSERT(w.has_value());
    auto n = co_await client->next();
    CO_ASSERT(!n.has_value());
    EXPECT_EQ(n.error().to_string(), "websocket protocol error: masked server frame");
    auto m = co_await server->read_message();
    CO_ASSERT(m.has_value() && m->has_value());
    EXPECT_EQ((*m)->close_code, ws::kCloseProtocolError);
  };
  rt->block_on(scenario());
}

TEST_F(WsConnTest, SendsAreQueuedUntilFlushedAndSplitAboveTheFrameSize) {
  auto [c, s] = relay::testing::tcp_pair(rt->executor());
  WsConnection small(std::make_unique<TcpStream>(std::move(c)), Role::Client, ws::WsConfig{10, 1 << 20});
  WsConnection peer(std::make_unique<TcpStream>(std::move(s)), Role::Server, ws::WsConfig{});
  auto scenario = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> msg(25);
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i);
    CO_ASSERT(small.queue(Opcode::Binary, msg).has_value());
    CO_ASSERT(small.queue(Opcode::Binary, std::vector<std::uint8_t>{}).has_value());
    EXPECT_TRUE(small.flush_pending());
    // 25 bytes as frames of at most 10 bytes, then an empty message.
    auto f = co_await small.flush();
    CO_ASSERT(f.has_value());
    EXPECT_FALSE(small.flush_pending());
    auto m = co_await peer.read_message();
    CO_ASSERT(m.has_value() && m->has_value());
    EXPECT_EQ((*m)->payload, msg);
    auto e = co_await peer.read_message();
    CO_ASSERT(e.has_value() && e->has_value());
    EXPECT_TRUE((*e)->payload.empty());
    // After a close nothing more is queued.
    auto closed = co_await small.close();
    CO_ASSERT(closed.has_value());
    EXPECT_EQ(small.queue(Opcode::Binary, msg).error().kind(), ws::WsErrorKind::Closed);
  };
  rt->block_on(scenario());
}

TEST_F(WsConnTest, FragmentedFramesAreCountedTowardsTheSplitSize) {
  // A client whose frame size is 10 sends 25 bytes as frames of 10, 10 and 5.
  auto [c, s] = relay::testing::tcp_pair(rt->executor());
  WsConnection small(std::make_unique<TcpStream>(std::move(c)), Role::Client, ws::WsConfig{10, 1 << 20});
  TcpStream raw(std::move(s));
  auto scenario = [&]() -> asio::awaitable<void> {
    CO_ASSERT(small.queue(Opcode::Binary, std::vector<std::uint8_t>(25, 1)).has_value());
    auto f = co_await small.flush();
    CO_ASSERT(f.has_value());
    std::vector<std::uint8_t> got;
    std::vector<std::pair<Opcode, std::size_t>> frames;
    std::size_t pos = 0;
    for (int i = 0; i < 3;) {
      auto d = ws::decode_frame(std::span(got).subspan(pos), Role::Server, 100);
      CO_ASSERT(d.has_value());
      if (*d) {
        frames.emplace_back((*d)->header.opcode, (*d)->payload.size());
        EXPECT_EQ((*d)->header.fin, i == 2);
        pos += (*d)->consumed;
        ++i;
        continue;
      }
      std::uint8_t buf[256];
      auto n = co_await raw.read_some(buf);
      CO_ASSERT(n.has_value() && *n > 0);
      got.insert(got.end(), buf, buf + *n);
    }
    EXPECT_EQ(frames, (std::vector<std::pair<Opcode, std::size_t>>{
                          {Opcode::Binary, 10}, {Opcode::Continuation, 10}, {Opcode::Continuation, 5}}));
  };
  rt->block_on(scenario());
}

TEST_F(WsConnTest, ClientMasksAreFreshRandomBytesFetchedInBlocks) {
  // Every byte the random source gives is recorded: each frame's key must be the next four of them (so no key is
  // used twice, also across fetches), and the source is asked once for many keys, not once a frame.
  constexpr int kFrames = 200;
  std::vector<std::uint8_t> handed_out;
  int fetches = 0;
  std::uint32_t state = 0x9e3779b9u;
  std::vector<std::vector<std::uint8_t>> sent;
  auto [c, s] = relay::testing::tcp_pair(rt->executor());
  WsConnection sender(std::make_unique<TcpStream>(std::move(c)), Role::Client, kWcRelay);
  TcpStream raw(std::move(s));
  {
    base::random::ScopedSource source([&](std::span<std::uint8_t> out) -> std::expected<void, base::random::RandomError> {
      ++fetches;
      for (auto& b : out) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
      }
      handed_out.insert(handed_out.end(), out.begin(), out.end());
      return {};
    });
    // Queueing does no I/O: the keys are drawn here, on this thread, where the source is in force.
    for (int i = 0; i < kFrames; ++i) {
      sent.push_back(std::vector<std::uint8_t>(static_cast<std::size_t>(i % 7 + 1), static_cast<std::uint8_t>(i)));
      ASSERT_TRUE(sender.queue(Opcode::Binary, sent.back()).has_value());
    }
  }
  EXPECT_GE(fetches, 1);
  EXPECT_LE(fetches, kFrames / 16);
  std::vector<std::array<std::uint8_t, 4>> masks;
  auto scenario = [&]() -> asio::awaitable<void> {
    auto f = co_await sender.flush();
    CO_ASSERT(f.has_value());
    std::vector<std::uint8_t> got;
    std::size_t pos = 0;
    while (masks.size() < kFrames) {
      auto d = ws::decode_frame(std::span(got).subspan(pos), Role::Server, 100);
      CO_ASSERT(d.has_value());
      if (*d) {
        CO_ASSERT((*d)->header.mask.has_value());
        EXPECT_EQ((*d)->payload, sent[masks.size()]);
        masks.push_back(*(*d)->header.mask);
        pos += (*d)->consumed;
        continue;
      }
      std::uint8_t buf[4096];
      auto n = co_await raw.read_some(buf);
      CO_ASSERT(n.has_value() && *n > 0);
      got.insert(got.end(), buf, buf + *n);
    }
  };
  rt->block_on(scenario());
  ASSERT_EQ(masks.size(), static_cast<std::size_t>(kFrames));
  ASSERT_GE(handed_out.size(), 4u * kFrames);
  for (std::size_t i = 0; i < masks.size(); ++i) {
    const std::array<std::uint8_t, 4> want{handed_out[4 * i], handed_out[4 * i + 1], handed_out[4 * i + 2],
                                           handed_out[4 * i + 3]};
    EXPECT_EQ(masks[i], want) << "frame " << i;
  }
}

}  // namespace
}  // namespace pemu::relay::client
