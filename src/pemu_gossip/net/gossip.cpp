// Gossip start-up, the network seam made from an endpoint, and the gossip handle as a protocol handler.
#include "pemu_gossip/net/gossip.hpp"

#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "base/random.hpp"
#include "pemu/endpoint/endpoint.hpp"
#include "pemu_gossip/net/actor.hpp"

namespace pemu_gossip::net {

namespace async = base::async;

namespace {

// The static is initialised on the first call, which C++ makes thread-safe; later calls return a
// reference to the same pointer.
const std::shared_ptr<spdlog::logger>& gossip_log() {
  static const auto l = base::log::logger("pemu_gossip::net");
  return l;
}

// Adapts an endpoint's address watcher to the OwnAddrSource seam. It keeps only the watcher, not
// the endpoint reference it was built from, and both methods read through that one watcher.
class EndpointOwnAddr final : public OwnAddrSource {
 public:
  explicit EndpointOwnAddr(const pemu::Endpoint& ep) : watcher_(ep.watch_addr()) {}
  pemu_base::EndpointAddr current() const override { return watcher_.get(); }
  asio::awaitable<std::optional<pemu_base::EndpointAddr>> updated() override { return watcher_.updated(); }

 private:
  pemu::AddrWatcher watcher_;
};

}  // namespace

GossipNet GossipNet::from_endpoint(const pemu::Endpoint& ep) {
  std::optional<pemu::address_lookup::AddressLookupServices> lookups;
  // When the endpoint yields no lookup registry, `lookups` stays empty and spawn skips registering
  // gossip's own lookup there.
  if (auto l = ep.address_lookup()) lookups = std::move(*l);
  return GossipNet{ep.id(), std::make_shared<pemu::EndpointDialer>(ep), std::make_shared<EndpointOwnAddr>(ep),
                   std::move(lookups)};
}

std::string_view describe(ErrorKind) { return "Error::ActorDropped"; }

// The record behind every copy of a handle. Members are destroyed in reverse order, so `actor`
// goes first: the task is aborted before the control sender and the api are released.
struct Gossip::Inner {
  api::GossipApi api;
  async::Sender<LocalActorMessage> control;
  std::shared_ptr<Metrics> metrics;
  GossipAddressLookup lookup;
  PeerCheck check;
  PublicKey me;
  async::AbortOnDropHandle<void> actor;
};

std::expected<Gossip, proto::ConfigError> Builder::spawn(GossipNet net, async::RuntimeHandle rt) const {
  auto metrics = std::make_shared<Metrics>();
  async::Clock& clock = clock_ ? *clock_ : async::steady_clock();
  auto lookup = GossipAddressLookup::spawn(rt, clock, wall_, options_.lookup);
  // Must come before `net` is moved into the actor's init below.
  if (net.lookups) net.lookups->add_boxed(lookup.as_service());
  std::uint64_t seed = 0;
  if (seed_) {
    seed = *seed_;
  } else if (auto a = base::random::array<8>()) {
    // Folds the eight random bytes in big-endian order: after 0x01 and 0x02 the seed is 0x0102,
    // and the eighth byte fills the 64 bits exactly.
    for (auto b : *a) seed = (seed << 8) | b;
  }
  auto st = proto::state::State::create(net.me, proto::PeerData{}, config_, proto::Rng(seed));
  // A refused configuration returns here, before the channels exist and the actor is spawned.
  if (!st) return std::unexpected(st.error());
  auto [rpc_tx, rpc_rx] = async::channel<api::RpcMessage>(kToActorCapacity);
  // Connections and shutdown requests travel on their own channel, apart from the API's messages,
  // each with its own capacity.
  auto [ctl_tx, ctl_rx] = async::channel<LocalActorMessage>(kControlCapacity);
  const std::string alpn = alpn_.value_or(std::string(kGossipAlpn));
  // Copied out now because `net` is moved away in the next statement, while the handle still needs
  // the id.
  const PublicKey me = net.me;
  // The actor takes the receiving ends and the handle keeps the sending ends. The clock goes in as
  // a bare pointer, so it has to outlive the task.
  ActorInit init{std::move(*st),
                 std::move(net),
                 pemu::quic::Bytes(alpn.begin(), alpn.end()),
                 &clock,
                 rt,
                 std::move(rpc_rx),
                 std::move(ctl_rx),
                 metrics,
                 lookup,
                 options_};
  auto handle = rt.spawn(run_actor(std::move(init)));
  // `metrics` is the same object the actor was given, so counts made there show through
  // Gossip::metrics().
  auto inner = std::make_shared<Gossip::Inner>(Gossip::Inner{api::GossipApi(std::move(rpc_tx), config_.max_message_size),
                                                             std::move(ctl_tx), metrics, lookup, check_, me,
                                                             std::move(handle).abort_on_drop()});
  return Gossip(std::move(inner));
}

api::GossipApi Gossip::api() const { return inner_->api; }
// The reference points into shared state; it is good only while something still holds that state,
// such as a copy of the handle.
const Metrics& Gossip::metrics() const { return *inner_->metrics; }
GossipAddressLookup Gossip::address_lookup() const { return inner_->lookup; }
const PublicKey& Gossip::me() const { return inner_->me; }

std::string Gossip::debug() const { return "Gossip { inner: .. }"; }

namespace {

asio::awaitable<std::expected<void, pemu::AcceptError>> do_accept(std::shared_ptr<Gossip::Inner> inner,
                                                                  pemu::Connection conn);
asio::awaitable<std::expected<void, Error>> do_shutdown(std::shared_ptr<Gossip::Inner> inner);

}  // namespace

asio::awaitable<std::expected<void, pemu::AcceptError>> Gossip::accept(pemu::Connection conn) const {
  return do_accept(inner_, std::move(conn));
}

asio::awaitable<std::expected<void, Error>> Gossip::shutdown_checked() const { return do_shutdown(inner_); }

namespace {

// Copies of the handle's inner record: the awaitables may outlive the handle they were made from.
asio::awaitable<std::expected<void, pemu::AcceptError>> do_accept(std::shared_ptr<Gossip::Inner> inner_,
                                                                  pemu::Connection conn) {
  // With no check set, every peer passes. The check runs before anything is sent to the actor, so
  // a refused connection never reaches it.
  if (inner_->check && !inner_->check(conn.remote_id())) {
    gossip_log()->debug("refusing gossip connection of peer {}", conn.remote_id().fmt_short().view());
    static constexpr std::string_view reason = "peer refused";
    conn.close(kCloseRefused, std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
    co_return std::unexpected(pemu::AcceptError(pemu::AcceptErrorKind::NotAllowed));
  }
  auto tx = inner_->control;
  // Ownership of the connection passes into the message; `conn` must not be used after this.
  auto sending = tx.send(LocalActorMessage(IncomingConnection{std::move(conn)}));
  auto sent = co_await std::move(sending);
  // Success means only that the message was handed over, not that the actor has dealt with the
  // connection yet.
  if (!sent)
    co_return std::unexpected(pemu::AcceptError(pemu::AcceptErrorKind::User, base::AnyError(Error(ErrorKind::ActorDropped))));
  co_return std::expected<void, pemu::AcceptError>{};
}

asio::awaitable<std::expected<void, Error>> do_shutdown(std::shared_ptr<Gossip::Inner> inner_) {
  // The reply sender travels inside the message, so the actor can signal back to this one caller.
  auto [reply_tx, reply_rx] = async::oneshot<std::monostate>();
  auto tx = inner_->control;
  auto sending = tx.send(LocalActorMessage(Shutdown{std::move(reply_tx)}));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(Error(ErrorKind::ActorDropped));
  auto reply = co_await reply_rx.recv();
  // The message was sent, but its reply sender was dropped unanswered, for instance because the
  // actor ended first. This reports the same error as a failed send.
  if (!reply) co_return std::unexpected(Error(ErrorKind::ActorDropped));
  co_return std::expected<void, Error>{};
}

}  // namespace

namespace {
// The protocol handler's shutdown returns nothing, so a failure can only surface in the log;
// shutdown_checked gives callers the result itself.
asio::awaitable<void> shutdown_logged(std::shared_ptr<Gossip::Inner> inner) {
  auto r = co_await do_shutdown(std::move(inner));
  if (!r) gossip_log()->warn("error while shutting down gossip: {}", r.error().to_string());
}
}  // namespace

asio::awaitable<void> Gossip::shutdown() const { return shutdown_logged(inner_); }

}  // namespace pemu_gossip::net
