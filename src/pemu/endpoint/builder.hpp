// The endpoint builder: every setting of an endpoint with working defaults, the Minimal preset (no relays, no
// lookups), and bind.
#pragma once

#include "base/async/runtime.hpp"
#include "pemu/address_lookup/lookup.hpp"
#include "pemu/endpoint/endpoint.hpp"
#include "pemu/port_mapping/client.hpp"
#include "pemu/quic/net/endpoint.hpp"
#include "pemu/socket/options.hpp"
#include "pemu/socket/socket.hpp"
#include "pemu_base/ca_tls_config.hpp"
#include "pemu_base/key.hpp"
#include "pemu_relay/relay_map.hpp"

#include <chrono>
#include <optional>
#include <string_view>

namespace pemu {

// One transport to bind: an IP socket, or the relay transport with its relays.
using TransportConfig = socket::TransportConfig;

// Which relays the endpoint uses: none, or those of a given map (the relay transport then follows the home
// relay that the network reports choose among them).
class RelayMode {
 public:
  static RelayMode disabled() { return RelayMode(nullptr); }
  static RelayMode custom(pemu::relay::RelayMap map) {
    return RelayMode(std::make_shared<const pemu::relay::RelayMap>(std::move(map)));
  }
  bool is_disabled() const { return !map_; }
  // The relays: empty when disabled.
  pemu::relay::RelayMap relay_map() const { return map_ ? *map_ : pemu::relay::RelayMap::empty(); }

 private:
  explicit RelayMode(std::shared_ptr<const pemu::relay::RelayMap> map) : map_(std::move(map)) {}
  std::shared_ptr<const pemu::relay::RelayMap> map_;
};

enum class InvalidSocketAddrKind { AddrParse, InvalidPrefixLength, DuplicateDefaultAddr };
std::string_view describe(InvalidSocketAddrKind kind);
struct InvalidSocketAddr : base::Error<InvalidSocketAddrKind> {
  using Error::Error;
  using enum InvalidSocketAddrKind;
};

// Something that becomes an address lookup service once the endpoint is bound.
class AddressLookupBuilder {
 public:
  virtual ~AddressLookupBuilder() = default;
  virtual std::string debug() const = 0;
  virtual std::expected<std::shared_ptr<address_lookup::AddressLookup>, address_lookup::AddressLookupBuilderError>
  into_address_lookup(
      const Endpoint& endpoint) = 0;
};

// The TLS library's cryptographic provider. GnuTLS has one, built in; the presets name it.
struct CryptoProvider {};

// The QUIC transport settings: the adapter's defaults already carry the endpoint's six (keep-alive 5 s, path
// keep-alive 5 s, path idle 15 s, 8 paths, server handshake migration, 32 NAT candidates).
using QuicTransportConfig = quic::net::TransportSettings;

class Builder {
 public:
  // No key (bind makes one), IPv4 0.0.0.0/0 port 0 (required) and IPv6 ::/0 port 0 (not required), no lookups,
  // no hooks, no port mapping, no crypto provider (bind fails without a preset).
  static Builder empty();

