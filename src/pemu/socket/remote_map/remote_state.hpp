// The remote-state actor: one task per remote endpoint id owning what is known of it (addresses, connections and
// their path watchers, the selected path, its address lookup), reached through an inbox of 16 messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/cancel.hpp"
#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/join_set.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/watch.hpp"
#include "pemu/socket/remote_map/path_state.hpp"
#include "pemu/socket/remote_map/path_watcher.hpp"
#include "pemu_base/concurrent_read_map.hpp"
#include "pemu_base/mapped_addrs.hpp"
#include "pemu_base/path_selector.hpp"

namespace pemu::socket::remote_map {

// The stable id of a QUIC connection.
using ConnId = std::uintptr_t;

inline constexpr std::size_t kInboxCapacity = 16;
inline constexpr std::size_t kMaxSendTasks = 16;
inline constexpr std::chrono::seconds kIdleTimeout{60};
inline constexpr std::chrono::seconds kCheckPeriod{60};
inline constexpr std::chrono::seconds kSendTimeout{3};
// A connection is good enough when its best direct path's round trip is at most this.
inline constexpr std::chrono::nanoseconds kGoodRtt{10'000'000};

// One outgoing QUIC transmit, owned.
struct OwnedTransmit {
  std::vector<std::uint8_t> contents;
  std::optional<std::size_t> segment_size;
};

// Where datagrams leave the socket: one transmit to one path.
class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  virtual asio::awaitable<std::expected<void, std::string>> send(pemu_base::FourTuple dst,
                                                                 std::shared_ptr<const OwnedTransmit> transmit) = 0;
  // Sends at once without waiting: true when done (sent, or failed and logged), false when the path has no room
  // now and send() is needed. Datagrams that go out here keep the order the QUIC layer gave them.
  virtual bool try_send(const pemu_base::FourTuple& dst, const OwnedTransmit& transmit) {
    (void)dst;
    (void)transmit;
    return false;
  }
};

// How a path is used: available paths carry the connection's packets, backup paths only their probes.
enum class QuicPathStatus { Available, Backup };
std::string_view to_string(QuicPathStatus status);  // "Available", "Backup"

// Why a path was not opened. The first and the fourth have no cause on our QUIC layer (every connection may run
// several paths; path ids are ours) and are never produced; they stay so that callers handle every refusal.
enum class OpenPathError {
  MultipathNotNegotiated,
  ServerSide,           // only the client side opens paths
  MaxPathIdReached,     // the connection's concurrent-path limit: retried later
  RemoteCidsExhausted,  // retried later
  ValidationFailed,
  InvalidRemoteAddress,
};
std::string_view to_string(OpenPathError e);

enum class ClosePathError { MultipathNotNegotiated, LastOpenPath, Other };
std::string_view to_string(ClosePathError e);

// Why a hole-punching operation of a connection failed.
enum class NatTraversalError {
  FailedToEstablishPaths,  // no working path to carry the round's start to the peer
  NotEnoughAddresses,      // no pair of a local socket and a remote candidate to probe
  TooManyAddresses,        // the peer advertised more candidates than a connection keeps
  NotAllowed,              // only the client side starts rounds
  NotNegotiated,           // hole punching is off in the transport settings
  ConnectionClosed,
};
std::string_view to_string(NatTraversalError e);

// An event of one path of a connection.
struct ConnPathEvent {
  enum class Kind {
    Established,      // proven by a validated round trip; usable
    Abandoned,        // by either side: `reason` ("idle", "closed", "network changed", "path validation failed")
    Discarded,        // its state was dropped: `stats` holds the final statistics
    RemoteStatus,     // the peer set its status of the path: `status`
    ObservedAddress,  // the peer sees us at `observed` on this path
  };
  Kind kind = Kind::Established;
  PathId id = 0;
  std::string reason;                                 // Abandoned
  std::optional<PathStats> stats;                     // Abandoned (when known), Discarded
  QuicPathStatus status = QuicPathStatus::Available;  // RemoteStatus
  std::optional<pemu_base::SocketAddr> observed;      // ObservedAddress
};

