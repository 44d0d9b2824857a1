// Conn and the split client over loopback TCP against a server written with the same WebSocket code: the
// handshake's verdicts, the datagram size limit at its edge, and the sink's one-message room.
#include "pemu_relay/client/conn.hpp"

#include <gtest/gtest.h>

#include "base/async/testing/async_test_util.hpp"
#include "base/testing/co_assert.hpp"
#include "pemu_relay/client/client.hpp"
#include "pemu_relay/testing/keys.hpp"
#include "pemu_relay/testing/loopback.hpp"

namespace pemu::relay::client {
namespace {

using ws::Opcode;
using ws::Role;
using ws::WsConnection;

// Runs a client Conn against a server end made of a bare WsConnection, which the tests script by
// hand. cn_pair joins the two over loopback TCP, ConnTest::make_conn performs the client's
// handshake, and cn_ready combines them into a connected Conn for the tests that start after the
// handshake. The handshake has to run as a task of its own, because the same scenario also plays
// the server that it waits for.
struct CnPair {
  std::unique_ptr<WsConnection> client;
  std::unique_ptr<WsConnection> server;
  std::optional<asio::ip::tcp::endpoint> client_local;
};

CnPair cn_pair(const asio::any_io_executor& ex) {
  auto [c, s] = relay::testing::tcp_pair(ex);
  CnPair p;
  // Read before the socket is moved into its stream; afterwards c no longer stands for the
  // connection.
  p.client_local = c.local_endpoint();
  p.client = std::make_unique<WsConnection>(std::make_unique<TcpStream>(std::move(c)), Role::Client,
                                            ws::WsConfig{4 * 1024 * 1024, 1024 * 1024});
  p.server = std::make_unique<WsConnection>(std::make_unique<TcpStream>(std::move(s)), Role::Server, ws::WsConfig{});
  return p;
}

// Takes a pointer and a reference, so both must stay alive until the send has finished; the
// callers here await it on the spot.
asio::awaitable<void> cn_send(WsConnection* s, Opcode op, const std::vector<std::uint8_t>& body) {
  (void)s->queue(op, body);
  auto f = co_await s->flush();
  EXPECT_TRUE(f.has_value());
}

// This frame is its type byte alone, with no body.
const std::vector<std::uint8_t> kCnConfirm = {static_cast<std::uint8_t>(FrameType::ServerConfirmsAuth)};

using CnMade = std::expected<Conn, handshake::Error>;

struct ConnTest : ::testing::Test {
  std::unique_ptr<base::async::Runtime> rt = base::async::testing::make_runtime(2);
  handshake::SigningKey key = relay::testing::signing_key(3);
  std::shared_ptr<const KeyCache> cache = std::make_shared<const KeyCache>(8);

