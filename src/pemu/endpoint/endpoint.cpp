// The bound endpoint: connecting, accepting, finishing handshakes, closing.
#include "pemu/endpoint/endpoint.hpp"

#include "pemu_relay/home_relay_watch.hpp"
#include "base/async/select.hpp"

#include "base/async/clock.hpp"
#include "base/async/timeout.hpp"
#include "base/log.hpp"
#include "pemu/endpoint/inner.hpp"
#include "pemu/socket/connection_paths.hpp"

namespace pemu {

// Connects to and accepts from remotes over one shared EndpointInner, which holds the QUIC
// endpoint, the socket, the hooks and the lookup services. A dial is checked, resolved and started
// as a Connecting; an attempt taken by accept() becomes an Accepting. Both end in
// finish_handshake, which registers the connection with the socket before the hooks see it.
// Endpoints and unfinished attempts share the inner state, so its destructor runs only after the
// last of them is gone, and aborts a socket on which no close was begun. AddrWatcher stands apart,
// merging two watches into one address.
std::string_view describe(EndpointErrorKind) { return "Endpoint is closed"; }

std::string_view describe(BindErrorKind kind) {
  switch (kind) {
    case BindErrorKind::Sockets: return "Failed to bind sockets";
    case BindErrorKind::CreateQuicEndpoint: return "Failed to create internal QUIC endpoint";
    case BindErrorKind::CreateNetmonMonitor: return "Failed to create netmon monitor";
    case BindErrorKind::InvalidTransportConfig: return "Invalid transport configuration";
    case BindErrorKind::InvalidCaRootConfig: return "Invalid CA root configuration";
    case BindErrorKind::InvalidCryptoProvider:
      return "The TLS library's crypto provider is missing or incompatible: apply a preset before binding";
    case BindErrorKind::TlsConfigError: return "Error constructing TLS configuration";
    case BindErrorKind::AddressLookup: return "Failed to create an address lookup service";
  }
  // The switch has no default label, so a compiler that checks enum switches can point out a kind
  // without a text; only a value outside the enumerators gets here.
  return "bind error";
}

std::string_view describe(ConnectingErrorKind kind) {
  switch (kind) {
    // Empty because this kind adds nothing of its own: what went wrong is in the cause attached
    // where the error is made.
    case ConnectingErrorKind::ConnectionError: return "";
    case ConnectingErrorKind::HandshakeFailure: return "Failure finalizing the handshake";
    case ConnectingErrorKind::InternalConsistencyError: return "internal consistency error";
    case ConnectingErrorKind::LocallyRejected: return "Connection was rejected locally";
    case ConnectingErrorKind::RemoteKeyMismatch: return "The remote's key did not match the endpoint id dialled";
  }
  return "connecting error";
}

std::string_view describe(AuthenticationErrorKind kind) {
  return kind == AuthenticationErrorKind::RemoteId ? "" : "no ALPN provided";
}

std::string_view describe(AlpnErrorKind kind) {
  switch (kind) {
    case AlpnErrorKind::ConnectionError: return "";
    case AlpnErrorKind::Unavailable: return "No ALPN available";
    case AlpnErrorKind::UnknownHandshake: return "Unknown handshake type";
  }
  return "alpn error";
}

std::string_view describe(ConnectWithOptsErrorKind kind) {
  switch (kind) {
    case ConnectWithOptsErrorKind::SelfConnect: return "Connecting to ourself is not supported";
    case ConnectWithOptsErrorKind::NoAddress: return "No addressing information available";
    case ConnectWithOptsErrorKind::Quic: return "Unable to connect to remote";
    case ConnectWithOptsErrorKind::InternalConsistencyError: return "Internal consistency error";
    case ConnectWithOptsErrorKind::LocallyRejected: return "Connection was rejected locally";
    case ConnectWithOptsErrorKind::EndpointClosed: return "Endpoint is closed";
    case ConnectWithOptsErrorKind::InvalidAlpn: return "Invalid ALPN";
    case ConnectWithOptsErrorKind::InvalidRemoteId: return "The endpoint id dialled is not a valid key";
  }
  return "connect error";
}

std::string_view describe(ConnectErrorKind kind) {
  return kind == ConnectErrorKind::TimedOut ? "connecting timed out" : "";
}

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  // Made on first use rather than at program start, and only once even when threads race to it.
  static const auto l = base::log::logger("pemu::endpoint");
  return l;
}

