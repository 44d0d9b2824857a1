// The path watcher of one connection: the remote-state actor records every path it opens, selects and abandons
// through the PathStateSender; the PathStateReceiver that travels with the connection reads a snapshot, waits
// for the next change and subscribes to the path events.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/broadcast.hpp"
#include "base/async/notify.hpp"
#include "pemu_base/addr.hpp"
#include "pemu_base/endpoint_addr.hpp"

namespace pemu::socket::remote_map {

using PathId = std::uint32_t;

// What the QUIC layer measured on one path.
struct PathStats {
  std::chrono::nanoseconds rtt{0};
  std::uint64_t sent_packets = 0;
  std::uint64_t lost_packets = 0;
  friend bool operator==(const PathStats&, const PathStats&) = default;
};

// Where a path's statistics come from: its connection.
class PathStatsSource {
 public:
  virtual ~PathStatsSource() = default;
  // None when the connection has no statistics for the path (any more).
  virtual std::optional<PathStats> path_stats(PathId id) const = 0;
};

// The statistics of a closed connection's paths, as its close reports them.
using FinalPathStats = std::vector<std::pair<PathId, PathStats>>;

struct PathData {
  PathId id = 0;
  pemu_base::TransportAddr remote;  // a relay path: the relay URL alone
  pemu_base::LocalTransportAddr local;
};

struct PathOpened {
  PathId id;
  pemu_base::TransportAddr remote;
  pemu_base::LocalTransportAddr local;
};
struct PathAbandoned {
  PathId id;
  pemu_base::TransportAddr remote;
  pemu_base::LocalTransportAddr local;
  std::optional<PathStats> stats;  // none only when the connection no longer knew the path
};
struct PathSelected {
  PathId id;
  pemu_base::TransportAddr remote;
  pemu_base::LocalTransportAddr local;
};
using PathEvent = std::variant<PathOpened, PathAbandoned, PathSelected>;

inline constexpr std::size_t kPathEventCapacity = 8;

// A consistent copy of the watched state.
struct PathSnapshot {
  std::optional<PathId> selected;
  std::vector<PathData> paths;  // in order of opening
  bool closed = false;
  std::uint64_t changes = 0;  // counts the wake-ups so far
};

namespace detail {
struct PathWatchState;
}

class PathStateReceiver;

// Kept by the actor, one per connection. Move-only; dropping it without close() marks the watcher closed.
class PathStateSender {
 public:
  static std::pair<PathStateSender, PathStateReceiver> make();

  PathStateSender(PathStateSender&&) noexcept = default;
  PathStateSender& operator=(PathStateSender&& o) noexcept;
  ~PathStateSender();

  void record_opened(PathId id, const pemu_base::FourTuple& network_path);
  void record_selected(const pemu_base::FourTuple& network_path);
  // The path's statistics are `final_stats` when the abandonment came with them (the connection has already let
  // the path go), otherwise what the connection still has.
  void record_abandoned(PathId id, const PathStatsSource& connection,
                        std::optional<PathStats> final_stats = std::nullopt);
  // The connection closed; `final_stats` are the statistics the close report gives per path.
  void close(std::span<const std::pair<PathId, PathStats>> final_stats) &&;

 private:
  PathStateSender(std::shared_ptr<detail::PathWatchState> s, base::async::BroadcastSender<PathEvent> events)
      : s_(std::move(s)), events_(std::move(events)) {}
  void mark_closed();

  std::shared_ptr<detail::PathWatchState> s_;
  base::async::BroadcastSender<PathEvent> events_;
};

// Travels with the connection handle; copies share the state.
class PathStateReceiver {
 public:
  PathSnapshot snapshot() const;
  // Events sent from now on.
  base::async::BroadcastReceiver<PathEvent> subscribe() const { return events_.subscribe(); }
  // Completes at the next change after the call; register before reading the snapshot:
  //   auto next = rx.changed();  auto snap = rx.snapshot();  co_await std::move(next);
  asio::awaitable<void> changed() const;

 private:
  friend class PathStateSender;
  PathStateReceiver(std::shared_ptr<detail::PathWatchState> s, base::async::BroadcastSender<PathEvent> events)
      : s_(std::move(s)), events_(std::move(events)) {}
  std::shared_ptr<detail::PathWatchState> s_;
  base::async::BroadcastSender<PathEvent> events_;
};

// The remote and local sides of a path as watchers see them.
pemu_base::TransportAddr watched_remote(const pemu_base::FourTuple& p);
pemu_base::LocalTransportAddr watched_local(const pemu_base::FourTuple& p);

}  // namespace pemu::socket::remote_map
