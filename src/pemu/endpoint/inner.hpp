// The endpoint's shared state (internal to the endpoint's files).
#pragma once

#include "base/async/runtime.hpp"
#include "pemu/address_lookup/lookup.hpp"
#include "pemu/endpoint/endpoint.hpp"
#include "pemu/endpoint/hooks.hpp"
#include "pemu/quic/transport.hpp"
#include "pemu/socket/options.hpp"
#include "pemu/socket/report_runner.hpp"
#include "pemu/socket/socket.hpp"
#include "pemu_base/ca_tls_config.hpp"
#include "pemu_dns/resolver.hpp"

#include <atomic>
#include <chrono>
#include <memory>

namespace pemu {

struct EndpointInner {
  explicit EndpointInner(pemu_base::PublicKey id_) : id(id_) {}
  // Binds everything of an endpoint below the QUIC layer and the QUIC endpoint over it, in order: the lookup
  // registry, the port-mapping client, the one relay map (a second relay entry: InvalidTransportConfig, before any
  // socket is bound), the socket with its transports (Sockets), the QUIC endpoint, the interface monitor
  // (CreateNetmonMonitor), the network report client, then the socket actor. A failure leaves nothing running.
  static std::expected<std::shared_ptr<EndpointInner>, BindError> bind(base::async::RuntimeHandle rt,
                                                                      socket::Options options);
  ~EndpointInner();  // without close(): logs the ungraceful abort (the socket's shutdown state tells)

  pemu_base::PublicKey id;
  std::shared_ptr<socket::Socket> socket;
  quic::Endpoint quic;
  EndpointHooksList hooks;  // read-only once bound
  address_lookup::AddressLookupServices lookups;
  // Kept for relay dialing, HTTP clients and network reports.
  std::optional<pemu_dns::DnsResolver> dns_resolver;
  std::optional<base::async::RuntimeHandle> rt;
  std::optional<pemu_base::SecretKey> secret_key;
  std::optional<std::string> proxy_url;
  pemu_base::CaTlsConfig ca_tls_config;
  std::chrono::milliseconds connect_timeout{30000};
  // The network report client the socket actor runs (it holds the QUIC endpoint for address discovery), and the
  // probes it was made with.
  std::shared_ptr<socket::ReportClient> report_client;
  using ReportProbes = Endpoint::NetReportProbes;
  ReportProbes report_probes;
};

}  // namespace pemu
