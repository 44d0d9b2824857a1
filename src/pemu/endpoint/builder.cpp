// The endpoint builder and bind.
#include "pemu/endpoint/builder.hpp"

#include "base/log.hpp"
#include "pemu/endpoint/inner.hpp"
#include "pemu/net_report/client.hpp"
#include "pemu/quic/net/adapter.hpp"
#include "pemu/socket/report_runner.hpp"
#include "base/async/semaphore.hpp"
#include "pemu_dns/resolver.hpp"
#include "base/async/clock.hpp"
#include "pemu_relay/actor/relay_actor.hpp"
#include "pemu_relay/client/builder.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace pemu {

// Collects an endpoint's settings and turns them into a running endpoint. The setters consume the
// builder and hand it back, so calls are chained or the result is assigned again. Builder::bind
// fills in a missing key, resolver and trust roots, moves the settings into socket::Options and
// calls EndpointInner::bind, which makes the socket, the QUIC endpoint over it, the interface
// monitor and the report client in that order before it starts the socket actor. Address lookup
// services come last, because their builders need the finished endpoint.
std::string_view describe(InvalidSocketAddrKind kind) {
  switch (kind) {
    case InvalidSocketAddrKind::AddrParse: return "invalid socket address syntax";
    case InvalidSocketAddrKind::InvalidPrefixLength: return "Invalid IP prefix length";
    case InvalidSocketAddrKind::DuplicateDefaultAddr: return "Only a single default address can be set per IP family";
  }
  // Reached for a kind without a case above, so the function returns text for such values too.
  return "invalid socket address";
}

namespace {

inline constexpr std::string_view kPemuVersion = "0.1.0";


// Lets a finished service stand where a builder is expected, so both address_lookup overloads feed
// one list. It ignores the endpoint, hands out the service it holds and cannot fail.
class GivenService final : public AddressLookupBuilder {
 public:
  explicit GivenService(std::shared_ptr<address_lookup::AddressLookup> s) : s_(std::move(s)) {}
  std::string debug() const override { return s_->debug(); }
  std::expected<std::shared_ptr<address_lookup::AddressLookup>, address_lookup::AddressLookupBuilderError>
  into_address_lookup(
      const Endpoint&) override {
    return s_;
  }

 private:
  std::shared_ptr<address_lookup::AddressLookup> s_;
};

}  // namespace

// Starts with a wildcard entry for each IP family, port 0, so the system picks the ports. Both are
// marked as not user-defined, which keeps them out of bind_addr's duplicate check.
Builder Builder::empty() {
  Builder b;
  b.transports_.push_back({socket::IpConfig::v4({0, 0, 0, 0}, 0, 0, true, false), false});
  b.transports_.push_back({socket::IpConfig::v6_of({}, 0, 0, 0, false, false), false});
  return b;
}

Builder Builder::secret_key(pemu_base::SecretKey key) && {
  secret_key_.emplace(std::move(key));
  return std::move(*this);
}

// Removes the wildcard entries of empty() and addresses added with bind_addr alike, but keeps
// relay entries. Call it before bind_addr, or the chosen address goes too.
Builder Builder::clear_ip_transports() && {
  std::erase_if(transports_, [](const TransportConfig& t) { return !t.is_relay(); });
  return std::move(*this);
}

// Adds one address of the caller's choice. On an error the list is unchanged. The entries from
// empty() stay beside the new one unless clear_ip_transports was called.
std::expected<Builder, InvalidSocketAddr> Builder::bind_addr(std::string_view text) && {
  const auto addr = pemu_base::SocketAddr::parse(text);
  if (!addr) return std::unexpected(InvalidSocketAddr(InvalidSocketAddr::AddrParse, "invalid socket address syntax"));
  for (const auto& t : transports_)
    if (!t.is_relay() && t.ip.v6 == addr->v6 && t.ip.is_default && t.user_defined)
      return std::unexpected(InvalidSocketAddr::DuplicateDefaultAddr);
  // An IPv4 address sits in the first four bytes of the parsed value. The scope id matters for
  // IPv6 alone and is passed on there.
  socket::IpConfig c = addr->v6 ? socket::IpConfig::v6_of(addr->ip, 0, addr->scope_id, addr->port, true, true)
                                : socket::IpConfig::v4({addr->ip[0], addr->ip[1], addr->ip[2], addr->ip[3]}, 0,
                                                       addr->port, true, true);
  transports_.push_back({c, true});
  return std::move(*this);
}