// What the actor needs of a QUIC connection to its remote. The actor holds it weakly: an expired handle means
// the connection is gone.
class RemoteConnection : public PathStatsSource {
 public:
  virtual ConnId stable_id() const = 0;
  virtual bool client_side() const = 0;
  // The real four-tuple of path 0: the one the handshake completed over.
  virtual std::optional<pemu_base::FourTuple> initial_path() const = 0;
  // The real four-tuple of any path of the connection.
  virtual std::optional<pemu_base::FourTuple> path(PathId id) const { return id == 0 ? initial_path() : std::nullopt; }
  // Checks a path (a probe); false when the connection has no such path.
  virtual bool ping_path(PathId id) = 0;
  // `closed` is called once, with the close reason, when the connection closes.
  virtual void on_closed(std::move_only_function<void(std::string)> closed) = 0;
  // The final statistics of the paths of a connection that has closed, for its close callback: the connection
  // may be gone as soon as the callback returns. Never calls into the QUIC layer (the callback may run under its
  // lock). Empty when the connection keeps none; the paths are then read when the close is handled.
  virtual std::vector<std::pair<PathId, PathStats>> final_path_stats() const { return {}; }
  // `event` is called, from any thread, for every path event from now on.
  virtual void on_path_event(std::move_only_function<void(ConnPathEvent)> event) { (void)event; }

  // Opening, closing and configuring paths. The defaults are those of a connection that runs one path only.
  // Starts opening a path to the real four-tuple `path` (the QUIC layer above sees one nominal path only; the
  // socket beneath it owns the real ones) with `status`; ensures one: a path to the same four-tuple already opening or open gives its id. The id is named at
  // once; an Established event follows the first validated round trip, or an Abandoned one ("path validation
  // failed") when none comes within the validation window.
  virtual std::expected<PathId, OpenPathError> open_path(const pemu_base::FourTuple& path, QuicPathStatus status) {
    (void)path;
    (void)status;
    return std::unexpected(client_side() ? OpenPathError::MultipathNotNegotiated : OpenPathError::ServerSide);
  }
  // Closes an open path (an Abandoned event, "closed", follows); the last open path is never closed.
  virtual std::expected<void, ClosePathError> close_path(PathId id) {
    (void)id;
    return std::unexpected(ClosePathError::MultipathNotNegotiated);
  }
  // Sets a path's status and tells the peer; gives the previous status, or why it could not.
  virtual std::expected<QuicPathStatus, std::string> set_path_status(PathId id, QuicPathStatus status) {
    (void)id;
    (void)status;
    return std::unexpected(std::string("multipath not negotiated"));
  }
  // Sets how long a path may stay silent before it is abandoned ("idle"); nullopt: the transport's default. Gives
  // the previous value, or why it could not.
  virtual std::expected<std::optional<std::chrono::milliseconds>, std::string> set_path_max_idle(
      PathId id, std::optional<std::chrono::milliseconds> idle) {
    (void)id;
    (void)idle;
    return std::unexpected(std::string("multipath not negotiated"));
  }

  // Hole punching. The defaults are those of a connection that does not punch.
  // The candidate addresses the peer advertised last (at most the transport's max_remote_nat_candidates).
  virtual std::expected<std::vector<pemu_base::SocketAddr>, NatTraversalError> remote_nat_candidates() const {
    return std::unexpected(NatTraversalError::NotNegotiated);
  }
  // The candidate addresses this side advertises on the connection, in ascending order.
  virtual std::expected<std::vector<pemu_base::SocketAddr>, NatTraversalError> local_nat_candidates() const {
    return std::unexpected(NatTraversalError::NotNegotiated);
  }
  // Adds or removes one advertised candidate; the peer is sent the new set.
  virtual std::expected<void, NatTraversalError> add_local_nat_candidate(const pemu_base::SocketAddr& addr) {
    (void)addr;
    return std::unexpected(NatTraversalError::NotNegotiated);
  }
  virtual std::expected<void, NatTraversalError> remove_local_nat_candidate(const pemu_base::SocketAddr& addr) {
    (void)addr;
    return std::unexpected(NatTraversalError::NotNegotiated);
  }
  // Starts a round (client side only): both sides probe every pair of their sockets and the other's candidates;
  // each validated pair becomes a path through the path events. Gives the remote addresses the round probes.
  virtual std::expected<std::vector<pemu_base::SocketAddr>, NatTraversalError> initiate_nat_traversal() {
    return std::unexpected(NatTraversalError::NotNegotiated);
  }
  // `update` is called, from any thread, whenever the peer advertises a new candidate set.
  virtual void on_nat_traversal_update(std::move_only_function<void()> update) { (void)update; }
};

