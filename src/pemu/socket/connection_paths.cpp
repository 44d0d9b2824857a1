#include "pemu/socket/connection_paths.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "pemu/quic/path_info.hpp"
#include "pemu/socket/ip_transports.hpp"

namespace pemu::socket {
namespace {

const std::shared_ptr<spdlog::logger>& probe_log() {
  static const auto l = base::log::logger("pemu::socket::probe");
  return l;
}

class QuicView final : public ConnectionView {
 public:
  explicit QuicView(const quic::Connection& c)
      : weak_(c.weak_handle()), id_(c.stable_id()), client_(c.side() == quic::Side::Dialler) {
    key_ = quic::export_key(c, probe::kProbeKeyLabel);
  }
  std::uint64_t stable_id() const override { return id_; }
  bool client_side() const override { return client_; }
  std::optional<std::chrono::nanoseconds> smoothed_rtt() const override {
    auto c = weak_.upgrade();
    if (!c) return std::nullopt;
    return quic::smoothed_rtt(*c);
  }
  std::optional<quic::SocketAddr> last_source() const override {
    auto c = weak_.upgrade();
    if (!c) return std::nullopt;
    auto w = quic::watch_source(*c);
    if (!w) return std::nullopt;
    return *w->borrow();
  }
  std::optional<probe::ProbeKey> probe_key() const override { return key_; }

