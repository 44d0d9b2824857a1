// The split client with its halves on two tasks of a multi-thread run time, over TLS: one sends datagrams while
// the other receives their echoes (and the relay's ping) at the same time.
#include "pemu_relay/client/builder.hpp"

#include <gtest/gtest.h>

#include "base/async/testing/async_test_util.hpp"
#include "pemu_relay/testing/keys.hpp"
#include "pemu_relay/testing/relay_rig.hpp"

namespace pemu::relay::client {
namespace {

constexpr int kSplitCount = 300;

asio::awaitable<void> sp_send(ClientSink* sink) {
  for (int i = 0; i < kSplitCount; ++i) {
    ClientDatagrams d;
    d.dst_endpoint_id = relay::testing::endpoint_id(2);
    d.datagrams.contents = SharedBytes(std::vector<std::uint8_t>(1200, static_cast<std::uint8_t>(i)));
    auto ready = co_await sink->ready();
    EXPECT_TRUE(ready.has_value());
    EXPECT_TRUE(sink->start_send(std::move(d)).has_value());
    // A flush every few messages, as a batching sender does.
    if (i % 3 == 2 || i + 1 == kSplitCount) {
      auto f = co_await sink->flush();
      EXPECT_TRUE(f.has_value());
    }
  }
}

asio::awaitable<void> sp_receive(ClientStream* stream, std::shared_ptr<std::vector<int>> got) {
  while (got->size() < static_cast<std::size_t>(kSplitCount)) {
    auto m = co_await stream->next();
    if (!m || !*m) {
      ADD_FAILURE() << "stream ended early";
      co_return;
    }
    if (auto* d = std::get_if<RelayDatagrams>(&**m)) got->push_back(d->datagrams.contents.span()[0]);
  }
}

asio::awaitable<std::expected<Client, ConnectError>> sp_connect(const ClientBuilder* b) { co_return co_await b->connect(); }

TEST(SplitClient, HalvesRunAtOnceOnTwoTasks) {
  auto rt = base::async::testing::make_runtime(4);
  const auto dir = std::string(DC_TESTDATA_DIR) + "/tls/";
  relay::testing::RigScript s;
  s.tls = TlsServerConfig::make(relay::testing::read_file(dir + "server.pem"), relay::testing::read_file(dir + "server.key")).value();
  s.ping_after_confirm = true;
  relay::testing::Rig rig(rt->handle(), s);
  auto resolver = pemu_dns::DnsResolver::builder().use_system_config(false).fallback_mode(std::nullopt).build();
  ClientBuilder b(pemu_base::RelayUrl::parse("https://127.0.0.1:" + std::to_string(rig.port()) + "/").value(),
                  relay::testing::signing_key(8), resolver);
  b.tls_client_config(
      TlsClientConfig::make(pemu_base::CaTlsConfig::only_roots({relay::testing::read_file(dir + "ca.der")})).value());
  auto client = rt->block_on(sp_connect(&b));
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  auto halves = std::move(*client).split();
  auto got = std::make_shared<std::vector<int>>();
  auto receiving = rt->spawn(sp_receive(&halves.first, got));
  auto sending = rt->spawn(sp_send(&halves.second));
  auto both = [&]() -> asio::awaitable<void> {
    (void)co_await sending.join();
    (void)co_await receiving.join();
  };
  rt->block_on(both());
  ASSERT_EQ(got->size(), static_cast<std::size_t>(kSplitCount));
  for (int i = 0; i < kSplitCount; ++i) EXPECT_EQ((*got)[i], i % 256);
  // The pong went out before the first echo was read; one more round trip puts it behind us at the relay.
  auto last = [&]() -> asio::awaitable<void> {
    ClientDatagrams d;
    d.dst_endpoint_id = relay::testing::endpoint_id(2);
    d.datagrams.contents = SharedBytes(std::vector<std::uint8_t>(10, 1));
    EXPECT_TRUE(halves.second.start_send(std::move(d)).has_value());
    auto f = co_await halves.second.flush();
    EXPECT_TRUE(f.has_value());
    auto m = co_await halves.first.next();
    EXPECT_TRUE(m.has_value() && m->has_value());
  };
  rt->block_on(last());
  EXPECT_TRUE(rig.record().pong_seen);
}

}  // namespace
}  // namespace pemu::relay::client
