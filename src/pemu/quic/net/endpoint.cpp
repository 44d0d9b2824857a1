// The endpoint's public handles: starting and closing, dialling, incoming attempts and their answers, connections.
#include "pemu/quic/net/core.hpp"

#include "base/random.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace pemu::quic::net {

using detail::ConnState;
using detail::EndpointCore;
using detail::make_trust;

namespace {
// One counter serves the whole process, so dialled and accepted connections share a single
// sequence that starts at 1. Relaxed order is enough because the number only has to be unique and
// no other data is published through it.
std::uint64_t next_stable_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

std::string_view describe(StartErrorKind kind) {
  switch (kind) {
    case StartErrorKind::TlsConfig: return "Error constructing TLS configuration";
  }
  // Reached only by a value outside the enumerators; without a default case the compiler can still
  // warn when a new kind is not handled above.
  return "start error";
}

// Builds the shared state, lets init() prepare it, makes the token and HMAC keys, and spawns the
// receive task last. A failure before the spawn returns an error with no receive task to stop.
std::expected<std::unique_ptr<QuicEndpoint>, StartError> QuicEndpoint::start(base::async::RuntimeHandle rt,
                                                                            std::unique_ptr<DatagramSocket> socket,
                                                                            EndpointConfig config) {
  auto core = std::make_shared<EndpointCore>(rt, std::move(socket), std::move(config));
  if (auto r = core->init(); !r) return std::unexpected(r.error());
  auto token_key = tls::TokenKey::generate();
  auto hmac_key = tls::HmacKey::generate();
  if (!token_key || !hmac_key) return std::unexpected(StartError::TlsConfig);
  // Both keys have to be in place before the spawn, since the receive task may begin to run at
  // once.
  core->token_key.emplace(std::move(*token_key));
  core->hmac_key.emplace(std::move(*hmac_key));
  // The lambda captures nothing and takes the core as a parameter, so the coroutine frame holds
  // its own reference. A capture would die with the temporary lambda while the coroutine was still
  // running.
  core->receiver = core->tasks.spawn([](std::shared_ptr<EndpointCore> c) -> asio::awaitable<void> {
    co_await c->receive_loop();
  }(core));
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<QuicEndpoint>(new QuicEndpoint(std::move(core)));
}

QuicEndpoint::~QuicEndpoint() {
  // Without close(), stop what still runs; the tasks keep the state alive until they have unwound.
  core_->tasks.close();
  core_->tasks.abort_all();
}

RemoteId QuicEndpoint::id() const { return core_->id; }
SocketAddr QuicEndpoint::local_addr() const { return core_->local; }

std::size_t QuicEndpoint::live_tasks() const { return core_->tasks.size(); }

std::size_t QuicEndpoint::handshakes_in_progress() const {
  std::lock_guard g(core_->mu);
  return core_->handshakes;
}

// Whom a dial must reach: the endpoint with a pinned key, or a server whose certificate is valid for a name.
struct QuicEndpoint::Target {
  // The two callers of dial() each fill one of these: connect() sets the expected key,
  // connect_to_server() sets the server name.
  std::optional<RemoteId> expected;
  std::optional<std::string> server_name;
  gnutls_certificate_credentials_t trust = nullptr;  // owned until handed to the connection
  std::shared_ptr<const pemu_base::CaTlsConfig::Verifier> verifier;
};

std::expected<std::unique_ptr<QuicConnection>, ConnectError> QuicEndpoint::connect(const SocketAddr& to,
                                                                                   const RemoteId& expected,
                                                                                   std::vector<Bytes> alpns,
                                                                                   const TransportSettings* transport) {
  if (!base::crypto::ed25519::is_valid_public_key(expected)) {
    std::lock_guard g(core_->mu);
    // A closed endpoint outranks a bad key, which matches dial(), where the closed check comes
    // before the work on the connection.
    if (core_->closed) return std::unexpected(ConnectError::EndpointStopping);
    return std::unexpected(ConnectError::InvalidServerName);
  }
  Target target;
  target.expected = expected;
  return dial(to, std::move(target), std::move(alpns), transport);
}

std::expected<std::unique_ptr<QuicConnection>, ConnectError> QuicEndpoint::connect_to_server(
    const SocketAddr& to, const std::string& server_name, std::vector<Bytes> alpns,
    const pemu_base::CaTlsConfig& trust, const TransportSettings* transport) {
  // A name TLS can carry: not empty, printable, no spaces, at most 253 bytes.
  const bool name_ok = !server_name.empty() && server_name.size() <= 253 &&
                       std::ranges::all_of(server_name, [](char ch) { return ch > 0x20 && ch < 0x7f; });
  if (!name_ok) return std::unexpected(ConnectError::InvalidServerName);
  // This and the name check come before make_trust(), because Target holds the credentials as a
  // raw pointer and has no destructor to free them on an early return.
  if (alpns.empty()) return std::unexpected(ConnectError::NoDefaultClientConfig);
  auto cred = make_trust(trust);
  if (!cred) return std::unexpected(std::move(cred.error()));
  Target target;
  target.server_name = server_name;
  target.trust = *cred;
  // For the other kinds the verifier stays null.
  if (trust.kind == pemu_base::CaTlsConfig::Kind::CustomVerifier) target.verifier = trust.verifier;
  return dial(to, std::move(target), std::move(alpns), transport);
}

// Works in three phases: a first check for closing under the lock, the slow construction of the
// connection and its TLS session off the lock, then registration under the lock again. The driver
// starts only after that, once the lock is released.
std::expected<std::unique_ptr<QuicConnection>, ConnectError> QuicEndpoint::dial(const SocketAddr& to, Target target,
                                                                                std::vector<Bytes> alpns,
                                                                                const TransportSettings* transport) {
  EndpointCore& ep = *core_;
  auto c = std::make_shared<ConnState>();
  // The connection owns the trust from here, whatever happens next.
  c->x509_trust = std::exchange(target.trust, nullptr);
  c->server_name = std::move(target.server_name);
  c->verifier = std::move(target.verifier);
  c->expected = target.expected;
  std::unique_lock g(ep.mu);
  // A cheap early exit. It does not settle the matter, as the endpoint can close while the lock is
  // released, so the flag is read again before registration.
  if (ep.closed) return std::unexpected(ConnectError::EndpointStopping);
  g.unlock();
  // The connection and its TLS session are made off the lock (nothing else can reach them yet; the callbacks
  // leave the endpoint's table to the registration below), so that dials do not hold up the endpoint.
  c->reading = true;
  c->self = c;
  c->ep = &ep;
  c->side = Side::Dialler;
  c->remote = to;
  c->transport = transport ? *transport : ep.config.transport;
  // Turns an address into the socket form. The port goes to network order (443 is 0x01bb, stored
  // as the bytes 01 bb) and the 16 address bytes are copied as they are, always under AF_INET6.
  auto sa = [](const SocketAddr& a) {
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(a.port);
    std::memcpy(&s.sin6_addr, a.ip.data(), 16);
    return s;
  };
  c->local_sa = sa(ep.local);
  c->remote_sa = sa(to);
  ngtcp2_cid dcid, scid;
  // QUIC version 1 wants at least 8 unpredictable bytes in a client's first destination id and
  // allows ids of at most 20 bytes; 18 lies within both limits.
  dcid.datalen = 18;
  scid.datalen = 18;
  if (!base::random::fill({dcid.data, dcid.datalen}) || !base::random::fill({scid.data, scid.datalen})) {
    return std::unexpected(ConnectError::CidsExhausted);
  }
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  ep.fill_settings(*c, settings, params);
  // Comes after fill_settings(), so that the limit for this particular destination is the one that
  // stands in the settings.
  c->max_payload = ep.socket->max_payload_to(to);
  settings.max_tx_udp_payload_size = c->max_payload;
  const ngtcp2_callbacks cb = ep.callbacks(false);
  ngtcp2_path path{};
  // The path points at the addresses stored in the connection state, not at locals of this
  // function.
  path.local = {reinterpret_cast<ngtcp2_sockaddr*>(&c->local_sa), sizeof c->local_sa};
  path.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&c->remote_sa), sizeof c->remote_sa};
  if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                             c.get()) != 0) {
    return std::unexpected(ConnectError::NoDefaultClientConfig);
  }
  // A failure of the random source is kept in this flag, apart from the result of
  // ngtcp2_conn_client_new, so a zero result above does not rule it out. TLS setup is then
  // skipped.
  const bool random_failed = c->random_failed;
  const bool tls_ready = !random_failed && ep.setup_tls(*c, false, alpns);
  g.lock();
  c->reading = false;
  // The endpoint may have closed during construction. shut_down() walks by_cid, where this
  // connection is not yet entered, so it would have missed it; this check under the lock catches
  // that case.
  if (random_failed || !tls_ready || ep.closed) {
    ep.release(*c);
    // Closing is reported ahead of the other failures, whichever of them also happened.
    if (ep.closed) return std::unexpected(ConnectError::EndpointStopping);
    return std::unexpected(random_failed ? ConnectError::CidsExhausted : ConnectError::NoDefaultClientConfig);
  }
  if (settings.initial_ts == 0) return std::unexpected(ConnectError::NoDefaultClientConfig);
  // Replays, in order, the id changes noted while the lock was released. Order matters: an id
  // issued and then retired must end up absent, while the reverse replay would leave a stale route
  // to this connection.
  for (const auto& [issued, k] : c->cid_changes) {
    if (issued) {
      ep.by_cid[k] = c;
    } else {
      ep.by_cid.erase(k);
    }
  }
  c->cid_changes.clear();
  // The id this side chose is what the peer puts in its packets as the destination, so it needs a
  // route too.
  ep.register_cid(*c, scid);
  c->dialling = true;
  // Goes with the dialling flag; both change under the lock.
  ++ep.dials_in_handshake;
  // Has to precede connection_started(), which is given this id.
  c->stable_id = next_stable_id();
  ep.socket->connection_started(c->stable_id, to);
  c->announced = true;
  ep.open_connection(*c);
  g.unlock();
  // A spawn may start the driver on this thread at once: never under the lock.
  ep.start_driver(c);
  return std::unique_ptr<QuicConnection>(new QuicConnection(core_, std::move(c)));
}