// What the actors publish for readers that must not send them a message per read: each remote's selected path
// (the send path reads it for every datagram), and its known addresses in the order first learnt.
struct PublishedRemotes {
  pemu_base::ConcurrentReadMap<pemu_base::EndpointId, pemu_base::FourTuple> selected;
  pemu_base::ConcurrentReadMap<pemu_base::EndpointId, std::shared_ptr<const std::vector<pemu_base::Addr>>> addrs;
};

// Path events a connection may queue for its actor before the actor falls behind.
inline constexpr std::size_t kPathEventQueue = 32;
// Candidate updates queued for the actor; one queued update already makes it read the latest set, so more wait
// for nothing and are dropped.
inline constexpr std::size_t kNatUpdateQueue = 4;

// One result of an address lookup for the remote, then its end.
struct LookupAddrs {
  std::vector<pemu_base::TransportAddr> addrs;
  std::string provenance;
  // Whom the answer is for; an answer for anyone else (or no one) is dropped.
  std::optional<pemu_base::EndpointId> endpoint_id;
};
using LookupEvent = std::variant<LookupAddrs, address_lookup::AddressLookupFailed>;

// Starts a lookup; the channel yields its results and closes at the end.
class RemoteLookup {
 public:
  virtual ~RemoteLookup() = default;
  virtual base::async::Receiver<LookupEvent> resolve(const pemu_base::EndpointId& remote) = 0;
};

struct SendDatagram {
  std::shared_ptr<DatagramSink> sink;
  OwnedTransmit transmit;
};
struct AddConnection {
  std::weak_ptr<RemoteConnection> conn;
  ConnId id = 0;
  base::async::OneshotSender<PathStateReceiver> reply;
};
struct ResolveRemote {
  std::vector<pemu_base::TransportAddr> addrs;
  ResolveReply reply;
};
struct NetworkChange {
  bool is_major = false;
};
using RemoteStateMessage = std::variant<SendDatagram, AddConnection, ResolveRemote, NetworkChange>;

// "SendDatagram(..)", "AddConnection(7)", "ResolveRemote(..)", "NetworkChange { is_major: true }".
std::string debug_string(const RemoteStateMessage& m);

using DirectAddrs = std::set<pemu_base::SocketAddr>;

// What every actor of a socket shares.
struct ActorEnv {
  base::async::Clock* clock = nullptr;
  base::async::RuntimeHandle rt;
  std::shared_ptr<PathMetrics> metrics;
  std::shared_ptr<RemoteLookup> lookup;  // may be null: lookups end at once with no results
  std::shared_ptr<const pemu_base::BiasedRttPathSelector> selector;
  std::shared_ptr<PublishedRemotes> published;  // may be null: nothing is published
  base::async::WatchReceiver<DirectAddrs> local_direct_addrs;
  pemu_base::MappedAddrs mapped_addrs;
  base::async::CancellationToken shutdown;
  // Test seam: called with each message before it is handled (an exception here is a crash of the actor).
  std::function<void(const RemoteStateMessage&)> before_message;
};

// How an actor ended: the messages it had not handled, and whether it crashed.
struct ActorEnd {
  pemu_base::EndpointId id;
  std::vector<RemoteStateMessage> leftovers;
  bool panicked = false;
};

// Spawns one actor into `tasks`; it handles `initial` first, in order. Gives its inbox.
base::async::Sender<RemoteStateMessage> start_remote_state_actor(const pemu_base::EndpointId& id,
                                                                 std::vector<RemoteStateMessage> initial,
                                                                 base::async::JoinSet<ActorEnd>& tasks,
                                                                 const ActorEnv& env,
                                                                 base::async::TaskId* task = nullptr);

}  // namespace pemu::socket::remote_map
