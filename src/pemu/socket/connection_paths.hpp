// One connection as the socket sees it under the QUIC layer: its real paths and their probe channel. Path 0 is the
// four-tuple its handshake completed over; every other path is proven by a probe round trip with its exact remote
// address before it exists for anyone: the client opens paths (a challenge, repeated until the answer or the
// validation window's end), the server answers every challenge and challenges a new client source itself. Open
// paths are probed every keep-alive interval; a path without a validated answer for its idle limit is abandoned.
// An authenticated QUIC packet from a new source never becomes a path by itself: it earns a challenge, and only
// the answer, from that very address, makes the path. Nothing but such an answer refreshes a path's liveness.
//
// Hole punching rides the same channel. Each side advertises its candidate addresses (the whole set, numbered, sent
// on the selected path whenever it changes); the client starts a round with "punch now", and then both sides
// challenge every candidate of the other at once, again every punch interval for the round's duration; a challenge
// from a candidate being punched is challenged back at once. An answer makes a path like any other, and takes its
// candidate out of the round: a path the selection closes is not made again by the round's next challenge. Candidates
// the connection already runs an open path to are not challenged. Candidate sets and punch now count only from an
// open path of the connection and only when newer than the last taken; no side starts more than one round per punch
// interval, and an address equal to one of our own candidates is never challenged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "pemu/quic/transport.hpp"
#include "pemu/socket/network_change.hpp"
#include "pemu/socket/path_settings.hpp"
#include "pemu/socket/probe/path_probe.hpp"
#include "pemu/socket/remote_map/remote_state.hpp"

