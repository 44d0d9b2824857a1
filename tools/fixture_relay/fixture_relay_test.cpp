// The test relay, driven by a bare client made of the relay client's byte layers (TCP, TLS, the upgrade, the
// WebSocket connection and the handshake's state machine), so that each check sees exactly what the relay sent.
#include "fixture_relay.hpp"

#include "base/async/testing/async_test_util.hpp"
#include "base/base64.hpp"
#include "base/testing/co_assert.hpp"
#include "base/testing/piped_child.hpp"
#include "pemu_base/ca_tls_config.hpp"
#include "pemu_base/relay_url.hpp"
#include "pemu_relay/client/byte_stream.hpp"
#include "pemu_relay/client/tls_stream.hpp"
#include "pemu_relay/client/upgrade.hpp"
#include "pemu_relay/client/ws_conn.hpp"
#include "pemu_relay/handshake.hpp"
#include "pemu_relay/key_cache.hpp"
#include "pemu_relay/messages.hpp"
#include "test_ca.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>

namespace fixture_relay {
namespace {

namespace rc = pemu::relay::client;
namespace hs = pemu::relay::handshake;
using pemu::relay::ProtocolVersion;
using tcp = asio::ip::tcp;

// Fills all 32 seed bytes with the same number, so a seed gives the same key wherever it is used;
// AConfirmedClientIsReachableAtOnce relies on this when it rebuilds keys instead of storing them.
// Clients connected to one relay at the same time need different seeds, since datagrams are routed
// by the public key.
hs::SigningKey fr_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> s{};
  s.fill(seed);
  return hs::SigningKey::from_seed(s);
}

// A view into the string, not a copy: the string has to stay alive and unchanged until the write
// that uses the span has finished.
std::span<const std::uint8_t> fr_bytes(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

struct FrOpen {
  std::string host = "127.0.0.1";
  std::string offered = "pemu-relay-v3, pemu-relay-v2, pemu-relay-v1";
  bool key_material = true;  // send the key-material header when the stream is TLS
  std::string target = "/relay";
};

// A connection as far as the upgrade answer; the WebSocket when it was 101.
struct FrConn {
  int status = 0;
  // The header's value as the relay sent it, not parsed; nullopt when the answer had no such
  // header.
  std::optional<std::string> protocol;
  // Null for every status other than 101, so a test has to check it before it starts the
  // handshake.
  std::unique_ptr<rc::ws::WsConnection> ws;
};

// Opens the byte stream that fr_open and fr_get talk over: a TCP stream, wrapped in TLS when the
// server has an identity. The server is held by reference and must outlive the coroutine.
asio::awaitable<std::expected<std::unique_ptr<rc::ByteStream>, std::string>> fr_stream(const Server& srv,
                                                                                      std::string host) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  auto connecting = sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port()),
                                       asio::use_awaitable);
  // With use_awaitable a failed connect throws, so it reaches the test as an exception and not as
  // the unexpected value used for TLS failures.
  co_await std::move(connecting);
  std::unique_ptr<rc::ByteStream> stream = std::make_unique<rc::TcpStream>(std::move(sock));
  if (!srv.tls()) co_return stream;
  // The relay's own CA is the single root given here, so the handshake succeeds only with a
  // certificate from that CA which also fits `host`.
  auto cfg = rc::TlsClientConfig::make(pemu_base::CaTlsConfig::only_roots({srv.ca_der()}));
  if (!cfg) co_return std::unexpected(cfg.error().to_string());
  auto tls_connecting = rc::TlsStream::connect(std::move(stream), *cfg, host);
  auto tls = co_await std::move(tls_connecting);
  if (!tls) co_return std::unexpected(tls.error().to_string());
  co_return std::unique_ptr<rc::ByteStream>(std::move(*tls));
}

