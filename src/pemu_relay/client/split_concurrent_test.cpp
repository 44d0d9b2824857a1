// The split client with its halves on two tasks of a multi-thread run time, over TLS to the test relay: one sends
// datagrams to its own endpoint id while the other receives them back at the same time.
#include "pemu_relay/client/builder.hpp"

#include <gtest/gtest.h>

#include "base/async/testing/async_test_util.hpp"
#include "fixture_relay.hpp"
#include "pemu_relay/testing/keys.hpp"

namespace pemu::relay::client {
namespace {

constexpr int kSplitCount = 300;

ClientDatagrams sp_datagram(int i) {
  ClientDatagrams d;
  d.dst_endpoint_id = relay::testing::endpoint_id(8);  // our own id: the relay sends it back
  d.datagrams.contents = SharedBytes(std::vector<std::uint8_t>(1200, static_cast<std::uint8_t>(i)));
  return d;
}

asio::awaitable<void> sp_send(ClientSink* sink) {
  for (int i = 0; i < kSplitCount; ++i) {
    auto ready = co_await sink->ready();
    EXPECT_TRUE(ready.has_value());
    EXPECT_TRUE(sink->start_send(sp_datagram(i)).has_value());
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
  fixture_relay::Options o;
  o.tls = fixture_relay::create_identity({"127.0.0.1"}).value();
  auto srv = fixture_relay::Server::start(o).value();
  auto resolver = pemu_dns::DnsResolver::builder().use_system_config(false).fallback_mode(std::nullopt).build();
  ClientBuilder b(pemu_base::RelayUrl::parse(srv->relay_url("127.0.0.1")).value(), relay::testing::signing_key(8),
                  resolver);
  b.tls_client_config(TlsClientConfig::make(pemu_base::CaTlsConfig::only_roots({srv->ca_der()})).value());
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
  EXPECT_EQ(srv->counters().datagrams_forwarded, static_cast<std::uint64_t>(kSplitCount));
}

}  // namespace
}  // namespace pemu::relay::client