// Hands out attempts in arrival order, oldest first. The closed flag is tested before the queue,
// so a closed endpoint yields null.
asio::awaitable<std::unique_ptr<QuicIncoming>> QuicEndpoint::accept() {
  EndpointCore& ep = *core_;
  for (;;) {
    // Taken before the state is read, so that a change between the check and the wait is not
    // missed. The lock is released before suspending.
    auto notified = ep.incoming_changed.notified();
    {
      std::lock_guard g(ep.mu);
      if (ep.closed) co_return nullptr;
      if (!ep.incoming.empty()) {
        auto in = std::move(ep.incoming.front());
        ep.incoming.pop_front();
        co_return in;
      }
    }
    co_await std::move(notified);
  }
}

// An asio awaitable starts when it is awaited, so nothing closes until then and the bytes behind
// the reason must live that long. shut_down() copies them before the first suspension.
asio::awaitable<void> QuicEndpoint::close(VarInt code, std::span<const std::uint8_t> reason) {
  begin_close(code, reason);
  co_await wait_closed();
}

void QuicEndpoint::begin_close(VarInt code, std::span<const std::uint8_t> reason) { core_->shut_down(code, reason); }

void EndpointCore::shut_down(VarInt code, std::span<const std::uint8_t> reason) {
  EndpointCore& ep = *this;
  std::deque<std::unique_ptr<QuicIncoming>> unanswered;
  {
    std::lock_guard g(ep.mu);
    ep.closed = true;
    // Moved out under the lock but destroyed after it: the destructor of an unanswered attempt
    // calls refuse(), which takes this same lock.
    unanswered.swap(ep.incoming);
    for (auto& [cid, c] : ep.by_cid) {
      // The first close wins. A connection listed under several ids is visited several times, and
      // one that already has an error or a code keeps it, so a repeated shutdown does no harm.
      if (!c->error && !c->close_code) {
        c->close_code = code;
        c->close_reason.assign(reason.begin(), reason.end());
        ep.wake(*c);
      }
    }
    // Connections whose driver has not started yet end when it does; the others end now.
  }
  ep.incoming_changed.notify_waiters();
  ep.incoming_changed.notify_one();
  unanswered.clear();  // refused
}

