// The address-discovery stage behind a NAT: three address-discovery servers in a middle namespace, the endpoint
// in a namespace of its own behind a masquerading router. A port-keeping masquerade shows the router's address
// with the endpoint's own port from every relay (no variation by destination); "fully-random" gives each relay
// another port (variation). The test re-runs its own binary as the relays and as the endpoint (NatPeer.*, which
// run only when started that way). It needs root, `ip` and `nft`, and skips without them; nothing it sends leaves
// the namespaces.
#include "base/async/testing/async_test_util.hpp"
#include "pemu/net_report/qad_probes.hpp"
#include "pemu/quic/net/adapter.hpp"
#include "pemu/testing/netns.hpp"
#include "pemu/testing/static_dns.hpp"
#include "qad_server.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace pemu::net_report {
namespace {

// The role variable splits the binary in two: when it is empty the NatPeer tests skip, and when it
// is set the NatMapping tests skip, so a child cannot start children of its own.
constexpr const char* kNatRoleVar = "DC_NAT_PEER";
constexpr const char* kNatIdDirVar = "DC_NAT_ID_DIR";
// The same three addresses are the listening addresses, the names the identity is made for and the
// hosts of the relay URLs, so they must change together.
const char* const kRelayIps[] = {"198.19.0.10", "198.19.0.11", "198.19.0.12"};
constexpr std::uint16_t kQadPort = 7842;

// An unset variable becomes the empty string, since building a std::string from a null pointer is
// undefined.
std::string nat_role() {
  const char* r = std::getenv(kNatRoleVar);
  return r ? r : "";
}

std::vector<std::string> relay_names() { return {kRelayIps[0], kRelayIps[1], kRelayIps[2]}; }

// Serves address discovery on the three relay addresses until its standard input ends.
TEST(NatPeer, Relays) {
  if (nat_role() != "relays") GTEST_SKIP() << "runs only as the relays of the NAT test";
  // run_behind_nat prepares the identity in this directory before it starts either peer, so the
  // relays present a certificate chain whose CA the endpoint can load from the same place.
  auto id = fixture_relay::load_or_create_identity(std::getenv(kNatIdDirVar), relay_names());
  ASSERT_TRUE(id) << id.error();
  // Holds the servers until the body ends; dropping one earlier would leave its address without an
  // answer.
  std::vector<std::unique_ptr<fixture_relay::QadServer>> servers;
  for (const char* ip : kRelayIps) {
    auto s = fixture_relay::QadServer::start({.listen_ip = ip, .port = kQadPort, .identity = *id});
    ASSERT_TRUE(s) << s.error();
    servers.push_back(std::move(*s));
  }
  // Printed only once all three servers have started, because the parent starts the endpoint on
  // this line. The flush matters: output that does not go to a terminal is buffered, and the
  // process is about to block on its input.
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

// Probes the three relays over IPv4 and says what the report makes of their answers.
TEST(NatPeer, Endpoint) {
  if (nat_role() != "endpoint") GTEST_SKIP() << "runs only as the endpoint of the NAT test";
  auto id = fixture_relay::load_or_create_identity(std::getenv(kNatIdDirVar), relay_names());
  ASSERT_TRUE(id) << id.error();
  auto rt = base::async::testing::make_runtime(2);
  // Port 0 lets the kernel choose. The chosen port is read back before the socket is moved into
  // the endpoint, since the port-keeping test compares it with the port the relays saw.
  auto socket = quic::bind_udp(quic::ipv4_addr(0, 0, 0, 0, 0));
  ASSERT_TRUE(socket);
  const std::uint16_t local_port = (*socket)->local_addr().port;
  quic::net::EndpointConfig config;
  config.key = base::crypto::ed25519::Seed(std::array<std::uint8_t, 32>{5});
  auto ep = quic::net::bind_endpoint(rt->handle(), std::move(*socket), std::move(config), {});
  ASSERT_TRUE(ep);
  std::vector<relay::RelayConfig> relays;
  for (const char* ip : kRelayIps) {
    relays.push_back({*pemu_base::RelayUrl::parse(std::string("https://") + ip + "/"), relay::RelayQuicConfig{kQadPort},
                      {}});
  }
  // The only roots are the CA of the shared identity, so the relays' certificates must chain to
  // it. The relay URLs hold IP literals, which is why an empty static DNS table is enough.
  QadStage stage{.probe = run_probe,
                 .rt = rt->handle(),
                 .clock = nullptr,
                 .quic_client = QuicClient(*ep, pemu_base::CaTlsConfig::only_roots({id->ca.cert_der})),
                 .relay_map = relay::RelayMap(std::move(relays)),
                 .resolver = pemu::testing::static_dns(std::make_shared<pemu::testing::StaticDnsTable>()),
                 .conns = {}};
  auto reports = rt->block_on(spawn_qad_probes(stage, true, false, true, base::async::CancellationToken(), 3));
  Report r;
  for (auto& p : reports) r.update(std::move(p));
  const auto& v = r.mapping_varies_by_dest_ipv4;
  // The prefixes of these four lines are a protocol with run_behind_nat, which looks for them in
  // this order; change both sides together.
  std::printf("local: %u\n", local_port);
  std::printf("reports: %zu\n", reports.size());
  std::printf("global: %s\n", r.global_v4 ? r.global_v4->to_string().c_str() : "none");
  std::printf("varies: %s\n", !v ? "unknown" : *v ? "true" : "false");
  std::fflush(stdout);
  // The held connections go first, then the endpoint closes, and the wait lets it finish while the
  // runtime still exists.
  stage.conns.clear();
  ep->close(0, {});
  rt->block_on(ep->wait_idle());
}

// The endpoint's printed values as text, with "?" for a line that did not come, so a missing line
// shows up as a failed comparison.
struct NatOutcome {
  std::string local, reports, global, varies;
};

// The three namespaces, the router's rules (`masquerade` with `flags`), the relays, one endpoint run.
std::optional<NatOutcome> run_behind_nat(const std::string& tag, const std::string& flags, std::string& why) {
  // `why` has to be checked even when an outcome comes back: a missing outcome explains itself
  // there, but so does an endpoint that exits with an error after its lines were read.
  pemu::testing::netns::Rig rig(tag);
  const std::string client = rig.add_namespace("cl");
  const std::string router = rig.add_namespace("rt");
  const std::string middle = rig.add_namespace("mid");
  const std::string cl_lan = rig.ifname("cl"), rt_lan = rig.ifname("rtl"), rt_up = rig.ifname("rtu"),
                    mid_if = rig.ifname("mid");
  rig.veth(client, cl_lan, router, rt_lan);
  rig.veth(router, rt_up, middle, mid_if);
  rig.address(client, cl_lan, "198.18.1.2/24");
  rig.address(router, rt_lan, "198.18.1.1/24");
  rig.address(router, rt_up, "198.19.0.1/24");
  rig.address(middle, mid_if, "198.19.0.2/24");
  for (const char* ip : kRelayIps) rig.address(middle, mid_if, std::string(ip) + "/32");
  rig.route(client, {"default", "via", "198.18.1.1"});
  rig.forwarding(router);
  rig.forwarding(middle);
  // Masquerading applies to packets leaving by the upstream interface. The filter drops new flows
  // that arrive there, so only replies to flows the client opened come back in. With empty `flags`
  // the rule is a plain masquerade.
  rig.nft(router, "table ip nat {\n"
                  "  chain postrouting { type nat hook postrouting priority 100; oifname \"" + rt_up + "\" masquerade " +
                      flags + "; }\n"
                  "}\n"
                  "table inet filter {\n"
                  "  chain input { type filter hook input priority 0; iifname \"" + rt_up + "\" ct state new drop; }\n"
                  "  chain forward { type filter hook forward priority 0; iifname \"" + rt_up +
                      "\" ct state new drop; }\n"
                  "}\n");
  // The setup calls above are not checked one by one; the rig gathers their failures, and this
  // single check must come before any child starts.
  if (!rig.failed().empty()) {
    why = rig.failed();
    return std::nullopt;
  }
  // Tag and process id keep concurrent runs apart. A leftover directory under the same name is
  // removed first, or its old identity could be picked up.
  const auto dir = std::filesystem::temp_directory_path() / (tag + "-id-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto id = fixture_relay::load_or_create_identity(dir.string(), relay_names());
  if (!id) {
    why = id.error();
    return std::nullopt;
  }
  const std::string id_env = std::string(kNatIdDirVar) + "=" + dir.string();
  NatOutcome out;
  {
    // The relays are declared before the endpoint and finished after it, so they answer during its
    // whole run. The identity directory is removed only after this block.
    pemu::testing::netns::Child relays(middle, {"self", "--gtest_filter=NatPeer.Relays"},
                                       {std::string(kNatRoleVar) + "=relays", id_env});
    if (!relays.line_after("ready")) {
      why = "the relays did not start";
      std::filesystem::remove_all(dir);
      return std::nullopt;
    }
    pemu::testing::netns::Child endpoint(client, {"self", "--gtest_filter=NatPeer.Endpoint"},
                                         {std::string(kNatRoleVar) + "=endpoint", id_env});
    out.local = endpoint.line_after("local: ").value_or("?");
    out.reports = endpoint.line_after("reports: ").value_or("?");
    out.global = endpoint.line_after("global: ").value_or("?");
    out.varies = endpoint.line_after("varies: ").value_or("?");
    if (endpoint.finish() != 0) why = "the endpoint failed";
    relays.finish();
  }
  std::filesystem::remove_all(dir);
  return out;
}

// All three relays must see the router's upstream address with the endpoint's own local port;
// three equal answers mean no variation by destination.
TEST(NatMapping, APortKeepingMasqueradeShowsTheRoutersAddressAndTheKeptPort) {
  if (!nat_role().empty()) GTEST_SKIP() << "a peer process runs only its own part";
  if (auto why = pemu::testing::netns::unavailable()) GTEST_SKIP() << *why;
  std::string why;
  auto out = run_behind_nat("dcnatk", "", why);
  ASSERT_TRUE(out) << why;
  EXPECT_TRUE(why.empty()) << why;
  EXPECT_EQ(out->reports, "3");
  EXPECT_EQ(out->global, "198.19.0.1:" + out->local);
  EXPECT_EQ(out->varies, "false");
}

// The router picks the outside port at random for each mapping, so only the address part of the
// global address can be predicted, and the differing ports make the variation true.
TEST(NatMapping, AFullyRandomMasqueradeVariesByDestination) {
  if (!nat_role().empty()) GTEST_SKIP() << "a peer process runs only its own part";
  if (auto why = pemu::testing::netns::unavailable()) GTEST_SKIP() << *why;
  std::string why;
  auto out = run_behind_nat("dcnatr", "fully-random", why);
  ASSERT_TRUE(out) << why;
  EXPECT_TRUE(why.empty()) << why;
  EXPECT_EQ(out->reports, "3");
  EXPECT_TRUE(out->global.starts_with("198.19.0.1:")) << out->global;
  EXPECT_EQ(out->varies, "true");
}

}  // namespace
}  // namespace pemu::net_report