// The builder is kept and not run yet; bind runs the list in the order of these calls.
Builder Builder::address_lookup(std::shared_ptr<AddressLookupBuilder> builder) && {
  address_lookups_.push_back(std::move(builder));
  return std::move(*this);
}

Builder Builder::address_lookup(std::shared_ptr<address_lookup::AddressLookup> service) && {
  address_lookups_.push_back(std::make_shared<GivenService>(std::move(service)));
  return std::move(*this);
}

Builder Builder::hooks(std::shared_ptr<const EndpointHooks> hook) && {
  hooks_.push(std::move(hook));
  return std::move(*this);
}

Builder Builder::dns_resolver(pemu_dns::DnsResolver resolver) && {
  dns_resolver_ = std::make_shared<const pemu_dns::DnsResolver>(std::move(resolver));
  return std::move(*this);
}

// There is no fallback for this setting: bind fails with InvalidCryptoProvider when none was
// chosen.
Builder Builder::crypto_provider(CryptoProvider provider) && {
  crypto_provider_ = provider;
  return std::move(*this);
}

Builder Builder::transport_config(QuicTransportConfig config) && {
  transport_config_ = config;
  return std::move(*this);
}

Builder Builder::connect_timeout(std::chrono::milliseconds d) && {
  connect_timeout_ = d;
  return std::move(*this);
}

Builder Builder::resolve_timeout(std::chrono::milliseconds d) && {
  resolve_timeout_ = d;
  return std::move(*this);
}

// A lister stands in for the system's interfaces, and bind then makes no monitor of its own.
Builder Builder::interfaces(socket::InterfaceLister lister) && {
  interfaces_ = std::move(lister);
  return std::move(*this);
}

Builder Builder::direct_addrs_refresh(std::chrono::milliseconds min, std::chrono::milliseconds max) && {
  direct_addrs_min_ = min;
  direct_addrs_max_ = max;
  return std::move(*this);
}

// Passing nullopt turns port mapping off. The setting has no effect when port_mapper supplies a
// view.
Builder Builder::port_mapping(std::optional<port_mapping::Config> config) && {
  port_mapping_ = config;
  return std::move(*this);
}

// The text is stored as given and not parsed here, so a malformed URL shows up later, where the
// proxy is used.
Builder Builder::proxy_url(std::string url) && {
  proxy_url_ = std::move(url);
  return std::move(*this);
}

Builder Builder::ca_tls_config(pemu_base::CaTlsConfig config) && {
  ca_tls_config_ = std::move(config);
  return std::move(*this);
}

// A monitor given here is used as it is, ahead of the factory and even when a lister is set.
Builder Builder::netmon_monitor(std::shared_ptr<socket::netmon::Monitor> monitor) && {
  monitor_ = std::move(monitor);
  return std::move(*this);
}

Builder Builder::port_mapper(std::optional<socket::PortMappingView> mapper) && {
  port_mapper_ = std::move(mapper);
  return std::move(*this);
}

// The factory is called during bind, at most once, and just when there is neither a ready monitor
// nor a lister.
Builder Builder::netmon_factory(MonitorFactory factory) && {
  monitor_factory_ = std::move(factory);
  return std::move(*this);
}

// Replaces earlier relay entries instead of adding to them, so repeated calls leave at most one,
// and a disabled mode leaves none. IP entries are untouched.
Builder Builder::relay_mode(RelayMode mode) && {
  std::erase_if(transports_, [](const TransportConfig& t) { return t.is_relay(); });
  if (!mode.is_disabled()) transports_.push_back(TransportConfig::relay(mode.relay_map(), true));
  return std::move(*this);
}

Builder Builder::network_reports(bool run) && {
  network_reports_ = run;
  return std::move(*this);
}

// Appends without looking at what is there. Adding a second relay entry is accepted here and makes
// bind fail with InvalidTransportConfig.
Builder Builder::add_transport(TransportConfig entry) && {
  transports_.push_back(std::move(entry));
  return std::move(*this);
}

Builder Builder::net_report_switches(bool https_probes, bool captive_portal_check) && {
  net_report_https_ = https_probes;
  net_report_captive_portal_ = captive_portal_check;
  return std::move(*this);
}

Builder Builder::relay_allow_plaintext_for_tests(bool on) && {
  relay_plaintext_ = on;
  return std::move(*this);
}