  // The result goes out through a shared optional, which starts empty because CnMade has no
  // default value: a Conn comes only from make. An optional still empty after the join means that
  // the handshake never returned a result.
  static asio::awaitable<void> make_conn(ConnTest* t, std::unique_ptr<WsConnection> c,
                                         std::optional<std::string> bound, std::shared_ptr<std::optional<CnMade>> out) {
    WsBytesFramed framed(std::move(c));
    auto made = co_await Conn::make(std::move(framed), t->cache, t->key, std::move(bound), ProtocolVersion::V3);
    out->emplace(std::move(made));
  }
};

// Each case scripts the server's side and compares the client's result, either a Conn or the exact
// error text.
TEST_F(ConnTest, HandshakeVerdicts) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> server_sends;  // before the client's answer, if any
    bool answer_challenge;
    std::string error;  // empty: success
  };
  handshake::ServerChallenge ch;
  // A fixed challenge, so that the test can verify the client's signature against the same bytes.
  ch.challenge.fill(0x42);
  // Well formed, a type byte and eight bytes of payload, but out of turn during a handshake.
  const std::vector<std::uint8_t> ping_frame = {static_cast<std::uint8_t>(FrameType::Ping), 1, 2, 3, 4, 5, 6, 7, 8};
  const Case cases[] = {
      {"confirm at once", {kCnConfirm}, false, ""},
      {"deny", {handshake::ServerDeniesAuth{"no room"}.to_frame()}, false,
       "The relay denied our authentication (no room)"},
      {"challenge", {ch.to_frame()}, true, ""},
      {"ping first", {ping_frame}, false,
       "Unexpected tag, got Ping, but expected one of [ServerChallenge, ServerConfirmsAuth, ServerDeniesAuth]"},
      {"end", {}, false, "Handshake stream ended prematurely"},
  };
  for (const auto& c : cases) {
    // A fresh connection for each case, since a failed handshake leaves the previous one unusable
    // for the next.
    auto p = cn_pair(rt->executor());
    auto out = std::make_shared<std::optional<CnMade>>();
    const std::string url = "https://relay.test/";
    // The coroutine reaches the locals through the lambda's captures, so the lambda is a named
    // variable that outlives the block_on below.
    auto scenario = [&]() -> asio::awaitable<void> {
      // Started as a task, not awaited here: awaited in place it would wait for server messages
      // that are sent further down.
      auto making = rt->spawn(make_conn(this, std::move(p.client), url, out));
      for (const auto& m : c.server_sends) co_await cn_send(p.server.get(), Opcode::Binary, m);
      if (c.answer_challenge) {
        auto a = co_await p.server->read_message();
        CO_ASSERT(a.has_value() && a->has_value());
        const auto& body = (*a)->payload;
        // 98 bytes are the type byte and a body of 97; from_body takes the body without the type,
        // hence the subspan from 1.
        CO_ASSERT(body.size() == 98 && body[0] == static_cast<std::uint8_t>(FrameType::ClientAuth));
        auto auth = handshake::ClientAuth::from_body(std::span(body).subspan(1));
        CO_ASSERT(auth.has_value());
        // Version 3 binds the relay URL into the signature.
        EXPECT_TRUE(auth->verify(ch.challenge, std::string_view(url)));
        // The same signature must fail without the URL, which shows that the URL is really part of
        // what was signed.
        EXPECT_FALSE(auth->verify(ch.challenge, std::nullopt));
        co_await cn_send(p.server.get(), Opcode::Binary, kCnConfirm);
      }
      // The case that sends nothing closes the stream instead; otherwise the client would go on
      // waiting for a first message.
      if (c.server_sends.empty()) {
        auto closed = co_await p.server->close();
        (void)closed;
      }
      (void)co_await making.join();
    };
    rt->block_on(scenario());
    ASSERT_TRUE(out->has_value()) << c.what;
    if (c.error.empty()) {
      // The error is read only if the expectation fails, as gtest evaluates the streamed message
      // in that case alone. Calling error() on a success would be undefined.
      EXPECT_TRUE((*out)->has_value()) << c.what << ": " << (*out)->error().to_string();
    } else {
      // An ASSERT, not an EXPECT, because the next line may call error() only when there is one.
      ASSERT_FALSE((*out)->has_value()) << c.what;
      EXPECT_EQ((*out)->error().to_string(), c.error) << c.what;
    }
  }
}

// Encodes to 34 + len bytes, or 36 + len when segment_size is not 0.
ClientDatagrams cn_datagram(std::size_t len, std::uint16_t segment_size) {
  ClientDatagrams d;
  d.dst_endpoint_id = relay::testing::endpoint_id(5);
  d.datagrams.contents = SharedBytes(std::vector<std::uint8_t>(len, 0xab));
  d.datagrams.segment_size = segment_size;
  return d;
}

// A Conn whose handshake the server confirmed at once, with the server's end.
struct CnReady {
  // Empty when the handshake failed, so a test has to check it before use.
  std::optional<Conn> conn;
  std::unique_ptr<WsConnection> server;
  std::optional<asio::ip::tcp::endpoint> local;
};

// The server confirms without a challenge, so no signature is made and no relay URL is needed.
CnReady cn_ready(ConnTest* t) {
  auto p = cn_pair(t->rt->executor());
  auto out = std::make_shared<std::optional<CnMade>>();
  auto scenario = [&]() -> asio::awaitable<void> {
    auto making = t->rt->spawn(ConnTest::make_conn(t, std::move(p.client), std::nullopt, out));
    co_await cn_send(p.server.get(), Opcode::Binary, kCnConfirm);
    (void)co_await making.join();
  };
  t->rt->block_on(scenario());
  CnReady r;
  // Three layers are opened here: the shared pointer, the optional and the expected. The Conn is
  // then moved out of them.
  if (*out && (*out)->has_value()) r.conn.emplace(std::move(**(*out)));
  r.server = std::move(p.server);
  r.local = p.client_local;
  return r;
}

