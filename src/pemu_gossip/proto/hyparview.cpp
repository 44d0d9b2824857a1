// Membership views.
#include "pemu_gossip/proto/hyparview.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"

namespace pemu_gossip::proto::hyparview {

namespace {

// Gathers the lambdas' call operators into one visitor, so std::visit picks a handler by the
// alternative's type. None of the handlers here is generic, so a new alternative in a variant
// fails to compile until it gets a handler of its own.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

spdlog::logger& log() {
  static const auto logger = base::log::logger("pemu_gossip::proto::hyparview");
  return *logger;
}

// Peer data above the size we accept counts as absent.
void drop_oversize(std::optional<PeerData>& d) {
  // The bound is inclusive: data of exactly kMaxPeerDataSize bytes is kept.
  if (d && d->size() > kMaxPeerDataSize) d.reset();
}

// Works in place on a received message before on_message sees it. Only the data goes; the peer's
// id stays in the message, so an entry with oversize data can still enter a view.
void drop_oversize(Message& m) {
  std::visit(Overloaded{
                 [](Join& x) { drop_oversize(x.data); },
                 [](ForwardJoin& x) { drop_oversize(x.peer.data); },
                 [](Shuffle& x) {
                   for (auto& n : x.nodes) drop_oversize(n.data);
                 },
                 [](ShuffleReply& x) {
                   for (auto& n : x.nodes) drop_oversize(n.data);
                 },
                 [](Neighbor& x) { drop_oversize(x.data); },
                 [](Disconnect&) {},
             },
             m);
}

// Keeps the first n elements. Callers shuffle first, which makes the prefix that is left a random
// sample.
void truncate(std::vector<PublicKey>& v, size_t n) {
  if (v.size() > n) v.erase(v.begin() + static_cast<std::ptrdiff_t>(n), v.end());
}

[[noreturn]] void programming_error(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

// Text for the log line in remove_active_by_index. The final return is reached only if kind holds
// none of the enumerators.
std::string RemovalReason::debug() const {
  switch (kind) {
    case RemovalKind::ConnectionClosed: return "ConnectionClosed";
    case RemovalKind::DisconnectReceived:
      return std::string("DisconnectReceived { is_alive: ") + (is_alive ? "true" : "false") + " }";
    case RemovalKind::Random: return "Random";
  }
  return "";
}

// Both views start empty and nothing is scheduled here, as there is no output queue yet; the first
// call of handle arms the shuffle timer.
State::State(PublicKey me, std::optional<PeerData> own_data, MembershipConfig config, Rng rng,
             size_t max_message_size)
    : me_(me), own_data_(std::move(own_data)), config_(config), rng_(rng), max_message_size_(max_message_size) {}

// The pointer leads into known_data_ and dies with its entry, which a later handle call may erase
// or overwrite. Copy the data to keep it longer.
const PeerData* State::known_data(const PublicKey& p) const {
  auto it = known_data_.find(p);
  return it == known_data_.end() ? nullptr : &it->second;
}

// Runs one input to its end: the visitor changes the views and appends outputs, then the two steps
// below it run for whatever input came. A return inside a lambda leaves only that lambda, so it
// does not skip them. The queue is appended to and never cleared.
void State::handle(InEvent in, Out& out) {
  std::visit(Overloaded{
                 [&](RecvMessage& m) {
                   drop_oversize(m.message);
                   on_message(m.from, std::move(m.message), out);
                 },
                 [&](TimerExpired& t) {
                   if (std::holds_alternative<DoShuffle>(t.timer)) {
                     on_shuffle_timer(out);
                     return;
                   }
                   const auto& peer = std::get<PendingNeighborRequest>(t.timer).peer;
                   // The erase tells whether the request was still open. If the answer came first,
                   // the entry is gone and the timer does nothing.
                   if (requested_.erase(peer)) {
                     // Must precede the refill: the peer has just left requested_, so if it were
                     // still passive the refill could pick the same silent peer again.
                     passive_.swap_remove(peer);
                     refill_active_from_passive({}, out);
                   }
                 },
                 [&](PeerDisconnected& d) {
                   // Done before remove_active, because the refill there counts open requests
                   // against the active capacity.
                   requested_.erase(d.peer);
                   joined_.erase(d.peer);
                   if (active_.contains(d.peer)) {
                     // A peer outside the active view that said it stays alive uses up its mark
                     // here and remains passive. For example, a neighbour parts alive and becomes
                     // passive with a mark; the close that follows takes the mark, and a second
                     // close would drop the peer.
                     remove_active(d.peer, {RemovalKind::ConnectionClosed}, out);
                   } else if (!parted_alive_.erase(d.peer)) {
                     passive_.swap_remove(d.peer);
                     known_data_.erase(d.peer);
                   }
                 },
                 [&](SendJoin& j) {
                   if (j.peer != me_) joined_.insert(j.peer);
                   send(j.peer, Join{own_data_}, out);
                 },
                 [&](UpdatePeerData& u) { own_data_ = std::move(u.data); },
                 [&](Quit&) {
                   // A copy, since the loop empties active_. It also serves below to tell who has
                   // had a farewell already.
                   const auto peers = active_.items();
                   for (const auto& peer : peers) {
                     // Removed directly and not through remove_active, so a quit emits no
                     // NeighborDown and asks no passive peer to fill the slot. Being out of the
                     // view, the peer is also not named in the sample sent to it.
                     active_.swap_remove(peer);
                     send_shuffle_reply(peer, config_.shuffle_active_count + config_.shuffle_passive_count, out);
                     send(peer, Disconnect{false, false}, out);
                     out.push_back(DisconnectPeer{peer});
                   }
                   // A peer we asked to be a neighbour and that has not answered takes us into its active view
                   // when the request arrives, and its answer would come to a topic that is gone here: without a
                   // farewell it would keep us as a neighbour for good. It gets one after the request.
                   // So does a contact we sent a join to that has not answered: it took us in when the join
                   // arrived.
                   std::vector<PublicKey> asked(requested_.begin(), requested_.end());
                   // A peer can be in both sets; sorting and removing duplicates gives it one
                   // farewell, and makes the order independent of the hash sets.
                   asked.insert(asked.end(), joined_.begin(), joined_.end());
                   requested_.clear();
                   joined_.clear();
                   std::sort(asked.begin(), asked.end());
                   asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
                   for (const auto& peer : asked) {
                     if (std::find(peers.begin(), peers.end(), peer) != peers.end()) continue;
                     send(peer, Disconnect{false, false}, out);
                     out.push_back(DisconnectPeer{peer});
                   }
                 },
             },
             in);
  // The first input of whatever kind arms the timer once; from then on on_shuffle_timer renews it.
  if (!shuffle_started_) {
    shuffle_started_ = true;
    out.push_back(ScheduleTimer{config_.shuffle_period, DoShuffle{}});
  }
  // Has to come last: handlers store a peer's data before it is known whether the peer gets into a
  // view, as with a refused neighbour request.
  forget_unneeded_data();
}

// A Disconnect is dealt with first and returns, so it skips the check at the end. After other
// messages that check closes the connection to a sender that is not active; the returns inside the
// handlers leave only their lambda and still reach it.
void State::on_message(const PublicKey& from, Message m, Out& out) {
  if (auto* d = std::get_if<Disconnect>(&m)) {
    requested_.erase(from);
    joined_.erase(from);
    if (active_.contains(from)) {
      remove_active(from, {RemovalKind::DisconnectReceived, d->alive}, out);
    } else if (d->alive && passive_.contains(from)) {
      // The peer is already in reserve, for instance after we evicted it. The mark lets it stay
      // there when its connection closes.
      parted_alive_.insert(from);
    }
    return;
  }
  std::visit(
      Overloaded{
          [&](Join& j) {
            // A join is always answered: a request of ours to the joiner that is still open went to it before it
            // left and joined again, and will never be answered. Left in place it would hold back our answer to
            // this join, and the joiner would never learn that it has a neighbour.
            requested_.erase(from);
            // High priority lets a joiner in even when the view is full, at the cost of a random
            // neighbour.
            add_active(PeerInfo{from, j.data}, Priority::High, true, out);
            for (const auto& peer : active_.items())
              if (peer != from)
                send(peer, ForwardJoin{PeerInfo{from, j.data}, config_.active_walk_length}, out);
          },
          [&](ForwardJoin& f) {
            // A walk that comes back to us names nobody we could become neighbours with.
            if (f.peer.id == me_) return;
            // The walk ends here when its ttl is used up, when there is at most one neighbour to
            // pass it to, or when the joiner is a neighbour already. The joiner is only asked; it
            // becomes active when its Neighbor message arrives.
            if (active_.contains(f.peer.id) || f.ttl == 0 || active_.size() <= 1) {
              insert_peer_info(f.peer, out);
              if (requested_.insert(f.peer.id).second) send(f.peer.id, Neighbor{Priority::High, own_data_}, out);
              return;
            }
            // With the default lengths a walk starts at 6 and arrives with 6, 5, 4, 3, so the
            // fourth node on the way keeps the joiner in reserve.
            if (f.ttl == config_.passive_walk_length) add_passive(f.peer.id, f.peer.data, out);
            // A walk also stops, without being forwarded, if our own request to the joiner is
            // still open.
            if (!active_.contains(f.peer.id) && !requested_.contains(f.peer.id)) {
              std::vector<PublicKey> candidates;
              for (const auto& p : active_.items())
                if (p != from) candidates.push_back(p);
              // At least two peers are active at this point and only the sender is left out, so
              // one candidate remains.
              if (candidates.empty())
                programming_error(
                    "internal error: entered unreachable code: if the peer was not added, there are at least two "
                    "peers in our active view.");
              const auto next = candidates[rng_.below(candidates.size())];
              // The ttl is not 0 here, so the subtraction cannot wrap.
              send(next, ForwardJoin{f.peer, static_cast<uint16_t>(f.ttl - 1)}, out);
            }
          },
          [&](Shuffle& s) {
            if (s.ttl != 0 && active_.size() > 1) {
              std::vector<PublicKey> candidates;
              for (const auto& p : active_.items())
                if (p != s.origin && p != from) candidates.push_back(p);
              // With just two neighbours, the origin and the sender, nobody is left to pass it to,
              // and the shuffle ends without a reply.
              if (candidates.empty()) return;
              const auto next = candidates[rng_.below(candidates.size())];
              send(next, Shuffle{s.origin, std::move(s.nodes), static_cast<uint16_t>(s.ttl - 1)}, out);
              return;
            }
            const size_t count = s.nodes.size();
            for (auto& n : s.nodes) add_passive(n.id, std::move(n.data), out);
            // The reply goes straight to the origin, not back along the walk, and names at most as
            // many peers as the shuffle brought.
            send_shuffle_reply(s.origin, count, out);
          },
          [&](ShuffleReply& r) {
            for (auto& n : r.nodes) add_passive(n.id, std::move(n.data), out);
            refill_active_from_passive({}, out);
          },
          [&](Neighbor& n) {
            joined_.erase(from);
            // Tells an answer from a fresh request. Only a fresh request gets a Neighbor message
            // back; answering answers would bounce messages between the two peers without end.
            const bool answered = requested_.erase(from) > 0;
            if (!add_active(PeerInfo{from, n.data}, n.priority, !answered, out)) {
              // A refused peer gets a sample of peers it can try instead, sent ahead of the
              // farewell.
              send_shuffle_reply(from, config_.shuffle_active_count + config_.shuffle_passive_count, out);
              send(from, Disconnect{true, false}, out);
              out.push_back(DisconnectPeer{from});
            }
          },
          [&](Disconnect&) {},
      },
      m);
  if (!active_.contains(from)) out.push_back(DisconnectPeer{from});
}

// Returns whether the peer is active afterwards. Its data is stored even if it is then refused.
// With reply set, a Neighbor message goes out unless a request to that peer is already open.
bool State::add_active(PeerInfo info, Priority priority, bool reply, Out& out) {
  if (info.id == me_) return false;
  insert_peer_info(info, out);
  if (active_.contains(info.id)) {
    if (reply && requested_.insert(info.id).second) send(info.id, Neighbor{priority, own_data_}, out);
    return true;
  }
  if (priority == Priority::Low) {
    // Low priority takes a free slot but never evicts.
    if (active_.size() >= config_.active_capacity) return false;
    add_active_unchecked(info.id, Priority::Low, reply, out);
    return true;
  }
  // Evicts by index and not through remove_active, whose refill would ask a passive peer for the
  // slot that the new peer takes next.
  if (active_.size() >= config_.active_capacity && !active_.empty())
    remove_active_by_index(rng_.below(active_.size()), {RemovalKind::Random}, out);
  add_active_unchecked(info.id, Priority::High, reply, out);
  return true;
}

// The caller has checked capacity and that the peer is not this node. Leaving the passive view
// first keeps the two views disjoint, and the failed insert of a present peer prevents a second
// NeighborUp.
void State::add_active_unchecked(const PublicKey& peer, Priority priority, bool reply, Out& out) {
  passive_.swap_remove(peer);
  if (!active_.insert(peer)) return;
  log().debug("add to active view other={}", peer.fmt_short().view());
  out.push_back(EmitEvent{NeighborUp{peer}});
  if (reply && requested_.insert(peer).second) send(peer, Neighbor{priority, own_data_}, out);
}

// Data is refreshed even for a peer that is already in a view. When the view is full, a random
// entry makes room for the newcomer.
void State::add_passive(const PublicKey& peer, std::optional<PeerData> data, Out& out) {
  insert_peer_info(PeerInfo{peer, std::move(data)}, out);
  if (active_.contains(peer) || passive_.contains(peer) || peer == me_) return;
  if (passive_.size() >= config_.passive_capacity && !passive_.empty())
    passive_.shift_remove_index(rng_.below(passive_.size()));
  passive_.insert(peer);
}

void State::remove_active(const PublicKey& peer, RemovalReason reason, Out& out) {
  const auto index = active_.index_of(peer);
  if (index < 0) return;
  remove_active_by_index(static_cast<size_t>(index), reason, out);
  // The peer may have just become passive, so it is skipped; otherwise we could at once ask back
  // the one that left.
  refill_active_from_passive({peer}, out);
}

// The reason decides whether the peer stays in reserve: after a closed connection only with a
// parted-alive mark, after a Disconnect only if it said it is alive, after a random eviction in
// every case.
std::optional<PublicKey> State::remove_active_by_index(size_t index, RemovalReason reason, Out& out) {
  if (index >= active_.size()) return std::nullopt;
  const PublicKey peer = active_.swap_remove_index(index);
  out.push_back(EmitEvent{NeighborDown{peer}});
  bool keep = true;
  switch (reason.kind) {
    case RemovalKind::ConnectionClosed:
      out.push_back(DisconnectPeer{peer});
      keep = parted_alive_.erase(peer) > 0;
      break;
    case RemovalKind::DisconnectReceived:
      out.push_back(DisconnectPeer{peer});
      keep = reason.is_alive;
      break;
    case RemovalKind::Random:
      send_shuffle_reply(peer, config_.shuffle_active_count + config_.shuffle_passive_count, out);
      send(peer, Disconnect{true, false}, out);
      out.push_back(DisconnectPeer{peer});
      break;
  }
  if (keep) {
    std::optional<PeerData> data;
    if (auto it = known_data_.find(peer); it != known_data_.end()) {
      data = std::move(it->second);
      known_data_.erase(it);
    }
    add_passive(peer, std::move(data), out);
    // The connection is still to close after a farewell; the mark keeps that close from dropping
    // the peer. After ConnectionClosed there is no such close to wait for.
    if (reason.kind != RemovalKind::ConnectionClosed) parted_alive_.insert(peer);
  }
  log().debug("removed from active view, reason: {} other={}", reason.debug(), peer.fmt_short().view());
  return peer;
}

// Asks at most one peer per call. Open requests count as taken slots: with a capacity of 5, three
// active peers and two requests leave nothing to do. If the peer stays silent, its timer calls
// this again.
void State::refill_active_from_passive(const std::vector<PublicKey>& skip, Out& out) {
  if (active_.size() + requested_.size() >= config_.active_capacity) return;
  std::vector<PublicKey> candidates;
  for (const auto& p : passive_.items())
    if (!requested_.contains(p) && std::find(skip.begin(), skip.end(), p) == skip.end()) candidates.push_back(p);
  if (candidates.empty()) return;
  const auto peer = candidates[rng_.below(candidates.size())];
  // A node without neighbours asks with High, which a full view does not refuse; otherwise Low, so
  // that a refill evicts nobody elsewhere.
  if (requested_.insert(peer).second)
    send(peer, Neighbor{active_.empty() ? Priority::High : Priority::Low, own_data_}, out);
  out.push_back(ScheduleTimer{config_.neighbor_reply_timeout, PendingNeighborRequest{peer}});
}

// Passive peers come first and active ones fill the rest: for a count of 7 with 3 passive and 5
// active peers, it takes all 3 and 4 of the 5. As send trims from the end, the active ones are the
// first to go.
void State::send_shuffle_reply(const PublicKey& to, size_t count, Out& out) {
  auto passive = passive_.items();
  rng_.shuffle(passive);
  truncate(passive, count);
  if (passive.size() < count) {
    auto active = active_.items();
    rng_.shuffle(active);
    const size_t more = std::min(count - passive.size(), active.size());
    passive.insert(passive.end(), active.begin(), active.begin() + static_cast<std::ptrdiff_t>(more));
  }
  ShuffleReply reply;
  for (const auto& p : passive) reply.nodes.push_back(peer_info(p));
  send(to, std::move(reply), out);
}

// A peer without data leaves what we stored untouched. Empty data is stored but not announced.
void State::insert_peer_info(const PeerInfo& info, Out& out) {
  if (!info.data) return;
  auto it = known_data_.find(info.id);
  const bool changed = it == known_data_.end() || !(it->second == *info.data);
  if (changed && !info.data->bytes.empty()) out.push_back(PeerDataLearned{info.id, *info.data});
  known_data_.insert_or_assign(info.id, *info.data);
}

PeerInfo State::peer_info(const PublicKey& peer) const {
  PeerInfo info{peer, std::nullopt};
  if (auto it = known_data_.find(peer); it != known_data_.end()) info.data = it->second;
  return info;
}

void State::send(const PublicKey& to, Message m, Out& out) {
  // Never a message to ourselves (a sample may name us).
  if (to == me_) return;
  // Samples are trimmed from the end until the frame fits below the limit.
  auto trim = [&](std::vector<PeerInfo>& nodes) {
    while (!nodes.empty() && encoded_size(m) >= max_message_size_) nodes.pop_back();
  };
  // The nodes trimmed are those inside m, so each pop lowers the encoded size. Other kinds of
  // message go out at whatever size they have.
  if (auto* s = std::get_if<Shuffle>(&m)) trim(s->nodes);
  if (auto* r = std::get_if<ShuffleReply>(&m)) trim(r->nodes);
  out.push_back(SendMessage{to, std::move(m)});
}

// Sends a random neighbour our own entry, up to 3 other active peers and up to 4 passive ones with
// the default counts. Our entry stands first, so trimming takes it last.
void State::on_shuffle_timer(Out& out) {
  if (!active_.empty()) {
    const auto x = active_[rng_.below(active_.size())];
    std::vector<PublicKey> others;
    for (const auto& p : active_.items())
      if (p != x) others.push_back(p);
    rng_.shuffle(others);
    truncate(others, config_.shuffle_active_count);
    std::vector<PublicKey> passive;
    for (const auto& p : passive_.items())
      if (p != x) passive.push_back(p);
    rng_.shuffle(passive);
    truncate(passive, config_.shuffle_passive_count);
    Shuffle s{me_, {PeerInfo{me_, own_data_}}, config_.shuffle_walk_length};
    for (const auto& p : others) s.nodes.push_back(peer_info(p));
    for (const auto& p : passive) s.nodes.push_back(peer_info(p));
    send(x, std::move(s), out);
  }
  // Renewed even without neighbours: handle arms the timer only once, so skipping this would end
  // shuffling for good.
  out.push_back(ScheduleTimer{config_.shuffle_period, DoShuffle{}});
}

// Keeps known_data_ bounded by the two views and the open requests.
void State::forget_unneeded_data() {
  std::erase_if(known_data_, [&](const auto& kv) {
    return !active_.contains(kv.first) && !passive_.contains(kv.first) && !requested_.contains(kv.first);
  });
}

}  // namespace pemu_gossip::proto::hyparview