asio::awaitable<void> QuicEndpoint::wait_closed() {
  EndpointCore& ep = *core_;
  // Closed connections drain (each within a bound) while the receive task still answers their peers.
  for (;;) {
    {
      std::lock_guard g(ep.mu);
      // The receive task is stopped only once no driver is left, since draining connections still
      // depend on it.
      if (ep.drivers == 0) break;
    }
    co_await ep.idle_waiters.park(ep.mu, [&] { return ep.drivers == 0; });
  }
  ep.receiver.abort();
  ep.tasks.close();
  co_await ep.tasks.wait();
}

// Records code 0 for connections not already closing, then stops the tasks without waiting, so
// there is no drain.
void QuicEndpoint::abort() {
  begin_close(0, {});
  core_->tasks.close();
  core_->tasks.abort_all();
}

// Incoming attempts.

QuicIncoming::~QuicIncoming() {
  // Covers attempts dropped without an answer. One that was never tied to an endpoint has nobody
  // to answer through.
  if (!answered_ && ep_) refuse();
}

SocketAddr QuicIncoming::remote_address() const { return first_.source; }
bool QuicIncoming::remote_address_validated() const { return validated_; }

std::expected<std::unique_ptr<QuicConnection>, ConnectionError> QuicIncoming::accept() {
  std::unique_lock g(ep_->mu);
  auto c = ep_->accept_incoming(*this);
  // Runs whether or not accepting worked, so a failed accept also uses up the attempt.
  ep_->answered(*this);
  if (!c) return std::unexpected(c.error());
  (*c)->stable_id = next_stable_id();
  g.unlock();
  // A spawn may start the driver on this thread at once: never under the lock.
  ep_->start_driver(*c);
  return std::unique_ptr<QuicConnection>(new QuicConnection(ep_, std::move(*c)));
}