// Does the upgrade and stops there, leaving the relay handshake to fr_handshake. An answer other
// than 101 is a result and not an error, so tests can check refusals; errors are kept for a failed
// stream, a failed exchange or a 101 that does not fit the request.
asio::awaitable<std::expected<FrConn, std::string>> fr_open(const Server& srv, const hs::SigningKey& key, FrOpen o) {
  auto opening = fr_stream(srv, o.host);
  auto stream = co_await std::move(opening);
  if (!stream) co_return std::unexpected(stream.error());
  // Kept until the answer has come, because check_upgrade_answer compares the relay's accept value
  // with this key.
  const std::string wskey = rc::ws::make_key();
  auto req = rc::ws::upgrade_request(o.host + ":" + std::to_string(srv.port()), o.target, wskey);
  if (!o.offered.empty()) req.headers.add("sec-websocket-protocol", o.offered);
  // On a plain stream tls() is null and the header is left out whatever `key_material` says, so
  // the relay has to challenge.
  if (o.key_material && (*stream)->tls()) {
    std::array<std::uint8_t, hs::kKeyingMaterialLen> exported{};
    // The public key goes into the export as its context, which ties the exported bytes to this
    // client as well as to this TLS session. If the export fails, the request is still sent, just
    // without the header.
    if ((*stream)->tls()->export_keying_material(hs::kKeyingMaterialLabel, key.public_key(), exported))
      req.headers.add(std::string(hs::kClientAuthHeader), hs::KeyMaterialClientAuth::make(key, exported).into_header_value());
  }
  auto upgrading = rc::ws::send_upgrade(**stream, req);
  auto ans = co_await std::move(upgrading);
  if (!ans) co_return std::unexpected(ans.error().to_string());
  FrConn c;
  c.status = ans->head.status;
  if (auto p = ans->head.headers.get("sec-websocket-protocol")) c.protocol = std::string(*p);
  if (c.status != 101) co_return c;
  // Runs only for a 101. The scripted version headers in UpgradeAnswersFollowTheScript need it to
  // accept a 101 whose version header is missing or names a version that was not offered.
  if (auto ok = rc::ws::check_upgrade_answer(ans->head, wskey); !ok) co_return std::unexpected(ok.error().to_string());
  // Bytes read past the end of the answer's head go into the new connection. The relay can send
  // its first handshake message right behind the 101, and that message would be lost if `rest`
  // were dropped.
  c.ws = std::make_unique<rc::ws::WsConnection>(std::move(*stream), rc::ws::Role::Client, rc::ws::WsConfig{},
                                                std::move(ans->rest));
  co_return c;
}

// The next binary or text message; nothing at the end.
asio::awaitable<std::optional<rc::ws::Message>> fr_next(rc::ws::WsConnection& ws) {
  for (;;) {
    auto reading = ws.read_message();
    auto m = co_await std::move(reading);
    // A read error and a normal end both become nullopt, as does a Close message below; callers
    // learn only that nothing more will come.
    if (!m || !*m) co_return std::nullopt;
    if ((*m)->kind == rc::ws::Opcode::Binary || (*m)->kind == rc::ws::Opcode::Text) co_return std::move(**m);
    if ((*m)->kind == rc::ws::Opcode::Close) co_return std::nullopt;
    // Other messages, such as a WebSocket ping, are not handed to the test. The flush sends
    // whatever is queued on the connection; its result is ignored, as the next read decides
    // whether to go on.
    auto flushing = ws.flush();
    (void)co_await std::move(flushing);
  }
}

// Takes the frame by value: the coroutine keeps it until it is sent.
asio::awaitable<bool> fr_send(rc::ws::WsConnection& ws, std::vector<std::uint8_t> frame) {
  // Queuing sends nothing by itself; the frame leaves with the flush below. False means that
  // either of the two steps failed.
  if (!ws.queue(rc::ws::Opcode::Binary, frame)) co_return false;
  auto flushing = ws.flush();
  co_return static_cast<bool>(co_await std::move(flushing));
}

// Runs the client's handshake; the messages the relay sent before its verdict are counted in `seen`.
asio::awaitable<std::expected<void, std::string>> fr_handshake(rc::ws::WsConnection& ws, const hs::SigningKey& key,
                                                              std::optional<std::string> bound, int* seen = nullptr) {
  // `bound` is the relay URL a challenge answer is tied to. With nullopt the answer is unbound,
  // which a version-3 relay denies; it does no harm where the key-material header spares the
  // challenge.
  hs::ClientHandshake h(key, std::move(bound));
  for (;;) {
    auto next = fr_next(ws);
    auto m = co_await std::move(next);
    if (!m) co_return std::unexpected(hs::ClientHandshake::on_end().to_string());
    // Counted before the message is interpreted, so a denial counts too: 1 for a verdict at once,
    // 2 for a challenge followed by the verdict.
    if (seen) ++*seen;
    auto step = h.on_message(m->payload);
    // A denial comes out of the state machine as an error whose text includes the relay's reason;
    // the tests compare that whole text.
    if (!step) co_return std::unexpected(step.error().to_string());
    // A challenge yields a message to send and the loop goes round again for the verdict; a
    // confirmation sets `done` and ends it.
    if (step->send) {
      auto sending = fr_send(ws, *step->send);
      if (!co_await std::move(sending)) co_return std::unexpected("send failed");
    }
    if (step->done) co_return std::expected<void, std::string>{};
  }
}

