// The client against a real router: miniupnpd (UPnP IGD and NAT-PMP) in a router namespace of the namespace
// rig, the client in a LAN namespace behind it, for each protocol in turn: the mapping appears in the router's
// NAT rules, the external address reaches the watch, and deactivation removes the mapping. Discovery never leaves
// the namespaces: SSDP is multicast on the LAN link and NAT-PMP goes to the LAN namespace's default gateway. Needs
// root, `ip`, `nft` and miniupnpd (package miniupnpd-nftables); skips without them.
#include "pemu/port_mapping/client.hpp"

#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"
#include "pemu/testing/netns.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace pemu::port_mapping {
namespace {

namespace netns = pemu::testing::netns;
using namespace std::chrono_literals;
using External = std::optional<pemu_base::SocketAddr>;

constexpr const char* kRouterRoleVar = "DC_PORTMAP_ROLE";
constexpr const char* kRouterProtoVar = "DC_PORTMAP_PROTO";
constexpr const char* kMiniupnpd = "/usr/sbin/miniupnpd";
// What the router declares as its public address. It is only a value the router reports and the client
// publishes: nothing is sent to it, and the router's WAN link ends in a namespace of the test.
constexpr const char* kRouterExternalIp = "192.0.3.1";
constexpr const char* kRouterLanIp = "198.18.61.1";
constexpr const char* kClientLanIp = "198.18.61.2";
constexpr const char* kNftTable = "dcupnp";

std::string router_role() {
  const char* r = std::getenv(kRouterRoleVar);
  return r ? r : "";
}

// Waits (bounded against a lost router, not a timing check) until the watched address satisfies `want`.
External await_external(base::async::Runtime& rt, base::async::WatchReceiver<External> watch, bool want_some) {
  auto until = [](base::async::WatchReceiver<External> w, bool some) -> asio::awaitable<External> {
    for (;;) {
      {
        auto v = w.borrow_and_update();
        if (v->has_value() == some) co_return *v;
      }
      auto changed = w.changed();
      auto r = co_await std::move(changed);
      if (!r) co_return std::nullopt;
    }
  };
  auto bounded = [&until](base::async::WatchReceiver<External> w, bool some) -> asio::awaitable<External> {
    auto op = until(std::move(w), some);
    auto waiting = base::async::timeout(base::async::steady_clock(), 20s, std::move(op));
    auto r = co_await std::move(waiting);
    co_return r ? *r : External{};
  };
  return rt.block_on(bounded(std::move(watch), want_some));
}

// The LAN side, run as a child inside the LAN namespace: maps a bound UDP port through one protocol, prints
// "local <port>" and "external <address>", waits for its standard input to close, deactivates and prints
// "removed" once the address is empty again.
TEST(PortMappingRouterPeer, Map) {
  if (router_role() != "map") GTEST_SKIP() << "runs only as the LAN side of the router test";
  const char* proto_var = std::getenv(kRouterProtoVar);
  ASSERT_NE(proto_var, nullptr) << kRouterProtoVar << " names the protocol";
  const std::string proto = proto_var;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  socklen_t len = sizeof any;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len), 0);
  const std::uint16_t port = ntohs(any.sin_port);

  auto rt = base::async::Runtime::multi_thread({.name = "portmap", .worker_threads = 1});
  ASSERT_TRUE(rt.has_value());
  auto client = create_client((*rt)->handle(), Config{.enable_upnp = proto == "upnp", .enable_nat_pmp = proto == "nat-pmp"});
  client.update_local_port(port);
  const External got = await_external(**rt, client.watch_external_address(), true);
  ASSERT_TRUE(got.has_value()) << "no external address through " << proto;
  std::printf("local %u\nexternal %s\n", port, got->to_string().c_str());
  std::fflush(stdout);

  char c;
  while (::read(0, &c, 1) > 0) {
  }
  client.deactivate();
  const External after = await_external(**rt, client.watch_external_address(), false);
  EXPECT_FALSE(after.has_value());
  std::printf("removed\n");
  std::fflush(stdout);
  ::close(fd);
}

// The router's NAT rules as `nft` lists them.
std::string router_rules(const std::string& ns) {
  netns::Child nft(ns, {"nft", "list", "table", "inet", kNftTable}, {});
  std::string all;
  while (auto line = nft.line_after("")) all += *line + "\n";
  nft.finish();
  return all;
}

