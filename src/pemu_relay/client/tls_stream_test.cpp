// The TLS stream in both roles over loopback TCP, with the committed test certificates: versions, no
// resumption, SNI only for DNS names, equal exported keying material on both sides, the trust settings
// (only the given roots, system roots plus extras, a custom verifier) and their failures, and a transfer in
// both directions at once.
#include "pemu_relay/client/tls_stream.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/async/testing/async_test_util.hpp"
#include "base/testing/co_assert.hpp"
#include "pemu_relay/testing/loopback.hpp"

namespace pemu::relay::client {
namespace {

using asio::ip::tcp;

// Runs the client and the server role of the TLS stream against each other over a loopback TCP
// pair and checks what each side ends up with. A fixture test picks a client and a server
// configuration and calls run(), which blocks until both handshakes have ended and returns the two
// results together. Tests then inspect the errors or keep using the two streams. The configuration
// and server name tests need no connection and so do without the fixture. Certificates and keys
// are read from the tls directory under DC_TESTDATA_DIR.
std::vector<std::uint8_t> ts_file(const std::string& name) {
  return relay::testing::read_file(std::string(DC_TESTDATA_DIR) + "/tls/" + name);
}

TlsServerConfig ts_server(const std::string& stem) {
  auto c = TlsServerConfig::make(ts_file(stem + ".pem"), ts_file(stem + ".key"));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
  return *c;
}

TlsClientConfig ts_trusting_test_ca() {
  auto c = TlsClientConfig::make(pemu_base::CaTlsConfig::only_roots({ts_file("ca.der")}));
  EXPECT_TRUE(c.has_value());
  return *c;
}

// Both sides start out as Io errors because a default std::expected would hold a null stream as
// its value, and a side that was never filled in would then look like a success.
struct TsOutcome {
  std::expected<std::unique_ptr<TlsStream>, TlsError> client = std::unexpected(TlsError(TlsError::Io));
  std::expected<std::unique_ptr<TlsStream>, TlsError> server = std::unexpected(TlsError(TlsError::Io));
};

// The stream and the configuration are taken by value so that the coroutine frame owns them while
// the spawned task runs. The result leaves through `out`, which the caller may read only after
// joining the task.
asio::awaitable<void> ts_accept(std::unique_ptr<ByteStream> s, TlsServerConfig cfg,
                                std::shared_ptr<std::expected<std::unique_ptr<TlsStream>, TlsError>> out) {
  *out = co_await TlsStream::accept(std::move(s), cfg);
}

struct TlsStreamTest : ::testing::Test {
  std::unique_ptr<base::async::Runtime> rt = base::async::testing::make_runtime(2);

  static asio::awaitable<TsOutcome> handshake(base::async::RuntimeHandle h, tcp::socket c, tcp::socket s,
                                              TlsClientConfig client_cfg, TlsServerConfig server_cfg, std::string name) {
    auto server_out = std::make_shared<std::expected<std::unique_ptr<TlsStream>, TlsError>>(
        std::unexpected(TlsError(TlsError::Io)));
    // The server must run as its own task, since each role waits for the other's messages.
    // Awaiting accept here before connect had started would never finish.
    auto server_task = h.spawn(ts_accept(std::make_unique<TcpStream>(std::move(s)), server_cfg, server_out));
    TsOutcome o;
    o.client = co_await TlsStream::connect(std::make_unique<TcpStream>(std::move(c)), client_cfg, std::move(name));
    if (!o.client) {
      // The server side ends once the client's alert or close arrives.
    }
    // Joining comes before reading *server_out. A TLS 1.3 client can finish before the server has
    // processed its last message, so an earlier read could race with the task or still find the Io
    // placeholder.
    auto joined = co_await server_task.join();
    (void)joined;
    o.server = std::move(*server_out);
    co_return o;
  }