// Reads one message and decodes it as a relay frame. Nullopt stands for the end of the connection
// as well as for a frame that does not decode. `v` has to be the version selected in the upgrade;
// the callers use V3, which the default script selects from the default offer.
asio::awaitable<std::optional<pemu::relay::RelayToClientMsg>> fr_recv(rc::ws::WsConnection& ws, ProtocolVersion v) {
  auto next = fr_next(ws);
  auto m = co_await std::move(next);
  if (!m) co_return std::nullopt;
  static const pemu::relay::KeyCache keys(16);
  auto msg = pemu::relay::relay_to_client_from_bytes(pemu::relay::SharedBytes(std::move(m->payload)), keys, v);
  if (!msg) co_return std::nullopt;
  co_return std::move(*msg);
}

struct FixtureRelay : ::testing::Test {
  // Drives the client side only. The relay runs on a run time of its own, so it keeps answering
  // while the test thread is blocked in run(). gtest builds a new fixture, and so a new run time,
  // for each test.
  std::unique_ptr<base::async::Runtime> rt = base::async::testing::make_runtime(2);

  template <class T>
  T run(asio::awaitable<T> op) {
    // Blocks until the coroutine has finished. That is why the test bodies may capture locals by
    // reference, and why the lambda object, which holds those captures, has to be a named local
    // that outlives the call.
    return rt->block_on(std::move(op));
  }

  static std::unique_ptr<Server> plain(Script s = {}) {
    Options o;
    o.script = std::move(s);
    // value() throws when the relay cannot start, which fails the test before any of its checks
    // run.
    return Server::start(std::move(o)).value();
  }
  static std::unique_ptr<Server> with_tls(Script s = {}) {
    Options o;
    // A new CA and certificate on each call. Both names are in the certificate, so a client may
    // connect as either host.
    o.tls = create_identity({"localhost", "127.0.0.1"}).value();
    o.script = std::move(s);
    return Server::start(std::move(o)).value();
  }
};

TEST_F(FixtureRelay, KeyMaterialHeaderIsConfirmedWithoutAChallenge) {
  auto srv = with_tls();
  const auto key = fr_key(1);
  auto body = [&]() -> asio::awaitable<void> {
    auto opening = fr_open(*srv, key, FrOpen{.host = "localhost"});
    auto c = co_await std::move(opening);
    // gtest's own ASSERT macros leave through a plain return, which a coroutine must not contain;
    // hence CO_ASSERT inside the bodies and ASSERT outside them.
    CO_ASSERT(c.has_value());
    EXPECT_EQ(c->status, 101);
    EXPECT_EQ(c->protocol, "pemu-relay-v3");
    int seen = 0;
    // No URL to bind: with the header accepted there is no challenge to answer.
    auto shaking = fr_handshake(*c->ws, key, std::nullopt, &seen);
    auto done = co_await std::move(shaking);
    EXPECT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(seen, 1);  // the verdict alone
  };
  run(body());
  const auto n = srv->counters();
  EXPECT_EQ(n.tls_handshakes, 1u);
  EXPECT_EQ(n.key_material_auths, 1u);
  EXPECT_EQ(n.challenges, 0u);
  const auto up = srv->seen_upgrades();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].selected, ProtocolVersion::V3);
}