// Registration with the socket, then the after-handshake hooks, for a connection whose handshake completed.
asio::awaitable<std::expected<Connection, ConnectingError>> finish_handshake(quic::Connection qc,
                                                                            std::shared_ptr<EndpointInner> inner,
                                                                            quic::SocketAddr nominal) {
  // A connection that has already closed explains a missing identity or ALPN better than the check
  // that failed, so its close reason wins when there is one. The lambda holds `qc` by reference
  // and is therefore only of use before `qc` is reset below.
  auto failed_auth = [&](AuthenticationError auth) {
    if (auto reason = qc.close_reason())
      return ConnectingError(ConnectingError::ConnectionError, base::AnyError(std::move(*reason)));
    return ConnectingError(ConnectingError::HandshakeFailure, base::AnyError(std::move(auth)));
  };
  auto conn = Connection::from_quic(qc);
  if (!conn) co_return std::unexpected(failed_auth(AuthenticationError(AuthenticationError::RemoteId, conn.error())));
  if (conn->alpn().empty()) co_return std::unexpected(failed_auth(AuthenticationError::NoAlpn));
  // Lets go of this frame's extra handle before the first wait, leaving `conn` as the one the
  // coroutine holds.
  qc = quic::Connection();
  auto registering = inner->socket->register_connection(conn->remote_id(), nominal, socket::view_of(conn->quic()));
  auto registered = co_await std::move(registering);
  if (!registered)
    co_return std::unexpected(ConnectingError(ConnectingError::InternalConsistencyError, registered.error()));
  // The paths are set before the hooks run, so a hook that is handed the connection finds them in
  // place.
  conn->set_paths(std::make_shared<const socket::remote_map::PathStateReceiver>(std::move(*registered)));
  const Connection& c = *conn;
  auto hooks = inner->hooks.after_handshake(c);
  AfterHandshakeOutcome outcome = co_await std::move(hooks);
  if (outcome.rejected) {
    // The peer is given the hook's own code and reason, while the local caller gets only
    // LocallyRejected.
    conn->close(outcome.error_code, outcome.reason);
    co_return std::unexpected(ConnectingError(ConnectingError::LocallyRejected));
  }
  co_return std::move(*conn);
}

}  // namespace

// A destructor cannot wait, so this uses abort() where close() awaits close_tasks(). There are
// three outcomes: no socket, or a closed one, returns silently; a close that had begun gets the
// error line but no abort; an endpoint never closed gets both.
EndpointInner::~EndpointInner() {
  if (!socket || socket->is_closed()) return;
  log()->error("Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully.");
  // A close that began (and was dropped midway) is left as it is.
  if (socket->is_closing()) return;
  static const auto sock_log = base::log::logger("pemu::socket");
  sock_log->trace("socket aborting...");
  lookups.clear();
  // Both tokens cancelled, the run time's tasks and the socket actor aborted; nothing is waited for.
  socket->abort();
  sock_log->trace("socket closed");
}

namespace {

// The dialler's own check of the remote's key refused it: TLS's bad_certificate alert, raised on this side.
bool remote_key_refused(const quic::ConnectionError& e) {
  return e.kind() == quic::ConnectionErrorKind::TransportError && e.code == quic::kBadCertificate;
}

}  // namespace