 private:
  quic::WeakConnectionHandle weak_;
  std::uint64_t id_;
  bool client_;
  std::optional<probe::ProbeKey> key_;
};

}  // namespace

std::shared_ptr<ConnectionView> view_of(const quic::Connection& conn) { return std::make_shared<QuicView>(conn); }

ConnectionPaths::ConnectionPaths(std::shared_ptr<ConnectionView> view, base::async::Clock& clock, RawSend send,
                                 TupleOf tuple_of, std::optional<quic::SocketAddr> path0, AddrOf addr_of,
                                 PathSettings settings)
    : view_(std::move(view)),
      clock_(&clock),
      id_(static_cast<remote_map::ConnId>(view_->stable_id())),
      client_(view_->client_side()),
      send_(std::move(send)),
      tuple_of_(std::move(tuple_of)),
      addr_of_(std::move(addr_of)),
      settings_(settings) {
  if (auto key = view_->probe_key()) {
    tracker_.emplace(*key, clock);
    channel_ = probe::channel_id(*key);
  }
  if (!path0) path0 = view_->last_source();
  std::lock_guard g(mu_);
  if (path0) (void)add_open_locked(0, *path0);
  // A listener reads path 0 as the connection's first path (initial_path); only what happens from now on is kept.
  early_events_.clear();
}

ConnectionPaths::~ConnectionPaths() {
  std::optional<base::async::Clock::TimerId> t;
  {
    std::lock_guard g(timer_mu_);
    timer_stopped_ = true;
    t = std::exchange(timer_, std::nullopt);
  }
  if (t) clock_->cancel_call(*t);
}

void ConnectionPaths::start() {
  std::optional<base::async::TimePoint> at;
  {
    std::lock_guard g(mu_);
    at = next_deadline_locked();
  }
  arm(at);
}

void ConnectionPaths::emit_locked(remote_map::ConnPathEvent e) {
  if (event_) {
    event_(std::move(e));
    return;
  }
  // Nobody listens yet (the remote's actor attaches a little after the connection is registered): kept for it, so
  // that a path proven meanwhile is not lost to it.
  if (early_events_.size() < kEarlyEvents) early_events_.push_back(std::move(e));
}

bool ConnectionPaths::add_open_locked(remote_map::PathId id, const quic::SocketAddr& addr) {
  auto tuple = tuple_of_(addr);
  if (!tuple) return false;
  const auto now = clock_->now();
  Path p{addr, *tuple};
  p.open = true;
  p.started = now;
  p.last_alive = now;
  p.next_probe = now + settings_.keep_alive;
  paths_.insert_or_assign(id, std::move(p));
  if (id == 0) path0_given_ = true;
  emit_locked(remote_map::ConnPathEvent{remote_map::ConnPathEvent::Kind::Established, id, {}});
  return true;
}

std::optional<remote_map::PathId> ConnectionPaths::find_locked(const quic::SocketAddr& addr) const {
  for (const auto& [id, p] : paths_)
    if (p.addr == addr) return id;
  return std::nullopt;
}

void ConnectionPaths::drop_locked(std::map<remote_map::PathId, Path>::iterator it, const std::string& reason,
                                  bool report) {
  const remote_map::PathId id = it->first;
  const Path& p = it->second;
  remote_map::PathStats stats{p.probe_rtt.value_or(std::chrono::nanoseconds(0)), p.challenges,
                              p.challenges > p.answers ? p.challenges - p.answers : 0};
  // A late answer to a challenge sent before the drop must not bring the path back.
  if (tracker_) tracker_->forget(from_quic(p.addr));
  paths_.erase(it);
  if (!report) return;
  remote_map::ConnPathEvent abandoned{remote_map::ConnPathEvent::Kind::Abandoned, id, reason};
  abandoned.stats = stats;  // the path is gone from the table by the time anyone reads the event
  emit_locked(std::move(abandoned));
  remote_map::ConnPathEvent discarded{remote_map::ConnPathEvent::Kind::Discarded, id, {}};
  discarded.stats = stats;
  emit_locked(std::move(discarded));
}

void ConnectionPaths::challenge_locked(Path& p, Outgoing& out) {
  if (!tracker_) return;
  auto c = tracker_->challenge(from_quic(p.addr));
  if (!c) return;
  ++p.challenges;
  out.emplace_back(p.addr, std::move(*c));
}

void ConnectionPaths::notice_locked(const Path& p, probe::NoticeKind kind, Outgoing& out) {
  if (!tracker_) return;
  auto n = tracker_->notice(++notice_seq_, kind);
  if (n) out.emplace_back(p.addr, std::move(*n));
}

void ConnectionPaths::probe_source_locked(const quic::SocketAddr& source, Outgoing& out) {
  if (!tracker_ || find_locked(source) || paths_.size() >= settings_.max_paths) return;
  auto tuple = tuple_of_(source);
  if (!tuple) return;
  const auto now = clock_->now();
  const remote_map::PathId id = next_id_++;
  Path p{source, *tuple};
  p.started = now;
  // Challenged once: a new source gets no more than one challenge per challenge or packet of its own.
  p.next_probe = now + settings_.validation;
  auto& added = paths_.insert_or_assign(id, std::move(p)).first->second;
  challenge_locked(added, out);
}

void ConnectionPaths::send_all(Outgoing& out) {
  for (auto& [to, bytes] : out) send_(to, bytes);
  out.clear();
}

std::optional<base::async::TimePoint> ConnectionPaths::next_deadline_locked() const {
  if (finished_ || !tracker_) return std::nullopt;
  std::optional<base::async::TimePoint> at;
  auto earliest = [&](base::async::TimePoint t) { at = at ? std::min(*at, t) : t; };
  for (const auto& [id, p] : paths_) {
    earliest(p.next_probe);
    earliest(p.open ? p.last_alive + idle_of(p) : p.started + settings_.validation);
  }
  if (round_) earliest(round_->next);
  if (candidates_repeats_ > 0) earliest(candidates_next_);
  return at;
}

void ConnectionPaths::arm(std::optional<base::async::TimePoint> at) {
  if (!at) return;
  std::weak_ptr<ConnectionPaths> self = weak_from_this();
  if (self.expired()) return;  // not owned by a shared_ptr: nobody ticks
  std::optional<base::async::Clock::TimerId> old;
  {
    std::lock_guard g(timer_mu_);
    if (timer_stopped_ || (armed_at_ && *armed_at_ <= *at)) return;
    armed_at_ = *at;
    old = std::exchange(timer_, std::nullopt);
  }
  if (old) clock_->cancel_call(*old);
  // A call that fires early or twice is harmless: tick() looks at what is due and arms again.
  const auto id = clock_->call_at(*at, [self] {
    if (auto s = self.lock()) s->tick();
  });
  std::optional<base::async::Clock::TimerId> stale;
  {
    std::lock_guard g(timer_mu_);
    if (armed_at_ == *at && !timer_stopped_) {
      timer_ = id;
    } else {
      stale = id;
    }
  }
  if (stale) clock_->cancel_call(*stale);
}

void ConnectionPaths::tick() {
  {
    std::lock_guard g(timer_mu_);
    armed_at_.reset();
    timer_.reset();
  }
  Outgoing out;
  std::optional<base::async::TimePoint> next;
  {
    std::lock_guard g(mu_);
    if (finished_) return;
    const auto now = clock_->now();
    for (auto it = paths_.begin(); it != paths_.end();) {
      Path& p = it->second;
      if (!p.open && now >= p.started + settings_.validation) {
        auto gone = it++;
        drop_locked(gone, "path validation failed", gone->second.solicited);
        continue;
      }
      if (p.open && now >= p.last_alive + idle_of(p)) {
        if (probe_log()->should_log(spdlog::level::debug))
          probe_log()->debug("path idle conn_id={} path_id={} addr={}", id_, it->first, p.addr.to_string());
        auto gone = it++;
        drop_locked(gone, "idle", true);
        continue;
      }
      if (now >= p.next_probe) {
        challenge_locked(p, out);
        if (p.open && p.notice_repeats > 0) {
          --p.notice_repeats;
          notice_locked(p,
                        p.status == remote_map::QuicPathStatus::Available ? probe::NoticeKind::Available
                                                                          : probe::NoticeKind::Backup,
                        out);
        }
        // An open path whose last challenge went unanswered is asked again sooner (a lost probe is no silence).
        const bool answered = now - p.last_alive < settings_.keep_alive + settings_.challenge_retry;
        if (!p.open) {
          p.next_probe = p.solicited ? now + settings_.challenge_retry : p.started + settings_.validation;
        } else {
          p.next_probe = now + (answered ? settings_.keep_alive : settings_.challenge_retry);
        }
      }
      ++it;
    }
    if (round_ && now >= round_->next) punch_locked(out);
    if (candidates_repeats_ > 0 && now >= candidates_next_) {
      --candidates_repeats_;
      candidates_next_ = now + settings_.keep_alive;
      send_candidates_locked(out);
    }
    next = next_deadline_locked();
  }
  send_all(out);
  arm(next);
}

std::optional<pemu_base::FourTuple> ConnectionPaths::path(remote_map::PathId id) const {
  std::lock_guard g(mu_);
  auto it = paths_.find(id);
  if (it == paths_.end() || !it->second.open) return std::nullopt;
  return it->second.tuple;
}

std::optional<remote_map::PathStats> ConnectionPaths::path_stats(remote_map::PathId id) const {
  std::optional<std::chrono::nanoseconds> rtt;
  std::uint64_t sent = 0, lost = 0;
  {
    std::lock_guard g(mu_);
    auto it = paths_.find(id);
    if (it == paths_.end() || !it->second.open) return std::nullopt;
    rtt = it->second.probe_rtt;
    sent = it->second.challenges;
    lost = 0;
  }
  if (!rtt && id == 0) {
    // Read without mu_ (the connection takes its own lock); a connection already gone leaves the last reading.
    rtt = view_->smoothed_rtt();
    std::lock_guard g(mu_);
    if (rtt)
      last_rtt0_ = rtt;
    else
      rtt = last_rtt0_;
  }
  if (!rtt) return std::nullopt;
  return remote_map::PathStats{*rtt, sent, lost};
}

std::vector<std::pair<remote_map::PathId, remote_map::PathStats>> ConnectionPaths::final_path_stats() const {
  std::vector<std::pair<remote_map::PathId, remote_map::PathStats>> out;
  std::lock_guard g(mu_);
  for (const auto& [id, p] : paths_) {
    if (!p.open) continue;
    const auto rtt = p.probe_rtt ? p.probe_rtt : (id == 0 ? last_rtt0_ : std::nullopt);
    if (rtt) out.emplace_back(id, remote_map::PathStats{*rtt, p.challenges, 0});
  }
  return out;
}

bool ConnectionPaths::ping_path(remote_map::PathId id) {
  Outgoing out;
  {
    std::lock_guard g(mu_);
    auto it = paths_.find(id);
    if (it == paths_.end() || !tracker_ || finished_) return false;
    challenge_locked(it->second, out);
    if (out.empty()) return false;
  }
  send_all(out);
  return true;
}

std::expected<remote_map::PathId, remote_map::OpenPathError> ConnectionPaths::open_path(
    const pemu_base::FourTuple& path, remote_map::QuicPathStatus status) {
  using remote_map::OpenPathError;
  if (!client_) return std::unexpected(OpenPathError::ServerSide);
  std::optional<quic::SocketAddr> addr;
  if (addr_of_) addr = addr_of_(path);
  if (!addr) return std::unexpected(OpenPathError::InvalidRemoteAddress);
  Outgoing out;
  remote_map::PathId id = 0;
  bool existing = false;
  std::optional<base::async::TimePoint> next;
  {
    std::lock_guard g(mu_);
    if (finished_ || !tracker_) return std::unexpected(OpenPathError::ValidationFailed);
    if (auto known = find_locked(*addr)) {
      Path& p = paths_.at(*known);
      if (!p.solicited && !p.open) {
        // A source we were proving on our own: from now on an opening, retried and reported as one.
        p.next_probe = std::min(p.next_probe, clock_->now() + settings_.challenge_retry);
        p.status = status;
      }
      p.solicited = true;
      id = *known;
      existing = true;
    } else {
      if (paths_.size() >= settings_.max_paths) return std::unexpected(OpenPathError::MaxPathIdReached);
      const auto now = clock_->now();
      id = next_id_++;
      Path p{*addr, path};
      p.solicited = true;
      p.status = status;
      p.started = now;
      p.next_probe = now + settings_.challenge_retry;
      auto& added = paths_.insert_or_assign(id, std::move(p)).first->second;
      challenge_locked(added, out);
    }
    next = next_deadline_locked();
  }
  if (!existing && probe_log()->should_log(spdlog::level::debug))
    probe_log()->debug("opening path conn_id={} path_id={} addr={}", id_, id, addr->to_string());
  send_all(out);
  arm(next);
  return id;
}

std::expected<void, remote_map::ClosePathError> ConnectionPaths::close_path(remote_map::PathId id) {
  Outgoing out;
  {
    std::lock_guard g(mu_);
    auto it = paths_.find(id);
    if (finished_ || it == paths_.end()) return std::unexpected(remote_map::ClosePathError::Other);
    if (it->second.open) {
      const auto open = std::ranges::count_if(paths_, [](const auto& kv) { return kv.second.open; });
      if (open <= 1) return std::unexpected(remote_map::ClosePathError::LastOpenPath);
      // Twice: the peer gives the path up at once instead of waiting for its idle limit.
      notice_locked(it->second, probe::NoticeKind::Closed, out);
      notice_locked(it->second, probe::NoticeKind::Closed, out);
    }
    drop_locked(it, "closed", true);
  }
  send_all(out);
  return {};
}

std::expected<remote_map::QuicPathStatus, std::string> ConnectionPaths::set_path_status(
    remote_map::PathId id, remote_map::QuicPathStatus status) {
  Outgoing out;
  remote_map::QuicPathStatus prev;
  {
    std::lock_guard g(mu_);
    auto it = paths_.find(id);
    if (finished_ || it == paths_.end()) return std::unexpected(std::string("no such path"));
    Path& p = it->second;
    prev = std::exchange(p.status, status);
    if (prev != status && p.open) {
      notice_locked(
          p, status == remote_map::QuicPathStatus::Available ? probe::NoticeKind::Available : probe::NoticeKind::Backup,
          out);
      p.notice_repeats = 2;  // a lost notice is made good with the next keep-alives
    }
  }
  send_all(out);
  return prev;
}

std::expected<std::optional<std::chrono::milliseconds>, std::string> ConnectionPaths::set_path_max_idle(
    remote_map::PathId id, std::optional<std::chrono::milliseconds> idle) {
  std::optional<std::chrono::milliseconds> prev;
  std::optional<base::async::TimePoint> next;
  {
    std::lock_guard g(mu_);
    auto it = paths_.find(id);
    if (finished_ || it == paths_.end()) return std::unexpected(std::string("no such path"));
    prev = std::exchange(it->second.max_idle, idle);
    next = next_deadline_locked();
  }
  arm(next);
  return prev;
}

void ConnectionPaths::on_closed(std::move_only_function<void(std::string)> closed) {
  std::unique_lock g(mu_);
  if (finished_) {
    g.unlock();
    closed("connection finished");
    return;
  }
  closed_ = std::move(closed);
}

void ConnectionPaths::on_path_event(std::move_only_function<void(remote_map::ConnPathEvent)> event) {
  std::lock_guard g(mu_);
  event_ = std::move(event);
  if (!event_) return;
  for (auto& e : std::exchange(early_events_, {})) event_(std::move(e));
}

void ConnectionPaths::on_source(const quic::SocketAddr& source) {
  Outgoing out;
  std::optional<base::async::TimePoint> next;
  {
    std::lock_guard g(mu_);
    if (finished_) return;
    if (!path0_given_ && paths_.empty()) {
      // The first authenticated source of a dialled connection: the four-tuple its handshake completed over.
      // Once only: a connection that lost every path gets new ones by probes, never from a packet's source.
      (void)add_open_locked(0, source);
      next = next_deadline_locked();
    } else if (!find_locked(source)) {
      probe_source_locked(source, out);
      next = next_deadline_locked();
    }
  }
  if (!out.empty() && probe_log()->should_log(spdlog::level::debug))
    probe_log()->debug("new source, sending a challenge conn_id={} source={}", id_, source.to_string());
  send_all(out);
  arm(next);
}

void ConnectionPaths::on_probe(std::span<const std::uint8_t> datagram, const quic::SocketAddr& from,
                               std::optional<pemu_base::IpAddr> local) {
  using remote_map::ConnPathEvent;
  Outgoing out;
  std::optional<base::async::TimePoint> next;
  std::shared_ptr<std::move_only_function<void()>> update;
  {
    std::lock_guard g(mu_);
    if (!tracker_ || finished_) return;
    auto outcome = tracker_->on_datagram(datagram, from_quic(from));
    if (auto* r = std::get_if<probe::ProbeTracker::Reply>(&outcome)) {
      out.emplace_back(from, std::move(r->datagram));
      // The server proves a new client source itself before it is a path on this side; a client that keeps
      // challenging from it (its own retries) is challenged again, at most once a retry interval.
      if (!client_) {
        auto known = find_locked(from);
        if (!known) {
          probe_source_locked(from, out);
        } else if (Path& c = paths_.at(*known); !c.open && !c.solicited) {
          const auto now = clock_->now();
          if (now >= c.started + settings_.challenge_retry * c.challenges) challenge_locked(c, out);
        }
      } else if (round_ && !find_locked(from)) {
        // A challenge from a candidate this round punches: the peer's router now lets our datagrams to it through,
        // so ours goes at once instead of at the round's next tick. Once per candidate and round.
        const auto source = from_quic(from);
        if (std::ranges::find(round_->targets, source) != round_->targets.end() &&
            round_->challenged_back.insert(source).second) {
          if (auto ch = tracker_->challenge(source)) out.emplace_back(from, std::move(*ch));
        }
      }
    } else if (auto* v = std::get_if<probe::ProbeTracker::Validated>(&outcome)) {
      const auto now = clock_->now();
      auto known = find_locked(from);
      if (!known) {
        // An answer to a challenge whose path is gone meanwhile (or was never one): a new path while there is room.
        if (paths_.size() >= settings_.max_paths) return;
        const remote_map::PathId id = next_id_++;
        if (!add_open_locked(id, from)) return;
        known = id;
      }
      // A round's target that answered is done with for that round: the path its answer made lives and dies by its
      // own probes and by the selection, and a path the selection closed is not made again by the next challenge.
      if (round_) std::erase(round_->targets, from_quic(from));
      Path& p = paths_.at(*known);
      // Smoothed as QUIC smooths its samples: one late answer under load does not swing the selection.
      p.probe_rtt = p.probe_rtt ? (*p.probe_rtt * 7 + v->rtt) / 8 : v->rtt;
      p.last_alive = now;
      ++p.answers;
      if (local) p.local = local;
      if (!p.open) {
        p.open = true;
        p.next_probe = now + settings_.keep_alive;
        emit_locked(ConnPathEvent{ConnPathEvent::Kind::Established, *known, {}});
      }
      if (p.observed != v->observed) {
        p.observed = v->observed;
        ConnPathEvent e{ConnPathEvent::Kind::ObservedAddress, *known, {}};
        e.observed = v->observed;
        emit_locked(std::move(e));
      }
    } else if (auto* n = std::get_if<probe::ProbeTracker::Notice>(&outcome)) {
      auto known = find_locked(from);
      // A notice counts only on a path it names by its source, and only once. A path this side is still proving
      // takes only a close: the peer's notice may overtake its answer to our challenge, and the opening ends here
      // so that the answer arriving next makes no path the peer no longer keeps.
      auto it = known ? paths_.find(*known) : paths_.end();
      if (it == paths_.end() || (!it->second.open && n->kind != probe::NoticeKind::Closed) ||
          !peer_notices_.take(n->seq)) {
        probe_log()->debug("notice dropped conn_id={} from={}", id_, from.to_string());
        return;
      }
      Path& p = it->second;
      if (n->kind == probe::NoticeKind::Closed) {
        if (!p.open)
          probe_log()->debug("closed by the peer before it was proven conn_id={} from={}", id_, from.to_string());
        drop_locked(it, "closed", p.open || p.solicited);
      } else if (n->seq > p.peer_seq) {
        p.peer_seq = n->seq;
        const auto st = n->kind == probe::NoticeKind::Available ? remote_map::QuicPathStatus::Available
                                                                : remote_map::QuicPathStatus::Backup;
        if (p.remote_status != st) {
          p.remote_status = st;
          ConnPathEvent e{ConnPathEvent::Kind::RemoteStatus, *known, {}};
          e.status = st;
          emit_locked(std::move(e));
        }
      }
    } else if (auto* c = std::get_if<probe::ProbeTracker::Candidates>(&outcome)) {
      // Like a notice: only from an open path, and only a set newer than the last taken.
      auto known = find_locked(from);
      if (!settings_.nat_traversal || !known || !paths_.at(*known).open || c->seq <= peer_candidates_seq_) {
        probe_log()->debug("candidates dropped conn_id={} from={}", id_, from.to_string());
        return;
      }
      // The peer's first set says it has taken the connection in: a set of ours sent before it had was lost on the
      // way (no channel to deliver it to yet), and would wait a keep-alive for its repeat. It goes again now.
      if (peer_candidates_seq_ == 0 && candidates_seq_ > 0) send_candidates_locked(out);
      peer_candidates_seq_ = c->seq;
      remote_too_large_ = false;
      remote_candidates_.clear();
      for (const auto& a : c->addrs) {
        if (std::ranges::find(remote_candidates_, a) != remote_candidates_.end()) continue;
        if (remote_candidates_.size() >= settings_.max_remote_nat_candidates) {
          remote_too_large_ = true;
          break;
        }
        remote_candidates_.push_back(a);
      }
      if (nat_update_)
        update = nat_update_;
      else
        nat_update_pending_ = true;
    } else if (auto* pn = std::get_if<probe::ProbeTracker::Punch>(&outcome)) {
      // Only the client starts rounds; the server follows one from an open path, newer than the last, and not
      // sooner than a punch interval after its last round.
      auto known = find_locked(from);
      if (!settings_.nat_traversal || client_ || !known || !paths_.at(*known).open || pn->round <= peer_round_) {
        probe_log()->debug("punch now dropped conn_id={} from={}", id_, from.to_string());
        return;
      }
      peer_round_ = pn->round;
      const auto now = clock_->now();
      if (round_started_ && now < *round_started_ + settings_.punch_interval) {
        probe_log()->debug("punch now dropped, too soon after the last round conn_id={}", id_);
        return;
      }
      auto targets = unreached_locked(punch_targets_locked());
      if (remote_too_large_ || targets.empty()) {
        probe_log()->debug("punch now: nothing to punch conn_id={} too_many={}", id_, remote_too_large_);
        return;
      }
      start_round_locked(std::move(targets), out);
    } else {
      if (probe_log()->should_log(spdlog::level::debug))
        probe_log()->debug("probe rejected: {} conn_id={} from={}",
                           std::get<probe::ProbeTracker::Rejected>(outcome).why, id_, from.to_string());
      return;
    }
    next = next_deadline_locked();
  }
  send_all(out);
  arm(next);
  if (update) {
    std::lock_guard g(nat_update_mu_);
    (*update)();
  }
}

std::optional<remote_map::NatTraversalError> ConnectionPaths::nat_refusal_locked() const {
  if (finished_) return remote_map::NatTraversalError::ConnectionClosed;
  if (!settings_.nat_traversal || !tracker_) return remote_map::NatTraversalError::NotNegotiated;
  return std::nullopt;
}

const ConnectionPaths::Path* ConnectionPaths::selected_locked() const {
  for (const auto& [id, p] : paths_)
    if (p.open && p.status == remote_map::QuicPathStatus::Available) return &p;
  if (auto it = paths_.find(0); it != paths_.end() && it->second.open) return &it->second;
  for (const auto& [id, p] : paths_)
    if (p.open) return &p;
  return nullptr;
}

void ConnectionPaths::send_candidates_locked(Outgoing& out) {
  const Path* on = selected_locked();
  if (!on || !tracker_) return;
  const std::vector<pemu_base::SocketAddr> set(local_candidates_.begin(), local_candidates_.end());
  auto d = tracker_->candidates(candidates_seq_, set);
  if (d) out.emplace_back(on->addr, std::move(*d));
}

bool ConnectionPaths::open_path_to_locked(const pemu_base::SocketAddr& a) const {
  auto known = find_locked(to_quic(a));
  return known && paths_.at(*known).open;
}

std::vector<pemu_base::SocketAddr> ConnectionPaths::punch_targets_locked() const {
  std::vector<pemu_base::SocketAddr> targets;
  for (const auto& a : remote_candidates_)
    if (a.port != 0 && !local_candidates_.contains(a)) targets.push_back(a);
  return targets;
}

std::vector<pemu_base::SocketAddr> ConnectionPaths::unreached_locked(std::vector<pemu_base::SocketAddr> targets) const {
  std::erase_if(targets, [&](const auto& t) { return open_path_to_locked(t); });
  return targets;
}

void ConnectionPaths::start_round_locked(std::vector<pemu_base::SocketAddr> targets, Outgoing& out) {
  const auto now = clock_->now();
  round_ = Round{std::move(targets), now + settings_.punch_duration, now};
  round_started_ = now;
  if (probe_log()->should_log(spdlog::level::debug))
    probe_log()->debug("punching conn_id={} client={} candidates={}", id_, client_, round_->targets.size());
  punch_locked(out);
}

void ConnectionPaths::punch_locked(Outgoing& out) {
  if (!round_ || !tracker_) return;
  const auto now = clock_->now();
  // A target the connection has an open path to by now (its own opening got through) is done with.
  std::erase_if(round_->targets, [&](const auto& t) { return open_path_to_locked(t); });
  if (now >= round_->ends || round_->targets.empty()) {
    round_.reset();
    return;
  }
  // Challenges only: an answer makes the path (on_probe), never the challenge itself.
  for (const auto& to : round_->targets) {
    auto c = tracker_->challenge(to);
    if (c) out.emplace_back(to_quic(to), std::move(*c));
  }
  round_->next = now + settings_.punch_interval;
}

std::expected<std::vector<pemu_base::SocketAddr>, remote_map::NatTraversalError>
ConnectionPaths::remote_nat_candidates() const {
  std::lock_guard g(mu_);
  if (auto e = nat_refusal_locked()) return std::unexpected(*e);
  return remote_candidates_;
}

std::expected<std::vector<pemu_base::SocketAddr>, remote_map::NatTraversalError> ConnectionPaths::local_nat_candidates()
    const {
  std::lock_guard g(mu_);
  if (auto e = nat_refusal_locked()) return std::unexpected(*e);
  return std::vector<pemu_base::SocketAddr>(local_candidates_.begin(), local_candidates_.end());
}

std::expected<void, remote_map::NatTraversalError> ConnectionPaths::add_local_nat_candidate(
    const pemu_base::SocketAddr& addr) {
  return change_local_candidates([&]() -> std::expected<bool, remote_map::NatTraversalError> {
    if (local_candidates_.contains(addr)) return false;
    if (local_candidates_.size() >= probe::kMaxWireCandidates)
      return std::unexpected(remote_map::NatTraversalError::TooManyAddresses);
    local_candidates_.insert(addr);
    return true;
  });
}

std::expected<void, remote_map::NatTraversalError> ConnectionPaths::remove_local_nat_candidate(
    const pemu_base::SocketAddr& addr) {
  return change_local_candidates(
      [&]() -> std::expected<bool, remote_map::NatTraversalError> { return local_candidates_.erase(addr) > 0; });
}

std::expected<void, remote_map::NatTraversalError> ConnectionPaths::change_local_candidates(
    const std::function<std::expected<bool, remote_map::NatTraversalError>()>& change) {
  Outgoing out;
  std::optional<base::async::TimePoint> next;
  {
    std::lock_guard g(mu_);
    if (auto e = nat_refusal_locked()) return std::unexpected(*e);
    auto changed = change();
    if (!changed) return std::unexpected(changed.error());
    if (!*changed) return {};
    ++candidates_seq_;
    send_candidates_locked(out);
    // Sent again with the next two keep-alives: the peer takes each set once, and a lost one costs a round.
    candidates_repeats_ = 2;
    candidates_next_ = clock_->now() + settings_.keep_alive;
    next = next_deadline_locked();
  }
  send_all(out);
  arm(next);
  return {};
}

std::expected<std::vector<pemu_base::SocketAddr>, remote_map::NatTraversalError>
ConnectionPaths::initiate_nat_traversal() {
  using remote_map::NatTraversalError;
  Outgoing out;
  std::optional<base::async::TimePoint> next;
  std::vector<pemu_base::SocketAddr> targets;
  {
    std::lock_guard g(mu_);
    if (auto e = nat_refusal_locked()) return std::unexpected(*e);
    if (!client_) return std::unexpected(NatTraversalError::NotAllowed);
    if (remote_too_large_) return std::unexpected(NatTraversalError::TooManyAddresses);
    targets = punch_targets_locked();
    if (targets.empty()) return std::unexpected(NatTraversalError::NotEnoughAddresses);
    auto challenged = unreached_locked(targets);
    // Every candidate is reached by an open path already: the round is done before it starts, and asks nothing of
    // the peer.
    if (challenged.empty()) return targets;
    const Path* on = selected_locked();
    if (!on) return std::unexpected(NatTraversalError::FailedToEstablishPaths);
    if (round_started_ && clock_->now() < *round_started_ + settings_.punch_interval)
      return std::unexpected(NatTraversalError::FailedToEstablishPaths);
    auto punch = tracker_->punch(round_seq_ + 1);
    if (!punch) return std::unexpected(NatTraversalError::FailedToEstablishPaths);
    ++round_seq_;
    out.emplace_back(on->addr, std::move(*punch));
    start_round_locked(std::move(challenged), out);
    next = next_deadline_locked();
  }
  send_all(out);
  arm(next);
  return targets;
}

void ConnectionPaths::on_nat_traversal_update(std::move_only_function<void()> update) {
  std::shared_ptr<std::move_only_function<void()>> now;
  {
    std::lock_guard g(mu_);
    if (finished_) return;
    nat_update_ = update ? std::make_shared<std::move_only_function<void()>>(std::move(update)) : nullptr;
    if (nat_update_ && std::exchange(nat_update_pending_, false)) now = nat_update_;
  }
  if (now) {
    std::lock_guard g(nat_update_mu_);
    (*now)();
  }
}

std::size_t ConnectionPaths::network_change(const Hint& hint) {
  std::size_t gone = 0;
  {
    std::lock_guard g(mu_);
    if (finished_) return 0;
    for (auto it = paths_.begin(); it != paths_.end();) {
      const Path& p = it->second;
      bool keep;
      if (auto* ip = std::get_if<pemu_base::FourTuple::Ip>(&p.tuple.value()))
        keep = hint.is_path_recoverable(ip->remote, p.local ? p.local : ip->local);
      else
        keep = hint.is_path_recoverable(p.tuple);
      if (keep) {
        ++it;
        continue;
      }
      auto dead = it++;
      const bool report = dead->second.open || dead->second.solicited;
      drop_locked(dead, "network changed", report);
      ++gone;
    }
  }
  return gone;
}

void ConnectionPaths::finished(std::string reason) {
  std::move_only_function<void(std::string)> closed;
  std::optional<base::async::Clock::TimerId> t;
  {
    std::lock_guard g(mu_);
    if (finished_) return;
    finished_ = true;
    closed = std::move(closed_);
    event_ = nullptr;
    round_.reset();
    nat_update_.reset();
  }
  {
    std::lock_guard g(timer_mu_);
    timer_stopped_ = true;
    t = std::exchange(timer_, std::nullopt);
  }
  if (t) clock_->cancel_call(*t);
  if (closed) closed(std::move(reason));
}

}  // namespace pemu::socket
