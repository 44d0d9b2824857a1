// The broadcast tree.
#include "pemu_gossip/proto/plumtree.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace pemu_gossip::proto::plumtree {

namespace {

// Merges several lambdas into one visitor. std::visit then needs a match for each alternative, so
// adding a variant member without handling it fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The logger is looked up on the first call and kept alive by the static pointer, which is why a
// plain reference can be returned.
spdlog::logger& log() {
  static const auto logger = base::log::logger("pemu_gossip::proto::plumtree");
  return *logger;
}

// The topic id (32 bytes) and the topic message's variant index travel outside the broadcast message.
constexpr size_t kTopicOverhead = 33;

}  // namespace

// The budget subtraction is unsigned and would wrap for a limit under 33, hence the stated minimum
// of 512. With 4096 the budgets are 4063 for a broadcast message and 4055 for content. The proto::
// qualifier is needed because the member function content_budget hides the free one.
State::State(PublicKey me, BroadcastConfig config, size_t max_message_size)
    : me_(me),
      config_(config),
      max_message_size_(max_message_size),
      size_budget_(max_message_size - kTopicOverhead),
      content_budget_(proto::content_budget(max_message_size)) {}

size_t State::pending_from(const PublicKey& p) const {
  auto it = pending_per_peer_.find(p);
  return it == pending_per_peer_.end() ? 0 : it->second;
}

std::expected<void, BroadcastError> State::handle(InEvent in, Instant now, Out& out) {
  // Tested ahead of the first-input setup: a refused broadcast must not set initialised_, or the
  // state would change on an error.
  if (auto* b = std::get_if<Broadcast>(&in); b && b->content.size() > content_budget_)
    return std::unexpected(BroadcastError::TooLarge);
  // Starting the sweep once is enough, since each sweep schedules the next. Starting it again
  // would leave two timer chains running.
  if (!initialised_) {
    initialised_ = true;
    sweep(now, out);
  }
  std::visit(Overloaded{
                 [&](RecvMessage& r) {
                   std::visit(Overloaded{
                                  [&](Gossip& g) { on_gossip(r.from, std::move(g), now, out); },
                                  [&](Prune&) { make_lazy(r.from); },
                                  [&](Graft& g) {
                                    // The sender becomes eager whether or not the message can be
                                    // supplied. A graft without an id asks for nothing more than
                                    // that; on_gossip sends such grafts when it finds a shorter
                                    // path.
                                    make_eager(r.from);
                                    if (!g.id) return;
                                    // The cached copy is sent as it is, because its round was
                                    // already raised when a received message was stored.
                                    if (const Gossip* cached = message_cache_.get(*g.id))
                                      out.push_back(SendMessage{r.from, *cached});
                                    else
                                      log().debug("on_graft failed to graft: message not in cache id={} peer={}",
                                                  g.id->to_string(), r.from.fmt_short().view());
                                  },
                                  [&](IHaves& h) { on_ihave(r.from, h, out); },
                              },
                              r.message);
                 },
                 [&](Broadcast& b) {
                   const auto id = MessageId::of_content(b.content.span());
                   if (b.scope == DeliveryScope::Kind::Swarm) {
                     Gossip m{id, b.content, DeliveryScope::swarm(0)};
                     // Recording our own id makes a copy that comes back from a neighbour count as
                     // a duplicate, so it is pruned and not delivered to us.
                     received_ids_.insert(id, {}, now + config_.received_id_ttl);
                     message_cache_.insert(id, m, now + config_.message_cache_ttl);
                     lazy_push(m, me_, out);
                     eager_push(m, me_, out);
                   } else {
                     // A neighbours-only message is neither recorded, cached nor announced, so a
                     // later graft cannot fetch it.
                     eager_push(Gossip{id, b.content, DeliveryScope::neighbors()}, me_, out);
                   }
                 },
                 [&](TimerExpired& t) {
                   std::visit(Overloaded{
                                  [&](SendGraft& g) { on_send_graft(g.id, out); },
                                  [&](DispatchLazyPush&) { dispatch(out); },
                                  [&](EvictCache&) { sweep(now, out); },
                              },
                              t.timer);
                 },
                 [&](NeighborUp& u) {
                   // Must come before make_eager, which ignores peers that are not in neighbors_.
                   neighbors_.insert(u.peer);
                   make_eager(u.peer);
                 },
                 [&](NeighborDown& d) { neighbor_down(d.peer); },
             },
             in);
  return {};
}