// Consumes the dial. A failed handshake is RemoteKeyMismatch only when this side refused the
// certificate; every other failure is ConnectionError, and both carry the QUIC error as their
// cause.
asio::awaitable<std::expected<Connection, ConnectingError>> Connecting::finish() && {
  auto est = std::move(quic_).established();
  auto c = co_await std::move(est);
  if (!c) {
    const auto kind = remote_key_refused(c.error()) ? ConnectingError::RemoteKeyMismatch : ConnectingError::ConnectionError;
    co_return std::unexpected(ConnectingError(kind, base::AnyError(c.error())));
  }
  // A dialled connection's nominal address is its remote's mapped one, which names no real address.
  const auto mapped = inner_->socket->mapped_addr(remote_);
  // With no mapped address for the remote, registration goes ahead with a default SocketAddr
  // instead of failing the connection.
  const quic::SocketAddr nominal = mapped ? socket::to_quic(mapped->socket_addr()) : quic::SocketAddr{};
  auto fin = finish_handshake(std::move(*c), inner_, nominal);
  co_return co_await std::move(fin);
}

// Does not consume the attempt, so a caller can look at the ALPN first and then choose between
// finish() and close_unhandled().
asio::awaitable<std::expected<quic::Bytes, AlpnError>> Accepting::alpn() const {
  auto a = co_await quic_.alpn();
  if (!a) co_return std::unexpected(AlpnError(AlpnError::ConnectionError, base::AnyError(a.error())));
  if (a->empty()) co_return std::unexpected(AlpnError(AlpnError::Unavailable));
  co_return std::move(*a);
}

// Unlike the dialling side, this has no RemoteKeyMismatch case: an accepted attempt names no
// expected id, so any handshake failure is a ConnectionError.
asio::awaitable<std::expected<Connection, ConnectingError>> Accepting::finish() && {
  auto est = std::move(quic_).established();
  auto c = co_await std::move(est);
  if (!c) co_return std::unexpected(ConnectingError(ConnectingError::ConnectionError, base::AnyError(c.error())));
  auto fin = finish_handshake(std::move(*c), inner_, nominal_);
  co_return co_await std::move(fin);
}

asio::awaitable<void> Accepting::close_unhandled() && {
  auto est = std::move(quic_).established();
  auto c = co_await std::move(est);
  // A handshake that failed leaves nothing to close, and its error is dropped.
  if (c) c->close(0, {});
}

// The QUIC layer may report a mapped address that merely stands for a relay or custom source, so
// the bytes are tried against each mapped form and looked up in the socket's tables. An address of
// no mapped form is a real one and is returned as it is. A mapped address missing from its table,
// or one of the endpoint-id form, falls through to the error line and comes back raw.
pemu_base::Addr Incoming::remote_addr() const {
  const quic::SocketAddr raw = quic_.remote_address();
  const auto bytes = std::span<const std::uint8_t>(raw.ip);
  const auto& maps = inner_->socket->mapped_addrs();
  if (auto r = pemu_base::RelayMappedAddr::try_from(bytes)) {
    if (auto relay = maps.relay_addrs.lookup(*r)) return pemu_base::Addr(std::move(*relay));
  } else if (auto c = pemu_base::CustomMappedAddr::try_from(bytes)) {
    if (auto custom = maps.custom_addrs.lookup(*c)) return pemu_base::Addr(std::move(*custom));
  } else if (!pemu_base::EndpointIdMappedAddr::try_from(bytes)) {
    return pemu_base::Addr(socket::from_quic(raw));
  }
  static const auto conn_log = base::log::logger("pemu::endpoint::connection");
  conn_log->error("Incoming::remote_addr: invalid mapped address mapped_addr={}", raw.to_string());
  return pemu_base::Addr(socket::from_quic(raw));
}

std::expected<Accepting, quic::ConnectionError> Incoming::accept() && {
  // Read first, because accept() consumes `quic_`; finish() later registers the connection under
  // this address.
  const quic::SocketAddr nominal = quic_.remote_address();
  auto c = std::move(quic_).accept();
  if (!c) return std::unexpected(c.error());
  return Accepting(std::move(*c), inner_, nominal);
}

