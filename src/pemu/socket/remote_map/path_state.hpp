// What one remote-state actor knows of where its remote can be reached: every transport address reported for it,
// who reported it and when, and how the paths over it fared; and the callers waiting until any address is known.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/async/clock.hpp"
#include "base/async/oneshot.hpp"
#include "pemu/address_lookup/lookup.hpp"
#include "pemu_base/addr.hpp"
#include "pemu_base/endpoint_addr.hpp"

namespace pemu::socket::remote_map {

using base::async::TimePoint;

// Where an address came from.
struct SourceApp {
  friend bool operator==(const SourceApp&, const SourceApp&) = default;
};
struct SourceAddressLookup {
  std::string provenance;
  friend bool operator==(const SourceAddressLookup&, const SourceAddressLookup&) = default;
};
struct SourceConnection {
  friend bool operator==(const SourceConnection&, const SourceConnection&) = default;
};
using Source = std::variant<SourceApp, SourceAddressLookup, SourceConnection>;

struct SourceHash {
  std::size_t operator()(const Source& s) const;
};

enum class PathStatusKind : std::uint8_t { Open, Inactive, Unusable, Untried };
struct PathStatus {
  PathStatusKind kind = PathStatusKind::Untried;
  TimePoint since{};  // Inactive only: when its open path was abandoned
  friend bool operator==(const PathStatus&, const PathStatus&) = default;
};

struct PathState {
  std::unordered_map<Source, TimePoint, SourceHash> sources;
  PathStatus status;
  std::uint64_t first_seen = 0;  // the order in which the addresses became known
};

// The counters of the remote-state actors; shared with the rest of the socket.
struct PathMetrics {
  std::atomic<std::uint64_t> transport_ip_paths_added{0}, transport_ip_paths_removed{0};
  std::atomic<std::uint64_t> transport_relay_paths_added{0}, transport_relay_paths_removed{0};
  std::atomic<std::uint64_t> transport_custom_paths_added{0}, transport_custom_paths_removed{0};
  std::atomic<std::uint64_t> num_conns_opened{0}, num_conns_closed{0};
  // Paths registered on connections by kind, and connections that had a direct path.
  std::atomic<std::uint64_t> paths_direct{0}, paths_relay{0}, paths_custom{0}, num_conns_direct{0};
  // Hole-punching rounds started, whatever their outcome.
  std::atomic<std::uint64_t> holepunch_attempts{0};
};

using ResolveResult = std::expected<void, address_lookup::AddressLookupFailed>;
using ResolveReply = base::async::OneshotSender<ResolveResult>;

// Pruning starts once this many non-relay entries are known.
inline constexpr std::size_t kPruneThreshold = 30;
// At most this many inactive entries go in one pruning.
inline constexpr std::size_t kMaxInactivePrunedAtOnce = 10;
// Hard bound on the non-relay entries of one remote, whatever their status.
inline constexpr std::size_t kMaxNonRelayPaths = 64;
// An untried address that only an address lookup reported is forgotten after this long without a new report.
inline constexpr std::chrono::minutes kUntriedLookupTtl{10};
// While no path is selected, a datagram goes to at most this many addresses.
inline constexpr std::size_t kMaxUnselectedTargets = 8;

// A plain value owned by one actor: no locks, no timers. Times come from the clock it is given.
class RemotePathState {
 public:
  RemotePathState(pemu_base::EndpointId remote, base::async::Clock& clock, std::shared_ptr<PathMetrics> metrics);

  // Records the addresses of one endpoint address as reported by `source`; answers waiting resolve requests when
  // this makes the first address known, unless `answer` is false (the caller answers once it has published them).
  void insert_multiple(std::span<const pemu_base::TransportAddr> addrs, const Source& source, bool answer = true);
  // A path over `addr` is open on a connection.
  void insert_open_path(const pemu_base::Addr& addr, const Source& source);
  // The path over `addr` was abandoned.
  void abandoned_path(const pemu_base::Addr& addr);
  // Answers at once when an address is known, else queues the reply until one is or the lookup ends.
  void resolve_remote(ResolveReply reply);
  // Answers every queued request: success when an address is known, else the no-results error for a success
  // `result`, else `result`.
  void emit_pending_resolve_requests(ResolveResult result);
  // Drops the unusable and the longest inactive non-relay entries once 30 are known, the untried entries only a
  // lookup reported that have aged out, and keeps at most 64 non-relay entries.
  void prune_paths();

  // Where a datagram goes while no path is selected: at most 8 addresses, those the application or a connection
  // reported first, open before untried before the rest, then the most recently reported.
  std::vector<pemu_base::Addr> unselected_targets() const;
  // Every known address in that order.
  std::vector<pemu_base::Addr> ranked_addrs() const;

  const std::unordered_map<pemu_base::Addr, PathState>& paths() const { return paths_; }
  // Every known address in the order first learnt.
  std::vector<pemu_base::Addr> addrs_in_order() const;
  bool has_pending_resolve_requests() const { return !pending_.empty(); }
  std::size_t pending_resolve_requests() const { return pending_.size(); }

 private:
  pemu_base::Addr to_addr(const pemu_base::TransportAddr& a) const;
  void count(const pemu_base::Addr& addr, bool added);

  pemu_base::EndpointId remote_;
  base::async::Clock* clock_;
  std::shared_ptr<PathMetrics> metrics_;
  std::unordered_map<pemu_base::Addr, PathState> paths_;
  std::deque<ResolveReply> pending_;
  std::uint64_t seen_ = 0;
};

}  // namespace pemu::socket::remote_map
