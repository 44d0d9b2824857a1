// An endpoint behind a router that maps ports: miniupnpd (UPnP IGD and NAT-PMP) in a router namespace of the namespace
// rig, the endpoint in a LAN namespace behind it. The mapped external address becomes one of the endpoint's direct
// addresses and is published through its address lookup services; deactivating the mapping, or closing the endpoint,
// removes it from the router (and, while the endpoint lives, from its addresses). Discovery never leaves the
// namespaces. Needs root, `ip`, `nft` and miniupnpd (package miniupnpd-nftables); skips without them.
#include "pemu/endpoint/builder.hpp"

#include "base/async/testing/async_test_util.hpp"
#include "pemu/testing/endpoint_support.hpp"
#include "pemu/testing/netns.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace pemu {
namespace {

namespace netns = pemu::testing::netns;
using namespace std::chrono_literals;

constexpr const char* kRoleVar = "DC_PMEP_ROLE";
constexpr const char* kProtoVar = "DC_PMEP_PROTO";
constexpr const char* kMiniupnpd = "/usr/sbin/miniupnpd";
// What the router declares as its public address: only a value it reports, never a destination.
constexpr std::array<std::uint8_t, 4> kExternalIp{192, 0, 3, 1};
constexpr const char* kRouterLanIp = "198.18.62.1";
constexpr const char* kClientLanIp = "198.18.62.2";
constexpr const char* kNftTable = "dcpmep";

std::string pm_env(const char* var) {
  const char* v = std::getenv(var);
  return v ? v : "";
}

// Every address the endpoint's lookup services were handed, the latest last.
class RecordingLookup final : public address_lookup::AddressLookup {
 public:
  std::string debug() const override { return "RecordingLookup"; }
  void publish(const pemu_base::EndpointData& data) override {
    std::lock_guard g(mu_);
    last_ = data;
    ++count_;
  }
  std::optional<pemu_base::EndpointData> last() const {
    std::lock_guard g(mu_);
    return last_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<pemu_base::EndpointData> last_;
  std::size_t count_ = 0;
};

template <class Addrs>
std::optional<pemu_base::SocketAddr> pm_external_in(const Addrs& addrs) {
  for (const auto& t : addrs)
    if (auto* s = t.ip(); s && !s->v6 && std::equal(kExternalIp.begin(), kExternalIp.end(), s->ip.begin())) return *s;
  return std::nullopt;
}

// Bounded polling for what another task does (not a timing check).
template <class F>
bool pm_eventually(F done, std::chrono::milliseconds bound = 60s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The LAN side, run as a child inside the LAN namespace. Role "builder": port mapping through the builder's setting;
// the mapping goes with the endpoint's close. Role "deactivate": the test holds the client whose view the socket gets,
// and deactivates it while the endpoint lives. Prints "local <port>", "external <address>" once the external address is
// one of the endpoint's addresses and was published, waits for its standard input to close, then prints "removed" once
// the mapping is gone.
TEST(PortMappingEndpointPeer, Map) {
  const std::string role = pm_env(kRoleVar);
  if (role.empty()) GTEST_SKIP() << "runs only as the LAN side of the port-mapping endpoint test";
  const std::string proto = pm_env(kProtoVar);
  const port_mapping::Config config{.enable_upnp = proto == "upnp", .enable_nat_pmp = proto == "nat-pmp"};
  auto rt = base::async::testing::make_runtime(2);
  std::optional<port_mapping::Client> held;
  auto b = Builder::empty().clear_ip_transports().secret_key(test_support::key(97)).bind_addr("0.0.0.0:0");
  ASSERT_TRUE(b.has_value());
  // No periodic re-read of the direct addresses: only the port mapper's changes (and the bind) move them here.
  Builder builder = Minimal{}.apply(std::move(*b)).direct_addrs_refresh(0ms, 0ms);
  if (role == "builder") {
    builder = std::move(builder).port_mapping(config);
  } else {
    held.emplace(port_mapping::create_client(rt->handle(), config));
    builder = std::move(builder).port_mapper(socket::PortMappingView{
        .update_local_port = [c = *held](std::uint16_t port) mutable { c.update_local_port(port); },
        .procure = [c = *held]() mutable { c.procure_mapping(); },
        .deactivate = [c = *held]() mutable { c.deactivate(); },
        .external = held->watch_external_address(),
    });
  }
  auto ep = std::move(builder).bind(rt->handle());
  ASSERT_TRUE(ep.has_value()) << ep.error().to_string();
  auto lookups = ep->address_lookup();
  ASSERT_TRUE(lookups.has_value());
  auto recorder = std::make_shared<RecordingLookup>();
  lookups->add(recorder);
  std::uint16_t local = 0;
  for (const auto& a : ep->addr().ip_addrs()) local = a.port;
  ASSERT_NE(local, 0);

  auto published_external = [&] {
    auto d = recorder->last();
    return d ? pm_external_in(d->addrs()) : std::nullopt;
  };
  ASSERT_TRUE(pm_eventually([&] { return pm_external_in(ep->addr().addrs()) && published_external(); }))
      << "the external address never became a published direct address through " << proto;
  const auto external = *pm_external_in(ep->addr().addrs());
  EXPECT_EQ(published_external(), external);
  std::printf("local %u\nexternal %s\n", local, external.to_string().c_str());
  std::fflush(stdout);

  char c;
  while (::read(0, &c, 1) > 0) {
  }
  if (held) {
    held->deactivate();
    // The address leaves the endpoint's addresses and a publish without it follows.
    EXPECT_TRUE(pm_eventually([&] { return !pm_external_in(ep->addr().addrs()) && !published_external(); }));
    EXPECT_TRUE(pm_eventually([&] { return !held->watch_external_address().borrow()->has_value(); }));
    std::printf("removed\n");
    std::fflush(stdout);
    rt->block_on(ep->close());
  } else {
    rt->block_on(ep->close());
    // The close removed the mapping before it returned.
    std::printf("removed\n");
    std::fflush(stdout);
  }
}

std::string pm_rules(const std::string& ns) {
  netns::Child nft(ns, {"nft", "list", "table", "inet", kNftTable}, {});
  std::string all;
  while (auto line = nft.line_after("")) all += *line + "\n";
  nft.finish();
  return all;
}

TEST(PortMappingEndpoint, TheMappedAddressIsPublishedAndGoesWithDeactivationOrClose) {
  if (!pm_env(kRoleVar).empty()) GTEST_SKIP() << "a peer process runs only its own part";
  if (auto why = netns::unavailable()) GTEST_SKIP() << *why;
  if (!std::filesystem::exists(kMiniupnpd)) GTEST_SKIP() << "needs miniupnpd (package miniupnpd-nftables)";

  netns::Rig rig("dcpmep");
  const std::string lan = rig.add_namespace("lan");
  const std::string router = rig.add_namespace("rtr");
  const std::string up = rig.add_namespace("up");
  const std::string lan_c = rig.ifname("lanc"), lan_r = rig.ifname("lanr");
  const std::string wan_r = rig.ifname("wanr"), wan_u = rig.ifname("wanu");
  rig.veth(lan, lan_c, router, lan_r);
  rig.veth(router, wan_r, up, wan_u);
  rig.address(lan, lan_c, std::string(kClientLanIp) + "/24");
  rig.address(router, lan_r, std::string(kRouterLanIp) + "/24");
  rig.address(router, wan_r, "198.19.62.2/24");
  rig.address(up, wan_u, "198.19.62.1/24");
  rig.route(lan, {"default", "via", kRouterLanIp});
  rig.route(router, {"default", "via", "198.19.62.1"});
  rig.forwarding(router);
  rig.nft(router, std::string("table inet ") + kNftTable +
                      " {\n"
                      "  chain miniupnpd { }\n"
                      "  chain prerouting_miniupnpd { }\n"
                      "  chain postrouting_miniupnpd { }\n"
                      "  chain forward { type filter hook forward priority 0; policy "
                      "accept; jump miniupnpd; }\n"
                      "  chain prerouting { type nat hook prerouting priority -100; "
                      "policy accept; jump prerouting_miniupnpd; }\n"
                      "  chain postrouting { type nat hook postrouting priority 100; "
                      "policy accept; jump postrouting_miniupnpd; }\n"
                      "}\n");
  ASSERT_TRUE(rig.failed().empty()) << rig.failed();

  char dir_template[] = "/tmp/dcpmep-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  {
    std::ofstream conf(dir / "miniupnpd.conf");
    conf << "ext_ifname=" << wan_r << "\n"
         << "ext_ip=" << int(kExternalIp[0]) << "." << int(kExternalIp[1]) << "." << int(kExternalIp[2]) << "."
         << int(kExternalIp[3]) << "\n"
         << "listening_ip=" << lan_r << "\n"
         << "http_port=0\nenable_natpmp=yes\nenable_upnp=yes\nsecure_mode="
            "yes\nsystem_uptime=no\n"
         << "upnp_table_name=" << kNftTable << "\nupnp_nat_table_name=" << kNftTable << "\n"
         << "upnp_forward_chain=miniupnpd\nupnp_nat_chain=prerouting_miniupnpd\n"
         << "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
         << "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07c\n"
         << "allow 1024-65535 198.18.62.0/24 1024-65535\n"
         << "deny 0-65535 0.0.0.0/0 0-65535\n";
  }
  {
    netns::Child daemon(router,
                        {"sh", "-c",
                         "exec " + std::string(kMiniupnpd) + " -d -f " + (dir / "miniupnpd.conf").string() + " -P " +
                             (dir / "miniupnpd.pid").string() + " 2>&1"},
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

    struct Case {
      const char* proto;
      const char* role;
    };
    for (const Case c : {Case{"upnp", "builder"}, Case{"nat-pmp", "builder"}, Case{"upnp", "deactivate"},
                         Case{"nat-pmp", "deactivate"}}) {
      SCOPED_TRACE(std::string(c.proto) + " " + c.role);
      netns::Child peer(lan, {"self", "--gtest_filter=PortMappingEndpointPeer.Map"},
                        {std::string(kRoleVar) + "=" + c.role, std::string(kProtoVar) + "=" + c.proto});
      ASSERT_TRUE(peer.started());
      const auto local = peer.line_after("local ", 90s);
      ASSERT_TRUE(local) << "the LAN side gave no local port";
      const auto external = peer.line_after("external ", 90s);
      ASSERT_TRUE(external) << "the LAN side never published the external address";
      EXPECT_EQ(*external, "192.0.3.1:" + *local);
      const std::string mapped = pm_rules(router);
      EXPECT_NE(mapped.find(std::string(kClientLanIp) + ":" + *local), std::string::npos) << mapped;
      // Standard input closes: the LAN side deactivates or closes.
      EXPECT_EQ(peer.finish(), 0);
      EXPECT_TRUE(peer.line_after("removed", 60s).has_value());
      // The router answered the removal before the LAN side said so; the listing may still lag it a little.
      std::string after = pm_rules(router);
      for (int i = 0; i < 300 && after.find(std::string(kClientLanIp) + ":" + *local) != std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        after = pm_rules(router);
      }
      EXPECT_EQ(after.find(std::string(kClientLanIp) + ":" + *local), std::string::npos) << after;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pemu
