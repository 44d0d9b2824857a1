/*
 * Publishes the paths of one connection in two ways: a mutex-guarded state that tells what holds
 * now, and a bounded broadcast that tells what happened. The sender and the receivers share that
 * state; a change is made and counted under the mutex and then wakes the waiters, who read a fresh
 * snapshot. Opening, selecting and abandoning a listed path also send an event, but clearing a
 * selection does not. Closing sends the last abandonments, while dropping or overwriting an
 * unclosed sender only marks the state closed.
 */
#include "pemu/socket/remote_map/path_watcher.hpp"

#include <algorithm>
#include <mutex>
#include <string>

#include "base/log.hpp"

namespace pemu::socket::remote_map {

namespace detail {
// Held jointly by the sender and the receivers, so a snapshot can still be read after the sender
// is gone.
struct PathWatchState {
  std::mutex mu;
  std::optional<PathId> selected;  // guarded by mu
  std::vector<PathData> paths;     // guarded by mu
  bool closed = false;             // guarded by mu
  std::uint64_t changes = 0;       // guarded by mu
  base::async::Notify notify;

  // requires: mu held.
  void bump() { ++changes; }
};
}  // namespace detail

namespace {

const std::shared_ptr<spdlog::logger>& path_watcher_log() {
  static const auto l = base::log::logger("pemu::socket::remote_map::remote_state::path_watcher");
  return l;
}

// The index check has to come first: std::get on b throws if b holds another alternative than a.
bool same_local(const pemu_base::LocalTransportAddr& a, const pemu_base::LocalTransportAddr& b) {
  if (a.index() != b.index()) return false;
  if (auto* x = std::get_if<pemu_base::LocalIp>(&a)) return x->ip == std::get<pemu_base::LocalIp>(b).ip;
  if (auto* x = std::get_if<pemu_base::LocalRelay>(&a)) return x->url == std::get<pemu_base::LocalRelay>(b).url;
  return std::get<pemu_base::LocalCustom>(a).addr == std::get<pemu_base::LocalCustom>(b).addr;
}

}  // namespace

// A relay path is reduced to its URL, so two relay paths that differ only in the endpoint id look
// the same to watchers.
pemu_base::TransportAddr watched_remote(const pemu_base::FourTuple& p) {
  const auto& v = p.value();
  if (auto* ip = std::get_if<pemu_base::FourTuple::Ip>(&v)) return ip->remote;
  if (auto* r = std::get_if<pemu_base::FourTuple::Relay>(&v)) return r->url;
  return std::get<pemu_base::FourTuple::Custom>(v).remote;
}

pemu_base::LocalTransportAddr watched_local(const pemu_base::FourTuple& p) {
  const auto& v = p.value();
  if (auto* ip = std::get_if<pemu_base::FourTuple::Ip>(&v)) return pemu_base::LocalIp{ip->local};
  if (auto* r = std::get_if<pemu_base::FourTuple::Relay>(&v)) return pemu_base::LocalRelay{r->url};
  return pemu_base::LocalCustom{std::get<pemu_base::FourTuple::Custom>(v).local};
}

// The receiver is built from copies before s and tx are moved into the sender. Its own broadcast
// sender lets it accept subscribers after the PathStateSender has ended.
std::pair<PathStateSender, PathStateReceiver> PathStateSender::make() {
  auto s = std::make_shared<detail::PathWatchState>();
  auto [tx, first] = base::async::broadcast<PathEvent>(kPathEventCapacity);
  first.reset();  // subscribers come from the receiver
  PathStateReceiver rx(s, tx);
  return {PathStateSender(std::move(s), std::move(tx)), std::move(rx)};
}

PathStateSender& PathStateSender::operator=(PathStateSender&& o) noexcept {
  if (this != &o) {
    // The state being replaced is closed first; otherwise its receivers would wait for a change
    // that can no longer come.
    mark_closed();
    s_ = std::move(o.s_);
    events_ = std::move(o.events_);
  }
  return *this;
}

PathStateSender::~PathStateSender() { mark_closed(); }

void PathStateSender::mark_closed() {
  // s_ is null after a move or after close(), which makes the destructor of such a sender do
  // nothing.
  if (!s_) return;
  {
    std::lock_guard l(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    s_->bump();
  }
  s_->notify.notify_waiters();
}

void PathStateSender::record_opened(PathId id, const pemu_base::FourTuple& network_path) {
  PathData d{id, watched_remote(network_path), watched_local(network_path)};
  {
    std::lock_guard l(s_->mu);
    auto it = std::ranges::find(s_->paths, id, &PathData::id);
    // An id that is already listed is replaced in place, so it keeps its position, and a selection
    // of that id stays valid.
    if (it != s_->paths.end()) *it = d;
    else s_->paths.push_back(d);
    s_->bump();
  }
  s_->notify.notify_waiters();
  (void)events_.send(PathOpened{d.id, d.remote, d.local});
}

void PathStateSender::record_selected(const pemu_base::FourTuple& network_path) {
  auto remote = watched_remote(network_path);
  auto local = watched_local(network_path);
  std::optional<PathId> found;
  {
    std::lock_guard l(s_->mu);
    // Matches by addresses because the caller gives no id; if two paths share both sides, the one
    // opened first wins.
    for (const auto& p : s_->paths)
      if (p.remote == remote && same_local(p.local, local)) {
        found = p.id;
        break;
      }
    if (!found) {
      // An unlisted path clears the selection. If nothing was selected, nothing changed, so no one
      // is woken.
      if (!s_->selected) return;
      s_->selected.reset();
      s_->bump();
    } else {
      if (s_->selected == found) return;
      s_->selected = found;
      s_->bump();
    }
  }
  s_->notify.notify_waiters();
  if (found) (void)events_.send(PathSelected{*found, std::move(remote), std::move(local)});
}

void PathStateSender::record_abandoned(PathId id, const PathStatsSource& connection,
                                       std::optional<PathStats> final_stats) {
  std::optional<PathData> removed;
  {
    std::lock_guard l(s_->mu);
    // A selection is only ever taken from a listed path and is cleared with it here, so a snapshot
    // never names a selected path that it does not list.
    if (s_->selected == id) s_->selected.reset();
    auto it = std::ranges::find(s_->paths, id, &PathData::id);
    if (it == s_->paths.end()) return;
    removed = std::move(*it);
    s_->paths.erase(it);
    s_->bump();
  }
  // The connection is asked only if no statistics came along, and after the lock is released. When
  // both are missing the event still goes out, with empty stats.
  auto stats = final_stats ? final_stats : connection.path_stats(id);
  if (!stats) path_watcher_log()->error("Wrong Connection reference passed to PathData::upgrade");
  s_->notify.notify_waiters();
  (void)events_.send(PathAbandoned{removed->id, removed->remote, removed->local, stats});
}

// Consumes the sender: s_ is empty afterwards, so no record call may follow.
void PathStateSender::close(std::span<const std::pair<PathId, PathStats>> final_stats) && {
  {
    std::lock_guard l(s_->mu);
    if (s_->closed) return;
    // Walks the paths and not the report, so events come in order of opening. A path without
    // statistics gets a warning and no event. The list is not emptied, so later snapshots still
    // show the last paths.
    for (const auto& p : s_->paths) {
      auto it = std::ranges::find(final_stats, p.id, &std::pair<PathId, PathStats>::first);
      if (it == final_stats.end()) {
        path_watcher_log()->warn("Connection close event is missing path stats for path " + std::to_string(p.id));
        continue;
      }
      (void)events_.send(PathAbandoned{p.id, p.remote, p.local, it->second});
    }
    s_->closed = true;
    s_->bump();
    s_->notify.notify_waiters();
  }
  // Comes after the block above so that the mutex is unlocked before what may be the last
  // reference to it goes.
  s_.reset();
  events_.reset();
}

PathSnapshot PathStateReceiver::snapshot() const {
  std::lock_guard l(s_->mu);
  return PathSnapshot{s_->selected, s_->paths, s_->closed, s_->changes};
}

asio::awaitable<void> PathStateReceiver::changed() const { return s_->notify.notified(); }

}  // namespace pemu::socket::remote_map