namespace {

// The relay actor's settings: one relay client per dial, with the endpoint's key, resolver, trust and proxy.
std::shared_ptr<const relay::actor::RelayActorConfig> relay_actor_config(
    const pemu_base::SecretKey& key, const pemu_dns::DnsResolver& dns, const pemu_base::CaTlsConfig& trust,
    const std::optional<std::string>& proxy, bool plaintext, const relay::RelayMap& map) {
  static const auto log = base::log::logger("pemu::endpoint");
  auto tls = relay::client::TlsClientConfig::make(trust);
  std::optional<base::url::Url> proxy_url;
  if (proxy) {
    if (auto u = base::url::Url::parse(*proxy)) proxy_url = std::move(*u);
    else log->warn("ignoring the relay proxy: not a URL");
  }
  const auto signing = base::crypto::ed25519::SigningKey::from_seed(key.to_bytes().bytes());
  auto config = std::make_shared<relay::actor::RelayActorConfig>();
  config->clock = &base::async::steady_clock();
  config->local_ips = [] { return socket::host_interface_addrs(); };
  // The dialer outlives this call, so it captures by value. The TLS settings are moved out of tls,
  // but tls itself still counts as holding a value, which is why the check for a failed
  // configuration further down keeps working.
  config->make_dialer = [signing, dns, tls = tls ? std::optional(std::move(*tls)) : std::nullopt, proxy_url, plaintext,
                         map](const pemu_base::RelayUrl& url) {
    // Each dial gets a fresh client builder for its URL, so settings of one relay, such as its
    // token, do not reach another.
    auto b = std::make_shared<relay::client::ClientBuilder>(url, signing, dns);
    if (tls) b->tls_client_config(*tls);
    if (proxy_url) b->proxy_url(*proxy_url);
    b->allow_plaintext_for_tests(plaintext);
    // The token belongs to the relay's entry in the map; a URL without an entry, or an entry
    // without a token, is dialled without one.
    if (auto relay = map.get(url); relay && relay->auth_token) b->auth_token(std::string(relay->auth_token->expose()));
    return relay::actor::client_dialer(b);
  };
  if (!tls) log->warn("relay TLS configuration failed: relays will not connect");
  return config;
}

}  // namespace

