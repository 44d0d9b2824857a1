// An endpoint inside a network namespace the test makes, following its interfaces: deleting an address is a
// major change that rebinds the sockets, resets the resolver and publishes the direct addresses again without
// it. Needs root, `ip` and `nft` (the namespace rig); skips without them.
#include "pemu/endpoint/builder.hpp"

#include "base/async/testing/async_test_util.hpp"
#include "pemu/testing/endpoint_support.hpp"
#include "pemu/testing/netns.hpp"
#include "pemu_dns/resolver.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

namespace pemu {
namespace {

namespace netns = pemu::testing::netns;

bool lc_has(const pemu_base::EndpointAddr& a, std::array<std::uint8_t, 4> ip) {
  for (const auto& t : a.addrs())
    if (auto* s = t.ip(); s && !s->v6 && std::equal(ip.begin(), ip.end(), s->ip.begin())) return true;
  return false;
}

TEST(NetnsLinkChange, AnAddressDeletedRebindsResetsTheResolverAndRepublishes) {
  if (auto why = netns::unavailable()) GTEST_SKIP() << *why;
  netns::Rig rig("dclink");
  const std::string a = rig.add_namespace("a"), b = rig.add_namespace("b");
  const std::string ia = rig.ifname("a"), ib = rig.ifname("b");
  rig.veth(a, ia, b, ib);
  rig.address(a, ia, "198.18.41.1/24");
  rig.address(a, ia, "198.18.41.3/24");
  rig.address(b, ib, "198.18.41.2/24");
  rig.route(a, {"default", "via", "198.18.41.2"});
  ASSERT_TRUE(rig.failed().empty()) << rig.failed();
  // One worker, moved into the namespace before anything is made: the sockets, the monitor and every rebind
  // are the namespace's.
  auto rt = base::async::testing::make_runtime(1);
  auto ep = rt->block_on([](base::async::RuntimeHandle h, std::string ns) -> asio::awaitable<std::optional<Endpoint>> {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) co_return std::nullopt;
    ::close(fd);
    auto b = Builder::empty().clear_ip_transports().secret_key(test_support::key(91)).bind_addr("0.0.0.0:0");
    if (!b) co_return std::nullopt;
    auto bound = Minimal{}.apply(std::move(*b)).bind(h);
    if (!bound) co_return std::nullopt;
    co_return std::move(*bound);
  }(rt->handle(), a));
  ASSERT_TRUE(ep);
  // Both addresses are direct addresses once the first re-probe ran.
  for (int i = 0; i < 60000 && !lc_has(ep->addr(), {198, 18, 41, 3}); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(lc_has(ep->addr(), {198, 18, 41, 3}));
  EXPECT_TRUE(lc_has(ep->addr(), {198, 18, 41, 1}));
  const auto resets = ep->dns_resolver().resets();
  EXPECT_EQ(ep->socket_rebinds(), 0u);

  ASSERT_EQ(netns::run({"ip", "netns", "exec", a, "ip", "addr", "del", "198.18.41.3/24", "dev", ia}), 0);
  for (int i = 0; i < 60000 && (lc_has(ep->addr(), {198, 18, 41, 3}) || ep->socket_rebinds() == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(lc_has(ep->addr(), {198, 18, 41, 3}));
  EXPECT_TRUE(lc_has(ep->addr(), {198, 18, 41, 1}));
  EXPECT_GE(ep->socket_rebinds(), 1u);
  EXPECT_GT(ep->dns_resolver().resets(), resets);
  rt->block_on(ep->close());
}

}  // namespace
}  // namespace pemu
