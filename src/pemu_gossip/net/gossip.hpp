// Gossip start-up and its handle: the network seam gossip runs on, the builder that spawns the actor, and the
// Gossip handle, which gives the topic interface and serves accepted gossip connections as a protocol handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "pemu/address_lookup/lookup.hpp"
#include "pemu/endpoint/dial.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu_gossip/api/api.hpp"
#include "pemu_gossip/net/address_lookup.hpp"
#include "pemu_gossip/net/connection.hpp"
#include "pemu_gossip/proto/state.hpp"

namespace pemu {
class Endpoint;
}

namespace pemu_gossip::net {

inline constexpr std::string_view kGossipAlpn = "/pemu-gossip/1";

// The device's own address as it changes.
class OwnAddrSource {
 public:
  virtual ~OwnAddrSource() = default;
  virtual pemu_base::EndpointAddr current() const = 0;
  // The next changed address; nullopt once there will be none.
  virtual asio::awaitable<std::optional<pemu_base::EndpointAddr>> updated() = 0;
};

// What gossip (and the live engine) needs of the network: its own id, a dialer by endpoint id, optionally the
// own address as it changes and the endpoint's lookup registry. Made from an Endpoint in the node, from the
// in-memory node in tests.
struct GossipNet {
  PublicKey me;
  std::shared_ptr<const pemu::Dialer> dialer;
  std::shared_ptr<OwnAddrSource> own_addr;
  std::optional<pemu::address_lookup::AddressLookupServices> lookups;

  static GossipNet from_endpoint(const pemu::Endpoint& ep);
};

// The gossip handle's own error: the actor is gone.
enum class ErrorKind { ActorDropped };
std::string_view describe(ErrorKind kind);  // "Error::ActorDropped"
struct Error : base::Error<ErrorKind> {
  using base::Error<ErrorKind>::Error;
  using enum ErrorKind;
};

// The gossip counters: the actor's ticks and the protocol's message counts.
struct Metrics : proto::state::Metrics {
  std::atomic<std::uint64_t> actor_tick_main{0}, actor_tick_rx{0}, actor_tick_endpoint{0}, actor_tick_dialer{0},
      actor_tick_dialer_success{0}, actor_tick_dialer_failure{0}, actor_tick_in_event_rx{0}, actor_tick_timers{0};
  // Peers disconnected because their outgoing bytes passed the bound.
  std::atomic<std::uint64_t> peers_overflowed{0};
};

struct ActorOptions {
  // Outgoing bytes queued per peer (while it is dialled and while it is connected); a peer past it is dropped.
  std::size_t max_queued_bytes = 1024 * 1024;
  ConnectionLimits connection;
  GossipAddressLookupOptions lookup;
};

// Refuses a peer's connection before gossip adopts it (false: closed at once).
using PeerCheck = std::function<bool(const PublicKey&)>;

class Gossip;

class Builder {
 public:
  explicit Builder(proto::GossipConfig config) : config_(std::move(config)) {}
  Builder& alpn(std::string a) {
    alpn_ = std::move(a);
    return *this;
  }
  // The clock of the protocol's timers, the header deadlines and the lookup's sweep; it must outlive gossip.
  Builder& clock(base::async::Clock& c) {
    clock_ = &c;
    return *this;
  }
  Builder& wall_clock(GossipAddressLookup::WallClock w) {
    wall_ = std::move(w);
    return *this;
  }
  Builder& peer_check(PeerCheck check) {
    check_ = std::move(check);
    return *this;
  }
  Builder& options(ActorOptions o) {
    options_ = o;
    return *this;
  }
  Builder& rng_seed(std::uint64_t seed) {
    seed_ = seed;
    return *this;
  }
  // Starts the actor on `rt`; fails only for a configuration the protocol refuses (max_message_size < 512).
  std::expected<Gossip, proto::ConfigError> spawn(GossipNet net, base::async::RuntimeHandle rt) const;

 private:
  proto::GossipConfig config_;
  std::optional<std::string> alpn_;
  base::async::Clock* clock_ = nullptr;
  GossipAddressLookup::WallClock wall_;
  PeerCheck check_;
  ActorOptions options_;
  std::optional<std::uint64_t> seed_;
};

// Copies share the actor; dropping the last copy aborts the actor task (topics are not left).
class Gossip final : public pemu::ProtocolHandler {
 public:
  api::GossipApi api() const;
  const Metrics& metrics() const;
  GossipAddressLookup address_lookup() const;
  const PublicKey& me() const;

  std::string debug() const override;
  // Hands the connection to the actor; ActorDropped (as the router's accept error) once it has stopped. A
  // connection the peer check refuses is closed at once.
  asio::awaitable<std::expected<void, pemu::AcceptError>> accept(pemu::Connection conn) const override;
  // Leaves every topic, then stops the actor. Logs a warning when the actor is already gone.
  asio::awaitable<void> shutdown() const override;
  // shutdown with its outcome.
  asio::awaitable<std::expected<void, Error>> shutdown_checked() const;

  struct Inner;

 private:
  friend class Builder;
  explicit Gossip(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace pemu_gossip::net
