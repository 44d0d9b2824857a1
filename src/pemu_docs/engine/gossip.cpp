/*
 * Keeps one gossip subscription per document alive and feeds what arrives on it to the live actor
 * and the sync store. A join subscribes and spawns a receive loop; when that loop ends without a
 * quit, a rejoin task waits, subscribes again, and a new loop starts. These steps happen only as
 * the owner collects finished tasks through progress or take, so it must keep doing that. The task
 * id stored in a document's active entry marks its current task, which is how late results of left
 * or replaced topics are told apart.
 */
#include "pemu_docs/engine/gossip.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "base/log.hpp"

namespace pemu::docs::engine {

namespace gapi = pemu_gossip::api;
using pemu_base::PublicKey;

namespace {

const std::shared_ptr<spdlog::logger>& gossip_log() {
  static const auto l = base::log::logger("pemu_docs::engine::gossip");
  return l;
}

// Came straight from its publisher: to neighbours only, or the swarm's first hop.
bool from_publisher(const pemu_gossip::proto::plumtree::DeliveryScope& scope) {
  return !scope.is_swarm() || scope.round == 0;
}

actor::Error inbox_closed() { return actor::Error("live actor inbox closed"); }

// One send into the live actor's inbox, waiting for room; false when it is closed.
asio::awaitable<bool> tell(LiveSender& to_live, ToLiveActor msg) {
  auto sending = to_live.send(std::move(msg));
  auto sent = co_await std::move(sending);
  co_return sent.has_value();
}

// Logs the undecodable messages of one loop, at most once per period, with how many were skipped since.
class UndecodableLog {
 public:
  UndecodableLog(base::async::Clock& clock, base::async::Duration period) : clock_(clock), period_(period) {}
  void skipped(const NamespaceId& ns, const PublicKey& from, const base::codec::CodecError& err) {
    // Counted before the period check, so the logged number includes the current message. With a
    // period of 10 s and bad messages at 0, 3, 7 and 12 s, the first is logged with skipped=1 and
    // the last with skipped=3.
    ++since_;
    const auto now = clock_.now();
    if (last_ && now - *last_ < period_) return;
    gossip_log()->warn("skipping undecodable gossip message namespace={} peer={} err={} skipped={}", ns.fmt_short(),
                from.fmt_short().view(), err.to_string(), since_);
    last_ = now;
    since_ = 0;
  }