const pemu_base::PublicKey& Endpoint::id() const { return inner_->id; }

namespace {

// Shared by Endpoint::addr and AddrWatcher, so both build the address alike. Only the URL of the
// home relay's status goes in, and with no direct address and no home relay the result is the bare
// id.
pemu_base::EndpointAddr addr_of(const pemu_base::PublicKey& id, const std::vector<socket::DirectAddr>& direct,
                                 const std::optional<relay::RelayStatus>& home) {
  pemu_base::EndpointAddr out(id);
  for (const auto& d : direct) out.add(d.addr);
  if (home) out.add(home->url);
  return out;
}

}  // namespace

// Holds the id and its own receivers but no EndpointInner, so a watcher does not keep the endpoint
// from being dropped.
struct AddrWatcher::State {
  pemu_base::PublicKey id;
  base::async::WatchReceiver<std::vector<socket::DirectAddr>> direct;
  std::optional<base::async::WatchReceiver<relay::HomeRelayWatch::Value>> home;  // with a relay transport
  std::optional<pemu_base::EndpointAddr> seen;  // the address last handed out by updated()

  pemu_base::EndpointAddr now() const {
    // The borrowed values are temporaries that last until the end of this expression, which is
    // long enough for addr_of to build its result from them.
    return addr_of(id, *direct.borrow(), home ? *home->borrow() : relay::HomeRelayWatch::Value{});
  }
};

// Clones the State instead of sharing it, because updated() changes `seen` and may reset `home`:
// with a shared State, one copy's wait would use up the other's news. A moved-from watcher has no
// State and must not be copied or queried.
AddrWatcher::AddrWatcher(const AddrWatcher& o) : s_(std::make_shared<State>(*o.s_)) {}
AddrWatcher& AddrWatcher::operator=(const AddrWatcher& o) {
  // A wait still running on the old State keeps it through its own reference and does not notice
  // the assignment.
  if (this != &o) s_ = std::make_shared<State>(*o.s_);
  return *this;
}
AddrWatcher::~AddrWatcher() = default;

pemu_base::EndpointAddr AddrWatcher::get() const { return s_->now(); }

namespace {

// Either watch changing: 0 the direct addresses (false once closed), 1 the home relay (false once gone).
asio::awaitable<std::pair<std::size_t, bool>> either_changed(AddrWatcher::State& s) {
  // `s.home` is dereferenced unchecked, so callers may come here only while it holds a receiver.
  auto sel = base::async::select(base::async::changed(s.direct), base::async::changed(*s.home));
  auto r = co_await std::move(sel);
  if (r.index() == 0) co_return std::pair{std::size_t{0}, std::get<0>(r).has_value()};
  co_return std::pair{std::size_t{1}, std::get<1>(r).has_value()};
}

}  // namespace

asio::awaitable<std::optional<pemu_base::EndpointAddr>> AddrWatcher::updated() {
  const std::shared_ptr<State> s = s_;  // the wait's own reference: the watcher may be moved meanwhile
  // watch_addr already fills `seen`; for a State without it, the present address becomes the
  // baseline and is not reported as news.
  if (!s->seen) s->seen = s->now();
  for (;;) {
    if (!s->home) {
      auto changed = s->direct.changed();
      auto r = co_await std::move(changed);
      if (!r) co_return std::nullopt;
    } else {
      auto changed = either_changed(*s);
      const auto [which, alive] = co_await std::move(changed);
      if (which == 0 && !alive) co_return std::nullopt;
      // From here on now() leaves the relay out. If `seen` was the id with address A and relay R,
      // the comparison below finds the id with A alone, returns that once, and later rounds wait
      // on the direct addresses only.
      if (which == 1 && !alive) s->home.reset();  // the relay transport is gone
    }
    // The home relay's connection state changes too; only a changed address counts.
    auto now = s->now();
    if (now == *s->seen) continue;
    s->seen = now;
    co_return now;
  }
}