// Tries the last size that fits and the first that does not, with and without a segment size, then
// has the server read what was really queued.
TEST_F(ConnTest, DatagramSizeLimitAtItsEdge) {
  auto r = cn_ready(this);
  ASSERT_TRUE(r.conn.has_value());
  struct Case {
    std::size_t len;
    std::uint16_t segment_size;
    std::optional<std::size_t> refused_size;
  };
  // Without a segment size 34 + 65502 = 65536 fits and 34 + 65503 = 65537 does not. With one, the
  // two extra bytes move the edge down: 36 + 65500 = 65536 fits and 36 + 65501 = 65537 does not.
  const Case cases[] = {
      {65'502, 0, std::nullopt},
      {65'503, 0, 65'537},
      {65'500, 1200, std::nullopt},
      {65'501, 1200, 65'537},
  };
  for (const auto& c : cases) {
    auto sent = r.conn->start_send(cn_datagram(c.len, c.segment_size));
    if (!c.refused_size) {
      EXPECT_TRUE(sent.has_value()) << c.len;
      continue;
    }
    ASSERT_FALSE(sent.has_value()) << c.len;
    EXPECT_EQ(sent.error().kind(), SendErrorKind::ExceedsMaxPacketSize);
    EXPECT_EQ(sent.error().size, *c.refused_size);
    EXPECT_EQ(sent.error().to_string(), "Exceeds max packet size (65536): 65537");
  }
  // Ping and pong are not measured; the refused messages left nothing queued: three frames arrive.
  EXPECT_TRUE(r.conn->start_send(Ping{}).has_value());
  auto scenario = [&]() -> asio::awaitable<void> {
    auto f = co_await r.conn->flush();
    CO_ASSERT(f.has_value());
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 3; ++i) {
      auto m = co_await r.server->read_message();
      CO_ASSERT(m.has_value() && m->has_value());
      sizes.push_back((*m)->payload.size());
    }
    // The two accepted datagrams arrive at exactly 65536 bytes, so measured_len agrees with the
    // real encoding at the limit. The ping is its type byte and eight bytes of payload.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{65'536, 65'536, 9}));
  };
  rt->block_on(scenario());
}

TEST_F(ConnTest, SplitSinkReportsAMessagesErrorFromTheNextCall) {
  auto r = cn_ready(this);
  ASSERT_TRUE(r.conn.has_value());
  Client client(std::move(*r.conn), r.local);
  // split takes the Conn out of the client, which must not be used for conn() afterwards; the
  // halves keep the connection alive between them.
  auto halves = std::move(client).split();
  ClientStream& stream = halves.first;
  ClientSink& sink = halves.second;
  EXPECT_EQ(stream.local_addr(), r.local);
  auto scenario = [&]() -> asio::awaitable<void> {
    // Nothing is waiting yet, so this succeeds without touching the connection.
    auto ready = co_await sink.ready();
    CO_ASSERT(ready.has_value());
    // The oversized message is taken; the flush after it fails.
    EXPECT_TRUE(sink.start_send(cn_datagram(65'503, 0)).has_value());
    EXPECT_FALSE(sink.start_send(Ping{}).has_value());  // the room is taken
    // The flush empties the room before the Conn refuses the message, so the oversized datagram is
    // dropped and the sink can take another one.
    auto flushed = co_await sink.flush();
    CO_ASSERT(!flushed.has_value());
    EXPECT_EQ(flushed.error().kind(), SendErrorKind::ExceedsMaxPacketSize);
    // The connection stays usable: a datagram goes out and comes back through the server.
    EXPECT_TRUE(sink.start_send(cn_datagram(100, 0)).has_value());
    auto f2 = co_await sink.flush();
    CO_ASSERT(f2.has_value());
    auto got = co_await r.server->read_message();
    CO_ASSERT(got.has_value() && got->has_value());
    // 34 + 100 = 134. As this is the first message the server reads after the handshake, it also
    // shows that neither the oversized datagram nor the refused ping went out.
    EXPECT_EQ((*got)->payload.size(), 134u);
    RelayToClientMsg back = RelayDatagrams{relay::testing::endpoint_id(5), cn_datagram(100, 0).datagrams};
    const auto back_frame = to_bytes(back);
    co_await cn_send(r.server.get(), Opcode::Binary, back_frame);
    auto m = co_await stream.next();
    CO_ASSERT(m.has_value() && m->has_value());
    // The pointer refers into m, so m has to stay in place while d is used.
    auto* d = std::get_if<RelayDatagrams>(&**m);
    CO_ASSERT(d != nullptr);
    EXPECT_EQ(d->datagrams.contents.size(), 100u);
  };
  rt->block_on(scenario());
}

}  // namespace
}  // namespace pemu::relay::client
