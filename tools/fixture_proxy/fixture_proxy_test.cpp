// The test proxy against a bare client made of the relay client's byte layers and a loopback echo server.
#include "fixture_proxy.hpp"

#include "base/async/testing/async_test_util.hpp"
#include "base/testing/co_assert.hpp"
#include "pemu_base/ca_tls_config.hpp"
#include "pemu_relay/client/byte_stream.hpp"
#include "pemu_relay/client/http1.hpp"
#include "pemu_relay/client/tls_stream.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace fixture_proxy {
namespace {

namespace rc = pemu::relay::client;
using tcp = asio::ip::tcp;

// Echoes every byte on one loopback connection at a time, on a thread of its own.
struct FpEcho {
  // The context is never run: the calls below are blocking ones on the thread.
  asio::io_context io;
  // Port 0 lets the system choose a free port. The socket listens once this is constructed, so a
  // client may connect before the thread has reached accept.
  tcp::acceptor acc{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread th;
  FpEcho() {
    th = std::thread([this] {
      for (;;) {
        std::error_code ec;
        tcp::socket s(io);
        acc.accept(s, ec);
        // An accept that fails ends the thread; the destructor relies on this.
        if (ec) return;
        char buf[4096];
        for (;;) {
          const auto n = s.read_some(asio::buffer(buf), ec);
          // The end of the stream arrives as an error too: it ends this connection, and the outer
          // loop accepts the next.
          if (ec) break;
          asio::write(s, asio::buffer(buf, n), ec);
          if (ec) break;
        }
      }
    });
  }
  ~FpEcho() {
    ::shutdown(acc.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    // The shutdown above wakes accept but not a read on an open connection, so this join waits
    // until the tunnel's socket has been closed. The tests' proxies are locals and are gone before
    // the fixture's echo server.
    th.join();
  }
  std::uint16_t port() const { return acc.local_endpoint().port(); }
};

struct FpResult {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string through;  // what came back through the tunnel: the bytes behind the answer, then the echo
};

// A view without a copy: the string must live until the write that uses it has finished.
std::span<const std::uint8_t> fp_bytes(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Goes through the whole exchange: connect, TLS if the proxy has it, CONNECT, then a ping through
// the tunnel. Transport and parse failures come back as an error text, while a refusal by the
// proxy is a normal result with its status. `proxy` is held by reference and must outlive the
// coroutine.
asio::awaitable<std::expected<FpResult, std::string>> fp_connect(const Server& proxy, std::string target,
                                                                std::optional<std::string> authorization,
                                                                std::size_t expect_back) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  auto connecting = sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy.port()),
                                       asio::use_awaitable);
  co_await std::move(connecting);
  std::unique_ptr<rc::ByteStream> s = std::make_unique<rc::TcpStream>(std::move(sock));
  if (proxy.tls()) {
    // The proxy's own CA is the single root given, and the name checked is "localhost", which the
    // test's identity is made for, though the socket connects to 127.0.0.1.
    auto cfg = rc::TlsClientConfig::make(pemu_base::CaTlsConfig::only_roots({proxy.ca_der()}));
    if (!cfg) co_return std::unexpected(cfg.error().to_string());
    auto tls_connecting = rc::TlsStream::connect(std::move(s), *cfg, "localhost");
    auto tls = co_await std::move(tls_connecting);
    if (!tls) co_return std::unexpected(tls.error().to_string());
    s = std::move(*tls);
  }
  rc::http1::RequestHead req{"CONNECT", target, {}};
  req.headers.add("Host", target);
  if (authorization) req.headers.add("Proxy-Authorization", *authorization);
  auto text = req.encode();
  if (!text) co_return std::unexpected(text.error().to_string());
  auto writing = s->write_all(fp_bytes(*text));
  if (!co_await std::move(writing)) co_return std::unexpected("write failed");
  std::vector<std::uint8_t> rest;
  auto reading = rc::http1::read_response_head(*s, rest);
  auto head = co_await std::move(reading);
  if (!head) co_return std::unexpected(head.error().to_string());
  FpResult r;
  r.status = head->status;
  for (const auto& f : head->headers.fields) r.headers.emplace_back(f.name, f.value);
  // Bytes that came in with the answer's head are the first of the tunnel. Without this line a
  // scripted "tail" could vanish, depending on how the reads fall.
  r.through.assign(rest.begin(), rest.end());
  // There is no tunnel behind another status, so no ping is sent.
  if (r.status != 200) co_return r;
  static const std::string ping = "ping through";
  auto echoing = s->write_all(fp_bytes(ping));
  if (!co_await std::move(echoing)) co_return std::unexpected("tunnel write failed");
  std::vector<std::uint8_t> buf(256);
  // Counts bytes and does not wait for the end, since the echo server keeps the connection open.
  // For "tailping through" that is 4 + 12 = 16 bytes, in however many reads they come.
  while (r.through.size() < expect_back) {
    auto more = s->read_some(buf);
    auto n = co_await std::move(more);
    // An early end leaves `through` short, which the caller's comparison then reports.
    if (!n || *n == 0) break;
    r.through.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return r;
}

// Members are destroyed in reverse order: the echo server is joined first, then the run time goes.
struct FixtureProxy : ::testing::Test {
  std::unique_ptr<base::async::Runtime> rt = base::async::testing::make_runtime(2);
  FpEcho echo;
  std::string target() const { return "127.0.0.1:" + std::to_string(echo.port()); }
};

TEST_F(FixtureProxy, AnswersAsScriptedAndRecordsEachRequest) {
  const std::string basic = "Basic YUBiOnB3";  // a@b:pw
  // A case's `through` serves twice: as the expected text and, by its length, as the number of
  // bytes fp_connect waits for.
  struct Case {
    const char* name;
    Script script;
    bool tls;
    std::optional<std::string> authorization;
    std::string target;  // empty: the echo server
    int status;
    std::string through;
  };
  Script with_tail;
  with_tail.after_answer = {'t', 'a', 'i', 'l'};
  Script needs_auth;
  needs_auth.require_authorization = basic;
  Script refuse;
  refuse.mode = Script::Mode::Refuse;
  // The last case needs no network: the proxy rejects the address before it connects.
  const Case cases[] = {
      {"tunnel", Script{}, false, std::nullopt, "", 200, "ping through"},
      {"tunnel over TLS", Script{}, true, std::nullopt, "", 200, "ping through"},
      {"bytes behind the answer come first", with_tail, false, std::nullopt, "", 200, "tailping through"},
      {"credentials missing", needs_auth, false, std::nullopt, "", 407, ""},
      {"credentials wrong", needs_auth, false, std::string("Basic YTpi"), "", 407, ""},
      {"credentials right", needs_auth, false, basic, "", 200, "ping through"},
      {"refused", refuse, false, std::nullopt, "", 502, ""},
      {"not a loopback target", Script{}, false, std::nullopt, "192.0.2.1:443", 502, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.script = c.script;
    if (c.tls) o.tls = fixture_relay::create_identity({"localhost"}).value();
    // A new proxy for each case, so the checks below can expect exactly one request and at most
    // one tunnel.
    auto proxy = Server::start(std::move(o)).value();
    const std::string t = c.target.empty() ? target() : c.target;
    // Runs the client on the fixture's run time while the proxy works on its own; this thread
    // blocks until the result is there.
    auto r = rt->block_on(fp_connect(*proxy, t, c.authorization, c.through.size()));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->through, c.through);
    if (c.status == 407) {
      bool challenged = false;
      for (const auto& [n, v] : r->headers) challenged |= n == "Proxy-Authenticate" && v.starts_with("Basic");
      EXPECT_TRUE(challenged);
    }
    // No waiting is needed: the proxy records the status before it writes the answer, and counts
    // the tunnel before it copies the ping.
    const auto seen = proxy->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "CONNECT");
    EXPECT_EQ(seen[0].target, t);
    EXPECT_EQ(seen[0].answered, c.status);
    EXPECT_EQ(proxy->tunnels(), c.status == 200 ? 1u : 0u);
  }
}

TEST_F(FixtureProxy, StallingProxyRecordsTheRequestAndNeverAnswers) {
  Options o;
  o.script.mode = Script::Mode::Stall;
  auto proxy = Server::start(std::move(o)).value();
  // Captures by reference, so the lambda and `proxy` must outlive the block_on below.
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket sock(ex);
    auto connecting = sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy->port()),
                                         asio::use_awaitable);
    co_await std::move(connecting);
    rc::TcpStream s(std::move(sock));
    rc::http1::RequestHead req{"CONNECT", target(), {}};
    auto text = req.encode();
    CO_ASSERT(text.has_value());
    auto writing = s.write_all(fp_bytes(*text));
    CO_ASSERT(co_await std::move(writing));
    // Wait until the proxy has the request (bounded by the test's own timeout, not measured).
    for (;;) {
      // Sending has finished, but the proxy reads the head on a run time of its own, so its record
      // can appear later than our write.
      const bool recorded = !proxy->requests().empty();
      if (recorded) break;
      auto yielding = base::async::testing::yield_now();
      co_await std::move(yielding);
    }
    // Ending our side: a stalled proxy answers nothing, so the read sees the end of the stream or nothing at all.
    auto ending = s.shutdown();
    CO_ASSERT(co_await std::move(ending));
    std::vector<std::uint8_t> buf(64);
    auto reading = s.read_some(buf);
    auto n = co_await std::move(reading);
    // An error and an end of stream both pass; a single byte received would be an answer and fails
    // the test.
    EXPECT_TRUE(!n || *n == 0);
  };
  rt->block_on(body());
  const auto seen = proxy->requests();
  ASSERT_EQ(seen.size(), 1u);
  // The stalled path returns before a status is recorded, so the initial 0 remains.
  EXPECT_EQ(seen[0].answered, 0);
}

}  // namespace
}  // namespace fixture_proxy