// Builds the parts in dependency order and returns at the first failure, undoing what was already
// started. Options arrives by value; the references taken from it below stay valid until the
// function returns.
std::expected<std::shared_ptr<EndpointInner>, BindError> EndpointInner::bind(base::async::RuntimeHandle rt,
                                                                            socket::Options options) {
  const pemu_base::PublicKey id = options.secret_key.public_key();
  // The address lookup registry: empty until the endpoint adds its services after bind.
  address_lookup::AddressLookupServices services;
  // The port-mapping client: the stand-by one (none) when port mapping is disabled.
  socket::SocketOptions so;
  // A view given by the caller wins, and then no mapping client is created even if port mapping is
  // configured.
  so.port_mapper = options.port_mapper;
  if (!so.port_mapper && options.port_mapping) {
    // The socket holds the client through its view; the service ends (removing a live mapping) with the socket.
    auto client = port_mapping::create_client(rt, options.port_mapping);
    // Each callback holds the client, so the client lives as long as the socket that owns this
    // view.
    so.port_mapper = socket::PortMappingView{
        .update_local_port = [client](std::uint16_t port) mutable { client.update_local_port(port); },
        .procure = [client]() mutable { client.procure_mapping(); },
        .deactivate = [client]() mutable { client.deactivate(); },
        .external = client.watch_external_address(),
    };
  }
  // The relays: at most one relay entry, checked before anything is bound.
  std::shared_ptr<const relay::RelayMap> relay_map;
  // Sorts the entries into IP sockets and the relay. The map pointer doubles as the mark that a
  // relay entry was seen: the second one finds it set and returns before Socket::bind, so a port
  // in use cannot hide this error.
  for (const auto& t : options.transports) {
    if (!t.is_relay()) {
      so.ip.push_back(t.ip);
      continue;
    }
    if (relay_map) return std::unexpected(BindError::InvalidTransportConfig);
    relay_map = t.relay_map;
  }
  const pemu_dns::DnsResolver& dns = options.dns_resolver;
  const pemu_base::CaTlsConfig& trust = options.tls_config;
  if (relay_map) {
    // The relay transport is set up just when there is a relay entry; otherwise so.relay keeps its
    // default.
    so.relay = socket::RelayTransportOptions{
        relay_actor_config(options.secret_key, dns, trust, options.proxy_url, options.relay_allow_plaintext,
                           *relay_map),
        id, base::async::CancellationToken()};
    so.relay_map = relay_map;
  }
  so.path_selector = options.path_selector;
  so.paths.keep_alive = options.transport_config.path_keep_alive_interval;
  so.paths.idle = options.transport_config.path_idle_timeout;
  so.paths.max_paths = options.transport_config.max_concurrent_paths;
  so.paths.nat_traversal = options.transport_config.nat_traversal;
  so.paths.max_remote_nat_candidates = options.transport_config.max_remote_nat_candidates;
  so.configured_addrs = options.configured_addrs;
  so.user_data = options.address_lookup_user_data;
  so.interfaces = options.interfaces;
  so.resolve_timeout = options.resolve_timeout;
  so.direct_addrs_period_min = options.direct_addrs_period_min;
  so.direct_addrs_period_max = options.direct_addrs_period_max;
  // Captures a copy of the resolver, because dns refers to the options of this call and would
  // dangle once it returns.
  so.reset_dns = [dns] { dns.reset(); };
  so.lookups = services;
  // The socket actor starts once the QUIC endpoint, the interface monitor and the report client exist.
  so.start_later = true;
  auto sock = socket::Socket::bind(rt, std::move(so));
  if (!sock) return std::unexpected(BindError(BindError::Sockets, base::AnyError(sock.error().message())));
  std::shared_ptr<socket::Socket> s = std::move(*sock);
  // Taken from the sockets that were really bound and not from the configured entries. The two
  // flags decide later which address discovery probes the report client gets.
  const auto ip_bound = s->ip_bind_addrs();
  const bool any_ip = !ip_bound.empty();
  const bool any_v6 = std::any_of(ip_bound.begin(), ip_bound.end(), [](const auto& a) { return a.v6; });

  // The QUIC endpoint over the socket.
  quic::net::EndpointConfig config;
  // QUIC uses the seed of the endpoint's own secret key, so its identity there matches the id
  // computed at the top.
  config.key = base::crypto::ed25519::Seed(options.secret_key.to_bytes().bytes());
  config.transport = options.transport_config;
  // The QUIC endpoint keeps the lookup function. A strong pointer in it would keep the socket
  // alive for as long as the QUIC endpoint exists.
  std::weak_ptr<socket::Socket> weak = s;
  // Turns a remote's id into the mapped address that stands for it inside the socket. It gives
  // nullopt when the socket is gone, when the bytes are not a valid public key, or when no mapped
  // address is available.
  auto lookup = [weak](const quic::RemoteId& rid) -> std::optional<quic::SocketAddr> {
    auto socket = weak.lock();
    if (!socket) return std::nullopt;
    auto key = pemu_base::PublicKey::from_bytes(std::span<const std::uint8_t, 32>(rid));
    if (!key) return std::nullopt;
    auto mapped = socket->mapped_addr(*key);
    if (!mapped) return std::nullopt;
    return socket::to_quic(mapped->socket_addr());
  };
  auto q = quic::net::bind_endpoint(rt, s->datagram_socket(), std::move(config), std::move(lookup));
  if (!q) {
    s->abort();  // the receive tasks end with the bind that failed
    return std::unexpected(BindError(BindError::TlsConfigError, base::AnyError(q.error())));
  }

  // The interface monitor; none when a lister stands for the interfaces.
  std::shared_ptr<socket::netmon::Monitor> monitor = options.monitor;
  // A ready monitor is preferred, then the caller's factory, then the system monitor. With a
  // lister and no ready monitor the pointer stays null and is passed to start() that way.
  if (!monitor && !options.interfaces) {
    auto made = options.monitor_factory ? options.monitor_factory(rt) : socket::netmon::Monitor::create(rt);
    if (!made) {
      // Nothing that was made outlives the failed bind: the QUIC endpoint and the socket's tasks end.
      q->close(0, {});
      s->abort();
      return std::unexpected(BindError(BindError::CreateNetmonMonitor, base::AnyError(made.error().message())));
    }
    monitor = std::move(*made);
  }

  // The network report client: address discovery over the endpoint's own QUIC endpoint when it has IP sockets
  // (IPv4 always, IPv6 when one of them is IPv6).
  net_report::Options report_options;
  report_options.tls_config = trust;
  // Without an IP socket there is no QUIC configuration and so no address discovery, leaving HTTPS
  // as the possible probe. With [::1]:0 alone, any_ip and any_v6 are both true and both families
  // are asked for.
  if (any_ip) report_options.quic_config = net_report::QuicConfig{*q, trust, true, any_v6};
  report_options.proxy_url = options.proxy_url;
  report_options.https_probes = options.net_report_switches.https_probes;
  report_options.captive_portal_check = options.net_report_switches.captive_portal_check;
  // A missing relay entry becomes an empty relay map, so the report client exists in either case.
  auto report_client = std::make_shared<socket::ReportClient>(
      rt, base::async::steady_clock(), dns, relay_map ? *relay_map : relay::RelayMap::empty(),
      std::move(report_options), std::make_shared<net_report::Metrics>());
  ReportProbes probes;
  // Records which probes are switched on before the runner is set. If the lock were not free, the
  // probes would keep their default values instead of making bind wait.
  if (auto client = report_client->try_lock()) {
    const auto& kinds = (*client)->probes();
    probes = {kinds.contains(net_report::Probe::QadIpv4), kinds.contains(net_report::Probe::QadIpv6),
              kinds.contains(net_report::Probe::Https)};
  }

  // The socket actor, with its first re-probe at once.
  if (options.network_reports) s->set_report_runner(socket::report_runner(report_client));
  s->start(std::move(monitor));

  // The parts are handed over once nothing can fail any more. The QUIC endpoint is moved out of q
  // here, after its last use in the report settings above.
  auto inner = std::make_shared<EndpointInner>(id);
  inner->socket = std::move(s);
  inner->quic = std::move(*q);
  inner->report_client = std::move(report_client);
  inner->report_probes = probes;
  inner->hooks = std::move(options.hooks);
  inner->lookups = services;
  inner->rt = rt;
  inner->secret_key.emplace(options.secret_key);
  inner->proxy_url = options.proxy_url;
  inner->ca_tls_config = trust;
  inner->dns_resolver.emplace(dns);
  return inner;
}

