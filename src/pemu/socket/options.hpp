// What an endpoint's bind takes, moved into it: the key, the transports to bind (IP sockets and at most one relay
// transport), the trust for relays and probes, the QUIC transport settings, the path selector, the resolver and
// proxy, the hooks, what the endpoint publishes (user data, configured addresses), port mapping and the network
// report's switches; then the settings tests reach through the builder.
#pragma once

#include "pemu/endpoint/hooks.hpp"
#include "pemu/port_mapping/client.hpp"
#include "pemu/quic/net/endpoint.hpp"
#include "pemu/socket/socket.hpp"
#include "pemu_base/ca_tls_config.hpp"
#include "pemu_base/key.hpp"
#include "pemu_base/path_selector.hpp"
#include "pemu_dns/resolver.hpp"
#include "pemu_relay/relay_map.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pemu::socket {

// One transport to bind: an IP socket, or the relay transport with the relays it may use (an endpoint binds at
// most one relay transport).
struct TransportConfig {
  IpConfig ip;
  bool user_defined = false;
  std::shared_ptr<const pemu::relay::RelayMap> relay_map;  // set: a relay entry (ip is then unused)

  static TransportConfig relay(pemu::relay::RelayMap map, bool user_defined) {
    return {{}, user_defined, std::make_shared<const pemu::relay::RelayMap>(std::move(map))};
  }
  bool is_relay() const { return relay_map != nullptr; }
  friend bool operator==(const TransportConfig&, const TransportConfig&) = default;
};

// How bind makes the interface monitor (default: the host's, netmon::Monitor::create).
using MonitorFactory =
    std::function<std::expected<std::shared_ptr<netmon::Monitor>, std::error_code>(base::async::RuntimeHandle)>;

struct Options {
  Options(pemu_base::SecretKey key, pemu_dns::DnsResolver resolver)
      : secret_key(std::move(key)), dns_resolver(std::move(resolver)) {}

  pemu_base::SecretKey secret_key;
  std::vector<TransportConfig> transports;
  pemu_base::CaTlsConfig tls_config = pemu_base::CaTlsConfig::system_roots();
  quic::net::TransportSettings transport_config;
  std::shared_ptr<const pemu_base::BiasedRttPathSelector> path_selector;  // none: the default selector
  pemu_dns::DnsResolver dns_resolver;
  std::optional<std::string> proxy_url;
  EndpointHooksList hooks;
  std::optional<pemu_base::UserData> address_lookup_user_data;
  std::set<pemu_base::SocketAddr> configured_addrs;
  std::optional<port_mapping::Config> port_mapping;  // none: the stand-by client that never maps
  struct NetReportSwitches {
    bool https_probes = true;
    bool captive_portal_check = true;
  } net_report_switches;

  // Tests: plaintext relays, no network reports at all, the resolve bound, the direct-address refresh period, the
  // interface lister or monitor (or how it is made), the port-mapping client's view.
  bool relay_allow_plaintext = false;
  bool network_reports = true;
  std::chrono::milliseconds resolve_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds direct_addrs_period_min = std::chrono::seconds(20);
  std::chrono::milliseconds direct_addrs_period_max = std::chrono::seconds(26);
  InterfaceLister interfaces;
  std::shared_ptr<netmon::Monitor> monitor;
  MonitorFactory monitor_factory;
  std::optional<PortMappingView> port_mapper;
};

}  // namespace pemu::socket