TEST(PortMappingRouter, EachProtocolMapsReportsTheExternalAddressAndDeactivationRemoves) {
  if (!router_role().empty()) GTEST_SKIP() << "a peer process runs only its own part";
  if (auto why = netns::unavailable()) GTEST_SKIP() << *why;
  if (!std::filesystem::exists(kMiniupnpd)) GTEST_SKIP() << "needs miniupnpd (package miniupnpd-nftables)";

  netns::Rig rig("dcupnp");
  const std::string lan = rig.add_namespace("lan");
  const std::string router = rig.add_namespace("rtr");
  const std::string up = rig.add_namespace("up");
  const std::string lan_c = rig.ifname("lanc"), lan_r = rig.ifname("lanr");
  const std::string wan_r = rig.ifname("wanr"), wan_u = rig.ifname("wanu");
  rig.veth(lan, lan_c, router, lan_r);
  rig.veth(router, wan_r, up, wan_u);
  rig.address(lan, lan_c, std::string(kClientLanIp) + "/24");
  rig.address(router, lan_r, std::string(kRouterLanIp) + "/24");
  rig.address(router, wan_r, "198.19.61.2/24");
  rig.address(up, wan_u, "198.19.61.1/24");
  rig.route(lan, {"default", "via", kRouterLanIp});
  rig.route(router, {"default", "via", "198.19.61.1"});
  rig.forwarding(router);
  // The chains miniupnpd fills: its forward rules and its DNAT (prerouting) and SNAT (postrouting) rules.
  rig.nft(router, std::string("table inet ") + kNftTable + " {\n"
                  "  chain miniupnpd { }\n"
                  "  chain prerouting_miniupnpd { }\n"
                  "  chain postrouting_miniupnpd { }\n"
                  "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
                  "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
                  "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
                  "}\n");
  ASSERT_TRUE(rig.failed().empty()) << rig.failed();

  char dir_template[] = "/tmp/dcupnp-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  {
    std::ofstream conf(dir / "miniupnpd.conf");
    conf << "ext_ifname=" << wan_r << "\n"
         << "ext_ip=" << kRouterExternalIp << "\n"
         << "listening_ip=" << lan_r << "\n"
         << "http_port=0\nenable_natpmp=yes\nenable_upnp=yes\nsecure_mode=yes\nsystem_uptime=no\n"
         << "upnp_table_name=" << kNftTable << "\nupnp_nat_table_name=" << kNftTable << "\n"
         << "upnp_forward_chain=miniupnpd\nupnp_nat_chain=prerouting_miniupnpd\n"
         << "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
         << "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
         << "allow 1024-65535 198.18.61.0/24 1024-65535\n"
         << "deny 0-65535 0.0.0.0/0 0-65535\n";
  }
  {
    netns::Child daemon(router, {"sh", "-c", "exec " + std::string(kMiniupnpd) + " -d -f " + (dir / "miniupnpd.conf").string() +
                                              " -P " + (dir / "miniupnpd.pid").string() + " 2>&1"},
                        {});
    ASSERT_TRUE(daemon.started());
    std::string seen;
    bool ready = false;
    while (auto line = daemon.line_after("", 30s)) {
      seen += *line + "\n";
      if (line->find("Listening for NAT-PMP") != std::string::npos) {
        ready = true;
        break;
      }
    }
    ASSERT_TRUE(ready) << "miniupnpd did not start:\n" << seen;

    for (const std::string proto : {"upnp", "nat-pmp"}) {
      SCOPED_TRACE(proto);
      netns::Child peer(lan, {"self", "--gtest_filter=PortMappingRouterPeer.Map"},
                        {std::string(kRouterRoleVar) + "=map", std::string(kRouterProtoVar) + "=" + proto});
      ASSERT_TRUE(peer.started());
      const auto local = peer.line_after("local ", 60s);
      ASSERT_TRUE(local) << "the LAN side gave no local port";
      const auto external = peer.line_after("external ", 60s);
      ASSERT_TRUE(external) << "the LAN side saw no external address";
      EXPECT_EQ(*external, std::string(kRouterExternalIp) + ":" + *local);
      // The router forwards the public port to the LAN side's socket.
      const std::string mapped = router_rules(router);
      EXPECT_NE(mapped.find("dport " + *local), std::string::npos) << mapped;
      EXPECT_NE(mapped.find(std::string(kClientLanIp) + ":" + *local), std::string::npos) << mapped;
      // Deactivation removes it.
      EXPECT_EQ(peer.finish(), 0);
      EXPECT_TRUE(peer.line_after("removed", 60s).has_value());
      const std::string after = router_rules(router);
      EXPECT_EQ(after.find(std::string(kClientLanIp) + ":" + *local), std::string::npos) << after;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pemu::port_mapping
