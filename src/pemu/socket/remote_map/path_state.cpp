/*
 * Keeps the address book of one remote and the queue of callers waiting for it. Reports and opened
 * paths add entries, answer the waiting callers and then prune; abandoning a path only changes its
 * status, so the entry stays until a later pruning. Status, report times and sources together
 * decide both what is pruned and how addresses are ranked for sending. Relay entries are exempt
 * from pruning. Nothing here locks, so calls must not overlap.
 */
#include "pemu/socket/remote_map/path_state.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"

namespace pemu::socket::remote_map {
namespace {

const std::shared_ptr<spdlog::logger>& path_state_log() {
  static const auto l = base::log::logger("pemu::socket::remote_map::remote_state");
  return l;
}

bool is_relay(const pemu_base::Addr& a) { return a.relay() != nullptr; }

// One application or connection source is enough, however many lookups reported the address as
// well.
bool reported_by_app_or_connection(const PathState& s) {
  return std::ranges::any_of(s.sources, [](const auto& kv) { return !std::holds_alternative<SourceAddressLookup>(kv.first); });
}

// The newest report from whichever source, so a repeat by one source keeps the entry young even if
// the others are old.
TimePoint latest_report(const PathState& s) {
  TimePoint t{};
  for (const auto& [src, at] : s.sources) t = std::max(t, at);
  return t;
}

// An untried entry that nobody but an address lookup vouched for: unauthenticated and never used.
bool untried_lookup_only(const PathState& s) {
  return s.status.kind == PathStatusKind::Untried && !reported_by_app_or_connection(s);
}

}  // namespace

std::size_t SourceHash::operator()(const Source& s) const {
  // Sources without data hash to their index alone, 0 for the application and 2 for a connection;
  // lookups also mix in the provenance, so two lookup services count as separate sources.
  std::size_t h = s.index();
  if (auto* l = std::get_if<SourceAddressLookup>(&s)) h ^= std::hash<std::string>{}(l->provenance) << 2;
  return h;
}

RemotePathState::RemotePathState(pemu_base::EndpointId remote, base::async::Clock& clock,
                                 std::shared_ptr<PathMetrics> metrics)
    : remote_(remote), clock_(&clock), metrics_(std::move(metrics)) {
  // Counters of its own stand in for a null pointer, so count() can dereference without a check.
  if (!metrics_) metrics_ = std::make_shared<PathMetrics>();
}

// A relay URL alone does not name a destination, so it is paired with this remote's id; the other
// kinds are complete in themselves.
pemu_base::Addr RemotePathState::to_addr(const pemu_base::TransportAddr& a) const {
  if (auto* url = a.relay()) return pemu_base::Addr(*url, remote_);
  if (auto* ip = a.ip()) return pemu_base::Addr(*ip);
  return pemu_base::Addr(std::get<pemu_base::CustomAddr>(a.value()));
}

void RemotePathState::count(const pemu_base::Addr& addr, bool added) {
  auto& m = *metrics_;
  if (addr.ip()) (added ? m.transport_ip_paths_added : m.transport_ip_paths_removed).fetch_add(1);
  else if (addr.relay()) (added ? m.transport_relay_paths_added : m.transport_relay_paths_removed).fetch_add(1);
  else (added ? m.transport_custom_paths_added : m.transport_custom_paths_removed).fetch_add(1);
}

void RemotePathState::insert_multiple(std::span<const pemu_base::TransportAddr> addrs, const Source& source,
                                      bool answer) {
  const TimePoint now = clock_->now();
  // Must be read before the loop, which may fill the map.
  const bool was_empty = paths_.empty();
  for (const auto& a : addrs) {
    // An address already known keeps its status and its place in the order: a new report refreshes
    // the time but does not turn an unusable entry back into an untried one.
    auto [it, added] = paths_.try_emplace(to_addr(a));
    if (added) it->second.first_seen = ++seen_;
    it->second.sources[source] = now;
  }
  path_state_log()->trace("added addressing information");
  if (answer && was_empty && !paths_.empty()) emit_pending_resolve_requests({});
  prune_paths();
}

void RemotePathState::insert_open_path(const pemu_base::Addr& addr, const Source& source) {
  count(addr, true);
  auto [it, added] = paths_.try_emplace(addr);
  auto& e = it->second;
  if (added) e.first_seen = ++seen_;
  e.status = PathStatus{PathStatusKind::Open, {}};
  e.sources[source] = clock_->now();
  // Not tied to the map having been empty, so replies that insert_multiple left waiting with
  // `answer` false are answered here too.
  emit_pending_resolve_requests({});
  prune_paths();
}

void RemotePathState::abandoned_path(const pemu_base::Addr& addr) {
  auto it = paths_.find(addr);
  if (it == paths_.end()) return;
  auto& st = it->second.status;
  if (st.kind == PathStatusKind::Open) count(addr, false);
  // Only a path that was once open becomes inactive, and abandoning it again renews the time. An
  // untried address goes straight to unusable, and an unusable one stays so.
  if (st.kind == PathStatusKind::Open || st.kind == PathStatusKind::Inactive)
    st = PathStatus{PathStatusKind::Inactive, clock_->now()};
  else
    st = PathStatus{PathStatusKind::Unusable, {}};
}

void RemotePathState::resolve_remote(ResolveReply reply) {
  if (!paths_.empty()) {
    (void)reply.send(ResolveResult{});
    return;
  }
  pending_.push_back(std::move(reply));
}

void RemotePathState::emit_pending_resolve_requests(ResolveResult result) {
  if (pending_.empty()) return;
  ResolveResult answer;
  // With any address known, `result` is ignored and the default answer, success, goes out.
  if (paths_.empty())
    answer = result ? ResolveResult(std::unexpected(address_lookup::AddressLookupFailed::no_results({}))) : result;
  // The queue is emptied before anything is sent, so a reply queued during the sends lands in the
  // new queue and not in the one being walked.
  auto queue = std::exchange(pending_, {});
  for (auto& reply : queue) (void)reply.send(answer);
}

void RemotePathState::prune_paths() {
  const TimePoint now = clock_->now();
  // Untried entries that only a lookup reported age out: such answers are unauthenticated and never confirmed.
  std::erase_if(paths_, [&](const auto& kv) {
    // The limit is inclusive: at exactly ten minutes since the latest report the entry goes.
    return !is_relay(kv.first) && untried_lookup_only(kv.second) && now - latest_report(kv.second) >= kUntriedLookupTtl;
  });

  std::size_t non_relay = 0;
  for (const auto& [addr, st] : paths_) non_relay += is_relay(addr) ? 0 : 1;

  // Below 30 non-relay entries, unusable and inactive ones are kept. Relay entries do not help
  // reach the threshold.
  if (paths_.size() >= kPruneThreshold && non_relay >= kPruneThreshold) {
    std::vector<std::pair<pemu_base::Addr, TimePoint>> inactive;
    std::vector<pemu_base::Addr> unusable;
    for (const auto& [addr, st] : paths_) {
      if (is_relay(addr)) continue;
      if (st.status.kind == PathStatusKind::Inactive) inactive.emplace_back(addr, st.status.since);
      if (st.status.kind == PathStatusKind::Unusable) unusable.push_back(addr);
    }
    // When every entry is unusable, removing them all would leave no address to try. With 40 such
    // entries the list is cut to 10, so 30 stay; with exactly 30 none go.
    if (unusable.size() == paths_.size())
      unusable.erase(unusable.begin() + static_cast<std::ptrdiff_t>(paths_.size() - kPruneThreshold), unusable.end());
    // Newest first, so the entries to remove are the tail. With 12 inactive, `take` is 10 and the
    // loop erases indexes 2 to 11, keeping the two most recently abandoned.
    std::ranges::stable_sort(inactive, [](const auto& a, const auto& b) { return a.second > b.second; });
    const std::size_t take = std::min(inactive.size(), kMaxInactivePrunedAtOnce);
    for (const auto& a : unusable) paths_.erase(a);
    for (std::size_t i = inactive.size() - take; i < inactive.size(); ++i) paths_.erase(inactive[i].first);
    non_relay = 0;
    for (const auto& [addr, st] : paths_) non_relay += is_relay(addr) ? 0 : 1;
  }

  // The hard bound: the oldest untried lookup entries give way first, then the oldest entries not open.
  while (non_relay > kMaxNonRelayPaths) {
    // Each round scans the whole map for one victim. Rank 0, the untried lookup entries, beats
    // rank 1 whatever the age; within a rank the oldest latest report loses.
    auto victim = paths_.end();
    int victim_rank = 2;
    for (auto it = paths_.begin(); it != paths_.end(); ++it) {
      if (is_relay(it->first) || it->second.status.kind == PathStatusKind::Open) continue;
      const int rank = untried_lookup_only(it->second) ? 0 : 1;
      if (victim == paths_.end() || rank < victim_rank ||
          (rank == victim_rank && latest_report(it->second) < latest_report(victim->second))) {
        victim = it;
        victim_rank = rank;
      }
    }
    if (victim == paths_.end()) break;  // only open paths left: those belong to live connections
    paths_.erase(victim);
    --non_relay;
  }
}

std::vector<pemu_base::Addr> RemotePathState::addrs_in_order() const {
  // Pointers to the map's keys avoid copying addresses during the sort; they hold because nothing
  // changes the map meanwhile.
  std::vector<std::pair<std::uint64_t, const pemu_base::Addr*>> all;
  all.reserve(paths_.size());
  for (const auto& [addr, st] : paths_) all.emplace_back(st.first_seen, &addr);
  std::ranges::sort(all, [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<pemu_base::Addr> out;
  out.reserve(all.size());
  for (const auto& [n, a] : all) out.push_back(*a);
  return out;
}

std::vector<pemu_base::Addr> RemotePathState::unselected_targets() const {
  auto all = ranked_addrs();
  // The cut comes after ranking, so the lowest-ranked addresses are the ones left out.
  if (all.size() > kMaxUnselectedTargets) all.erase(all.begin() + kMaxUnselectedTargets, all.end());
  return all;
}

std::vector<pemu_base::Addr> RemotePathState::ranked_addrs() const {
  struct Ranked {
    const pemu_base::Addr* addr;
    int trusted;  // 0: the application or a connection reported it
    // Lower sorts first, from 0 for open to 3 for unusable.
    int status;
    TimePoint latest;
  };
  std::vector<Ranked> all;
  all.reserve(paths_.size());
  for (const auto& [addr, st] : paths_) {
    int status = 0;
    switch (st.status.kind) {
      case PathStatusKind::Open: status = 0; break;
      case PathStatusKind::Untried: status = 1; break;
      case PathStatusKind::Inactive: status = 2; break;
      case PathStatusKind::Unusable: status = 3; break;
    }
    all.push_back({&addr, reported_by_app_or_connection(st) ? 0 : 1, status, latest_report(st)});
  }
  // Source outranks status: an unusable address the application gave comes before an open one
  // known only from a lookup.
  std::ranges::sort(all, [](const Ranked& a, const Ranked& b) {
    if (a.trusted != b.trusted) return a.trusted < b.trusted;
    if (a.status != b.status) return a.status < b.status;
    if (a.latest != b.latest) return a.latest > b.latest;
    // Settles ties by address, since the map's iteration order is arbitrary and would otherwise
    // show in the result.
    return *a.addr < *b.addr;
  });
  std::vector<pemu_base::Addr> out;
  out.reserve(all.size());
  for (const auto& r : all) out.push_back(*r.addr);
  return out;
}

}  // namespace pemu::socket::remote_map