void State::on_gossip(const PublicKey& from, Gossip m, Instant now, Out& out) {
  // The id is recomputed before anything is stored. Otherwise a wrong id would be marked as
  // received and the genuine message with that id would later be discarded as a duplicate.
  if (MessageId::of_content(m.content.span()) != m.id) {  // dropped; the sender is not blamed
    log().warn("Received a message with spoofed message id ({}) peer={}", m.id.to_string(), from.fmt_short().view());
    return;
  }
  // The test ignores the scope: a neighbours-only copy of content already received through the
  // swarm is pruned too.
  if (received_ids_.contains(m.id)) {
    make_lazy(from);
    out.push_back(SendMessage{from, Prune{}});
    return;
  }
  const DeliveryScope received_scope = m.scope;
  if (m.scope.is_swarm()) {
    const uint16_t r = m.scope.round;
    // Recorded before the size test below, so a message too large to forward is still delivered
    // once and its later copies are pruned.
    received_ids_.insert(m.id, {}, now + config_.received_id_ttl);
    Gossip forwarded{m.id, m.content, DeliveryScope::swarm(static_cast<uint16_t>(r + 1))};
    // A message that arrived at the frame limit may not fit once its round grows: it is delivered here but
    // goes no further (a frame we could not send would end the stream).
    if (encoded_size(Message(forwarded)) < max_message_size_) {
      message_cache_.insert(m.id, forwarded, now + config_.message_cache_ttl);
      eager_push(forwarded, from, out);
      lazy_push(forwarded, from, out);
    }
    // A timer already handed out cannot be recalled; when it fires, on_send_graft sees the id as
    // received and does nothing.
    graft_timers_.erase(m.id);
    std::deque<std::pair<PublicKey, uint16_t>> queue;
    take_pending(m.id, &queue);
    if (!queue.empty()) {
      // Picks the announcer with the lowest round. The strict comparison keeps the earliest
      // announcement on a tie.
      auto best = queue.begin();
      for (auto it = queue.begin(); it != queue.end(); ++it)
        if (it->second < best->second) best = it;
      // Compares like with like: the announced round is the one its sender would have delivered
      // with. For r = 9, next is 10; an announcement at 1 leaves a gap of 9 and passes the default
      // threshold of 7, one at 4 leaves 6 and does not.
      const uint32_t next = static_cast<uint32_t>(r) + 1;
      const auto [announcer, a] = *best;
      if (a < next && next - a >= config_.round_gap_threshold) {
        if (!eager_.contains(announcer)) {
          make_eager(announcer);
          out.push_back(SendMessage{announcer, Graft{std::nullopt, a}});
        }
        make_lazy(from);
        out.push_back(SendMessage{from, Prune{}});
      }
    }
  }
  // Comes last because it moves the content out of m, which the forwarded copy above still needed.
  out.push_back(EmitReceived{GossipEvent{std::move(m.content), from, received_scope}});
}

void State::on_ihave(const PublicKey& from, const IHaves& list, Out& out) {
  for (const auto& h : list.list) {
    if (received_ids_.contains(h.id)) continue;
    auto& count = pending_per_peer_[from];
    // The cap counts announcements, so one peer's flood cannot use up the share of another.
    if (count >= config_.max_pending_per_peer) continue;
    ++count;
    pending_[h.id].emplace_back(from, h.round);
    // The first announcement of an id starts the timer; later announcers merely join the queue
    // that on_send_graft works through.
    if (graft_timers_.insert(h.id).second)
      out.push_back(ScheduleTimer{config_.first_graft_delay, SendGraft{h.id}});
  }
}