TEST_F(FixtureRelay, ChallengeAnswerMustBeBoundToTheRelayUrl) {
  // Plain WebSocket: no key material, so the relay challenges; on version 3 the answer binds the relay URL.
  auto srv = plain();
  const std::string url = "http://127.0.0.1:" + std::to_string(srv->port()) + "/";
  const struct {
    const char* name;
    std::optional<std::string> bound;
    bool confirmed;
  } cases[] = {
      {"bound to this relay", url, true},
      {"bound to another relay", "http://other.test/", false},
      {"not bound (a version-1 answer on version 3)", std::nullopt, false},
  };
  // Each case gets its own key (seeds 10, 11 and 12), so no case meets an endpoint id the relay
  // already knows from an earlier one.
  std::uint8_t seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = fr_key(seed++);
    auto body = [&]() -> asio::awaitable<void> {
      auto opening = fr_open(*srv, key, FrOpen{});
      auto conn = co_await std::move(opening);
      CO_ASSERT(conn.has_value());
      CO_ASSERT(conn->ws != nullptr);
      int seen = 0;
      auto shaking = fr_handshake(*conn->ws, key, c.bound, &seen);
      auto done = co_await std::move(shaking);
      // Holds for the refused cases as well: the relay challenges first and denies only after it
      // has seen the answer.
      EXPECT_EQ(seen, 2);  // the challenge, then the verdict
      if (c.confirmed) {
        EXPECT_TRUE(done.has_value()) << done.error();
      } else {
        CO_ASSERT(!done.has_value());
        EXPECT_EQ(done.error(), "The relay denied our authentication (client authentication failed)");
      }
    };
    run(body());
  }
  // Totals over all three cases, as they share one server: three challenges, of which one answer
  // is accepted and two are denied.
  const auto n = srv->counters();
  EXPECT_EQ(n.challenges, 3u);
  EXPECT_EQ(n.challenge_auths, 1u);
  EXPECT_EQ(n.denied, 2u);
  EXPECT_EQ(n.key_material_auths, 0u);
}

