// Lookups from eight tasks at once through one packet relay client (one curl multi handle on its strand).
#include "pemu/address_lookup/packet.hpp"

#include "base/async/testing/async_test_util.hpp"
#include "fixture_packet_relay.hpp"
#include "pemu/testing/static_dns.hpp"
#include "pemu_dns/txt_attrs.hpp"

#include <gtest/gtest.h>

namespace pemu::address_lookup {
namespace {

// Publishes eight signed records to a local fixture relay, then starts eight tasks that each look
// up all of them three times through copies of one client. pkc_lookups counts the answers that
// match, and the test compares the counts with the resolver metrics and the relay's own GET
// counter.
pemu_base::SecretKey pkc_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b;
  b.fill(fill);
  return pemu_base::SecretKey::from_bytes(b);
}

asio::awaitable<int> pkc_lookups(AddressLookupServices reg, std::vector<pemu_base::EndpointInfo> infos, int rounds) {
  int found = 0;
  for (int i = 0; i < rounds; ++i) {
    for (const auto& info : infos) {
      auto stream = reg.resolve(info.endpoint_id);
      for (;;) {
        auto asking = stream.next();
        auto v = co_await std::move(asking);
        if (!v) break;
        // Errors and items that differ from the published info add nothing, so either one shows up
        // as a total that is too low.
        if (const Item* item = std::get_if<Item>(&*v); item && item->endpoint_info == info) ++found;
      }
    }
  }
  co_return found;
}

TEST(PacketConcurrent, EightTasksShareOneClient) {
  auto rt = base::async::testing::make_runtime(4);
  auto identity = fixture_relay::create_identity({"packet.test"});
  ASSERT_TRUE(identity.has_value());
  auto relay = fixture_packet_relay::Server::start(fixture_packet_relay::Options{.tls = *identity});
  ASSERT_TRUE(relay.has_value());
  auto table = std::make_shared<pemu::testing::StaticDnsTable>();
  // Maps the certificate's name to loopback, so the client reaches the local server under the name
  // it expects in TLS.
  table->names["packet.test"] = {pemu::testing::loopback_v4()};
  auto client = PacketRelayClient::with_proxy(rt->handle(), (*relay)->url("packet.test"),
                                              pemu_base::CaTlsConfig::only_roots({identity->ca.cert_der}),
                                              pemu::testing::static_dns(table), std::nullopt);
  ASSERT_TRUE(client.has_value());

  std::vector<pemu_base::EndpointInfo> infos;
  // The fill byte gives each endpoint its own key, and k also goes into its relay URL, so a
  // mixed-up answer fails the comparison.
  for (std::uint8_t k = 1; k <= 8; ++k) {
    const auto key = pkc_key(k);
    pemu_base::EndpointInfo info{key.public_key(),
                                 pemu_base::EndpointData(std::vector<pemu_base::TransportAddr>{
                                     *pemu_base::RelayUrl::parse("https://r" + std::to_string(k) + ".test/")})};
    auto packet = pemu_dns::to_signed_packet(info, key, 30);
    ASSERT_TRUE(packet.has_value());
    // Each upload is finished before the lookups start, so no task can ask for a record that is
    // not there yet.
    ASSERT_TRUE(rt->block_on(client->publish(*packet)).has_value());
    infos.push_back(info);
  }
  AddressLookupServices reg;
  reg.add_boxed(std::make_shared<PacketResolver>(*client));
  constexpr int kRounds = 3;
  std::vector<base::async::JoinHandle<int>> tasks;
  for (int t = 0; t < 8; ++t) tasks.push_back(rt->spawn(pkc_lookups(reg, infos, kRounds)));
  for (auto& t : tasks) {
    auto r = rt->block_on(t.join());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, kRounds * 8);
  }
  // 8 tasks times 8 ids times 3 rounds is 192 lookups. The relay must count as many GETs, so
  // answers may not be cached or merged.
  EXPECT_EQ(reg.metrics()->resolve_results("packet"), 8u * 8u * kRounds);
  EXPECT_EQ((*relay)->counters().gets, 8u * 8u * kRounds);
}

}  // namespace
}  // namespace pemu::address_lookup