namespace pemu::socket {

// What the socket reads of a QUIC connection. The endpoint gives one per connection (view_of); tests their own.
class ConnectionView {
 public:
  virtual ~ConnectionView() = default;
  virtual std::uint64_t stable_id() const = 0;
  virtual bool client_side() const = 0;
  virtual std::optional<std::chrono::nanoseconds> smoothed_rtt() const = 0;
  // The source of the last authenticated packet; nullopt before the first one after the handshake.
  virtual std::optional<quic::SocketAddr> last_source() const = 0;
  // 32 bytes exported from the connection's TLS session for its path probes; nullopt without a TLS session.
  virtual std::optional<probe::ProbeKey> probe_key() const = 0;
};

// Reads the connection through a weak handle (it never keeps the connection open); the probe key is exported
// once, now.
std::shared_ptr<ConnectionView> view_of(const quic::Connection& conn);

// Sends one datagram on a real path (the address as the QUIC layer knows it: IP, or a relay or custom mapped one).
using RawSend = std::function<void(const quic::SocketAddr& to, std::span<const std::uint8_t> datagram)>;
// The four-tuple of a real source; nullopt for an address the socket cannot map back.
using TupleOf = std::function<std::optional<pemu_base::FourTuple>(const quic::SocketAddr& source)>;
// The real address to send to for a four-tuple; nullopt for one nobody can send to.
using AddrOf = std::function<std::optional<quic::SocketAddr>(const pemu_base::FourTuple& path)>;

class ConnectionPaths final : public remote_map::RemoteConnection,
                              public std::enable_shared_from_this<ConnectionPaths> {
 public:
  // `path0`: the real source the handshake completed over when it is known now (an accepted connection's first
  // source); else the view's last authenticated source, else the first source told later. Without `addr_of` no
  // path can be opened.
  ConnectionPaths(std::shared_ptr<ConnectionView> view, base::async::Clock& clock, RawSend send, TupleOf tuple_of,
                  std::optional<quic::SocketAddr> path0, AddrOf addr_of = nullptr, PathSettings settings = {});
  ~ConnectionPaths() override;

  // Starts the keep-alive and validation timers (the object must be owned by a shared_ptr).
  void start();

  remote_map::ConnId stable_id() const override { return id_; }
  bool client_side() const override { return client_; }
  std::optional<pemu_base::FourTuple> initial_path() const override { return path(0); }
  // Open paths only: an opening one is no path yet.
  std::optional<pemu_base::FourTuple> path(remote_map::PathId id) const override;
  // Sends a challenge on the path; its answer refreshes the path's round trip.
  bool ping_path(remote_map::PathId id) override;
  void on_closed(std::move_only_function<void(std::string)> closed) override;
  void on_path_event(std::move_only_function<void(remote_map::ConnPathEvent)> event) override;
  // Open paths only. Path 0 without a probe answer yet: the QUIC layer's smoothed RTT. Every other path: its last
  // probe round trip.
  std::optional<remote_map::PathStats> path_stats(remote_map::PathId id) const override;
  std::vector<std::pair<remote_map::PathId, remote_map::PathStats>> final_path_stats() const override;
  std::expected<remote_map::PathId, remote_map::OpenPathError> open_path(const pemu_base::FourTuple& path,
                                                                         remote_map::QuicPathStatus status) override;
  std::expected<void, remote_map::ClosePathError> close_path(remote_map::PathId id) override;
  std::expected<remote_map::QuicPathStatus, std::string> set_path_status(remote_map::PathId id,
                                                                         remote_map::QuicPathStatus status) override;
  std::expected<std::optional<std::chrono::milliseconds>, std::string> set_path_max_idle(
      remote_map::PathId id, std::optional<std::chrono::milliseconds> idle) override;

  std::expected<std::vector<pemu_base::SocketAddr>, remote_map::NatTraversalError> remote_nat_candidates()
      const override;
  std::expected<std::vector<pemu_base::SocketAddr>, remote_map::NatTraversalError> local_nat_candidates()
      const override;
  std::expected<void, remote_map::NatTraversalError> add_local_nat_candidate(
      const pemu_base::SocketAddr& addr) override;
  std::expected<void, remote_map::NatTraversalError> remove_local_nat_candidate(
      const pemu_base::SocketAddr& addr) override;
  // The result is the peer's candidates the round covers: it challenges those the connection runs no open path to
  // (none: no round runs and the peer is not asked to punch). A round too soon after the last one (within the punch
  // interval) fails as FailedToEstablishPaths: it is retried.
  std::expected<std::vector<pemu_base::SocketAddr>, remote_map::NatTraversalError> initiate_nat_traversal() override;
  // Called with no lock of ours held, one call at a time; it must not register a new callback from inside. A
  // candidate set taken before anybody listened is announced once to the first listener, at once.
  void on_nat_traversal_update(std::move_only_function<void()> update) override;

  // The connection's probe channel id; nullopt without a probe key.
  std::optional<std::uint64_t> channel() const { return channel_; }
  // An authenticated QUIC packet of this connection came from `source`. Path 0 when none was ever known; a source
  // that is no known path gets a challenge and nothing else.
  void on_source(const quic::SocketAddr& source);
  // A probe datagram of this connection's channel, from `from`, received at the local IP `local` when known.
  void on_probe(std::span<const std::uint8_t> datagram, const quic::SocketAddr& from,
                std::optional<pemu_base::IpAddr> local = std::nullopt);
  // The host's network changed: every path the hint does not keep (judged by the local IP its answers arrived
  // at) is abandoned at once ("network changed"); gives how many.
  std::size_t network_change(const Hint& hint);
  // The keep-alive probes, the validation window and the idle limits: what is due now. The timer calls it.
  void tick();
  // The connection is gone: the close callback runs (once).
  void finished(std::string reason);

 private:
  struct Path {
    quic::SocketAddr addr;
    pemu_base::FourTuple tuple;
    bool open = false;       // proven by a validated round trip (or the handshake, path 0)
    bool solicited = false;  // opened through open_path: its failure is reported
    base::async::TimePoint started{};
    base::async::TimePoint last_alive{};
    base::async::TimePoint next_probe{};
    std::optional<std::chrono::nanoseconds> probe_rtt;
    std::optional<pemu_base::IpAddr> local;  // where its answers arrived
    remote_map::QuicPathStatus status = remote_map::QuicPathStatus::Available;
    int notice_repeats = 0;  // keep-alive rounds that repeat the status notice
    std::optional<std::chrono::milliseconds> max_idle;
    std::optional<pemu_base::SocketAddr> observed;
    std::optional<remote_map::QuicPathStatus> remote_status;
    std::uint64_t peer_seq = 0;  // the newest notice of the peer taken on this path: an older status is stale
    std::uint64_t challenges = 0;
    std::uint64_t answers = 0;
  };
  using Outgoing = std::vector<std::pair<quic::SocketAddr, std::vector<std::uint8_t>>>;

  // requires: mu_ held. Adds an open path and tells the subscriber; false when the source cannot be mapped.
  bool add_open_locked(remote_map::PathId id, const quic::SocketAddr& addr);
  // requires: mu_ held.
  std::optional<remote_map::PathId> find_locked(const quic::SocketAddr& addr) const;
  void emit_locked(remote_map::ConnPathEvent e);
  // requires: mu_ held. Drops the path; an Abandoned event with `reason`, then Discarded.
  void drop_locked(std::map<remote_map::PathId, Path>::iterator it, const std::string& reason, bool report);
  // requires: mu_ held. A challenge to `p`'s address, queued on `out`.
  void challenge_locked(Path& p, Outgoing& out);
  // requires: mu_ held. A status notice for `p`, queued on `out`.
  void notice_locked(const Path& p, probe::NoticeKind kind, Outgoing& out);
  // requires: mu_ held. Starts proving a new source that is not a path yet (no event if it fails).
  void probe_source_locked(const quic::SocketAddr& source, Outgoing& out);
  // requires: mu_ held. When the timer must fire next; nullopt: nothing to wait for.
  std::optional<base::async::TimePoint> next_deadline_locked() const;
  void send_all(Outgoing& out);
  void arm(std::optional<base::async::TimePoint> at);
  std::chrono::milliseconds idle_of(const Path& p) const { return p.max_idle.value_or(settings_.idle); }
  // requires: mu_ held. NotNegotiated or ConnectionClosed when hole punching cannot run at all.
  std::optional<remote_map::NatTraversalError> nat_refusal_locked() const;
  // requires: mu_ held. The path control messages go on: the open Available one, else path 0, else any open one.
  const Path* selected_locked() const;
  // requires: mu_ held. Our candidate set, queued on `out` for the selected path.
  void send_candidates_locked(Outgoing& out);
  // Runs `change` on our candidate set under the lock; when it reports a change, the new set goes to the peer.
  std::expected<void, remote_map::NatTraversalError> change_local_candidates(
      const std::function<std::expected<bool, remote_map::NatTraversalError>()>& change);
  // requires: mu_ held. Whether the connection runs an open path to `a`.
  bool open_path_to_locked(const pemu_base::SocketAddr& a) const;
  // requires: mu_ held. The peer's candidates a round covers (ours left out).
  std::vector<pemu_base::SocketAddr> punch_targets_locked() const;
  // requires: mu_ held. Of `targets`, those a round challenges: the ones the connection runs no open path to.
  std::vector<pemu_base::SocketAddr> unreached_locked(std::vector<pemu_base::SocketAddr> targets) const;
  // requires: mu_ held. Starts a round on `targets`: the first challenges go on `out`.
  void start_round_locked(std::vector<pemu_base::SocketAddr> targets, Outgoing& out);
  // requires: mu_ held. Challenges every target of the round (never adding a path).
  void punch_locked(Outgoing& out);

  std::shared_ptr<ConnectionView> view_;
  base::async::Clock* clock_;
  const remote_map::ConnId id_;
  const bool client_;
  RawSend send_;
  TupleOf tuple_of_;
  AddrOf addr_of_;
  const PathSettings settings_;
  std::optional<std::uint64_t> channel_;
  mutable std::mutex mu_;
  std::optional<probe::ProbeTracker> tracker_;  // with a probe key
  std::map<remote_map::PathId, Path> paths_;
  remote_map::PathId next_id_ = 1;
  bool path0_given_ = false;          // path 0 is made once only
  std::uint64_t notice_seq_ = 0;      // the last notice we sent
  probe::NoticeWindow peer_notices_;  // the notices of the peer we took
  bool finished_ = false;
  // Path 0's round trip as the connection last gave it (guarded by mu_): its statistics once the connection is gone.
  mutable std::optional<std::chrono::nanoseconds> last_rtt0_;
  // Hole punching.
  std::set<pemu_base::SocketAddr> local_candidates_;
  std::uint64_t candidates_seq_ = 0;  // the number of the last set we sent
  int candidates_repeats_ = 0;        // keep-alive rounds that send the set again (a lost one is made good)
  base::async::TimePoint candidates_next_{};
  std::vector<pemu_base::SocketAddr> remote_candidates_;  // at most max_remote_nat_candidates
  bool remote_too_large_ = false;                         // the peer's last set was larger than that
  std::uint64_t peer_candidates_seq_ = 0;                 // the newest set of the peer taken
  std::uint64_t round_seq_ = 0;                           // the last round we started by punch now
  std::uint64_t peer_round_ = 0;                          // the newest punch now of the peer seen
  std::optional<base::async::TimePoint> round_started_;   // the last round started on this side
  struct Round {
    std::vector<pemu_base::SocketAddr> targets;
    base::async::TimePoint ends{};
    base::async::TimePoint next{};
    std::set<pemu_base::SocketAddr> challenged_back;  // targets challenged at once for a challenge of theirs
  };
  std::optional<Round> round_;  // while one runs
  std::shared_ptr<std::move_only_function<void()>> nat_update_;
  std::mutex nat_update_mu_;         // one call of the update callback at a time (mu_ is not held then)
  bool nat_update_pending_ = false;  // a set was taken while nobody listened
  std::move_only_function<void(std::string)> closed_;
  std::move_only_function<void(remote_map::ConnPathEvent)> event_;
  // Events raised before anybody listened, in order (at most kEarlyEvents).
  static constexpr std::size_t kEarlyEvents = 64;
  std::vector<remote_map::ConnPathEvent> early_events_;
  // The timer (timer_mu_ is never held while the clock is called).
  std::mutex timer_mu_;
  std::optional<base::async::TimePoint> armed_at_;
  std::optional<base::async::Clock::TimerId> timer_;
  bool timer_stopped_ = false;
};

}  // namespace pemu::socket