pemu_base::EndpointAddr Endpoint::addr() const {
  // Null when there is no relay transport; the address then has no relay part.
  const auto* home = inner_->socket->home_relay_watch();
  return addr_of(inner_->id, inner_->socket->direct_addrs(), home ? home->get() : relay::HomeRelayWatch::Value{});
}

AddrWatcher Endpoint::watch_addr() const {
  // Fills only the first two members; `home` and `seen` start empty and are set below.
  auto state = std::make_shared<AddrWatcher::State>(inner_->id, inner_->socket->watch_direct_addrs());
  if (const auto* home = inner_->socket->home_relay_watch()) state->home.emplace(home->subscribe());
  // The baseline is read through the new receivers, the same source that updated() compares
  // against later.
  state->seen = state->now();
  return AddrWatcher(std::move(state));
}

void Endpoint::relay_network_change(std::optional<pemu_base::RelayUrl> preferred_relay) const {
  inner_->socket->relay_network_change(std::move(preferred_relay));
}

std::expected<address_lookup::AddressLookupServices, EndpointError> Endpoint::address_lookup() const {
  // close() clears the lookup services, so they are not handed out once closing has begun.
  if (is_closed()) return std::unexpected(EndpointError::Closed);
  return inner_->lookups;
}

// The resolver and the run time are returned by value. The getters after them return references to
// what the inner state holds, so a result must not outlive the last handle to the endpoint.
pemu_dns::DnsResolver Endpoint::dns_resolver() const { return *inner_->dns_resolver; }
base::async::RuntimeHandle Endpoint::runtime() const { return *inner_->rt; }
const pemu_base::SecretKey& Endpoint::secret_key() const { return *inner_->secret_key; }
const std::optional<std::string>& Endpoint::proxy_url() const { return inner_->proxy_url; }
const pemu_base::CaTlsConfig& Endpoint::ca_tls_config() const { return inner_->ca_tls_config; }

// Asks is_closing(), not is_closed(), so that callers are turned away while close() is still
// draining connections.
bool Endpoint::is_closed() const { return inner_->socket->is_closing(); }

void Endpoint::set_alpns(std::vector<quic::Bytes> alpns) const {
  if (is_closed()) {
    log()->warn("Attempting to set ALPNs for a closed endpoint. Ignoring.");
    return;
  }
  inner_->quic.set_alpns(std::move(alpns));
}

