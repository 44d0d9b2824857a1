// The remote-state actor's paths: its connections with their registered paths, the selected path, the openings
// waiting for room, and the running address lookup; with the operations on them (opening, registering, statuses,
// selection, path events, lookup results) and hole punching. Internal to the actor and its tests; owned by the actor's
// task, so nothing here locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "pemu/socket/remote_map/remote_state.hpp"

namespace pemu::socket::remote_map {

// Openings refused for lack of room are tried again this long after the latest refusal.
inline constexpr std::chrono::milliseconds kOpenPathRetry{333};
// Relay paths may stay silent this long before the connection abandons them.
inline constexpr std::chrono::seconds kRelayPathIdle{30};
// A new client connection opens paths to at most this many of the remote's known addresses at once.
inline constexpr std::size_t kMaxOpeningsOnNewConn = 8;

// With unchanged candidates, rounds start no more often than this.
inline constexpr std::chrono::seconds kHolepunchWindow{5};
// A round that found no path or no address is tried again this long after; each further failure in a row doubles
// the wait, up to the window.
inline constexpr std::chrono::milliseconds kHolepunchRetry{100};

// A round that was started: when, with which local candidates, and the remote addresses it probed.
struct HolepunchAttempt {
  base::async::TimePoint when;
  std::set<pemu_base::SocketAddr> local_candidates;
  std::set<pemu_base::SocketAddr> remote_candidates;
};
// "HolepunchAttempt { when: .., local_candidates: {..}, remote_candidates: {..} }".
std::string debug_string(const HolepunchAttempt& attempt);

// Makes the candidates `conn` advertises equal to `direct_addrs`: every missing one added (ascending), then every
// surplus one removed (ascending); a failed step is logged and the others go on.
void update_qnt_candidates(RemoteConnection& conn, const DirectAddrs& direct_addrs);

struct ConnectionState {
  std::weak_ptr<RemoteConnection> handle;
  PathStateSender path_watcher;
  std::unordered_map<PathId, pemu_base::FourTuple> path_id_map;  // every path registered on the connection
  bool had_direct_path = false;                                  // counted in num_conns_direct
};

class ActorPaths {
 public:
  // `env` and `remote_paths` outlive this; `env`'s direct-address watch is read (and marked seen) from here.
  ActorPaths(pemu_base::EndpointId remote, ActorEnv& env, RemotePathState& remote_paths);

  // Takes a new connection into the books (replacing one of the same id): its first path registered and, on the
  // client side of a direct first path, paths opened to the remote's known addresses. Selecting is the caller's.
  ConnectionState& add_connection(ConnId id, std::weak_ptr<RemoteConnection> handle, PathStateSender watcher);

  // Asks the selector, records a new choice and applies the selected path to every live connection.
  void select_path();
  // One event of a path of connection `id`.
  void handle_path_event(ConnId id, const ConnPathEvent& event);
  // The connection's events overflowed the actor's queue: some were lost.
  void handle_path_events_lagged();

  // Opens a path to `path` on `conn` unless it is the server side or the path is registered; refusals for lack
  // of room queue it for a retry.
  void open_path_on_conn(ConnId id, ConnectionState& state, RemoteConnection& conn, const pemu_base::FourTuple& path);
  void open_path_on_all_conns(const pemu_base::FourTuple& path);
  // The retry time came: every queued path is opened on every connection, once.
  void run_scheduled_open_paths();
  // On a new client connection whose first path is direct: paths to the remote's known addresses, at most 8, the
  // ones the application or a connection reported first.
  void open_paths_on_new_conn(ConnId id, ConnectionState& state, RemoteConnection& conn);

  // Takes path `path_id` of `conn` into the books; gives its four-tuple, or nothing when the connection does not
  // know the path (any more).
  std::optional<pemu_base::FourTuple> register_and_configure_path(ConnId id, ConnectionState& state,
                                                                  RemoteConnection& conn, PathId path_id);
  // Available for the selected path, backup for every other.
  void set_path_status(ConnId id, RemoteConnection& conn, PathId path_id, const pemu_base::FourTuple& path);

  // Starts a lookup of the remote unless a path is selected or one runs.
  void trigger_address_lookup();
  // One result of the running lookup; nullopt is its end.
  void handle_address_lookup_item(std::optional<LookupEvent> item);

  // Starts a hole-punching round on the live client connection with the smallest id, now when either side has a
  // candidate the last round did not have (or the window since it has passed), else at the window's end.
  void trigger_holepunching();
  // Starts a round on `conn`; retryable failures schedule the next try.
  void do_holepunching(RemoteConnection& conn);
  // Takes the latest direct addresses; when they changed, every live connection advertises the new set.
  const DirectAddrs& refresh_direct_addrs();
  // Takes the latest direct addresses and makes every live connection advertise them.
  void update_local_direct_address();

  // The known addresses, for readers outside the actor; only when they changed.
  void publish_addrs();
  void unpublish();

  std::unordered_map<ConnId, ConnectionState> connections;
  std::optional<pemu_base::FourTuple> selected_path;
  std::deque<pemu_base::FourTuple> pending_open_paths;
  std::optional<base::async::TimePoint> scheduled_open_path;
  base::async::Receiver<LookupEvent> address_lookup_stream;
  bool lookup_running = false;
  std::optional<HolepunchAttempt> last_holepunch;  // the last round that started
  std::optional<base::async::TimePoint> scheduled_holepunch;
  unsigned holepunch_failures = 0;  // retryable failures since the last round that started
  DirectAddrs direct_addrs;         // as last taken from the watch

 private:
  void apply_selected_path();
  void publish_selected();

  void advertise_direct_addrs();

  pemu_base::EndpointId remote_;
  ActorEnv* env_;
  RemotePathState* remote_paths_;
  std::shared_ptr<const std::vector<pemu_base::Addr>> published_addrs_;
};

// "Ip(..)" and the like, or "None".
std::string describe_path(const std::optional<pemu_base::FourTuple>& path);
// The debug form of a path event.
std::string debug_string(const ConnPathEvent& event);
// The debug form of a lookup item.
std::string debug_string(const LookupAddrs& item);

}  // namespace pemu::socket::remote_map
