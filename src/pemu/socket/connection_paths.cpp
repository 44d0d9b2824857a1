#include "pemu/socket/connection_paths.hpp"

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
                                 TupleOf tuple_of, std::optional<quic::SocketAddr> path0)
    : view_(std::move(view)),
      id_(static_cast<remote_map::ConnId>(view_->stable_id())),
      client_(view_->client_side()),
      send_(std::move(send)),
      tuple_of_(std::move(tuple_of)) {
  if (auto key = view_->probe_key()) {
    tracker_.emplace(*key, clock);
    channel_ = probe::channel_id(*key);
  }
  if (!path0) path0 = view_->last_source();
  std::lock_guard g(mu_);
  if (path0) (void)add_path_locked(0, *path0);
}

bool ConnectionPaths::add_path_locked(remote_map::PathId id, const quic::SocketAddr& addr) {
  auto tuple = tuple_of_(addr);
  if (!tuple) return false;
  paths_.insert_or_assign(id, Path{addr, *tuple, std::nullopt});
  if (event_) event_(remote_map::ConnPathEvent{remote_map::ConnPathEvent::Kind::Established, id, {}});
  return true;
}

std::optional<remote_map::PathId> ConnectionPaths::find_locked(const quic::SocketAddr& addr) const {
  for (const auto& [id, p] : paths_)
    if (p.addr == addr) return id;
  return std::nullopt;
}

std::optional<pemu_base::FourTuple> ConnectionPaths::path(remote_map::PathId id) const {
  std::lock_guard g(mu_);
  auto it = paths_.find(id);
  if (it == paths_.end()) return std::nullopt;
  return it->second.tuple;
}

std::optional<remote_map::PathStats> ConnectionPaths::path_stats(remote_map::PathId id) const {
  std::optional<std::chrono::nanoseconds> rtt;
  {
    std::lock_guard g(mu_);
    auto it = paths_.find(id);
    if (it == paths_.end()) return std::nullopt;
    rtt = it->second.probe_rtt;
  }
  if (!rtt && id == 0) rtt = view_->smoothed_rtt();
  if (!rtt) return std::nullopt;
  return remote_map::PathStats{*rtt, 0, 0};
}

bool ConnectionPaths::ping_path(remote_map::PathId id) {
  std::vector<std::uint8_t> challenge;
  quic::SocketAddr to;
  {
    std::lock_guard g(mu_);
    auto it = paths_.find(id);
    if (it == paths_.end() || !tracker_ || finished_) return false;
    to = it->second.addr;
    auto c = tracker_->challenge(from_quic(to));
    if (!c) return false;
    challenge = std::move(*c);
  }
  send_(to, challenge);
  return true;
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
}

void ConnectionPaths::on_source(const quic::SocketAddr& source) {
  std::vector<std::uint8_t> challenge;
  {
    std::lock_guard g(mu_);
    if (finished_) return;
    if (paths_.empty()) {
      // The first authenticated source of a dialled connection: the four-tuple its handshake completed over.
      (void)add_path_locked(0, source);
      return;
    }
    if (find_locked(source) || !tracker_) return;
    auto c = tracker_->challenge(from_quic(source));
    if (!c) return;
    challenge = std::move(*c);
  }
  if (probe_log()->should_log(spdlog::level::debug))
    probe_log()->debug("new source, sending a challenge conn_id={} source={}", id_, source.to_string());
  send_(source, challenge);
}

void ConnectionPaths::on_probe(std::span<const std::uint8_t> datagram, const quic::SocketAddr& from) {
  std::vector<std::uint8_t> reply;
  {
    std::lock_guard g(mu_);
    if (!tracker_ || finished_) return;
    auto outcome = tracker_->on_datagram(datagram, from_quic(from));
    if (auto* r = std::get_if<probe::ProbeTracker::Reply>(&outcome)) {
      reply = std::move(r->datagram);
    } else if (auto* v = std::get_if<probe::ProbeTracker::Validated>(&outcome)) {
      if (auto known = find_locked(from)) {
        paths_.at(*known).probe_rtt = v->rtt;
      } else {
        const remote_map::PathId id = next_id_++;
        if (add_path_locked(id, from)) paths_.at(id).probe_rtt = v->rtt;
      }
      return;
    } else {
      if (probe_log()->should_log(spdlog::level::debug))
        probe_log()->debug("probe rejected: {} conn_id={} from={}", std::get<probe::ProbeTracker::Rejected>(outcome).why, id_,
                     from.to_string());
      return;
    }
  }
  send_(from, reply);
}

std::size_t ConnectionPaths::network_change(const Hint& hint) {
  std::vector<remote_map::PathId> gone;
  {
    std::lock_guard g(mu_);
    if (finished_) return 0;
    for (auto it = paths_.begin(); it != paths_.end();) {
      // Path 0 is the connection's own (its nominal address): the connection outlives its real path.
      if (it->first != 0 && !hint.is_path_recoverable(it->second.tuple)) {
        gone.push_back(it->first);
        it = paths_.erase(it);
      } else {
        ++it;
      }
    }
    if (event_)
      for (auto id : gone)
        event_(remote_map::ConnPathEvent{remote_map::ConnPathEvent::Kind::Abandoned, id, "network changed"});
  }
  return gone.size();
}

void ConnectionPaths::finished(std::string reason) {
  std::move_only_function<void(std::string)> closed;
  {
    std::lock_guard g(mu_);
    if (finished_) return;
    finished_ = true;
    closed = std::move(closed_);
    event_ = nullptr;
  }
  if (closed) closed(std::move(reason));
}

}  // namespace pemu::socket