 private:
  base::async::Clock& clock_;
  base::async::Duration period_;
  std::optional<base::async::TimePoint> last_;
  uint64_t since_ = 0;
};

std::vector<PublicKey> neighbors_of(const gapi::GossipReceiver& rx) {
  std::vector<PublicKey> out(rx.neighbors().begin(), rx.neighbors().end());
  // Sorted so that the order does not depend on how the receiver holds its neighbours.
  std::ranges::sort(out, PeerOrder{});
  return out;
}

}  // namespace

// Runs until the event stream ends, which leaves the result a success, or the live actor's inbox
// closes, which makes it an error. Neighbours already present are reported before the first event
// is read.
asio::awaitable<LoopEnd> receive_loop(NamespaceId ns, gapi::GossipReceiver receiver, LiveSender to_live,
                                      actor::SyncHandle sync, ReceiveLoopOptions options) {
  base::async::Clock& clock = options.clock ? *options.clock : base::async::steady_clock();
  UndecodableLog undecodable(clock, options.undecodable_log_period);
  LoopEnd end;
  for (const PublicKey& peer : neighbors_of(receiver)) {
    auto telling = tell(to_live, to_live::NeighborUp{ns, peer});
    if (!co_await std::move(telling)) {
      end.result = std::unexpected(inbox_closed());
      co_return end;
    }
  }
  for (;;) {
    auto next = receiver.next();
    std::optional<gapi::Event> ev = co_await std::move(next);
    if (!ev) break;
    // Lagged events and undecodable messages count too; take uses the number to decide whether the
    // rejoin backoff starts over.
    ++end.events;
    std::optional<ToLiveActor> out;
    if (auto* up = std::get_if<gapi::NeighborUp>(&*ev)) {
      out = to_live::NeighborUp{ns, up->peer};
    } else if (auto* down = std::get_if<gapi::NeighborDown>(&*ev)) {
      out = to_live::NeighborDown{ns, down->peer};
    } else if (std::holds_alternative<gapi::Lagged>(*ev)) {
      gossip_log()->debug("gossip loop lagged - dropping gossip event namespace={}", ns.fmt_short());
    } else {
      const gapi::Message& msg = std::get<gapi::Received>(*ev).message;
      auto op = decode_op(msg.content.span());
      if (!op) {
        undecodable.skipped(ns, msg.delivered_from, op.error());
        continue;
      }
      if (auto* put = std::get_if<op::Put>(&*op)) {
        gossip_log()->debug("received entry via gossip peer={} namespace={}", msg.delivered_from.fmt_short().view(),
                     ns.fmt_short());
        // The status describes the peer that delivered the message, not this device. A swarm
        // message at round 0 gives Complete, one at round 2 gives Missing, since a relaying peer
        // may not hold the content.
        const ContentStatus status = from_publisher(msg.scope) ? ContentStatus::Complete : ContentStatus::Missing;
        // Entries go straight to the sync store, so nothing is sent to the live actor from here. A
        // refused entry is logged and the loop goes on.
        auto inserting = sync.insert_remote(ns, std::move(put->entry), msg.delivered_from.as_bytes(), status);
        auto inserted = co_await std::move(inserting);
        if (!inserted) gossip_log()->debug("ignoring entry received via gossip: {}", inserted.error().to_string());
      } else if (auto* ready = std::get_if<op::ContentReady>(&*op)) {
        out = to_live::NeighborContentReady{ns, msg.delivered_from, ready->hash};
      } else {
        // A new kind of Op needs its own branch above: whatever is neither Put nor ContentReady
        // reaches this std::get, which throws on any other alternative.
        out = to_live::IncomingSyncReport{msg.delivered_from, std::move(std::get<op::Report>(*op).report)};
      }
    }
    if (!out) continue;
    auto telling = tell(to_live, std::move(*out));
    if (!co_await std::move(telling)) {
      end.result = std::unexpected(inbox_closed());
      // Leaves the loop instead of returning, so the neighbours are still gathered for the rejoin.
      break;
    }
  }
  end.neighbors = neighbors_of(receiver);
  co_return end;
}

GossipState::GossipState(gapi::GossipApi gossip, actor::SyncHandle sync, LiveSender to_live,
                         base::async::RuntimeHandle rt, GossipStateOptions options)
    : gossip_(std::move(gossip)),
      sync_(std::move(sync)),
      to_live_(std::move(to_live)),
      options_(options),
      tasks_(std::move(rt)) {}

GossipState::~GossipState() = default;

base::async::Clock& GossipState::clock() const {
  return options_.clock ? *options_.clock : base::async::steady_clock();
}

bool GossipState::is_joined(const NamespaceId& ns) const { return active_.contains(ns); }

// False while a rejoin is pending, although is_joined stays true: the entry remains but has no
// sender.
bool GossipState::is_receiving(const NamespaceId& ns) const {
  auto it = active_.find(ns);
  return it != active_.end() && it->second.sender.has_value();
}

// Follows the budget of the topic started last, whichever document that was.
size_t GossipState::heads_limit() const { return sync_report_heads_limit(content_budget_); }

// Keeps the peers in order of last mention and drops the oldest above the limit. With a limit of
// 3, remembering B and D in A, B, C gives A, C, B, D and then C, B, D.
void GossipState::remember(Active& a, const std::vector<PublicKey>& peers) const {
  for (const PublicKey& p : peers) {
    std::erase(a.peers, p);
    a.peers.push_back(p);
  }
  if (a.peers.size() > options_.rejoin_peers)
    a.peers.erase(a.peers.begin(), a.peers.begin() + static_cast<std::ptrdiff_t>(a.peers.size() - options_.rejoin_peers));
}

asio::awaitable<GossipState::TaskDone> GossipState::run_loop(NamespaceId ns, gapi::GossipReceiver rx, LiveSender to_live,
                                                           actor::SyncHandle sync, ReceiveLoopOptions lo) {
  auto looping = receive_loop(ns, std::move(rx), std::move(to_live), std::move(sync), lo);
  LoopEnd end = co_await std::move(looping);
  co_return TaskDone{ns, std::move(end)};
}

// The clock is held by reference and must outlive the task. A failed subscription is returned as a
// value, so that take can schedule the next attempt.
asio::awaitable<GossipState::TaskDone> GossipState::rejoin_after(NamespaceId ns, gapi::GossipApi gossip,
                                                               base::async::Clock& clock, base::async::Duration wait,
                                                               std::vector<PublicKey> bootstrap) {
  auto sleeping = clock.sleep(wait);
  co_await std::move(sleeping);
  auto subscribing = gossip.subscribe_with_opts(
      gapi::TopicId{ns.as_bytes()}, gapi::SubscribeOptions{std::move(bootstrap), kGossipSubscriptionCapacity});
  auto topic = co_await std::move(subscribing);
  co_return TaskDone{ns, Resubscribed{std::move(topic)}};
}

void GossipState::start_loop(const NamespaceId& ns, Active& a, gapi::GossipTopic topic) {
  auto [tx, rx] = std::move(topic).split();
  // Read before tx is moved into the active entry.
  content_budget_ = tx.content_budget();
  a.sender.emplace(std::move(tx));
  ReceiveLoopOptions lo;
  lo.clock = &clock();
  // Overwriting the task id makes any earlier task of this document stale for take.
  a.task = tasks_.spawn(run_loop(ns, std::move(rx), to_live_, sync_, lo));
  task_ns_[a.task] = ns;
}

void GossipState::start_rejoin(const NamespaceId& ns, Active& a, const std::vector<PublicKey>& last_neighbors) {
  // Without a sender, broadcasts are dropped and join only remembers peers until the new loop
  // starts.
  a.sender.reset();
  // The wait doubles with each rejoin in a row that brought no event, up to the maximum: a backoff
  // of 1 s and a maximum of 10 s give 1, 2, 4, 8, 10, 10. Capping the shift at 16 keeps the factor
  // at 65536 or less however long the topic stays silent.
  const unsigned shift = std::min(a.idle_rejoins, 16u);
  const auto wait = std::min(options_.rejoin_backoff * (int64_t{1} << shift), options_.rejoin_backoff_max);
  ++a.idle_rejoins;
  // The neighbours the ended loop knew stay candidates for later rejoins too.
  remember(a, last_neighbors);
  std::vector<PublicKey> bootstrap = a.peers;
  gossip_log()->info("rejoining gossip topic namespace={} in {} ms with {} peers", ns.fmt_short(),
              std::chrono::duration_cast<std::chrono::milliseconds>(wait).count(), bootstrap.size());
  a.task = tasks_.spawn(rejoin_after(ns, gossip_, clock(), wait, std::move(bootstrap)));
  task_ns_[a.task] = ns;
}

// For a document already joined, the peers are remembered and, if a loop is running, also handed
// to the live topic. Otherwise the first subscription is made here, and its failure leaves no
// entry and schedules no retry.
asio::awaitable<actor::Result<void>> GossipState::join(NamespaceId ns, std::vector<PublicKey> bootstrap) {
  if (auto it = active_.find(ns); it != active_.end()) {
    Active& a = it->second;
    remember(a, bootstrap);
    if (bootstrap.empty() || !a.sender) co_return actor::Result<void>{};
    // A copy, so nothing after the wait depends on the active entry, which may be gone by then.
    gapi::GossipSender tx = *a.sender;
    auto joining = tx.join_peers(std::move(bootstrap));
    auto joined = co_await std::move(joining);
    if (!joined) co_return std::unexpected(actor::Error("joining gossip peers failed", base::AnyError(joined.error())));
    co_return actor::Result<void>{};
  }
  // Kept aside because bootstrap is moved into the subscribe options.
  std::vector<PublicKey> peers = bootstrap;
  auto subscribing =
      gossip_.subscribe_with_opts(gapi::TopicId{ns.as_bytes()}, gapi::SubscribeOptions{std::move(bootstrap), kGossipSubscriptionCapacity});
  auto topic = co_await std::move(subscribing);
  if (!topic) co_return std::unexpected(actor::Error("joining gossip topic failed", base::AnyError(topic.error())));
  // The document may have been joined while this one waited (the owner runs one call at a time, so only a
  // caller that broke that rule gets here); keep the first.
  if (active_.contains(ns)) co_return actor::Result<void>{};
  Active& a = active_[ns];
  remember(a, peers);
  start_loop(ns, a, std::move(*topic));
  co_return actor::Result<void>{};
}

// The task's entry in task_ns_ stays until take or shutdown collects the aborted task. A join
// before that gets a new task id, so the old end cannot disturb it.
void GossipState::quit(const NamespaceId& ns) {
  auto it = active_.find(ns);
  if (it == active_.end()) return;
  tasks_.abort(it->second.task);
  active_.erase(it);
}

namespace {
// Takes its own sender, so the active entry may be erased during the send. A failed send is only
// logged.
asio::awaitable<void> send_to_topic(gapi::GossipSender tx, std::vector<uint8_t> bytes, bool neighbors) {
  gapi::Bytes content(std::move(bytes));
  auto sending = neighbors ? tx.broadcast_neighbors(std::move(content)) : tx.broadcast(std::move(content));
  auto sent = co_await std::move(sending);
  if (!sent) gossip_log()->debug("gossip broadcast dropped: {}", sent.error().to_string());
}
}  // namespace

// Bytes for a document that is not joined, or is waiting to rejoin, are dropped and not queued.
asio::awaitable<void> GossipState::broadcast(NamespaceId ns, std::vector<uint8_t> bytes) {
  auto it = active_.find(ns);
  if (it == active_.end() || !it->second.sender) co_return;
  auto sending = send_to_topic(*it->second.sender, std::move(bytes), false);
  co_await std::move(sending);
}

asio::awaitable<void> GossipState::broadcast_neighbors(NamespaceId ns, std::vector<uint8_t> bytes) {
  auto it = active_.find(ns);
  if (it == active_.end() || !it->second.sender) co_return;
  auto sending = send_to_topic(*it->second.sender, std::move(bytes), true);
  co_await std::move(sending);
}

// Handles one finished task per call and returns success at once when there are none. An error
// means a task threw; a loop that merely ended is handled inside take.
asio::awaitable<actor::Result<void>> GossipState::progress() {
  auto joining = tasks_.join_next();
  auto done = co_await std::move(joining);
  if (!done) co_return actor::Result<void>{};
  co_return take(std::move(*done));
}

actor::Result<void> GossipState::take(base::async::JoinNext<TaskDone> joined) {
  auto* done = &joined;
  auto owner = task_ns_.find(done->id);
  if (owner == task_ns_.end()) return actor::Result<void>{};
  // Copied before the erase, which invalidates the iterator.
  const NamespaceId ns = owner->second;
  task_ns_.erase(owner);
  auto it = active_.find(ns);
  // A task of a topic left since (quit) or replaced: nothing more to do.
  const bool current = it != active_.end() && it->second.task == done->id;
  if (!done->result) {
    // Cancellation follows an abort, so it is neither reported nor answered with a rejoin.
    if (done->result.error().cancelled()) return actor::Result<void>{};
    gossip_log()->warn("gossip receive loop failed err=panicked: {} namespace={}", done->result.error().to_string(),
                ns.fmt_short());
    // The rejoin is scheduled before the error is returned, so the topic recovers if the owner
    // carries on. A stale task's error is still returned, but restarts nothing.
    if (current) start_rejoin(ns, it->second, {});
    return std::unexpected(actor::Error("gossip receive loop panicked", base::AnyError(done->result.error())));
  }
  if (!current) return actor::Result<void>{};
  Active& a = it->second;
  if (auto* end = std::get_if<LoopEnd>(&done->result->what)) {
    if (!end->result)
      gossip_log()->warn("gossip receive loop failed err={} namespace={}", end->result.error().to_string(), ns.fmt_short());
    else
      gossip_log()->warn("gossip receive loop ended without a quit namespace={}", ns.fmt_short());
    // A loop that saw at least one event starts the backoff afresh. A successful resubscription
    // alone does not, so a topic that keeps ending silently waits longer each time.
    if (end->events > 0) a.idle_rejoins = 0;
    // Counts ended loops only, not failed resubscriptions or tasks that threw.
    ++rejoins_;
    start_rejoin(ns, a, end->neighbors);
    return actor::Result<void>{};
  }
  auto& again = std::get<Resubscribed>(done->result->what);
  if (!again.topic) {
    gossip_log()->warn("rejoining gossip topic failed err={} namespace={}", again.topic.error().to_string(), ns.fmt_short());
    start_rejoin(ns, a, {});
    return actor::Result<void>{};
  }
  start_loop(ns, a, std::move(*again.topic));
  return actor::Result<void>{};
}

// Aborts every task and then waits until all have ended, so none is still running on return.
// Cancellations are expected here; of the tasks that threw, the first collected gives the result.
asio::awaitable<actor::Result<void>> GossipState::shutdown() {
  active_.clear();
  tasks_.abort_all();
  actor::Result<void> out;
  for (;;) {
    auto joining = tasks_.join_next();
    auto done = co_await std::move(joining);
    if (!done) break;
    task_ns_.erase(done->id);
    if (!done->result && !done->result.error().cancelled() && out)
      out = std::unexpected(actor::Error("gossip receive loop panicked", base::AnyError(done->result.error())));
  }
  co_return out;
}

// Sends nothing for a document that is not syncing, even if its topic is still joined.
asio::awaitable<void> broadcast_neighbors(GossipState& gossip, const NamespaceStates& states, NamespaceId ns, Op op) {
  if (!states.is_syncing(ns)) co_return;
  auto sending = gossip.broadcast_neighbors(ns, encode(op));
  co_await std::move(sending);
}

// Unlike the neighbour broadcast above, this goes to the whole swarm, so receivers past the first
// hop see a later round and record the content as Missing at the peer that relayed it.
asio::awaitable<void> broadcast_insert(GossipState& gossip, const NamespaceStates& states, SignedEntry entry) {
  const NamespaceId ns = entry.namespace_id();
  if (!states.is_syncing(ns)) co_return;
  auto sending = gossip.broadcast(ns, encode_put(entry));
  co_await std::move(sending);
}

}  // namespace pemu::docs::engine
