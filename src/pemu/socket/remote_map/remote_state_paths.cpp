// The remote-state actor's path operations: opening paths (with the retry queue for refusals for lack of room),
// registering them, their statuses, the selection and how it is applied, the path events and the results of the
// remote's address lookup; hole punching (the candidates each connection advertises, when rounds start).
#include "pemu/socket/remote_map/remote_state_paths.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "pemu/socket/remote_map/conversions.hpp"

namespace pemu::socket::remote_map {
namespace {

// The static local is initialised once, on the first call, so later calls cost no lookup and the
// returned reference stays valid for as long as the program runs. The event loggers below work the
// same way.
const std::shared_ptr<spdlog::logger>& actor_paths_log() {
  static const auto l = base::log::logger("pemu::socket::remote_map::remote_state");
  return l;
}

// The debug-level events other parts of the program (and people) follow, one target each.
const std::shared_ptr<spdlog::logger>& path_open_events() {
  static const auto l = base::log::logger("pemu::_events::path::open");
  return l;
}
const std::shared_ptr<spdlog::logger>& path_selected_events() {
  static const auto l = base::log::logger("pemu::_events::path::selected");
  return l;
}
const std::shared_ptr<spdlog::logger>& path_abandoned_events() {
  static const auto l = base::log::logger("pemu::_events::path::abandoned");
  return l;
}
const std::shared_ptr<spdlog::logger>& path_status_events() {
  static const auto l = base::log::logger("pemu::_events::path::set_status");
  return l;
}

const std::shared_ptr<spdlog::logger>& qnt_init_events() {
  static const auto l = base::log::logger("pemu::_events::qnt::init");
  return l;
}

// "100ms", "2.999s", "5s": the shortest exact form in the largest unit the duration reaches.
std::string duration_string(std::chrono::nanoseconds d) {
  const bool neg = d.count() < 0;
  auto n = static_cast<std::uint64_t>(neg ? -d.count() : d.count());
  std::uint64_t scale = 1;
  std::string_view unit = "ns";
  if (n >= 1'000'000'000) {
    scale = 1'000'000'000;
    unit = "s";
  } else if (n >= 1'000'000) {
    scale = 1'000'000;
    unit = "ms";
  } else if (n >= 1'000) {
    scale = 1'000;
    unit = "µs";
  }
  std::string out = (neg ? "-" : "") + std::to_string(n / scale);
  if (auto frac = n % scale; frac != 0) {
    std::string digits = std::to_string(frac);
    // The remainder loses its leading zeros as a number, so they are put back up to the unit's
    // width before trailing zeros go. For 1'050'000 ns the remainder 50000 becomes "050000", then
    // "05", giving "1.05ms"; without the padding it would read "1.5ms". The caller's check for a
    // nonzero remainder guarantees that stripping stops at some digit.
    digits.insert(0, std::to_string(scale).size() - 1 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + std::string(unit);
}

std::string set_string(const std::set<pemu_base::SocketAddr>& addrs) {
  std::string out = "{";
  // The opening brace already makes the size 1, so a size above 1 means an address has been
  // written and a separator is due.
  for (const auto& a : addrs) out += (out.size() > 1 ? ", " : "") + a.to_string();
  return out + "}";
}

bool is_direct(const pemu_base::FourTuple& p) { return std::holds_alternative<pemu_base::FourTuple::Ip>(p.value()); }

// The path to an address as a target of an opening: an IP path leaves the local side to the transports.
pemu_base::FourTuple path_to(const pemu_base::Addr& a) {
  if (auto* ip = a.ip()) return pemu_base::FourTuple::Ip{*ip, std::nullopt};
  if (auto* r = a.relay()) return pemu_base::FourTuple::Relay{r->url, r->endpoint_id};
  // Reached only when the address is neither IP nor relay, which is why the custom form is
  // dereferenced without a test. A new kind of address would need its own branch above.
  return pemu_base::FourTuple::Custom{*a.custom(), std::nullopt};
}

std::string_view kind_name(ConnPathEvent::Kind k) {
  // No default branch, so a compiler can warn when a kind is added without a name; the "?" below
  // covers values outside the enumeration.
  switch (k) {
    case ConnPathEvent::Kind::Established:
      return "PathEstablished";
    case ConnPathEvent::Kind::Abandoned:
      return "PathAbandoned";
    case ConnPathEvent::Kind::Discarded:
      return "PathDiscarded";
    case ConnPathEvent::Kind::RemoteStatus:
      return "RemoteStatus";
    case ConnPathEvent::Kind::ObservedAddress:
      return "ObservedAddress";
  }
  return "?";
}

std::string stats_string(const PathStats& s) {
  return "PathStats { rtt: " + std::to_string(s.rtt.count()) + "ns, sent_packets: " + std::to_string(s.sent_packets) +
         ", lost_packets: " + std::to_string(s.lost_packets) + " }";
}

// A connection that does not punch (switched off in its transport settings, or without a probe key) has no
// candidates to read: that is its configuration, not a fault, and a warning would come with every connection. Any
// other failure is one.
void log_nat_read_failure(std::string_view what, NatTraversalError e) {
  if (e == NatTraversalError::NotNegotiated)
    actor_paths_log()->debug("{}{}", what, to_string(e));
  else
    actor_paths_log()->warn("{}{}", what, to_string(e));
}

}  // namespace

std::string debug_string(const HolepunchAttempt& a) {
  return "HolepunchAttempt { when: " + duration_string(a.when.time_since_epoch()) +
         ", local_candidates: " + set_string(a.local_candidates) +
         ", remote_candidates: " + set_string(a.remote_candidates) + " }";
}

void update_qnt_candidates(RemoteConnection& conn, const DirectAddrs& direct_addrs) {
  // The difference is taken against what the connection itself reports, not against a remembered
  // set, so an addition or removal that failed earlier is tried again on the next call. With {A,
  // B} advertised and {B, C} wanted, C is added, then A removed.
  auto advertised = conn.local_nat_candidates();
  if (!advertised) {
    log_nat_read_failure("failed to get local nat candidates: ", advertised.error());
    return;
  }
  // A snapshot: both loops compare with the state before this call, so candidates added by the
  // first loop do not affect what the second one removes.
  const std::set<pemu_base::SocketAddr> current(advertised->begin(), advertised->end());
  // Additions first: the peer never sees a set emptied on the way.
  for (const auto& a : direct_addrs) {
    if (current.contains(a)) continue;
    if (auto r = conn.add_local_nat_candidate(a); !r)
      actor_paths_log()->warn("failed adding local addr: {}", to_string(r.error()));
  }
  for (const auto& a : current) {
    if (direct_addrs.contains(a)) continue;
    if (auto r = conn.remove_local_nat_candidate(a); !r)
      actor_paths_log()->warn("failed removing local addr: {}", to_string(r.error()));
  }
  if (actor_paths_log()->should_log(spdlog::level::trace))
    actor_paths_log()->trace("updated local QNT addresses direct_addrs={}", set_string(direct_addrs));
}

std::string describe_path(const std::optional<pemu_base::FourTuple>& path) {
  return path ? path->to_string() : std::string("None");
}

std::string debug_string(const ConnPathEvent& e) {
  std::string out(kind_name(e.kind));
  out += " { id: " + std::to_string(e.id);
  switch (e.kind) {
    case ConnPathEvent::Kind::Established:
      break;
    case ConnPathEvent::Kind::Abandoned:
      out += ", reason: \"" + e.reason + "\"";
      break;
    case ConnPathEvent::Kind::Discarded:
      out += ", stats: " + (e.stats ? stats_string(*e.stats) : "None");
      break;
    case ConnPathEvent::Kind::RemoteStatus:
      out += ", status: " + std::string(to_string(e.status));
      break;
    case ConnPathEvent::Kind::ObservedAddress:
      out += ", addr: " + (e.observed ? e.observed->to_string() : std::string("None"));
      break;
  }
  return out + " }";
}

std::string debug_string(const LookupAddrs& item) {
  std::string addrs;
  for (const auto& a : item.addrs) {
    if (!addrs.empty()) addrs += ", ";
    if (auto* ip = a.ip())
      addrs += "Ip(" + ip->to_string() + ")";
    else if (auto* r = a.relay())
      addrs += "Relay(" + r->to_string() + ")";
    else
      addrs += "Custom(..)";
  }
  return "Item { endpoint_id: " +
         (item.endpoint_id ? std::string(item.endpoint_id->fmt_short().view()) : std::string("None")) + ", addrs: [" +
         addrs + "], provenance: \"" + item.provenance + "\" }";
}

// Reading the watch here also marks its present value as seen, so the loop is woken only by later
// changes. The parameter is used rather than the member because the addresses are initialised
// before the stored pointer.
ActorPaths::ActorPaths(pemu_base::EndpointId remote, ActorEnv& env, RemotePathState& remote_paths)
    : direct_addrs(*env.local_direct_addrs.borrow_and_update()),
      remote_(remote),
      env_(&env),
      remote_paths_(&remote_paths) {}

ConnectionState& ActorPaths::add_connection(ConnId id, std::weak_ptr<RemoteConnection> handle,
                                            PathStateSender watcher) {
  // The old entry must go before the emplace below, which leaves an existing key untouched and
  // would keep the old handle and watcher. Erasing also destroys the replaced connection's path
  // map.
  connections.erase(id);
  auto conn = handle.lock();
  if (conn) {
    // The connection advertises this endpoint's addresses before its first path is taken in.
    (void)refresh_direct_addrs();
    // The new connection is not in the map yet, so the refresh above cannot have reached it even
    // if it found a change; it gets its candidates separately here.
    update_qnt_candidates(*conn, direct_addrs);
  }
  auto& state =
      connections.emplace(id, ConnectionState{std::move(handle), std::move(watcher), {}, false}).first->second;
  // A handle that has already expired still gets an entry, with no paths. The loops over the
  // connections skip it because their lock fails.
  if (!conn) return state;
  auto first = register_and_configure_path(id, state, *conn, 0);
  // Three conditions hold back further openings: the connection must know path 0, that path must
  // not be a relay path, and this must be the client side. Custom first paths pass the test as
  // well as IP ones.
  if (first && !first->remote().relay() && conn->client_side()) open_paths_on_new_conn(id, state, *conn);
  return state;
}

const DirectAddrs& ActorPaths::refresh_direct_addrs() {
  DirectAddrs latest = *env_->local_direct_addrs.borrow_and_update();
  // Comparing first keeps an unchanged set from costing a walk over all connections, which matters
  // because each hole-punching attempt calls this.
  if (latest != direct_addrs) {
    // The change is taken here, so the run loop will not report it: the connections learn it now.
    direct_addrs = std::move(latest);
    advertise_direct_addrs();
  }
  return direct_addrs;
}

void ActorPaths::update_local_direct_address() {
  direct_addrs = *env_->local_direct_addrs.borrow_and_update();
  // Unlike the refresh above, this advertises even when the set is the same. Repeating is
  // harmless, since only differences from what a connection reports are sent, and it gives failed
  // steps another chance.
  advertise_direct_addrs();
}

void ActorPaths::advertise_direct_addrs() {
  for (auto& [id, state] : connections)
    if (auto conn = state.handle.lock()) update_qnt_candidates(*conn, direct_addrs);
}

void ActorPaths::trigger_holepunching() {
  if (connections.empty()) {
    actor_paths_log()->trace("not holepunching: no connections");
    return;
  }
  // Holding a strong reference keeps the chosen connection alive through the whole round, although
  // the map has only weak ones.
  std::shared_ptr<RemoteConnection> chosen;
  ConnId chosen_id = 0;
  for (const auto& [id, state] : connections) {
    // The map has no order, so every entry is visited to find the smallest id. With ids 7, 3 and 5
    // seen in that order, 7 is taken, 3 replaces it and 5 is skipped. The test on the pointer
    // keeps the initial id of 0 from counting as a choice.
    if (chosen && id > chosen_id) continue;
    auto conn = state.handle.lock();
    if (!conn || !conn->client_side()) continue;
    chosen = std::move(conn);
    chosen_id = id;
  }
  if (!chosen) {
    actor_paths_log()->trace("not holepunching: no client connection");
    return;
  }
  auto advertised = chosen->remote_nat_candidates();
  if (!advertised) {
    log_nat_read_failure("failed to get nat candidate addresses: ", advertised.error());
    return;
  }
  const std::set<pemu_base::SocketAddr> remote_candidates(advertised->begin(), advertised->end());
  // Taken before the comparison below, so that an address change not yet reported by the run loop
  // counts as a new candidate now and is advertised before the round. The reference points at the
  // member set, not at a copy.
  const DirectAddrs& local_candidates = refresh_direct_addrs();
  // Before any round has started there is nothing to compare with, and the round begins without
  // waiting.
  if (last_holepunch) {
    const HolepunchAttempt& last = *last_holepunch;
    if (actor_paths_log()->should_log(spdlog::level::trace))
      actor_paths_log()->trace("candidates to holepunch? last_hp={} local_candidates={} remote_candidates={}",
                               debug_string(last), set_string(local_candidates), set_string(remote_candidates));
    // Only additions count: a candidate that has vanished since the last round does not justify
    // another. The remembered remote set is what that round probed, so an address advertised but
    // not probed then also counts as new.
    const bool new_remote =
        std::ranges::any_of(remote_candidates, [&](const auto& a) { return !last.remote_candidates.contains(a); });
    const bool new_local =
        std::ranges::any_of(local_candidates, [&](const auto& a) { return !last.local_candidates.contains(a); });
    const auto now = env_->clock->now();
    const auto window_end = last.when + kHolepunchWindow;
    if (!new_remote && !new_local && now < window_end) {
      // The wait runs from the start of the last round, not from this call: a round at 10 s and a
      // call at 12 s schedule the next for 15 s, 3 s away. Repeated calls within the window
      // therefore set the same time again instead of pushing it back. A call at exactly 15 s goes
      // ahead.
      scheduled_holepunch = window_end;
      actor_paths_log()->trace("not holepunching: no new addresses scheduled_in={}", duration_string(window_end - now));
      return;
    }
  }
  do_holepunching(*chosen);
}

void ActorPaths::do_holepunching(RemoteConnection& conn) {
  // Counted before the outcome is known, so the metric includes rounds that fail to start.
  env_->metrics->holepunch_attempts.fetch_add(1);
  // A copy, because the set is stored with the attempt and must stay as it was when the round
  // began. The refresh has to come before the initiation so that the connection advertises the
  // current addresses.
  const DirectAddrs local_candidates = refresh_direct_addrs();
  auto round = conn.initiate_nat_traversal();
  if (round) {
    std::set<pemu_base::SocketAddr> probed(round->begin(), round->end());
    if (qnt_init_events()->should_log(spdlog::level::debug))
      qnt_init_events()->debug("remote={} local_candidates={} remote_candidates={}", remote_.fmt_short().view(),
                               set_string(local_candidates), set_string(probed));
    // Only a started round is remembered. After a failure the previous record stays, and with it
    // the window and the candidates that later calls are measured against.
    last_holepunch = HolepunchAttempt{env_->clock->now(), local_candidates, std::move(probed)};
    holepunch_failures = 0;
    return;
  }
  const NatTraversalError e = round.error();
  actor_paths_log()->debug("failed to initiate NAT traversal: {}", to_string(e));
  // Other errors end here with nothing scheduled by this call. The two retryable ones describe a
  // lack of paths or addresses, which can change while the connection lives.
  if (e != NatTraversalError::FailedToEstablishPaths && e != NatTraversalError::NotEnoughAddresses) return;
  // A peer that advertises nothing (only a relay) would otherwise cost a round ten times a second for as long as
  // the connection lives: each failure in a row doubles the wait, up to the window. A new candidate on either
  // side still starts a round at once.
  std::chrono::milliseconds delay = kHolepunchRetry;
  // With 0, 1, 2 and 3 earlier failures the wait is 100, 200, 400 and 800 ms; after 6 it reaches
  // 6400 ms and is cut to 5000. The loop stops once the window is reached, so a long run of
  // failures cannot overflow the delay.
  for (unsigned i = 0; i < holepunch_failures && delay < kHolepunchWindow; ++i) delay *= 2;
  delay = std::min<std::chrono::milliseconds>(delay, kHolepunchWindow);
  // Raised after the delay is computed, so the first failure waits the base time and not twice
  // that.
  ++holepunch_failures;
  scheduled_holepunch = env_->clock->now() + delay;
  actor_paths_log()->trace("holepunching retry scheduled_in={}", duration_string(delay));
}

void ActorPaths::open_path_on_conn(ConnId id, ConnectionState& state, RemoteConnection& conn,
                                   const pemu_base::FourTuple& path) {
  if (!conn.client_side()) return;  // only the client opens paths
  // The map is keyed by path id, so finding a four-tuple takes a scan. The whole tuple is
  // compared, local side included, which is stricter than the comparison by remote address used
  // for new connections.
  if (std::ranges::any_of(state.path_id_map, [&](const auto& kv) { return kv.second == path; })) return;
  auto mapped = to_mapped_tuple(env_->mapped_addrs, path);
  if (!mapped) {
    actor_paths_log()->warn("Opening path failed ret={}", to_string(OpenPathError::InvalidRemoteAddress));
    return;
  }
  const QuicPathStatus status =
      selected_path && *selected_path == path ? QuicPathStatus::Available : QuicPathStatus::Backup;
  // The socket beneath the connection opens real paths: it is asked for the four-tuple itself (the mapped form
  // above only proves the address is one the socket can route).
  auto ret = conn.open_path(path, status);
  // Success only means the opening has begun. The path enters the map when its established event
  // arrives and registers it, not here.
  if (ret) {
    actor_paths_log()->trace("opening new path conn_id={} path_id={} path_status={}", id, *ret, to_string(status));
    return;
  }
  if (ret.error() == OpenPathError::MaxPathIdReached || ret.error() == OpenPathError::RemoteCidsExhausted) {
    // Each refusal moves the retry time forward, so one timer serves the whole queue and counts
    // from the latest refusal.
    scheduled_open_path = env_->clock->now() + kOpenPathRetry;
    // The queue holds four-tuples without a connection id, and each tuple once. A path refused by
    // several connections is thus queued once, and the retry offers it to all of them; those that
    // have it registered already ignore it.
    if (std::ranges::find(pending_open_paths, path) == pending_open_paths.end()) pending_open_paths.push_back(path);
    if (actor_paths_log()->should_log(spdlog::level::trace))
      actor_paths_log()->trace("scheduling open_path open_4tuple={} ret={}", path.to_string(), to_string(ret.error()));
    return;
  }
  actor_paths_log()->warn("Opening path failed ret={}", to_string(ret.error()));
}

void ActorPaths::open_path_on_all_conns(const pemu_base::FourTuple& path) {
  for (auto& [id, state] : connections) {
    auto conn = state.handle.lock();
    if (!conn) continue;
    open_path_on_conn(id, state, *conn, path);
  }
}

void ActorPaths::run_scheduled_open_paths() {
  // The timer is cleared and the queue emptied before anything is opened, because the openings
  // below may be refused again and then set a new time and append to the queue. Clearing
  // afterwards would lose those retries, and walking the live queue while it grows would
  // invalidate the iteration.
  scheduled_open_path.reset();
  actor_paths_log()->trace("triggering scheduled path_open");
  auto queue = std::exchange(pending_open_paths, {});
  for (const auto& p : queue) open_path_on_all_conns(p);
}

void ActorPaths::open_paths_on_new_conn(ConnId id, ConnectionState& state, RemoteConnection& conn) {
  // Lookup answers are unauthenticated and may be many: the addresses the application or a connection vouched
  // for go first, and no more than 8 openings start at once.
  std::size_t opened = 0;
  for (const auto& addr : remote_paths_->ranked_addrs()) {
    if (opened == kMaxOpeningsOnNewConn) break;
    const auto path = path_to(addr);
    // Compared by remote address, since the tuple built from a known address carries no local IP
    // side and need not equal a registered one. Addresses skipped here do not use up the limit.
    if (std::ranges::any_of(state.path_id_map, [&](const auto& kv) { return kv.second.remote() == addr; })) continue;
    open_path_on_conn(id, state, conn, path);
    // Counts attempts, including those the connection refuses. With 12 known addresses of which
    // one is registered, 8 are tried and 3 are left alone.
    ++opened;
  }
}

std::optional<pemu_base::FourTuple> ActorPaths::register_and_configure_path(ConnId id, ConnectionState& state,
                                                                            RemoteConnection& conn, PathId path_id) {
  // The connection is asked for the path's present four-tuple. When it no longer knows the id, the
  // function leaves before any metric, map or watcher is touched.
  auto path = conn.path(path_id);
  if (!path) return std::nullopt;
  if (path_open_events()->should_log(spdlog::level::debug))
    path_open_events()->debug("remote={} conn_id={} path_id={} network_path={}", remote_.fmt_short().view(), id,
                              path_id, path->to_string());
  auto& m = *env_->metrics;
  const auto remote = path->remote();
  if (remote.ip()) {
    m.paths_direct.fetch_add(1);
    // Paths are counted at every registration, connections only at their first direct path; the
    // flag stays set even if that path is later abandoned, so a replacement does not count the
    // connection again.
    if (!state.had_direct_path) {
      state.had_direct_path = true;
      m.num_conns_direct.fetch_add(1);
    }
  } else if (remote.relay()) {
    m.paths_relay.fetch_add(1);
  } else {
    m.paths_custom.fetch_add(1);
  }
  // Assigning rather than inserting lets the same id be registered again with a different
  // four-tuple, which the established event does when the tuple has changed.
  state.path_id_map.insert_or_assign(path_id, *path);
  state.path_watcher.record_opened(path_id, *path);
  if (remote.relay()) {
    auto set = conn.set_path_max_idle(path_id, std::chrono::milliseconds(kRelayPathIdle));
    if (!set) actor_paths_log()->debug("failed to set relay path idle timeout e={}", set.error());
  }
  // A new path gets its status at once: backup unless it equals the selection, and so also backup
  // while nothing is selected. A selection made afterwards revisits it.
  set_path_status(id, conn, path_id, *path);
  remote_paths_->insert_open_path(remote, SourceConnection{});
  return path;
}

void ActorPaths::set_path_status(ConnId id, RemoteConnection& conn, PathId path_id, const pemu_base::FourTuple& path) {
  const QuicPathStatus status =
      selected_path && *selected_path == path ? QuicPathStatus::Available : QuicPathStatus::Backup;
  // The call hands back the former status, which lets the event below report real changes only.
  // Selection reapplies statuses often, and without that test each pass would emit an event per
  // path.
  auto prev = conn.set_path_status(path_id, status);
  if (!prev) {
    actor_paths_log()->warn("set_status failed error={} network_path={} status={}", prev.error(), path.to_string(),
                            to_string(status));
    return;
  }
  if (*prev != status && path_status_events()->should_log(spdlog::level::debug))
    path_status_events()->debug("remote={} conn_id={} path_id={} network_path={} status={} prev_status={}",
                                remote_.fmt_short().view(), id, path_id, path.to_string(), to_string(status),
                                to_string(*prev));
}

void ActorPaths::select_path() {
  if (!env_->selector) return;
  std::vector<pemu_base::PathCandidate> cands;
  // Runs parallel to the candidates, so the selector's index finds the four-tuple. The pointers
  // refer into the connections' maps, which must not change until the chosen tuple has been copied
  // out.
  std::vector<const pemu_base::FourTuple*> tuples;
  for (const auto& [cid, state] : connections) {
    auto conn = state.handle.lock();
    if (!conn) continue;
    for (const auto& [pid, tuple] : state.path_id_map) {
      auto st = conn->path_stats(pid);
      // A path without statistics stays a candidate, with no round-trip time, so the selector
      // decides how to treat it. The last field tells it which candidates match the present
      // selection; the same tuple on two connections appears twice.
      cands.push_back({tuple.kind(), st ? std::optional(pemu_base::PathRtt::from(st->rtt)) : std::nullopt,
                       selected_path && *selected_path == tuple});
      tuples.push_back(&tuple);
    }
  }
  auto pick = env_->selector->select(cands);
  // No pick leaves the present selection standing instead of clearing it. The null test comes
  // first because the index is dereferenced in the comparison.
  if (!pick || (selected_path && *selected_path == *tuples[*pick])) {
    if (actor_paths_log()->should_log(spdlog::level::trace))
      actor_paths_log()->trace("keeping current path current_path={}",
                               selected_path ? selected_path->debug() : std::string("None"));
  } else {
    std::optional<pemu_base::FourTuple> prev = std::exchange(selected_path, *tuples[*pick]);
    if (path_selected_events()->should_log(spdlog::level::debug))
      path_selected_events()->debug("remote={} network_path={} prev_network_path={}", remote_.fmt_short().view(),
                                    selected_path->to_string(), describe_path(prev));
    publish_selected();
  }
  if (!selected_path) return;
  // Applied even when the choice is unchanged, because connections or paths added since the last
  // pass still need the opening and their statuses.
  apply_selected_path();
}

void ActorPaths::apply_selected_path() {
  const pemu_base::FourTuple selected = *selected_path;
  for (auto& [cid, state] : connections) {
    auto conn = state.handle.lock();
    if (!conn) continue;
    // Does nothing on the server side or where the path is registered, so repeated passes open it
    // only on client connections that lack it.
    open_path_on_conn(cid, state, *conn, selected);
    const bool client = conn->client_side();
    // Counted once per connection before any closing, so the test below sees the number of direct
    // paths at the start of the pass.
    const auto direct = std::ranges::count_if(state.path_id_map, [](const auto& kv) { return is_direct(kv.second); });
    for (const auto& [pid, path] : state.path_id_map) {
      if (!conn->path(pid)) continue;
      // Only the client closes, and only direct paths other than the selected one. With two direct
      // paths and one of them selected, the other is closed; a lone direct path is kept as a
      // backup even while a relay path is selected.
      if (client && is_direct(path) && !(path == selected) && direct > 1) {
        if (actor_paths_log()->should_log(spdlog::level::trace))
          actor_paths_log()->trace("closing direct path path_fourtuple={} conn_id={} path_id={}", path.to_string(),
                                   cid, pid);
        // The entry stays in the map while it is being iterated. It is taken out when the
        // abandoned event for this path arrives.
        auto closed = conn->close_path(pid);
        if (!closed && closed.error() == ClosePathError::MultipathNotNegotiated)
          actor_paths_log()->error("multipath not negotiated");
        else if (!closed && closed.error() == ClosePathError::LastOpenPath)
          actor_paths_log()->error("could not close last open path");
        continue;
      }
      set_path_status(cid, *conn, pid, path);
    }
    // Every live connection's watcher is told, including those on which the path is not registered
    // yet.
    state.path_watcher.record_selected(selected);
  }
}

void ActorPaths::handle_path_events_lagged() {
  actor_paths_log()->warn("missed a PathEvent, RemoteStateActor lagging");
}

void ActorPaths::handle_path_event(ConnId id, const ConnPathEvent& event) {
  auto it = connections.find(id);
  // Events are queued, so one can arrive after its connection was removed or, as tested next,
  // after the connection object has gone. Neither case touches the books.
  if (it == connections.end()) {
    actor_paths_log()->trace("event for removed connection conn_id={}", id);
    return;
  }
  auto conn = it->second.handle.lock();
  if (!conn) {
    actor_paths_log()->trace("event for closed connection conn_id={}", id);
    return;
  }
  auto& state = it->second;
  if (actor_paths_log()->should_log(spdlog::level::trace))
    actor_paths_log()->trace("path event conn_id={} event={}", id, debug_string(event));
  switch (event.kind) {
    case ConnPathEvent::Kind::Established: {
      auto path = conn->path(event.id);
      if (!path) {
        actor_paths_log()->trace("path open event for unknown path");
        return;
      }
      // A second event for a path already in the books changes nothing there (and counts nothing twice).
      if (auto known = state.path_id_map.find(event.id); known == state.path_id_map.end() || !(known->second == *path))
        (void)register_and_configure_path(id, state, *conn, event.id);
      // Must follow the registration, since the selector is offered only paths in the map.
      select_path();
      publish_addrs();
      return;
    }
    case ConnPathEvent::Kind::Abandoned: {
      // Extracting moves the node out of the map, so its four-tuple remains usable below while the
      // checks and the selection no longer see the path. An unknown id, such as a second
      // abandonment, ends here.
      auto gone = state.path_id_map.extract(event.id);
      if (gone.empty()) {
        actor_paths_log()->debug("path not in path_id_map id={}", event.id);
        return;
      }
      state.path_watcher.record_abandoned(event.id, *conn, event.stats);
      const auto remote = gone.mapped().remote();
      // The address is reported abandoned only when no other path of this connection leads to it;
      // two paths may share a remote and differ on the local side.
      if (std::ranges::none_of(state.path_id_map, [&](const auto& kv) { return kv.second.remote() == remote; }))
        remote_paths_->abandoned_path(remote);
      if (path_abandoned_events()->should_log(spdlog::level::debug))
        path_abandoned_events()->debug("remote={} conn_id={} path_id={} network_path={} reason=\"{}\"",
                                       remote_.fmt_short().view(), id, event.id, gone.mapped().to_string(),
                                       event.reason);
      select_path();
      return;
    }
    // The books were already settled when the path was abandoned, so the final statistics are only
    // logged.
    case ConnPathEvent::Kind::Discarded:
      actor_paths_log()->trace("path discarded id={} path_stats={}", event.id,
                               event.stats ? stats_string(*event.stats) : std::string("None"));
      return;
    case ConnPathEvent::Kind::RemoteStatus:
    case ConnPathEvent::Kind::ObservedAddress:
      return;
  }
}

void ActorPaths::trigger_address_lookup() {
  if (selected_path || lookup_running) return;
  // Set before the branches because without a lookup the handler runs right away and clears it.
  // Setting it afterwards would leave it true with nothing running, and no later lookup could
  // start.
  lookup_running = true;
  if (env_->lookup) {
    address_lookup_stream = env_->lookup->resolve(remote_);
  } else {
    handle_address_lookup_item(std::nullopt);  // no lookup: it ends at once
  }
}

void ActorPaths::handle_address_lookup_item(std::optional<LookupEvent> item) {
  // The end of the stream answers whoever still waits, with no error attached, and clears the flag
  // so that a new lookup can be started.
  if (!item) {
    remote_paths_->emit_pending_resolve_requests({});
    address_lookup_stream = {};
    lookup_running = false;
    return;
  }
  if (auto* a = std::get_if<LookupAddrs>(&*item)) {
    // An item without an endpoint id is dropped like one for another endpoint. The lookup goes on,
    // so later items can still be used.
    if (!a->endpoint_id || *a->endpoint_id != remote_) {
      actor_paths_log()->warn("Address Lookup emitted item for wrong remote endpoint item={}", debug_string(*a));
      return;
    }
    // The addresses are published before a waiting resolve is answered: whoever the answer wakes finds them.
    remote_paths_->insert_multiple(a->addrs, SourceAddressLookup{a->provenance}, false);
    publish_addrs();
    // Waiting requests are answered as soon as any path is known, without waiting for the lookup
    // to end. An item with an empty address list leaves them waiting if nothing else is known.
    if (!remote_paths_->paths().empty()) remote_paths_->emit_pending_resolve_requests({});
    return;
  }
  auto& failed = std::get<address_lookup::AddressLookupFailed>(*item);
  if (failed.kind() == address_lookup::AddressLookupFailed::Kind::NoServiceConfigured)
    actor_paths_log()->trace("Address Lookup not configured");
  else
    actor_paths_log()->debug("Address Lookup failed: {}", failed.message());
  // The error is moved into the answer, so the kind and message have to be read before this point.
  // Unlike a dropped item, a failure also ends the lookup.
  remote_paths_->emit_pending_resolve_requests(std::unexpected(std::move(failed)));
  address_lookup_stream = {};
  lookup_running = false;
}

void ActorPaths::publish_selected() {
  if (!env_->published || !selected_path) return;
  // The former entry is removed first so that the insertion finds the key free and takes the new
  // path.
  env_->published->selected.remove(remote_);
  (void)env_->published->selected.get_or_insert_with(remote_, [&] { return *selected_path; });
}

void ActorPaths::publish_addrs() {
  if (!env_->published) return;
  auto now = remote_paths_->addrs_in_order();
  // The lists are compared element by element, so a change of order alone is published too. The
  // first call always publishes, even an empty list.
  if (published_addrs_ && *published_addrs_ == now) return;
  // Readers share this immutable list, and it is also kept as the comparison for the next call. A
  // change builds a new list, so one already handed out never alters under its reader.
  published_addrs_ = std::make_shared<const std::vector<pemu_base::Addr>>(std::move(now));
  env_->published->addrs.remove(remote_);
  (void)env_->published->addrs.get_or_insert_with(remote_, [&] { return published_addrs_; });
}

void ActorPaths::unpublish() {
  if (!env_->published) return;
  // Both entries go by this remote's key; the actor's own selection and known addresses are left
  // as they are.
  env_->published->selected.remove(remote_);
  env_->published->addrs.remove(remote_);
}

}  // namespace pemu::socket::remote_map
