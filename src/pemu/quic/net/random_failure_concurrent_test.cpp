// The endpoint when the random source fails: a dial that needs connection ids fails with an error, and a
// random failure inside the QUIC library's callbacks fails that connection (the library's callback
// failure, reported as an internal error) instead of ending the process.
#include "pemu/quic/net/endpoint.hpp"

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "base/testing/random_sources.hpp"

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <memory>

namespace pemu::quic::net {
namespace {

// A bound on waits that a working endpoint ends much sooner; it only keeps a broken one from hanging the run.
constexpr std::chrono::seconds kRandomWatchdog{60};

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<Bytes> alpn_a() { return {bytes("pemu/a/1")}; }

base::crypto::ed25519::Seed key_seed(std::uint8_t n) {
  std::array<std::uint8_t, 32> s;
  s.fill(n);
  return base::crypto::ed25519::Seed(s);
}

RemoteId public_key_of(std::uint8_t n) { return base::crypto::ed25519::SigningKey::from_seed(key_seed(n).bytes()).public_key(); }

std::unique_ptr<base::async::Runtime> runtime(std::size_t workers) {
  auto r = base::async::Runtime::multi_thread({.worker_threads = workers});
  EXPECT_TRUE(r);
  return r ? std::move(*r) : nullptr;
}

std::unique_ptr<QuicEndpoint> start_endpoint(base::async::Runtime& rt, std::uint8_t key, std::vector<Bytes> alpns) {
  auto socket = bind_udp(ipv4_addr(127, 0, 0, 1, 0));
  EXPECT_TRUE(socket);
  EndpointConfig config;
  config.key = key_seed(key);
  config.alpns = std::move(alpns);
  auto ep = QuicEndpoint::start(rt.handle(), std::move(*socket), std::move(config));
  EXPECT_TRUE(ep);
  return std::move(*ep);
}

// A failing random source on the one worker thread of `rt`, for the life of this object: everything the
// endpoints of `rt` run (their receive tasks and connection drivers) finds no random bytes.
class FailingOnWorker {
 public:
  explicit FailingOnWorker(base::async::Runtime& rt) : rt_(rt) {
    rt_.block_on([](std::unique_ptr<base::testing::ScopedFailing>& s) -> asio::awaitable<void> {
      s = std::make_unique<base::testing::ScopedFailing>();
      co_return;
    }(source_));
  }
  ~FailingOnWorker() {
    rt_.block_on([](std::unique_ptr<base::testing::ScopedFailing>& s) -> asio::awaitable<void> {
      s.reset();  // on the thread it was made on
      co_return;
    }(source_));
  }

 private:
  base::async::Runtime& rt_;
  std::unique_ptr<base::testing::ScopedFailing> source_;
};

TEST(RandomFailure, ADialWithoutRandomBytesFailsWithAnError) {
  auto rt = runtime(2);
  auto server = start_endpoint(*rt, 1, alpn_a());
  auto client = start_endpoint(*rt, 2, {});
  {
    base::testing::ScopedFailing failing;  // this thread's: where connect makes the connection ids
    auto conn = client->connect(server->local_addr(), public_key_of(1), alpn_a());
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error(), ConnectError::CidsExhausted);
  }
  rt->block_on([&]() -> asio::awaitable<void> {
    co_await client->close(0, {});
    co_await server->close(0, {});
  }());
}

// Each side in turn runs on a run time whose thread has no random bytes; the other side's is sound. The
// connection fails on the side without them (the library asks for new connection ids as its handshake completes).
TEST(RandomFailure, AFailureInsideTheLibraryFailsTheConnectionNotTheProcess) {
  for (const bool dialler_fails : {true, false}) {
    SCOPED_TRACE(dialler_fails ? "the dialler fails" : "the acceptor fails");
    auto sound = runtime(2);
    auto broken = runtime(1);
    auto server = start_endpoint(dialler_fails ? *sound : *broken, 1, alpn_a());
    auto client = start_endpoint(dialler_fails ? *broken : *sound, 2, {});
    {
      FailingOnWorker failing(*broken);
      sound->block_on([&]() -> asio::awaitable<void> {
        auto conn = client->connect(server->local_addr(), public_key_of(1), alpn_a());
        EXPECT_TRUE(conn);
        if (!conn) co_return;
        auto in = co_await server->accept();
        EXPECT_TRUE(in);
        if (!in) co_return;
        auto accepted = in->accept();
        EXPECT_TRUE(accepted);
        if (!accepted) co_return;
        // The failing side's connection ends with the library's callback failure, whenever in the handshake
        // the library asked for the bytes (a side may count its handshake as done just before).
        QuicConnection& failing_side = dialler_fails ? **conn : **accepted;
        std::optional<ConnectionError> seen;
        auto ended = [&]() -> asio::awaitable<void> { seen = co_await failing_side.closed(); };
        auto waiting = ended();
        auto watchdog = base::async::steady_clock().sleep(kRandomWatchdog);
        const int winner = co_await base::async::testing::first_of(std::move(waiting), std::move(watchdog));
        EXPECT_EQ(winner, 0) << "the connection did not end";
        if (!seen) co_return;
        EXPECT_EQ(seen->kind(), ConnectionErrorKind::TransportError);
        EXPECT_EQ(seen->code, VarInt{NGTCP2_INTERNAL_ERROR});
      }());
      sound->block_on([&]() -> asio::awaitable<void> {
        co_await client->close(0, {});
        co_await server->close(0, {});
      }());
    }
  }
}

}  // namespace
}  // namespace pemu::quic::net
