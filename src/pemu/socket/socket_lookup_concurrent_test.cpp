// Address-lookup answers reaching the socket: an answer is taken only for the remote it names.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/testing/async_test_util.hpp"
#include "pemu/address_lookup/lookup.hpp"
#include "pemu/socket/socket.hpp"

namespace pemu::socket {
namespace {

// The id depends only on n, so calling this again with the same number gives the same key; the
// test relies on that to name a remote twice without storing it.
pemu_base::PublicKey sl_id(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  b[0] = n;
  b[1] = 0x1c;
  return pemu_base::SecretKey::from_bytes(b).public_key();
}

// A service that answers every lookup with one item naming `named` at `addr`.
struct SlService final : address_lookup::AddressLookup {
  pemu_base::PublicKey named;
  pemu_base::SocketAddr addr;
  SlService(pemu_base::PublicKey n, pemu_base::SocketAddr a) : named(n), addr(a) {}
  std::string debug() const override { return "SlService"; }
  // The requested key is ignored: the answer names `named` whoever was asked for, which lets a
  // case return an item for a different endpoint.
  std::unique_ptr<address_lookup::LookupSource> resolve(const pemu_base::PublicKey&) override {
    struct Once final : address_lookup::LookupSource {
      std::optional<address_lookup::Item> item;
      asio::awaitable<std::optional<std::expected<address_lookup::Item, address_lookup::Error>>> next() override {
        if (!item) co_return std::nullopt;
        auto out = std::move(*item);
        // Moving out of an optional leaves it engaged, so without this reset the next call would
        // yield a moved-from item instead of nullopt.
        item.reset();
        co_return std::expected<address_lookup::Item, address_lookup::Error>(std::move(out));
      }
    };
    auto src = std::make_unique<Once>();
    src->item = address_lookup::Item{pemu_base::EndpointInfo{named, pemu_base::EndpointData({addr})}, "sl", {}};
    return src;
  }
};

TEST(SocketLookup, AnAnswerNamingAnotherEndpointIsNotTakenForTheRemote) {
  auto rt = base::async::testing::make_runtime(2);
  SocketOptions o;
  o.ip = {IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)};
  auto bound = Socket::bind(rt->handle(), std::move(o));
  ASSERT_TRUE(bound.has_value());
  auto& s = **bound;
  const auto a = pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, 4000);
  struct Case {
    std::string name;
    std::uint8_t remote;
    std::uint8_t named;
    bool want_found;
  };
  // Both cases share one socket, so their remotes differ (1 and 2); addresses kept for the first
  // would otherwise upset the second's count of 0.
  const Case cases[] = {{"the remote's own answer", 1, 1, true}, {"an answer for someone else", 2, 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    address_lookup::AddressLookupServices services;
    services.add(std::make_shared<SlService>(sl_id(c.named), a));
    // The EndpointAddr carries an id and no addresses, so the service is the only source of one.
    // In the second case remote 2 is asked for, the item names 3, and the resolve must fail.
    auto r = rt->block_on(s.resolve_remote(pemu_base::EndpointAddr(sl_id(c.remote)), services));
    EXPECT_EQ(r.has_value(), c.want_found);
    EXPECT_EQ(s.remote_addrs(sl_id(c.remote)).size(), c.want_found ? 1u : 0u);
  }
  rt->block_on(s.close_tasks());
}

}  // namespace
}  // namespace pemu::socket