TEST_F(FixtureRelay, UpgradeAnswersFollowTheScript) {
  struct Case {
    const char* name;
    Script script;
    std::string offered;
    int status;
    std::optional<std::string> protocol;
  };
  Script v1_only;
  v1_only.versions = {ProtocolVersion::V1};
  Script lower;
  // The outer optional says that the header is scripted, the inner one holds its value.
  lower.version_header = std::optional<std::string>("pemu-relay-v2");
  Script none;
  // Sets the outer optional to an empty inner one, which means "send no header". Assigning
  // std::nullopt instead would clear the outer one and bring back the default, the selected token.
  none.version_header = std::optional<std::string>();
  Script ok200;
  ok200.upgrade_status = 200;
  const Case cases[] = {
      {"newest common version", Script{}, "pemu-relay-v3, pemu-relay-v2", 101, "pemu-relay-v3"},
      {"only an older one in common", v1_only, "pemu-relay-v2, pemu-relay-v1", 101, "pemu-relay-v1"},
      {"nothing in common", v1_only, "pemu-relay-v3, pemu-relay-v2", 426, std::nullopt},
      {"scripted lower version header", lower, "pemu-relay-v3", 101, "pemu-relay-v2"},
      {"scripted missing version header", none, "pemu-relay-v3", 101, std::nullopt},
      {"scripted status 200", ok200, "pemu-relay-v3", 200, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each row, because each row has its own script and the counters and connections
    // of one row should not reach the next.
    auto srv = plain(c.script);
    const auto key = fr_key(3);
    auto body = [&]() -> asio::awaitable<void> {
      auto opening = fr_open(*srv, key, FrOpen{.offered = c.offered});
      auto conn = co_await std::move(opening);
      CO_ASSERT(conn.has_value());
      EXPECT_EQ(conn->status, c.status);
      EXPECT_EQ(conn->protocol, c.protocol);
    };
    run(body());
  }
}

TEST_F(FixtureRelay, ScriptedDenialIsTheFirstMessage) {
  Script s;
  s.deny = "not on the guest list";
  // TLS with the key-material header on: this client would be confirmed at once, so the denial can
  // only come from the script. It comes before any challenge, which is why one message is seen.
  auto srv = with_tls(s);
  const auto key = fr_key(4);
  auto body = [&]() -> asio::awaitable<void> {
    auto opening = fr_open(*srv, key, FrOpen{.host = "localhost"});
    auto conn = co_await std::move(opening);
    CO_ASSERT(conn.has_value() && conn->ws);
    int seen = 0;
    auto shaking = fr_handshake(*conn->ws, key, std::nullopt, &seen);
    auto done = co_await std::move(shaking);
    CO_ASSERT(!done.has_value());
    EXPECT_EQ(done.error(), "The relay denied our authentication (not on the guest list)");
    EXPECT_EQ(seen, 1);
  };
  run(body());
  EXPECT_EQ(srv->counters().denied, 1u);
}

TEST_F(FixtureRelay, DatagramsGoByEndpointIdAndLeavingIsReported) {
  auto srv = plain();
  const std::string url = "http://127.0.0.1:" + std::to_string(srv->port()) + "/";
  const auto a = fr_key(21), b = fr_key(22);
  auto body = [&]() -> asio::awaitable<void> {
    auto oa = fr_open(*srv, a, FrOpen{});
    auto ca = co_await std::move(oa);
    auto ob = fr_open(*srv, b, FrOpen{});
    auto cb = co_await std::move(ob);
    CO_ASSERT(ca && ca->ws && cb && cb->ws);
    // Creating an awaitable starts nothing; each handshake runs when it is awaited below, first
    // a's and then b's. The URL is needed because a plain connection is challenged on version 3.
    auto ha = fr_handshake(*ca->ws, a, url);
    auto hb = fr_handshake(*cb->ws, b, url);
    CO_ASSERT(co_await std::move(ha));
    CO_ASSERT(co_await std::move(hb));

    // a to b, and a to itself (an echo).
    const std::vector<std::uint8_t> payload(1200, 0x5a);
    // One datagram for each destination, so that b and a each have exactly one message waiting
    // when the loop below reads from them.
    for (const auto& dst : {b.public_key(), a.public_key()}) {
      pemu::relay::ClientDatagrams d;
      d.dst_endpoint_id = dst;
      d.datagrams.contents = pemu::relay::SharedBytes(payload);
      d.datagrams.ecn = pemu::relay::Ecn::Ect0;
      auto sending = fr_send(*ca->ws, pemu::relay::to_bytes(pemu::relay::ClientToRelayMsg(d)));
      CO_ASSERT(co_await std::move(sending));
    }
    for (auto* ws : {cb->ws.get(), ca->ws.get()}) {
      auto receiving = fr_recv(*ws, ProtocolVersion::V3);
      auto m = co_await std::move(receiving);
      CO_ASSERT(m.has_value());
      auto* got = std::get_if<pemu::relay::RelayDatagrams>(&*m);
      CO_ASSERT(got != nullptr);
      // Both receivers see a as the sender, also a itself: the relay replaces the destination id
      // by the sender's id.
      EXPECT_EQ(got->remote_endpoint_id, a.public_key());
      EXPECT_EQ(got->datagrams.contents, pemu::relay::SharedBytes(payload));
      EXPECT_EQ(got->datagrams.ecn, pemu::relay::Ecn::Ect0);
    }

    // a leaves: b, which heard from it, is told.
    auto closing = ca->ws->close();
    (void)co_await std::move(closing);
    // This read waits until the relay has noticed the close, so no sleep is needed between the two
    // steps.
    auto receiving = fr_recv(*cb->ws, ProtocolVersion::V3);
    auto m = co_await std::move(receiving);
    CO_ASSERT(m.has_value());
    auto* gone = std::get_if<pemu::relay::EndpointGone>(&*m);
    CO_ASSERT(gone != nullptr);
    EXPECT_EQ(gone->endpoint_id, a.public_key());
  };
  run(body());
  EXPECT_EQ(srv->counters().datagrams_forwarded, 2u);
  // One notice, for b. The datagram a sent to itself does not make a its own correspondent, and b
  // sent nothing.
  EXPECT_EQ(srv->counters().endpoint_gone_sent, 1u);
}

// A client that holds its confirmation is already in the relay's table: a datagram sent to it at once (by a peer
// that heard of it through the client itself) must not be dropped as addressed to nobody. Many clients in a row
// give the relay many chances to answer before it has entered the client.
TEST_F(FixtureRelay, AConfirmedClientIsReachableAtOnce) {
  auto srv = plain();
  const std::string url = "http://127.0.0.1:" + std::to_string(srv->port()) + "/";
  constexpr int kClients = 40;
  auto body = [&]() -> asio::awaitable<void> {
    // Keeps the earlier connections open. If they were closed at the end of each round, the
    // relay's count of clients would fall and the check against i + 1 would fail.
    std::vector<FrConn> conns;
    for (int i = 0; i < kClients; ++i) {
      // Seeds run from 100 to 139, which fits the 8 bits of a seed and keeps all 40 endpoint ids
      // different.
      const auto key = fr_key(static_cast<std::uint8_t>(100 + i));
      auto opening = fr_open(*srv, key, FrOpen{});
      auto c = co_await std::move(opening);
      CO_ASSERT(c && c->ws);
      auto shaking = fr_handshake(*c->ws, key, url);
      CO_ASSERT(co_await std::move(shaking));
      // Read with no wait after the verdict: the relay must have entered the client before it
      // sends the confirmation, otherwise the count could still be i here.
      EXPECT_EQ(srv->counters().clients, static_cast<std::uint64_t>(i + 1)) << "client " << i;
      conns.push_back(std::move(*c));
    }
    // The last one, confirmed just now, gets a datagram from the first.
    CO_ASSERT(srv->counters().clients == static_cast<std::uint64_t>(kClients));
    pemu::relay::ClientDatagrams d;
    // 100 + 40 - 1 = 139, the seed of the last client in the loop; the sender is the first, seed
    // 100.
    d.dst_endpoint_id = fr_key(static_cast<std::uint8_t>(100 + kClients - 1)).public_key();
    d.datagrams.contents = pemu::relay::SharedBytes(std::vector<std::uint8_t>(100, 0x42));
    auto sending = fr_send(*conns.front().ws, pemu::relay::to_bytes(pemu::relay::ClientToRelayMsg(d)));
    CO_ASSERT(co_await std::move(sending));
    auto receiving = fr_recv(*conns.back().ws, ProtocolVersion::V3);
    auto m = co_await std::move(receiving);
    CO_ASSERT(m.has_value());
    auto* got = std::get_if<pemu::relay::RelayDatagrams>(&*m);
    CO_ASSERT(got != nullptr);
    EXPECT_EQ(got->remote_endpoint_id, fr_key(100).public_key());
  };
  run(body());
  EXPECT_EQ(srv->counters().datagrams_forwarded, 1u);
}

TEST_F(FixtureRelay, PushedMessagesArriveAfterTheConfirmationAndTheConnectionDropsAfterThePong) {
  Script s;
  s.pushes = {{Push::Kind::Binary, health_frame("degraded")},
              {Push::Kind::Binary, status_frame(1)},
              {Push::Kind::Binary, restarting_frame(std::chrono::milliseconds(1000), std::chrono::milliseconds(30000))},
              {Push::Kind::Binary, ping_frame({1, 2, 3, 4, 5, 6, 7, 8})},
              {Push::Kind::Text, {'h', 'i'}}};
  s.drop_after_first_pong = true;
  auto srv = with_tls(s);
  const auto key = fr_key(5);
  auto body = [&]() -> asio::awaitable<void> {
    auto opening = fr_open(*srv, key, FrOpen{.host = "localhost"});
    auto conn = co_await std::move(opening);
    CO_ASSERT(conn && conn->ws);
    auto shaking = fr_handshake(*conn->ws, key, std::nullopt);
    CO_ASSERT(co_await std::move(shaking));
    std::vector<rc::ws::Message> got;
    // Five reads for the five pushes. The pushed relay ping is an ordinary binary message to
    // fr_next, so it is returned like the others and not answered.
    for (int i = 0; i < 5; ++i) {
      auto next = fr_next(*conn->ws);
      auto m = co_await std::move(next);
      CO_ASSERT(m.has_value());
      got.push_back(std::move(*m));
    }
    // The four binary pushes must arrive in script order and byte for byte. The server was given a
    // copy of the script, so `s` still holds what was pushed.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i].payload, s.pushes[i].payload) << i;
    EXPECT_EQ(got[4].kind, rc::ws::Opcode::Text);

    pemu::relay::Ping ping{{9, 9, 9, 9, 9, 9, 9, 9}};
    auto sending = fr_send(*conn->ws, pemu::relay::to_bytes(pemu::relay::ClientToRelayMsg(ping)));
    CO_ASSERT(co_await std::move(sending));
    auto receiving = fr_recv(*conn->ws, ProtocolVersion::V3);
    auto pong = co_await std::move(receiving);
    CO_ASSERT(pong.has_value());
    auto* p = std::get_if<pemu::relay::Pong>(&*pong);
    CO_ASSERT(p != nullptr);
    EXPECT_EQ(p->payload, ping.payload);
    // The pong was read first, so the relay sent it before it closed. fr_next gives nullopt for a
    // Close message and for a cut connection alike; either passes.
    auto after = fr_next(*conn->ws);
    EXPECT_FALSE((co_await std::move(after)).has_value());  // dropped
  };
  run(body());
  EXPECT_EQ(srv->counters().relay_pings, 1u);
}

// A bare HTTP GET; the status and the response's fields.
asio::awaitable<std::expected<rc::http1::ResponseHead, std::string>> fr_get(const Server& srv, std::string target,
                                                                           std::optional<std::string> challenge) {
  auto opening = fr_stream(srv, "127.0.0.1");
  auto stream = co_await std::move(opening);
  if (!stream) co_return std::unexpected(stream.error());
  rc::http1::RequestHead req{"GET", std::move(target), {}};
  req.headers.add("Host", "127.0.0.1");
  if (challenge) req.headers.add("X-Pemu-Challenge", *challenge);
  auto text = req.encode();
  if (!text) co_return std::unexpected(text.error().to_string());
  // `text` lives in the coroutine's frame, so the span stays valid for the whole write.
  auto writing = (*stream)->write_all(fr_bytes(*text));
  if (!co_await std::move(writing)) co_return std::unexpected("write failed");
  // Receives what was read beyond the head, such as the start of a body; it is not looked at.
  std::vector<std::uint8_t> rest;
  auto reading = rc::http1::read_response_head(**stream, rest);
  auto head = co_await std::move(reading);
  if (!head) co_return std::unexpected(head.error().to_string());
  co_return std::move(*head);
}

TEST_F(FixtureRelay, ProbeResourcesAnswerAsScripted) {
  struct Case {
    const char* name;
    Script script;
    std::string target;
    int status;
    std::optional<std::string> response;
  };
  Script down;
  down.ping_status = 503;
  Script wrong;
  wrong.generate_204_echo = Script::Echo::Wrong;
  Script missing;
  missing.generate_204_echo = Script::Echo::Missing;
  Script portal;
  // Changes the status alone. The echo has its own switch, so the portal row expects 200 together
  // with the right response.
  portal.generate_204_status = 200;
  const Case cases[] = {
      {"ping", Script{}, "/ping", 200, std::nullopt},
      {"ping scripted down", down, "/ping", 503, std::nullopt},
      {"generate_204", Script{}, "/generate_204", 204, "response ts_127.0.0.1"},
      {"generate_204 wrong echo", wrong, "/generate_204", 204, "response wrong"},
      {"generate_204 no echo", missing, "/generate_204", 204, std::nullopt},
      {"generate_204 as a portal", portal, "/generate_204", 200, "response ts_127.0.0.1"},
      {"elsewhere", Script{}, "/elsewhere", 404, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = plain(c.script);
    // Every row sends the challenge, also the ones for /ping and /elsewhere, which must answer
    // without a response header. For /generate_204 the right echo is "response " followed by the
    // challenge text.
    auto r = run(fr_get(*srv, c.target, std::string("ts_127.0.0.1")));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, c.status);
    const auto h = r->headers.get("x-pemu-response");
    EXPECT_EQ(h ? std::optional<std::string>(std::string(*h)) : std::nullopt, c.response);
  }
}

TEST_F(FixtureRelay, SavedIdentityIsReloaded) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("fixture_relay_id_" + std::to_string(::getpid()));
  // Process ids are reused, so an earlier run may have left this directory behind. With an
  // identity already in it, the first call below would load that one instead of creating its own.
  std::filesystem::remove_all(dir);
  auto first = load_or_create_identity(dir.string(), {"localhost"});
  ASSERT_TRUE(first.has_value()) << first.error();
  auto again = load_or_create_identity(dir.string(), {"localhost"});
  ASSERT_TRUE(again.has_value()) << again.error();
  // Equal certificates show that the second call read the files back; a newly created identity
  // would have certificates of its own.
  EXPECT_EQ(again->ca.cert_der, first->ca.cert_der);
  EXPECT_EQ(again->server.cert_pem, first->server.cert_pem);
  // Masks out the one bit that lets other users read the private key; the group's bits are not
  // checked here.
  EXPECT_EQ(std::filesystem::status(dir / "key.pem").permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);

  // A relay restarted on the saved identity is trusted through the first CA.
  Options o;
  // `again` is moved away here and must not be used below. `first` stays whole for the comparison
  // with ca_der().
  o.tls = std::move(*again);
  auto srv = Server::start(std::move(o)).value();
  // fr_open trusts srv->ca_der(), so this equality is what makes the connection below a proof of
  // trust through the first CA.
  ASSERT_EQ(srv->ca_der(), first->ca.cert_der);
  const auto key = fr_key(6);
  auto body = [&]() -> asio::awaitable<void> {
    auto opening = fr_open(*srv, key, FrOpen{.host = "localhost"});
    auto conn = co_await std::move(opening);
    CO_ASSERT(conn.has_value());
    EXPECT_EQ(conn->status, 101);
  };
  run(body());
  std::filesystem::remove_all(dir);
}