void State::on_send_graft(const MessageId& id, Out& out) {
  graft_timers_.erase(id);
  if (received_ids_.contains(id)) return;
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  if (it->second.empty()) {
    // The chain asked every announcer in vain: forget the id (a new announcement starts over).
    pending_.erase(it);
    return;
  }
  // Copies the pair, since pop_front destroys the element it came from.
  const auto [peer, round] = it->second.front();
  it->second.pop_front();
  if (auto c = pending_per_peer_.find(peer); c != pending_per_peer_.end() && --c->second == 0)
    pending_per_peer_.erase(c);
  make_eager(peer);
  out.push_back(SendMessage{peer, Graft{id, round}});
  // Scheduled even when that was the last announcer. The next expiry then finds an empty queue and
  // drops the id, unless the message or a new announcement has arrived.
  out.push_back(ScheduleTimer{config_.graft_retry_delay, SendGraft{id}});
}

void State::dispatch(Out& out) {
  // Must not be zero, or the loop below would not advance. A limit of 4096 gives 116, so 250
  // announcements go out as 116, 116 and 18.
  const size_t chunk = ihave_chunk();
  for (auto& [peer, list] : announce_queue_) {
    for (size_t i = 0; i < list.size(); i += chunk) {
      const size_t end = std::min(list.size(), i + chunk);
      IHaves h;
      h.list.assign(list.begin() + static_cast<std::ptrdiff_t>(i), list.begin() + static_cast<std::ptrdiff_t>(end));
      out.push_back(SendMessage{peer, std::move(h)});
    }
  }
  announce_queue_.clear();
  // Lets the next lazy_push schedule a timer again; left set, announcements would pile up unsent.
  dispatch_scheduled_ = false;
}

// Lookups do not look at the clock, so an expired entry stays visible until a sweep removes it.
// Once a received id is gone, another copy counts as new.
void State::sweep(Instant now, Out& out) {
  message_cache_.expire_until(now);
  received_ids_.expire_until(now);
  out.push_back(ScheduleTimer{config_.cache_sweep_interval, EvictCache{}});
}

// Removes the peer's announcements along with its counter, keeping the two in step. An id left
// without announcers goes as well, and its outstanding timer then finds nothing to do.
void State::neighbor_down(const PublicKey& peer) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto& q = it->second;
    q.erase(std::remove_if(q.begin(), q.end(), [&](const auto& e) { return e.first == peer; }), q.end());
    if (q.empty())
      it = pending_.erase(it);
    else
      ++it;
  }
  pending_per_peer_.erase(peer);
  neighbors_.erase(peer);
  eager_.erase(peer);
  lazy_.erase(peer);
}

// Skips the peer the message came from; local broadcasts pass me_ as the source. The ordered set
// makes the sends follow key order.
void State::eager_push(const Gossip& m, const PublicKey& from, Out& out) {
  for (const auto& p : eager_)
    if (p != me_ && p != from) out.push_back(SendMessage{p, m});
}

void State::lazy_push(const Gossip& m, const PublicKey& from, Out& out) {
  if (!m.scope.is_swarm()) return;
  for (const auto& p : lazy_)
    if (p != from) announce_queue_[p].push_back(IHave{m.id, m.scope.round});
  // One timer serves the whole batch: whatever is queued before it fires leaves in the same
  // dispatch. It is scheduled even when there are no lazy peers.
  if (!dispatch_scheduled_) {
    dispatch_scheduled_ = true;
    out.push_back(ScheduleTimer{config_.lazy_push_delay, DispatchLazyPush{}});
  }
}

// Erasing from one set while inserting into the other keeps eager and lazy disjoint, as make_lazy
// does in reverse.
void State::make_eager(const PublicKey& p) {
  if (!neighbors_.contains(p)) return;
  lazy_.erase(p);
  eager_.insert(p);
}

void State::make_lazy(const PublicKey& p) {
  if (!neighbors_.contains(p)) return;
  eager_.erase(p);
  lazy_.insert(p);
}

// Hands over the announcers of an id and gives each its slot back under the per-peer cap. When
// nothing is pending, *into is left alone, so callers pass an empty queue.
void State::take_pending(const MessageId& id, std::deque<std::pair<PublicKey, uint16_t>>* into) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  for (const auto& [peer, round] : it->second)
    if (auto c = pending_per_peer_.find(peer); c != pending_per_peer_.end() && --c->second == 0)
      pending_per_peer_.erase(c);
  *into = std::move(it->second);
  pending_.erase(it);
}

}  // namespace pemu_gossip::proto::plumtree
