// Bind's options as a table: the relay entries (none, one, two: refused before any socket is bound), the IP
// families and what the network report's address discovery probes with them, no IP transport, no transport at
// all, the report's HTTPS switch, port mapping off and on; an interface monitor that cannot be made fails bind and
// leaves nothing bound.
#include "pemu/endpoint/builder.hpp"
#include "pemu/testing/endpoint_support.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace pemu {
namespace {

using namespace test_support;

// A UDP socket of the test's own on a loopback port; bound: a second bind of that port fails.
class BoUdpPort {
 public:
  BoUdpPort() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    if (bound_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
  }
  ~BoUdpPort() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }
  bool bound() const { return bound_ && port_ != 0; }

 private:
  int fd_;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

// Whether this process can bind the loopback UDP port now.
bool bo_port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// A relay nobody runs: its URL names a loopback port where nothing listens.
TransportConfig bo_relay_entry() {
  const auto url = pemu_base::RelayUrl::parse("https://127.0.0.1:9/").value();
  return TransportConfig::relay(relay::RelayMap({relay::RelayConfig{url, std::nullopt, std::nullopt}}), true);
}

TEST_F(EndpointFixture, BindOptionsAsATable) {
  struct Case {
    const char* what;
    std::vector<std::string> ip;  // "held": the loopback port a socket of the test holds
    int relay_entries;
    bool https_probes;
    std::optional<BindErrorKind> error;
    Endpoint::NetReportProbes probes;
    bool needs_ipv6 = false;
  };
  const Case cases[] = {
      {"no relay entry, IPv4 only", {"127.0.0.1:0"}, 0, true, std::nullopt, {true, false, true}},
      {"IPv4 and IPv6", {"127.0.0.1:0", "[::1]:0"}, 0, true, std::nullopt, {true, true, true}, true},
      // Address discovery over IPv4 is always asked for once there is an IP socket.
      {"IPv6 only", {"[::1]:0"}, 0, true, std::nullopt, {true, true, true}, true},
      {"one relay entry, no IP transport", {}, 1, true, std::nullopt, {false, false, true}},
      {"no transport at all", {}, 0, true, std::nullopt, {false, false, true}},
      {"HTTPS probes off", {"127.0.0.1:0"}, 0, false, std::nullopt, {true, false, false}},
      // Were the sockets bound first, the port in use would fail bind with Sockets instead.
      {"two relay entries", {"held"}, 2, true, BindErrorKind::InvalidTransportConfig, {}},
  };
  BoUdpPort held;
  ASSERT_TRUE(held.bound());
  for (const auto& c : cases) {
    if (c.needs_ipv6 && !ipv6_loopback_available()) {
      GTEST_LOG_(INFO) << "skipping \"" << c.what << "\": no IPv6 loopback here";
      continue;
    }
    Builder b = Minimal{}.apply(Builder::empty().clear_ip_transports().secret_key(key(90)));
    for (const auto& ip : c.ip) {
      const std::string addr = ip == "held" ? "127.0.0.1:" + std::to_string(held.port()) : ip;
      auto next = std::move(b).bind_addr(addr);
      ASSERT_TRUE(next.has_value()) << c.what;
      b = std::move(*next);
    }
    for (int i = 0; i < c.relay_entries; ++i) b = std::move(b).add_transport(bo_relay_entry());
    b = std::move(b).net_report_switches(c.https_probes, true).network_reports(false);
    EXPECT_EQ(std::count_if(b.transports().begin(), b.transports().end(),
                            [](const TransportConfig& t) { return t.is_relay(); }),
              c.relay_entries)
        << c.what;
    auto ep = std::move(b).bind(rt->handle());
    if (c.error) {
      ASSERT_FALSE(ep.has_value()) << c.what;
      EXPECT_EQ(ep.error(), *c.error) << c.what;
      EXPECT_EQ(ep.error().to_string(), "Invalid transport configuration") << c.what;
      continue;
    }
    ASSERT_TRUE(ep.has_value()) << c.what << ": " << ep.error().to_string();
    EXPECT_EQ(ep->net_report_probes(), c.probes) << c.what;
    EXPECT_EQ(ep->addr().ip_addrs().empty(), c.ip.empty()) << c.what;
    EXPECT_TRUE(ep->addr().relay_urls().empty()) << c.what;  // no report runs here, nobody chose a home relay
    EXPECT_FALSE(ep->is_closed()) << c.what;
    close(*ep);
    EXPECT_TRUE(ep->is_closed()) << c.what;
    EXPECT_EQ(ep->live_tasks(), 0u) << c.what;
  }
}

TEST_F(EndpointFixture, PortMappingOffMakesNoClientAndAMappingClientIsToldTheIpv4Port) {
  // Off (the default): no client and no port-mapped address.
  {
    auto b = Builder::empty().clear_ip_transports().secret_key(key(91)).bind_addr("127.0.0.1:0");
    ASSERT_TRUE(b.has_value());
    EXPECT_FALSE(b->port_mapping_config().has_value());
    Endpoint ep = bind(91);
    EXPECT_EQ(ep.addr().ip_addrs().size(), 1u);
    close(ep);
  }
  // A client (its view) is told the port of the first IPv4 socket, once.
  std::vector<std::uint16_t> told;
  auto [tx, rx] = base::async::watch<std::optional<pemu_base::SocketAddr>>(std::nullopt);
  socket::PortMappingView view{[&told](std::uint16_t p) { told.push_back(p); }, [] {}, [] {}, rx};
  Endpoint ep = bind(92, [&view](Builder b) { return std::move(b).port_mapper(view); });
  const auto ips = ep.addr().ip_addrs();
  ASSERT_EQ(ips.size(), 1u);
  EXPECT_EQ(told, std::vector<std::uint16_t>{ips.front().port});
  close(ep);
}

TEST_F(EndpointFixture, AMonitorThatCannotBeMadeFailsBindAndLeavesNothingBound) {
  std::uint16_t port = 0;
  {
    BoUdpPort probe;  // a port that was free a moment ago
    ASSERT_TRUE(probe.bound());
    port = probe.port();
  }
  int made = 0;
  auto failing = [&made](base::async::RuntimeHandle) -> std::expected<std::shared_ptr<socket::netmon::Monitor>,
                                                                       std::error_code> {
    ++made;
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  };
  auto b = Builder::empty().clear_ip_transports().secret_key(key(93)).bind_addr("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(b.has_value());
  auto ep = Minimal{}.apply(std::move(*b)).netmon_factory(failing).bind(rt->handle());
  ASSERT_FALSE(ep.has_value());
  EXPECT_EQ(made, 1);
  EXPECT_EQ(ep.error(), BindError::CreateNetmonMonitor);
  EXPECT_EQ(ep.error().message(), "Failed to create netmon monitor");
  ASSERT_NE(ep.error().cause(), nullptr);
  EXPECT_EQ(ep.error().cause()->message(), std::make_error_code(std::errc::permission_denied).message());
  // The socket bound before the monitor was asked for is gone with the failed bind (its last holder, the QUIC
  // endpoint's task, ends on its own).
  bool free = false;
  for (int i = 0; i < 20000 && !free; ++i) {
    free = bo_port_free(port);
    if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(free);
}

}  // namespace
}  // namespace pemu