// On false nothing is marked as answered, also when the header does not parse or the Retry cannot
// be sent, so the caller can still accept, refuse or ignore.
bool QuicIncoming::retry() {
  if (validated_) return false;
  std::lock_guard g(ep_->mu);
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, first_.data.data(), first_.data.size()) != 0 || !ep_->send_retry(first_, hd)) return false;
  ep_->answered(*this);
  return true;
}

void QuicIncoming::refuse() {
  std::lock_guard g(ep_->mu);
  ngtcp2_pkt_hd hd;
  // The parsed header is needed to build the refusal. If the packet does not parse, nothing is
  // sent, yet the attempt still counts as answered.
  if (ngtcp2_accept(&hd, first_.data.data(), first_.data.size()) == 0) ep_->send_refusal(first_, hd);
  ep_->answered(*this);
}

void QuicIncoming::ignore() {
  std::lock_guard g(ep_->mu);
  // Sends nothing to the client; the decision is recorded under its destination id.
  ep_->remember(key_, EndpointCore::Answer::Ignored);
  ep_->answered(*this);
}

// Connections.

QuicConnection::~QuicConnection() = default;

// Success is tested before the error, so a connection that was confirmed and has since ended still
// reports a completed handshake. An error is returned even while a flight is being read.
asio::awaitable<std::expected<void, ConnectionError>> QuicConnection::handshake() {
  for (;;) {
    auto notified = c_->changed.notified();
    {
      std::lock_guard g(ep_->mu);
      // While the driver reads a handshake flight off the lock, what it learns is not known yet.
      if (!c_->reading && c_->confirmed && c_->remote_id) co_return std::expected<void, ConnectionError>{};
      if (c_->error) co_return std::unexpected(*c_->error);
    }
    co_await std::move(notified);
  }
}

RemoteId QuicConnection::remote_id() const {
  std::lock_guard g(ep_->mu);
  // During a read off the lock the id may be in the middle of an update, so the all-zero value is
  // returned, the same as when no id is known.
  if (c_->reading) return RemoteId{};
  return c_->remote_id.value_or(RemoteId{});
}

Bytes QuicConnection::alpn() const {
  std::lock_guard g(ep_->mu);
  if (c_->reading) return {};
  return c_->alpn;
}

std::string QuicConnection::key_exchange() const {
  std::lock_guard g(ep_->mu);
  // The TLS session must not be queried while the driver may be using it off the lock, and it may
  // not exist at all.
  if (c_->reading || !c_->tls) return {};
  const gnutls_group_t group = gnutls_group_get(c_->tls);
  const char* name = group == GNUTLS_GROUP_INVALID ? nullptr : gnutls_group_get_name(group);
  return name ? name : "";
}

SocketAddr QuicConnection::remote_address() const { return c_->remote; }
Side QuicConnection::side() const { return c_->side; }

void QuicConnection::close(VarInt code, std::span<const std::uint8_t> reason) {
  std::lock_guard g(ep_->mu);
  // The first close, or an error that already ended the connection, stands; later calls change
  // nothing.
  if (c_->error || c_->close_code) return;
  c_->close_code = code;
  c_->close_reason.assign(reason.begin(), reason.end());
  ep_->wake(*c_);
}

// Waits for the error to be set, which is how a finished connection is recognised. If it is
// already there, this returns without suspending.
asio::awaitable<ConnectionError> QuicConnection::closed() {
  for (;;) {
    auto notified = c_->changed.notified();
    {
      std::lock_guard g(ep_->mu);
      if (c_->error) co_return *c_->error;
    }
    co_await std::move(notified);
  }
}

}  // namespace pemu::quic::net