  Builder secret_key(pemu_base::SecretKey key) &&;
  // Removes the IP entries (a relay entry stays).
  Builder clear_ip_transports() &&;
  // One more transport entry as it is. A second relay entry makes bind fail (InvalidTransportConfig).
  Builder add_transport(TransportConfig entry) &&;
  // "127.0.0.1:0", "[::1]:4433": a user-defined, required default transport of its family.
  std::expected<Builder, InvalidSocketAddr> bind_addr(std::string_view text) &&;
  Builder address_lookup(std::shared_ptr<AddressLookupBuilder> builder) &&;
  // A service given directly is its own builder.
  Builder address_lookup(std::shared_ptr<address_lookup::AddressLookup> service) &&;
  Builder hooks(std::shared_ptr<const EndpointHooks> hook) &&;
  // The endpoint's DNS resolver; without one, bind builds the default (the system's configuration).
  Builder dns_resolver(pemu_dns::DnsResolver resolver) &&;
  // The HTTP proxy every HTTP request of the endpoint goes through (packet relays, probes).
  Builder proxy_url(std::string url) &&;
  // Which roots HTTPS servers (packet relays, probes) are checked against; the system's by default.
  Builder ca_tls_config(pemu_base::CaTlsConfig config) &&;
  Builder crypto_provider(CryptoProvider provider) &&;
  // Disabled (the default) binds no relay transport; Custom binds one for the map's relays. The relay clients use
  // the endpoint's key, DNS resolver, trust setting (ca_tls_config) and proxy (proxy_url), and each relay's token.
  // Replaces the relay entry of the transport list (Disabled removes it).
  Builder relay_mode(RelayMode mode) &&;
  // The network report's switches: its HTTPS latency probes, and its captive-portal check (both on by default).
  // Reports run only when the endpoint has relays.
  Builder net_report_switches(bool https_probes, bool captive_portal_check) &&;
  // Tests: false runs no network report at all, so the home relay is only what relay_network_change chooses.
  Builder network_reports(bool run) &&;
  // Lets the relay clients use "http" relay URLs and proxies: tests only (the token and frames go unencrypted).
  Builder relay_allow_plaintext_for_tests(bool on) &&;
  Builder transport_config(QuicTransportConfig config) &&;
  // Bounds on the peer: the whole connect and the resolve step (about 30 s each by default).
  Builder connect_timeout(std::chrono::milliseconds d) &&;
  Builder resolve_timeout(std::chrono::milliseconds d) &&;
  // Tests: the interface addresses the direct addresses are made from.
  Builder interfaces(socket::InterfaceLister lister) &&;
  // How often the direct addresses are read again: a period drawn from [min, max] each time (20 to 26 s by
  // default; a zero max: only at bind).
  Builder direct_addrs_refresh(std::chrono::milliseconds min, std::chrono::milliseconds max) &&;

  // Port mapping: the protocols the socket's port-mapping client may use to ask the router for a public port, or
  // nullopt for none (the stand-by client). Off unless set: an enabled client talks to the machine's gateway (UPnP
  // discovery on the local link, NAT-PMP to the default route's gateway) as soon as the socket is bound.
  Builder port_mapping(std::optional<port_mapping::Config> config) &&;
  const std::optional<port_mapping::Config>& port_mapping_config() const { return port_mapping_; }
  // The interface monitor the socket follows (tests give a scripted one, or one made in a namespace). Default:
  // the host's, made at bind, unless interfaces() was given (then none: the lister is the interfaces).
  Builder netmon_monitor(std::shared_ptr<socket::netmon::Monitor> monitor) &&;
  // Tests: how bind makes the interface monitor when none was given (default: the host's, netmon::Monitor::create).
  using MonitorFactory = socket::MonitorFactory;
  Builder netmon_factory(MonitorFactory factory) &&;
  // Tests: the port-mapping client's view for the socket, in place of the client port_mapping() makes.
  Builder port_mapper(std::optional<socket::PortMappingView> mapper) &&;

  const std::vector<TransportConfig>& transports() const { return transports_; }

  // Binds the sockets and the QUIC endpoint on `rt`, then registers the lookup services in order. Logs the debug
  // event "pemu endpoint bound".
  std::expected<Endpoint, BindError> bind(base::async::RuntimeHandle rt) &&;

 private:
  Builder() = default;
  std::optional<pemu_base::SecretKey> secret_key_;
  std::vector<TransportConfig> transports_;
  std::vector<std::shared_ptr<AddressLookupBuilder>> address_lookups_;
  EndpointHooksList hooks_;
  std::shared_ptr<const pemu_dns::DnsResolver> dns_resolver_;
  std::optional<std::string> proxy_url_;
  std::optional<pemu_base::CaTlsConfig> ca_tls_config_;
  std::optional<CryptoProvider> crypto_provider_;
  bool relay_plaintext_ = false;
  QuicTransportConfig transport_config_;
  std::chrono::milliseconds connect_timeout_ = std::chrono::seconds(30);
  std::chrono::milliseconds resolve_timeout_ = std::chrono::seconds(30);
  socket::InterfaceLister interfaces_;
  std::shared_ptr<socket::netmon::Monitor> monitor_;
  MonitorFactory monitor_factory_;
  std::optional<socket::PortMappingView> port_mapper_;
  std::chrono::milliseconds direct_addrs_min_ = std::chrono::seconds(20);
  std::chrono::milliseconds direct_addrs_max_ = std::chrono::seconds(26);
  std::optional<port_mapping::Config> port_mapping_;
  bool net_report_https_ = true;
  bool net_report_captive_portal_ = true;
  bool network_reports_ = true;
};

// No relays and no lookups: only the crypto provider.
struct Minimal {
  Builder apply(Builder b) const { return std::move(b).crypto_provider(CryptoProvider{}); }
};

}  // namespace pemu
