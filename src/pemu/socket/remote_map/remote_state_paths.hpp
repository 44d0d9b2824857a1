// The remote-state actor's paths: its connections with their registered paths, the selected path, the openings
// waiting for room, and the running address lookup; with the operations on them (opening, registering, statuses,
// selection, path events, lookup results). Internal to the actor and its tests; owned by the actor's task, so
// nothing here locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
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

struct ConnectionState {
  std::weak_ptr<RemoteConnection> handle;
  PathStateSender path_watcher;
  std::unordered_map<PathId, pemu_base::FourTuple> path_id_map;  // every path registered on the connection
  bool had_direct_path = false;                                  // counted in num_conns_direct
};

class ActorPaths {
 public:
  // `env` and `remote_paths` outlive this.
  ActorPaths(pemu_base::EndpointId remote, const ActorEnv& env, RemotePathState& remote_paths);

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

  // The known addresses, for readers outside the actor; only when they changed.
  void publish_addrs();
  void unpublish();

  std::unordered_map<ConnId, ConnectionState> connections;
  std::optional<pemu_base::FourTuple> selected_path;
  std::deque<pemu_base::FourTuple> pending_open_paths;
  std::optional<base::async::TimePoint> scheduled_open_path;
  base::async::Receiver<LookupEvent> address_lookup_stream;
  bool lookup_running = false;

 private:
  void apply_selected_path();
  void publish_selected();

  pemu_base::EndpointId remote_;
  const ActorEnv* env_;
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