// Consumes the builder. The checks that need no socket come first, so a missing crypto provider is
// reported before anything is bound.
std::expected<Endpoint, BindError> Builder::bind(base::async::RuntimeHandle rt) && {
  static const auto log = base::log::logger("pemu::endpoint");
  // Without a set key a new one is generated, so the endpoint's id differs from one bind to the
  // next. Callers that need a stable id must set the key.
  if (!secret_key_) {
    auto k = pemu_base::SecretKey::generate();
    if (!k) return std::unexpected(BindError(BindError::TlsConfigError, base::AnyError(k.error())));
    secret_key_.emplace(std::move(*k));
  }
  const pemu_base::PublicKey id = secret_key_->public_key();
  log->info("endpoint id={}", id.fmt_short().view());
  if (!crypto_provider_) return std::unexpected(BindError::InvalidCryptoProvider);

  // The resolver is settled here: the caller's if one was set, otherwise the default one, so later
  // stages need no fallback of their own.
  socket::Options options(*secret_key_,
                          dns_resolver_ ? *dns_resolver_ : pemu_dns::DnsResolver::default_resolver());
  options.transports = std::move(transports_);
  // Trust falls back to the system's roots when no configuration was given. The same value serves
  // relay connections and the report client.
  options.tls_config = ca_tls_config_.value_or(pemu_base::CaTlsConfig::system_roots());
  options.transport_config = transport_config_;
  options.proxy_url = proxy_url_;
  options.hooks = std::move(hooks_);
  options.port_mapping = port_mapping_;
  options.net_report_switches = {net_report_https_, net_report_captive_portal_};
  options.relay_allow_plaintext = relay_plaintext_;
  options.network_reports = network_reports_;
  options.resolve_timeout = resolve_timeout_;
  options.direct_addrs_period_min = direct_addrs_min_;
  options.direct_addrs_period_max = direct_addrs_max_;
  options.interfaces = interfaces_;
  options.monitor = monitor_;
  options.monitor_factory = monitor_factory_;
  options.port_mapper = port_mapper_;
  auto inner = EndpointInner::bind(rt, std::move(options));
  if (!inner) return std::unexpected(std::move(inner.error()));
  (*inner)->connect_timeout = connect_timeout_;
  log->debug("pemu endpoint bound id={} pemu_version={}", id.to_string(), kPemuVersion);
  // The endpoint must exist before the loop, because the lookup builders read their settings from
  // it.
  Endpoint ep(*inner);
  // Services are built and registered one after another, so those before a failing one are already
  // in the registry when bind returns its AddressLookup error. The caller then gets no endpoint,
  // and the builder's cause is kept inside the error.
  for (auto& b : address_lookups_) {
    auto service = b->into_address_lookup(ep);
    if (!service) return std::unexpected(BindError(BindError::AddressLookup, base::AnyError(std::move(service.error()))));
    (*inner)->lookups.add_boxed(std::move(*service));
  }
  return ep;
}

}  // namespace pemu
