// Dialling another machine: two network namespaces joined by a veth pair, each with a LAN address and its
// loopback; one side's process prints its ticket, the other's dials from that text as a user pastes it. The
// ticket as printed, with a dead address first, and with loopback first (as a peer that published loopback beside
// its LAN address printed it). The LAN range sorts after 127/8 on purpose, as a home network's 192.168/16 does.
// The test re-runs its own binary as the two peers (TicketPeer.*, which run only when started that way). It needs
// root, `ip` and `nft` (the namespace rig's needs) and skips without them; nothing it sends leaves the namespaces.
#include "base/async/testing/async_test_util.hpp"
#include "pemu/endpoint/builder.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu/testing/endpoint_support.hpp"
#include "pemu/testing/netns.hpp"
#include "pemu_tickets/endpoint_ticket.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace pemu {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRoleVar = "DC_TICKET_PEER";
constexpr const char* kTicketVar = "DC_TICKET_TEXT";
constexpr std::string_view kTicketLine = "ticket: ";
constexpr std::string_view kDialledLine = "dialled: ";

const char* role() {
  const char* r = std::getenv(kRoleVar);
  return r ? r : "";
}

// ---- The peers --------------------------------------------------------------------------------------------

Endpoint bind_default(base::async::Runtime& rt, std::uint8_t seed) {
  // The unspecified addresses of both families, as a user's endpoint binds: its addresses come from the
  // namespace's interfaces.
  auto ep = Minimal{}
                .apply(Builder::empty().secret_key(test_support::key(seed)))
                .connect_timeout(10s)
                .bind(rt.handle());
  if (!ep) {
    ADD_FAILURE() << ep.error().to_string();
    std::exit(2);
  }
  return std::move(*ep);
}

// Prints its ticket, serves one-byte echoes until its standard input ends.
TEST(TicketPeer, Serve) {
  if (std::string_view(role()) != "serve") GTEST_SKIP() << "runs only as the serving peer of the namespace tests";
  auto rt = base::async::testing::make_runtime(2);
  Endpoint ep = bind_default(*rt, 81);
  auto handler = std::make_shared<test_support::EchoHandler>();
  Router router = Router::builder(ep).accept(quic::alpn_bytes("echo/1"), handler).spawn(rt->handle());
  std::printf("%s%s\n", std::string(kTicketLine).c_str(), tickets::EndpointTicket(ep.addr()).to_string().c_str());
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  EXPECT_TRUE(rt->block_on(router.shutdown()).has_value());
}

// Dials the ticket text it was given, echoes one byte, and says which address carried the connection.
TEST(TicketPeer, Dial) {
  if (std::string_view(role()) != "dial") GTEST_SKIP() << "runs only as the dialling peer of the namespace tests";
  const char* text = std::getenv(kTicketVar);
  ASSERT_NE(text, nullptr);
  auto ticket = tickets::EndpointTicket::from_str(text);
  ASSERT_TRUE(ticket.has_value()) << ticket.error().to_string();
  auto rt = base::async::testing::make_runtime(2);
  Endpoint ep = bind_default(*rt, 82);
  const auto to = ticket->endpoint_addr();
  auto echoed = rt->block_on(test_support::echo_once(ep, to, "echo/1", 7));
  std::string line(kDialledLine);
  if (!echoed) {
    line += "error " + echoed.error();
  } else {
    const auto path = ep.selected_path(to.id());
    line += "ok " + (path ? path->to_string() : std::string("none"));
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  rt->block_on(ep.close());
}

TEST(TwoNamespaces, OneSideDialsTheTicketTheOtherPrinted) {
  namespace netns = pemu::testing::netns;
  if (*role() != 0) GTEST_SKIP() << "a peer process runs only its own part";
  if (auto why = netns::unavailable()) GTEST_SKIP() << *why;
  // Two namespaces joined by a veth pair: a at 192.168.201.10/24, b at 192.168.201.20/24.
  netns::Rig rig("tdial");
  const std::string ns_a = rig.add_namespace("a"), ns_b = rig.add_namespace("b");
  const std::string va = rig.ifname("a"), vb = rig.ifname("b");
  rig.veth(ns_a, va, ns_b, vb);
  rig.address(ns_a, va, "192.168.201.10/24");
  rig.address(ns_b, vb, "192.168.201.20/24");
  if (!rig.failed().empty()) GTEST_SKIP() << "cannot create the namespaces here: " << rig.failed();

  netns::Child server(ns_b, {"self", "--gtest_filter=TicketPeer.Serve"}, {std::string(kRoleVar) + "=serve"});
  ASSERT_TRUE(server.started());
  const auto printed = server.line_after(kTicketLine);
  ASSERT_TRUE(printed.has_value()) << "the serving peer printed no ticket";
  auto ticket = tickets::EndpointTicket::from_str(*printed);
  ASSERT_TRUE(ticket.has_value()) << ticket.error().to_string();
  const auto& served = ticket->endpoint_addr();
  // Beside its LAN address, the server's loopback is not published.
  const auto ips = served.ip_addrs();
  ASSERT_EQ(ips.size(), 1u) << *printed;
  const std::string lan = ips[0].to_string();
  ASSERT_TRUE(lan.starts_with("192.168.201.20:")) << lan;
  const std::uint16_t port = ips[0].port;

  const struct {
    const char* name;
    std::vector<pemu_base::SocketAddr> extra;  // added to the printed ticket
  } cases[] = {
      {"as printed", {}},
      // Nothing answers at .5 on the link: its datagrams go nowhere.
      {"a dead address first", {pemu_base::SocketAddr::v4_of({192, 168, 201, 5}, port)}},
      {"loopback first", {pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, port)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pemu_base::EndpointAddr addr = served;
    for (const auto& e : c.extra) addr = std::move(addr).with_ip_addr(e);
    if (!c.extra.empty()) {
      ASSERT_EQ(addr.ip_addrs().front(), c.extra.front());
    }
    const std::string text = tickets::EndpointTicket(addr).to_string();
    netns::Child dialler(ns_a, {"self", "--gtest_filter=TicketPeer.Dial"},
                         {std::string(kRoleVar) + "=dial", std::string(kTicketVar) + "=" + text});
    ASSERT_TRUE(dialler.started());
    const auto said = dialler.line_after(kDialledLine);
    ASSERT_TRUE(said.has_value()) << "the dialling peer said nothing";
    EXPECT_EQ(*said, "ok " + lan);
    EXPECT_EQ(dialler.finish(), 0);
  }
  EXPECT_EQ(server.finish(), 0);
}

}  // namespace
}  // namespace pemu