asio::awaitable<std::expected<Connecting, ConnectWithOptsError>> Endpoint::connect_with_opts(
    pemu_base::EndpointAddr remote, quic::Bytes alpn, ConnectOptions options) const {
  using E = ConnectWithOptsError;
  if (is_closed()) co_return std::unexpected(E::EndpointClosed);
  // The hooks run ahead of the self and ALPN checks, so they also see dials that those checks
  // would refuse. `remote` and `alpn` live in this coroutine's frame and stay valid while the
  // hooks are awaited.
  auto decide = inner_->hooks.before_connect(remote, alpn);
  if (co_await std::move(decide) == BeforeConnectOutcome::Reject) co_return std::unexpected(E::LocallyRejected);
  if (remote.id() == inner_->id) co_return std::unexpected(E::SelfConnect);
  if (alpn.empty()) co_return std::unexpected(E::InvalidAlpn);
  static const auto events = base::log::logger("pemu::_events::conn::connecting");
  if (events->should_log(spdlog::level::debug))
    events->debug("remote_id={} alpn={}", remote.id().fmt_short().view(), alpn_text(alpn));
  // The level is tested first so that the address list is built only when it will be printed.
  if (log()->should_log(spdlog::level::debug)) {
    std::string ips;
    for (const auto& a : remote.ip_addrs()) ips += (ips.empty() ? "" : ", ") + a.to_string();
    log()->debug("connecting relay_url=None ip_addresses=[{}]", ips);
  }
  // Only success or failure is used here: the QUIC connect below is given the id, not an address.
  auto resolve = inner_->socket->resolve_remote(remote, inner_->lookups);
  auto resolved = co_await std::move(resolve);
  if (!resolved) {
    // Stopped means the actor that should answer is gone, which says nothing about the remote, so
    // it is kept apart from NoAddress.
    if (resolved.error() == socket::ResolveError::Stopped)
      co_return std::unexpected(E(E::InternalConsistencyError, base::AnyError(socket::RemoteStateActorStoppedError())));
    co_return std::unexpected(E(E::NoAddress, base::AnyError(resolved.error())));
  }
  std::vector<quic::Bytes> alpns;
  // `alpn` is moved from here on; anything that checks or logs it has to stay above.
  alpns.push_back(std::move(alpn));
  for (auto& a : options.additional_alpns) alpns.push_back(std::move(a));
  const auto raw = remote.id().as_bytes();
  quic::RemoteId rid;
  // std::copy checks no bounds, so RemoteId must be at least as long as the key's bytes.
  std::copy(raw.begin(), raw.end(), rid.begin());
  // An option holding no configuration leaves the endpoint's in place.
  const quic::TransportSettings* transport =
      options.transport_config && *options.transport_config ? options.transport_config->get() : nullptr;
  // `transport` is a raw pointer to settings that `options` keeps alive in this frame; null
  // selects the endpoint's own.
  auto c = inner_->quic.connect(rid, std::move(alpns), transport);
  if (!c) {
    // InvalidServerName concerns the id, the only name passed in, so it is reported as
    // InvalidRemoteId; other refusals become Quic.
    const auto kind = c.error() == quic::ConnectError::InvalidServerName ? E::InvalidRemoteId : E::Quic;
    co_return std::unexpected(E(kind, base::AnyError(c.error())));
  }
  co_return Connecting(std::move(*c), inner_, remote.id());
}

namespace {

// Joins both halves of a dial in one coroutine so that a single deadline can cover them. It takes
// the endpoint by value, which gives the frame a handle of its own. The error kind tells the
// halves apart: Connect before a handshake was started, Connecting after.
asio::awaitable<std::expected<Connection, ConnectError>> connect_steps(Endpoint ep, pemu_base::EndpointAddr remote,
                                                                       quic::Bytes alpn) {
  // Rendered now because `alpn` is moved into the dial, while the log line comes after the
  // handshake.
  const std::string alpn_shown = alpn_text(alpn);
  auto start = ep.connect_with_opts(std::move(remote), std::move(alpn));
  auto connecting = co_await std::move(start);
  if (!connecting) co_return std::unexpected(ConnectError(ConnectError::Connect, base::AnyError(connecting.error())));
  // A copy, since finish() consumes the Connecting that remote_id() refers into.
  const auto remote_id = connecting->remote_id();
  // finish() reads members of the Connecting after its first wait, so `connecting` has to outlive
  // `fin`, as it does in this frame.
  auto fin = std::move(*connecting).finish();
  auto conn = co_await std::move(fin);
  if (!conn) co_return std::unexpected(ConnectError(ConnectError::Connecting, base::AnyError(conn.error())));
  if (log()->should_log(spdlog::level::debug))
    log()->debug("Connection established. me={} remote={} alpn={}", ep.id().fmt_short().view(),
                 remote_id.fmt_short().view(), alpn_shown);
  co_return std::move(*conn);
}

}  // namespace