TEST_F(FixtureRelay, CertificateNamesOnlyTheGivenHosts) {
  auto srv = with_tls();  // localhost and 127.0.0.1
  // Covers the same host name as the relay's certificate, so the last row can fail only because of
  // the CA.
  auto other_ca = create_identity({"localhost"}).value();
  struct Case {
    const char* name;
    std::string host;
    std::vector<std::uint8_t> root;
    bool ok;
  };
  const Case cases[] = {
      {"its DNS name", "localhost", srv->ca_der(), true},
      {"its IP address", "127.0.0.1", srv->ca_der(), true},
      {"another name", "relay.example", srv->ca_der(), false},
      {"another CA", "localhost", other_ca.ca.cert_der, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Does the steps of fr_stream by hand, since fr_stream trusts the server's own CA and the last
    // row needs another root.
    auto body = [&]() -> asio::awaitable<bool> {
      auto ex = co_await asio::this_coro::executor;
      tcp::socket sock(ex);
      auto connecting = sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv->port()),
                                           asio::use_awaitable);
      co_await std::move(connecting);
      auto cfg = rc::TlsClientConfig::make(pemu_base::CaTlsConfig::only_roots({c.root}));
      if (!cfg) co_return false;
      auto tls_connecting = rc::TlsStream::connect(std::make_unique<rc::TcpStream>(std::move(sock)), *cfg, c.host);
      auto tls = co_await std::move(tls_connecting);
      co_return tls.has_value();
    };
    EXPECT_EQ(run(body()), c.ok);
  }
}