  // Each call makes a new socket pair, so handshakes in one test share no connection state.
  TsOutcome run(TlsClientConfig client_cfg, TlsServerConfig server_cfg, std::string name) {
    auto [c, s] = relay::testing::tcp_pair(rt->executor());
    return rt->block_on(handshake(rt->handle(), std::move(c), std::move(s), client_cfg, server_cfg, std::move(name)));
  }
};

TEST_F(TlsStreamTest, HandshakeGivesTls13WithoutResumptionAndEqualKeyingMaterial) {
  // One DNS name and two IP literals, all of which the one "server" certificate has to cover.
  for (std::string name : {"relay.test", "127.0.0.1", "::1"}) {
    auto o = run(ts_trusting_test_ca(), ts_server("server"), name);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a stream.
    ASSERT_TRUE(o.client.has_value()) << name << ": " << o.client.error().to_string();
    ASSERT_TRUE(o.server.has_value()) << name;
    auto& c = **o.client;
    auto& s = **o.server;
    EXPECT_EQ(c.protocol_version(), "TLS1.3");
    EXPECT_FALSE(c.resumed());
    EXPECT_FALSE(s.resumed());
    // SNI carries DNS names only.
    EXPECT_EQ(s.sni(), name == "relay.test" ? "relay.test" : "") << name;
    const std::uint8_t context[] = {1, 2, 3};
    std::array<std::uint8_t, 32> a{}, b{}, other{};
    ASSERT_TRUE(c.export_keying_material("pemu-relay handshake v1", context, a).has_value());
    ASSERT_TRUE(s.export_keying_material("pemu-relay handshake v1", context, b).has_value());
    // The context is the same as for `a`, so only the label can make the output differ.
    ASSERT_TRUE(c.export_keying_material("another label", context, other).has_value());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, other);
  }
}

TEST_F(TlsStreamTest, TrustFailuresEndTheHandshakeWithTheirReason) {
  struct Case {
    const char* what;
    std::string server;
    std::string name;
    std::string reason_part;
  };
  // Each case breaks one thing: the first keeps the trusted certificate and asks for another name,
  // the second keeps the right name and presents a certificate the test CA does not vouch for.
  const Case cases[] = {
      {"wrong name", "server", "wrong.test", "does not match"},
      {"unknown CA", "other_server", "relay.test", "issuer is unknown"},
  };
  for (const auto& c : cases) {
    auto o = run(ts_trusting_test_ca(), ts_server(c.server), c.name);
    ASSERT_FALSE(o.client.has_value()) << c.what;
    EXPECT_EQ(o.client.error().kind(), TlsErrorKind::Handshake) << c.what;
    EXPECT_NE(o.client.error().to_string().find(c.reason_part), std::string::npos)
        << c.what << ": " << o.client.error().to_string();
    // The client rejects the certificate before it sends its Finished message, so the server
    // cannot complete either.
    EXPECT_FALSE(o.server.has_value()) << c.what;
  }
}

TEST_F(TlsStreamTest, SystemRootsTakeExtrasAndSkipUnparsableOnes) {
  // The test CA is no system root: without it as an extra the server is not trusted.
  auto plain = TlsClientConfig::make(pemu_base::CaTlsConfig::system_roots());
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  auto refused = run(*plain, ts_server("server"), "relay.test");
  EXPECT_FALSE(refused.client.has_value());
  // An unparsable extra is skipped; the parsable one is trusted alongside the system's roots.
  auto extra = TlsClientConfig::make(pemu_base::CaTlsConfig::system_roots({{0x30, 0x03, 0x01}, ts_file("ca.der")}));
  ASSERT_TRUE(extra.has_value());
  auto ok = run(*extra, ts_server("server"), "relay.test");
  EXPECT_TRUE(ok.client.has_value()) << ok.client.error().to_string();
}

// An empty list and a list with nothing parsable both fail here, unlike system_roots, where a bad
// extra is merely skipped.
TEST(TlsConfig, OnlyRootsNeedsOneUsableCertificate) {
  auto empty = TlsClientConfig::make(pemu_base::CaTlsConfig::only_roots({}));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "invalid TLS configuration: no usable root certificate");
  auto junk = TlsClientConfig::make(pemu_base::CaTlsConfig::only_roots({{1, 2, 3}}));
  EXPECT_FALSE(junk.has_value());
  EXPECT_FALSE(TlsServerConfig::make(std::vector<std::uint8_t>{1}, std::vector<std::uint8_t>{2}).has_value());
}

TEST(TlsConfig, ServerNames) {
  for (const char* ok : {"relay.test", "a-b.example.", "localhost", "127.0.0.1", "::1", "2001:db8::1"})
    EXPECT_TRUE(valid_tls_server_name(ok)) << ok;
  for (const char* bad : {"", "a..b", "-a.test", "a b", "1.2.3", "999.1.1.1", "[::1]", "a.123"})
    EXPECT_FALSE(valid_tls_server_name(bad)) << bad;
}