asio::awaitable<std::expected<Connection, ConnectError>> Endpoint::connect(pemu_base::EndpointAddr remote,
                                                                           quic::Bytes alpn) const {
  const auto bound = inner_->connect_timeout;
  // The deadline covers the hooks, address resolution, the handshake and the registration, not the
  // handshake alone.
  auto steps = connect_steps(*this, std::move(remote), std::move(alpn));
  auto bounded = base::async::timeout(base::async::steady_clock(), bound, std::move(steps));
  auto r = co_await std::move(bounded);
  // There are two layers of result: an empty `r` means the deadline passed, while a filled one
  // holds the outcome of connect_steps, success or error, which is passed on unchanged. A bound of
  // 30000 gives "connecting timed out after 30000 ms".
  if (!r)
    co_return std::unexpected(ConnectError(
        ConnectError::TimedOut, "connecting timed out after " + std::to_string(bound.count()) + " ms"));
  co_return std::move(*r);
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() const {
  // The coroutine reaches `inner_` through `this`, also after the wait, so the Endpoint object
  // must outlive the call.
  auto in = co_await inner_->quic.accept();
  if (!in) co_return std::nullopt;
  // The attempt takes its own share of the inner state, so the socket is still there for
  // remote_addr() and the handshake if this Endpoint goes away.
  Incoming out(std::move(*in), inner_);
  static const auto events = base::log::logger("pemu::_events::conn::incoming");
  if (events->should_log(spdlog::level::debug)) events->debug("remote_addr={}", out.remote_addr().debug());
  co_return out;
}

asio::awaitable<void> Endpoint::close() const {
  // A plain reference, not a share: some handle must keep the inner state alive until close()
  // completes.
  EndpointInner& in = *inner_;
  static const auto sock_log = base::log::logger("pemu::socket");
  // A second close, concurrent or later, returns at once: only the call that began closing goes on.
  if (in.socket->is_closed() || in.socket->is_closing()) co_return;
  sock_log->trace("socket closing...");
  // The test above is a shortcut; the result of begin_close() decides who carries on.
  if (!in.socket->begin_close()) co_return;
  in.lookups.clear();
  in.quic.close(0, {});
  sock_log->trace("wait_all_draining start");
  // Every connection ends and drains within a few seconds; a close that takes longer is stopped rather than
  // left to hang whoever closes (the router's shutdown among them).
  constexpr std::chrono::milliseconds kCloseBound{5000};
  (void)co_await in.quic.wait_idle_within(base::async::steady_clock(), kCloseBound);
  sock_log->trace("wait_all_draining done");
  // Stopped last, since closing connections still need the socket to send their close frames and
  // drain.
  co_await in.socket->close_tasks();
  sock_log->trace("socket closed");
}

Endpoint::NetReportProbes Endpoint::net_report_probes() const { return inner_->report_probes; }

std::uint64_t Endpoint::socket_rebinds() const { return inner_->socket->rebinds(); }

Endpoint::Metrics Endpoint::metrics() const {
  // Two separate reads, so under traffic the pair need not belong to one instant.
  return {inner_->socket->bytes_sent(), inner_->socket->bytes_received()};
}

// Counts each open connection as one: two connections and three socket tasks give 5.
std::size_t Endpoint::live_tasks() const { return inner_->quic.open_connections() + inner_->socket->live_tasks(); }

std::optional<pemu_base::SocketAddr> Endpoint::selected_path(const pemu_base::PublicKey& id) const {
  return inner_->socket->selected_path(id);
}

std::vector<pemu_base::SocketAddr> Endpoint::remote_addrs(const pemu_base::PublicKey& id) const {
  return inner_->socket->remote_addrs(id);
}

// Goes through Endpoint::connect, so the hooks and the connect timeout apply to protocols that
// dial this way; the ConnectError is wrapped as an AnyError to fit the Dialer interface.
asio::awaitable<std::expected<Connection, base::AnyError>> EndpointDialer::connect(pemu_base::EndpointAddr addr,
                                                                                   quic::Bytes alpn) const {
  auto op = ep_.connect(std::move(addr), std::move(alpn));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(base::AnyError(std::move(r.error())));
  co_return std::move(*r);
}

}  // namespace pemu