// The program sits in the build tree beside this test.
std::filesystem::path fr_program() {
  char self[PATH_MAX] = {};
  // readlink does not end the text with a zero byte. The buffer starts out all zero and one byte
  // is held back, so the path is terminated even at full length.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  // An empty path makes the exists() check in the test fail, which reports the problem there.
  if (n <= 0) return {};
  return std::filesystem::path(self).parent_path() / "fixture_relay";
}

TEST(FixtureRelayProgram, ReadyLineCarriesTheCaAndCountersAreAnswered) {
  const auto program = fr_program();
  ASSERT_TRUE(std::filesystem::exists(program)) << program;
  // Port 0 lets the system pick a free port; the ready line is how the test learns which one it
  // was.
  auto child = base::testing::start_piped(program, {"--listen", "127.0.0.1:0", "--tls"});
  ASSERT_TRUE(child.has_value());
  std::FILE* out = child->out;
  char line[4096] = {};
  ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
  unsigned port = 0;
  char ca[4000] = {};
  // The limit of 3999 leaves room for the terminating zero in `ca`. A result of 2 means that the
  // port and the certificate were both read.
  ASSERT_EQ(std::sscanf(line, "ready port=%u ca=%3999s", &port, ca), 2) << line;
  EXPECT_NE(port, 0u);
  auto der = base::from_base64(ca);
  ASSERT_TRUE(der.has_value());
  EXPECT_GT(der->size(), 100u);
  ASSERT_EQ(::write(child->in, "counters\n", 9), 9);
  ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
  // rfind with position 0 looks only at the start of the line, so this is a prefix check; the
  // remaining counters may say anything. Both counts are 0 because nobody has connected.
  EXPECT_EQ(std::string(line).rfind("counters tcp_accepted=0 tls_handshakes=0", 0), 0u) << line;
  EXPECT_EQ(child->close_and_wait(), 0);
}

}  // namespace
}  // namespace fixture_relay