TEST_F(TlsStreamTest, CustomVerifierSeesTheChainAndTheName) {
  // The verifier runs inside the handshake on the runtime, so what it records is shared by pointer
  // and guarded by the mutex.
  auto seen = std::make_shared<std::pair<std::size_t, std::string>>();
  auto mu = std::make_shared<std::mutex>();
  auto make = [&](bool accept) {
    return TlsClientConfig::make(pemu_base::CaTlsConfig::custom_verifier(
                                     [seen, mu, accept](std::span<const pemu_base::DerCertificate> chain,
                                                        std::string_view name) -> std::expected<void, std::string> {
                                       std::lock_guard l(*mu);
                                       *seen = {chain.size(), std::string(name)};
                                       if (!accept) return std::unexpected("pinned key differs");
                                       return {};
                                     }))
        .value();
  };
  // The "other_server" certificate is refused under the test CA, so success here shows that the
  // verifier's verdict stands in for the check against roots.
  auto ok = run(make(true), ts_server("other_server"), "relay.test");
  EXPECT_TRUE(ok.client.has_value());
  {
    std::lock_guard l(*mu);
    EXPECT_EQ(seen->first, 1u);
    EXPECT_EQ(seen->second, "relay.test");
  }
  auto no = run(make(false), ts_server("server"), "relay.test");
  ASSERT_FALSE(no.client.has_value());
  EXPECT_EQ(no.client.error().to_string(), "TLS handshake failed: pinned key differs");
}

// Both directions at once: each side writes 1 MiB while reading the other's.
asio::awaitable<void> ts_pump(TlsStream* s, std::shared_ptr<std::vector<std::uint8_t>> got, std::size_t want) {
  std::vector<std::uint8_t> buf(7000);
  while (got->size() < want) {
    auto n = co_await s->read_some(buf);
    // A read of zero bytes counts as a failure, because the stream ending before `want` bytes
    // would otherwise keep this loop going forever.
    CO_ASSERT(n.has_value() && *n > 0);
    got->insert(got->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// `data` is a copy held in the coroutine frame, so the span given to write_all stays valid until
// the write ends. The stream is a plain pointer and must outlive the task.
asio::awaitable<void> ts_write(TlsStream* s, std::vector<std::uint8_t> data) {
  auto w = co_await s->write_all(data);
  EXPECT_TRUE(w.has_value());
}

TEST_F(TlsStreamTest, TransfersBothWaysAtOnce) {
  auto o = run(ts_trusting_test_ca(), ts_server("server"), "relay.test");
  ASSERT_TRUE(o.client && o.server);
  constexpr std::size_t kLen = 1 << 20;
  std::vector<std::uint8_t> a(kLen), b(kLen);
  for (std::size_t i = 0; i < kLen; ++i) {
    // The two patterns differ from the first byte (0, 31, 62 against 1, 18, 35), so data returned
    // to its own sender would fail the comparison.
    a[i] = static_cast<std::uint8_t>(i * 31);
    b[i] = static_cast<std::uint8_t>(i * 17 + 1);
  }
  auto at_server = std::make_shared<std::vector<std::uint8_t>>();
  auto at_client = std::make_shared<std::vector<std::uint8_t>>();
  TlsStream* c = o.client->get();
  TlsStream* s = o.server->get();
  // All four tasks run together because 1 MiB can exceed what the sockets buffer, and a writer may
  // then wait until its peer reads.
  auto t1 = rt->spawn(ts_pump(s, at_server, kLen));
  auto t2 = rt->spawn(ts_pump(c, at_client, kLen));
  auto t3 = rt->spawn(ts_write(c, a));
  auto t4 = rt->spawn(ts_write(s, b));
  // The coroutine reaches the tasks through the closure's references, so the closure is a named
  // local that lives until block_on returns. Only after these joins may the received vectors be
  // read without a lock.
  auto join_all = [&]() -> asio::awaitable<void> {
    (void)co_await t1.join();
    (void)co_await t2.join();
    (void)co_await t3.join();
    (void)co_await t4.join();
  };
  rt->block_on(join_all());
  EXPECT_EQ(*at_server, a);
  EXPECT_EQ(*at_client, b);
}

}  // namespace
}  // namespace pemu::relay::client
