// The live actor: its state, the loop over its six sources, the dispatch of its messages, the syncs it dials
// and admits, content downloads, and its shutdown.
#include "pemu_docs/engine/live.hpp"

#include <map>
#include <set>

#include <spdlog/spdlog.h>

#include "base/async/join_set.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/select.hpp"
#include "base/log.hpp"
#include "pemu/address_lookup/memory_lookup.hpp"
#include "pemu_docs/engine/content.hpp"
#include "pemu_docs/engine/fetcher.hpp"
#include "pemu_docs/engine/subscribers.hpp"
#include "pemu_docs/heads/author_heads.hpp"
#include "pemu_docs/store/query.hpp"

namespace pemu::docs::engine {

namespace {

namespace async = base::async;
using pemu_base::PublicKey;

const std::shared_ptr<spdlog::logger>& live_log() {
  static const auto l = base::log::logger("pemu_docs::engine::live");
  return l;
}

std::string short_of(const PublicKey& p) { return std::string(p.fmt_short().view()); }

// One outgoing sync's end.
struct ConnectDone {
  NamespaceId ns;
  PublicKey peer;
  SyncReason reason;
  std::expected<net::SyncFinished, net::ConnectError> result;
};
using AcceptDone = std::expected<net::SyncFinished, net::AcceptError>;

// Both overloads flatten a typed network error into one error type, so that on_sync_finished can
// take a failed dial and a failed accept alike. The cause is chained when there is one; otherwise
// the message stands alone.
base::AnyError generic(const net::ConnectError& e) {
  if (const auto* cause = e.cause()) return base::AnyError(e.message(), *cause);
  return base::AnyError(e.message());
}
base::AnyError generic(const net::AcceptError& e) {
  if (const auto* cause = e.cause()) return base::AnyError(e.message(), *cause);
  return base::AnyError(e.message());
}

// Runs as a spawned task, long after sync_with_peer has returned, so it takes its arguments by
// value: the frame keeps the dialer and the sync handle alive while connect_and_sync works on
// references to them. The peer is dialled by key alone. The document, peer and reason travel back
// with the result, because tasks finish in no fixed order.
asio::awaitable<ConnectDone> run_connect(std::shared_ptr<const Dialer> dialer, actor::SyncHandle sync, NamespaceId ns,
                                         PublicKey peer, SyncReason reason, net::SyncOptions options) {
  actor::Metrics* counters = sync.metrics().get();
  auto op = net::connect_and_sync(*dialer, sync, ns, pemu_base::EndpointAddr(peer), counters, std::move(options));
  auto r = co_await std::move(op);
  co_return ConnectDone{ns, peer, reason, std::move(r)};
}

asio::awaitable<void> sleep_for(async::Clock* clock, async::Duration d) {
  auto sleeping = clock->sleep(d);
  co_await std::move(sleeping);
}

asio::awaitable<AcceptDone> run_accept(actor::SyncHandle sync, Connection conn, net::AcceptCallback accept,
                                       net::SyncOptions options) {
  actor::Metrics* counters = sync.metrics().get();
  auto op = net::handle_connection(sync, std::move(conn), std::move(accept), counters, std::move(options));
  co_return co_await std::move(op);
}

// The accept callback's exchange with the actor. The admitted document is also noted for the actor, so that a
// task that ends without a result still ends its sync.
asio::awaitable<net::AcceptOutcome> ask_admission(LiveSender tx, std::shared_ptr<std::optional<NamespaceId>> admitted,
                                                  NamespaceId ns, PublicKey peer) {
  // The request goes through the actor's own inbox instead of reading its state from here: this
  // coroutine belongs to an accept task, and the state has no lock. Each request carries its own
  // one-shot channel, so concurrent admissions cannot mix up their answers.
  auto [reply_tx, reply_rx] = async::oneshot<net::AcceptOutcome>();
  ToLiveActor m{to_live::AcceptSyncRequest{ns, peer, std::move(reply_tx)}};
  auto sending = tx.send(std::move(m));
  auto sent = co_await std::move(sending);
  if (sent) {
    auto got = co_await reply_rx.recv();
    if (got) {
      // Noted before the outcome is returned, so the actor can already name the document by the
      // time the session goes on. A rejection leaves it empty, which tells on_accept_done that
      // this connection has no sync to end.
      if (!got->rejected) *admitted = ns;
      co_return *got;
    }
    live_log()->warn("accept request callback failed to retrieve reply from actor: {}", got.error().to_string());
  } else {
    live_log()->warn("accept request callback failed to retrieve reply from actor: the actor's inbox is closed");
  }
  // Reached when the inbox is closed and when the reply was dropped unanswered. Both count as a
  // refusal, so no sync proceeds without the actor having recorded it.
  co_return net::AcceptOutcome::reject(net::AbortReason::InternalServerError);
}

// An incoming sync's peer, and the document once admitted.
struct AcceptInfo {
  PublicKey peer;
  // Shared with the accept callback: ask_admission fills it inside the task, and on_accept_done
  // reads it once the task is over.
  std::shared_ptr<std::optional<NamespaceId>> admitted;
};
struct ConnectInfo {
  NamespaceId ns;
  PublicKey peer;
  SyncReason reason;
};

}  // namespace

// All fields are used from the single coroutine behind run(), which is why there is no lock.
// Spawned syncs, downloads and gossip loops do not touch them; they report back through their join
// set or the inbox. Keep it that way when adding a task: give it copies, and let its result change
// the state on the actor's turn.
class LiveActor {
 public:
  // Members are initialised in the order they are declared, and two initialisers depend on it:
  // self_ copies the sender before gossip_ moves it away, and downloads_ refers to fetcher_, which
  // must exist first. The gossip options are passed on without a move because clock_ still reads
  // them further down.
  LiveActor(LiveActorParts parts, async::Receiver<ToLiveActor> inbox, LiveSender self)
      : rt_(parts.rt),
        inbox_(std::move(inbox)),
        sync_(parts.sync),
        me_(parts.net.me),
        dialer_(parts.net.dialer),
        lookups_(std::move(parts.net.lookups)),
        replica_(async::channel<sync::Event>(parts.replica_events_capacity)),
        self_(self),
        gossip_(std::move(parts.gossip), parts.sync, std::move(self), parts.rt, parts.gossip_options),
        connect_(parts.rt),
        accept_(parts.rt),
        fetcher_(std::move(parts.blob_store), std::move(parts.downloader), parts.rt),
        downloads_(fetcher_),
        retry_timer_(parts.rt),
        clock_(parts.gossip_options.clock ? parts.gossip_options.clock : &async::steady_clock()),
        missing_retry_(parts.missing_retry),
        before_turn_(std::move(parts.before_turn)),
        options_(std::move(parts.sync_options)) {
    // start_sync records the addresses a caller gives in memory_lookup_, while run_connect dials
    // by key alone. Registering the lookup here is what lets such a dial find them.
    if (lookups_) lookups_->add_boxed(memory_lookup_.as_service());
  }

  // Cleanup runs whichever way the loop ended, so an error leaves no task behind either. After an
  // error pending_reply_ stays empty, since there was no Shutdown message to answer; after a
  // Shutdown its reply is parked there, because the actor still exists at this point.
  asio::awaitable<actor::Result<void>> run() {
    auto inner = run_inner();
    auto ended = co_await std::move(inner);
    auto stopping = shutdown();
    co_await std::move(stopping);
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    pending_reply_ = std::move(*ended);
    co_return actor::Result<void>{};
  }

  // The Shutdown's reply, sent by run_live_actor once the actor is gone.
  async::OneshotSender<std::monostate> pending_reply_;

 private:
  // Yields the reply channel of the Shutdown message that ended the loop, or an error when the
  // inbox or the document events closed instead.
  asio::awaitable<actor::Result<async::OneshotSender<std::monostate>>> run_inner();
  asio::awaitable<void> shutdown();
  asio::awaitable<void> on_message(ToLiveActor m);
  asio::awaitable<actor::Result<void>> on_replica_event(sync::Event ev);
  asio::awaitable<void> on_connect_done(async::JoinNext<ConnectDone> next);
  asio::awaitable<void> on_accept_done(async::JoinNext<AcceptDone> next);
  asio::awaitable<void> on_download_ready(DownloadDone done);

  asio::awaitable<actor::Result<void>> start_sync(NamespaceId ns, std::vector<pemu_base::EndpointAddr> peers);
  asio::awaitable<actor::Result<void>> leave(NamespaceId ns, bool kill_subscribers);
  void sync_with_peer(const NamespaceId& ns, const PublicKey& peer, SyncReason reason);
  void handle_connection(Connection conn);
  asio::awaitable<void> on_sync_report(PublicKey from, SyncReport report);
  asio::awaitable<void> on_sync_finished(NamespaceId ns, PublicKey peer, SyncOrigin origin,
                                         std::expected<net::SyncFinished, base::AnyError> result);
  asio::awaitable<void> rescan_missing(NamespaceId ns);
  asio::awaitable<void> apply(std::vector<ContentOutput> out);
  asio::awaitable<void> retry_missing_everywhere();

  async::RuntimeHandle rt_;
  async::Receiver<ToLiveActor> inbox_;
  actor::SyncHandle sync_;
  PublicKey me_;
  std::shared_ptr<const Dialer> dialer_;
  std::optional<address_lookup::AddressLookupServices> lookups_;
  address_lookup::MemoryLookup memory_lookup_;
  // The document store writes into the first half and the loop reads the second. The actor keeps
  // the sender because start_sync passes it along when opening a document and leave names the same
  // subscription with it.
  std::pair<async::Sender<sync::Event>, async::Receiver<sync::Event>> replica_;
  LiveSender self_;
  GossipState gossip_;
  async::JoinSet<ConnectDone> connect_;
  // A task that fails outright returns no ConnectDone, so what it was for is kept here under its
  // task id. An entry is added right after the spawn and removed when the task's end is taken.
  // accept_info_ works the same way.
  std::map<async::TaskId, ConnectInfo> connect_info_;
  async::JoinSet<AcceptDone> accept_;
  std::map<async::TaskId, AcceptInfo> accept_info_;
  DownloaderFetcher fetcher_;
  ContentDownloads downloads_;
  SubscribersMap subscribers_;
  NamespaceStates state_;
  // The gossip neighbours of each syncing document, as its receive loop reported them.
  std::map<NamespaceId, std::set<PublicKey, PeerOrder>> neighbors_;
  // Runs while content is missing; when it ends, the missing content is asked of the neighbours again.
  async::JoinSet<void> retry_timer_;
  // Not null: the constructor falls back to the steady clock when the gossip options name none.
  async::Clock* clock_;
  async::Duration missing_retry_;
  std::function<asio::awaitable<void>(uint32_t)> before_turn_;
  net::SyncOptions options_;
  // Counts turns for the log and for before_turn_; being unsigned it wraps to 0 after 4294967295,
  // so treat it as a label and not as a total.
  uint32_t tick_ = 0;
};

// Defined here because the class is complete only in this file, and deleting it through the box
// needs the full type.
void LiveActorDelete::operator()(LiveActor* a) const { delete a; }

LiveActorBox make_live_actor(LiveActorParts parts, async::Receiver<ToLiveActor> inbox, LiveSender self) {
  return LiveActorBox(new LiveActor(std::move(parts), std::move(inbox), std::move(self)));
}

asio::awaitable<actor::Result<void>> run_live_actor(LiveActorBox actor) {
  auto running = actor->run();
  auto r = co_await std::move(running);
  // Taken out first because it is a member and would be destroyed with the actor on the next line.
  // Sending it after the reset means that whoever receives the reply can rely on the actor and
  // what it owned being gone.
  auto reply = std::move(actor->pending_reply_);
  actor.reset();
  if (reply) (void)reply.send(std::monostate{});
  co_return r;
}

// Each turn takes one ready source and handles it to the end before looking at the next. A handler
// must therefore not wait for something that itself needs a turn: an accept task, for example,
// waits for the actor to answer its admission request, so awaiting that task from a handler would
// block both.
asio::awaitable<actor::Result<async::OneshotSender<std::monostate>>> LiveActor::run_inner() {
  auto& metrics = *sync_.metrics();
  for (;;) {
    ++tick_;
    if (before_turn_) {
      auto holding = before_turn_(tick_);
      co_await std::move(holding);
    }
    // At most one retry timer runs. It is armed while content is missing, and once it fires the
    // next turn arms it again if something is still missing. If the last missing content arrives
    // in the meantime, the timer is left to run out.
    if (downloads_.missing() > 0 && retry_timer_.empty()) retry_timer_.spawn(sleep_for(clock_, missing_retry_));
    live_log()->trace("tick wait i={}", tick_);
    actor::Metrics::inc(metrics.doc_live_tick_main);
    // Fixed order: the inbox, the document events, finished outgoing and incoming syncs, finished downloads,
    // then the gossip state's tasks; the first ready one wins.
    auto selecting = async::select(async::recv(inbox_), async::recv(replica_.second),
                                   async::when(!connect_.empty(), async::join_next(connect_)),
                                   async::when(!accept_.empty(), async::join_next(accept_)),
                                   async::when(fetcher_.running() > 0, async::join_next(fetcher_.tasks())),
                                   async::when(!gossip_.tasks().empty(), async::join_next(gossip_.tasks())),
                                   async::when(!retry_timer_.empty(), async::join_next(retry_timer_)));
    auto got = co_await std::move(selecting);
    // The index is the position in the select above: 0 the inbox, 1 document events, 2 and 3 the
    // syncs, 4 downloads, 5 gossip, and 6, the retry timer, lands in the default case. Adding or
    // moving a source means renumbering the cases and the std::get calls with it.
    switch (got.index()) {
      case 0: {
        auto& m = std::get<0>(got);
        if (!m) co_return std::unexpected(actor::Error("to_actor closed"));
        live_log()->trace("tick: to_actor i={} msg={}", tick_, display(*m));
        actor::Metrics::inc(metrics.doc_live_tick_actor);
        // Handled here and not in on_message because it ends the loop. Messages queued behind it
        // are not processed.
        if (auto* s = std::get_if<to_live::Shutdown>(&*m)) co_return std::move(s->reply);
        auto handling = on_message(std::move(*m));
        co_await std::move(handling);
        break;
      }
      case 1: {
        auto& ev = std::get<1>(got);
        live_log()->trace("tick: replica_event i={}", tick_);
        actor::Metrics::inc(metrics.doc_live_tick_replica_event);
        // A closed channel ends the actor, whereas an event that merely fails to process is logged
        // below and the loop carries on.
        if (!ev) co_return std::unexpected(actor::Error("replica_events closed"));
        auto handling = on_replica_event(std::move(*ev));
        auto r = co_await std::move(handling);
        if (!r) live_log()->error("Failed to process replica event err={}", r.error().to_string());
        break;
      }
      case 2: {
        live_log()->trace("tick: running_sync_connect i={}", tick_);
        actor::Metrics::inc(metrics.doc_live_tick_running_sync_connect);
        auto handling = on_connect_done(std::move(std::get<2>(got)));
        co_await std::move(handling);
        break;
      }
      case 3: {
        live_log()->trace("tick: running_sync_accept i={}", tick_);
        actor::Metrics::inc(metrics.doc_live_tick_running_sync_accept);
        auto handling = on_accept_done(std::move(std::get<3>(got)));
        co_await std::move(handling);
        break;
      }
      case 4: {
        live_log()->trace("tick: pending_downloads i={}", tick_);
        actor::Metrics::inc(metrics.doc_live_tick_pending_downloads);
        auto handling = on_download_ready(fetcher_.take(std::move(std::get<4>(got))));
        co_await std::move(handling);
        break;
      }
      case 5: {
        auto r = gossip_.take(std::move(std::get<5>(got)));
        if (!r) live_log()->warn("gossip state failed error={}", r.error().to_string());
        break;
      }
      default: {
        auto retrying = retry_missing_everywhere();
        co_await std::move(retrying);
        break;
      }
    }
  }
}

asio::awaitable<void> LiveActor::shutdown() {
  // Cleared before anything else stops, so subscribers hear nothing of the teardown.
  subscribers_.clear();
  // The syncs and downloads stop before the document store does: none of them is left behind.
  co_await connect_.shutdown();
  co_await accept_.shutdown();
  co_await fetcher_.tasks().shutdown();
  co_await retry_timer_.shutdown();
  auto leaving = gossip_.shutdown();
  auto left = co_await std::move(leaving);
  // The document store is stopped even when leaving the gossip topics failed; that failure is held
  // back and logged after this step.
  auto stopping = sync_.shutdown();
  (void)co_await std::move(stopping);
  if (!left) live_log()->error("Error during shutdown err={}", left.error().to_string());
}

// The results of the reply sends are discarded on purpose: a requester that stopped waiting must
// not disturb the actor. Requests that fail answer with their error and leave the loop running.
asio::awaitable<void> LiveActor::on_message(ToLiveActor m) {
  if (auto* s = std::get_if<to_live::StartSync>(&m)) {
    auto starting = start_sync(s->namespace_id, std::move(s->peers));
    auto r = co_await std::move(starting);
    (void)s->reply.send(std::move(r));
  } else if (auto* l = std::get_if<to_live::Leave>(&m)) {
    auto leaving = leave(l->namespace_id, l->kill_subscribers);
    auto r = co_await std::move(leaving);
    (void)l->reply.send(std::move(r));
  } else if (auto* sub = std::get_if<to_live::Subscribe>(&m)) {
    subscribers_.subscribe(sub->namespace_id, std::move(sub->sender));
    (void)sub->reply.send(actor::Result<void>{});
  } else if (auto* h = std::get_if<to_live::HandleConnection>(&m)) {
    handle_connection(std::move(h->conn));
  } else if (auto* a = std::get_if<to_live::AcceptSyncRequest>(&m)) {
    // Decided on the actor's turn, so an incoming sync and a dial started by sync_with_peer cannot
    // both claim the same peer unseen: whichever comes second finds the state the first one left.
    auto r = state_.accept_request(me_, a->namespace_id, a->peer);
    (void)a->reply.send(r ? net::AcceptOutcome::allow() : net::AcceptOutcome::reject(r.error()));
  } else if (auto* rep = std::get_if<to_live::IncomingSyncReport>(&m)) {
    auto handling = on_sync_report(rep->from, std::move(rep->report));
    co_await std::move(handling);
  } else if (auto* ready = std::get_if<to_live::NeighborContentReady>(&m)) {
    auto starting = downloads_.start_download(ready->namespace_id, ready->hash, ready->node, true);
    co_await std::move(starting);
  } else if (auto* up = std::get_if<to_live::NeighborUp>(&m)) {
    live_log()->debug("neighbor up peer={} namespace={}", short_of(up->peer), up->namespace_id.fmt_short());
    // Recorded just for a document that is syncing. A report still queued when leave erased the
    // set would otherwise create it again, and the retry timer would go on asking that peer for a
    // document already left.
    if (state_.is_syncing(up->namespace_id)) neighbors_[up->namespace_id].insert(up->peer);
    sync_with_peer(up->namespace_id, up->peer, SyncReason::NewNeighbor);
    subscribers_.send(up->namespace_id, Event(live_event::NeighborUp{up->peer}));
    // Content still missing here may be there.
    if (state_.is_syncing(up->namespace_id)) {
      auto retrying = downloads_.retry_missing(up->namespace_id, up->peer);
      (void)co_await std::move(retrying);
    }
  } else if (auto* down = std::get_if<to_live::NeighborDown>(&m)) {
    live_log()->debug("neighbor down peer={} namespace={}", short_of(down->peer), down->namespace_id.fmt_short());
    // Looked up with find, since operator[] would create an empty set for a document that has
    // none.
    if (auto it = neighbors_.find(down->namespace_id); it != neighbors_.end()) it->second.erase(down->peer);
    subscribers_.send(down->namespace_id, Event(live_event::NeighborDown{down->peer}));
  }
}

asio::awaitable<actor::Result<void>> LiveActor::on_replica_event(sync::Event ev) {
  if (auto* l = std::get_if<sync::LocalInsert>(&ev)) {
    live_log()->debug("replica event: LocalInsert namespace={}", l->namespace_id.fmt_short());
    auto sending = broadcast_insert(gossip_, state_, std::move(l->entry));
    co_await std::move(sending);
    co_return actor::Result<void>{};
  }
  if (auto* r = std::get_if<sync::RemoteInsert>(&ev)) {
    live_log()->debug("replica event: RemoteInsert namespace={}", r->namespace_id.fmt_short());
    if (!r->download_content) co_return actor::Result<void>{};
    const Hash hash = r->entry.content_hash();
    // Anything but Complete means the sender is not known to hold the content, so the peer the
    // entry came from is not asked. Say B relays C's entry: if C had announced the content, C is a
    // known provider and is used; if nobody had, the hash is noted as missing until an
    // announcement, a new neighbour, a finished sync or the timer leads to it.
    if (r->remote_content_status != ContentStatus::Complete) {
      // A neighbour may have announced the content before the entry came: fetch it from there.
      const auto known = downloads_.providers().providers(hash);
      if (known.empty()) {
        downloads_.note_missing(hash, r->namespace_id);
      } else {
        auto starting = downloads_.start_download(r->namespace_id, hash, known.back(), false);
        co_await std::move(starting);
      }
      co_return actor::Result<void>{};
    }
    auto from = PublicKey::from_bytes(r->from);
    // The event carries raw bytes, which need not form a valid key. The error ends the handling of
    // this one event: run_inner logs it and goes on.
    if (!from) co_return std::unexpected(actor::Error("remote insert from an invalid peer key"));
    auto starting = downloads_.start_download(r->namespace_id, hash, *from, false);
    co_await std::move(starting);
    co_return actor::Result<void>{};
  }
  // The store dropped events for us: inserts, and the downloads they would have started, may be lost. Look
  // for what is missing and ask the neighbours for a sync.
  auto& lagged = std::get<sync::Lagged>(ev);
  live_log()->warn("replica events lagged namespace={} missed={}", lagged.namespace_id.fmt_short(), lagged.missed);
  // Events can still be queued when a document is left, so a lag may be reported for one that no
  // longer syncs.
  if (!state_.is_syncing(lagged.namespace_id)) co_return actor::Result<void>{};
  auto rescanning = rescan_missing(lagged.namespace_id);
  co_await std::move(rescanning);
  co_return actor::Result<void>{};
}

asio::awaitable<void> LiveActor::rescan_missing(NamespaceId ns) {
  auto [tx, rx] = async::channel<actor::Result<SignedEntry>>(256);
  // The sender is moved into the request, so none stays here and the reading loop below can end
  // when the store is done.
  auto asking = sync_.get_many(ns, store::Query::all(), std::move(tx));
  auto asked = co_await std::move(asking);
  if (!asked) {
    live_log()->warn("rescan of {} failed: {}", ns.fmt_short(), asked.error().to_string());
    co_return;
  }
  // A set, because several entries may share one content: three entries of which two have equal
  // content give two hashes to check.
  std::set<Hash> hashes;
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) break;
    if (*item) hashes.insert((*item)->content_hash());
  }
  const auto it = neighbors_.find(ns);
  const std::vector<PublicKey> peers =
      it == neighbors_.end() ? std::vector<PublicKey>{} : std::vector<PublicKey>(it->second.begin(), it->second.end());
  size_t missing = 0;
  for (const Hash& h : hashes) {
    // A queued hash is already being fetched. It is passed over before the store is asked, and so
    // is left out of the missing count in the log line too.
    if (downloads_.queued().contains_hash(h)) continue;
    auto asking_status = fetcher_.is_complete(h);
    const bool complete = co_await std::move(asking_status);
    if (complete) continue;
    ++missing;
    // Fetched from the neighbours now; without any, kept missing for the next peer that comes up or syncs.
    downloads_.note_missing(h, ns);
    // Every neighbour is named for every missing hash: with 2 hashes and 3 neighbours
    // start_download is called 6 times.
    for (const PublicKey& p : peers) {
      auto starting = downloads_.start_download(ns, h, p, false);
      co_await std::move(starting);
    }
  }
  live_log()->debug("rescan namespace={} contents={} missing={}", ns.fmt_short(), hashes.size(), missing);
  for (const PublicKey& p : peers) sync_with_peer(ns, p, SyncReason::Resync);
}

asio::awaitable<void> LiveActor::retry_missing_everywhere() {
  // Iterates over a copy, so no iterator into neighbors_ is held across the awaits. Without
  // neighbours nothing is asked, and run_inner arms the timer again as long as content is missing.
  const auto neighbors = neighbors_;
  size_t started = 0;
  for (const auto& [ns, peers] : neighbors) {
    for (const PublicKey& p : peers) {
      auto retrying = downloads_.retry_missing(ns, p);
      started += co_await std::move(retrying);
    }
  }
  live_log()->debug("missing content asked again missing={} started={}", downloads_.missing(), started);
}

asio::awaitable<void> LiveActor::apply(std::vector<ContentOutput> out) {
  for (auto& o : out) {
    if (auto* e = std::get_if<SendEvent>(&o)) {
      subscribers_.send(e->ns, e->event);
    } else {
      auto& b = std::get<BroadcastNeighbors>(o);
      auto sending = broadcast_neighbors(gossip_, state_, b.ns, std::move(b.op));
      co_await std::move(sending);
    }
  }
}

asio::awaitable<void> LiveActor::on_download_ready(DownloadDone done) {
  if (!done.result) live_log()->debug("download of {} failed: {}", done.hash.fmt_short(), done.result.error().to_string());
  // A failed download is handed over as well, as false, so the bookkeeping hears of either end.
  // The events and announcements that follow come back as a list for apply, which carries them out
  // in order.
  auto applying = apply(downloads_.complete(done.ns, done.hash, done.result.has_value(), state_));
  co_await std::move(applying);
}

asio::awaitable<actor::Result<void>> LiveActor::start_sync(NamespaceId ns, std::vector<pemu_base::EndpointAddr> peers) {
  live_log()->debug("start sync namespace={} peers={}", ns.fmt_short(), peers.size());
  // Opening happens once per syncing document; a repeated call goes straight on to the peers. The
  // document is marked as syncing after the open succeeded, so a failed open leaves no trace in
  // state_.
  if (!state_.is_syncing(ns)) {
    actor::OpenOpts opts;
    opts.sync = true;
    auto opening = sync_.open(ns, std::move(opts).with_subscribe(replica_.first));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    state_.insert(ns);
  }
  auto reading = sync_.get_sync_peers(ns);
  auto stored = co_await std::move(reading);
  // Failing to read the stored peers is not fatal: the sync starts with those the caller named.
  if (!stored) {
    live_log()->warn("db error reading peers per document e={}", stored.error().to_string());
  } else if (*stored) {
    for (const auto& bytes : **stored) {
      auto key = PublicKey::from_bytes(bytes);
      if (!key) {
        live_log()->warn("potential db corruption: peers per doc can't be decoded");
        continue;
      }
      // Stored peers are bare keys, so the address check below skips them. One that the caller
      // also named ends up in the list twice; start_connect then decides whether the second dial
      // goes ahead.
      peers.emplace_back(*key);
    }
  }
  std::vector<PublicKey> ids;
  ids.reserve(peers.size());
  for (const auto& addr : peers) {
    if (!addr.addrs().empty()) memory_lookup_.add_endpoint_info(addr);
    ids.push_back(addr.id());
  }
  auto joining = gossip_.join(ns, ids);
  auto joined = co_await std::move(joining);
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  // The dials are merely spawned here. Success therefore means that the topic is joined, not that
  // any sync has finished.
  for (const auto& id : ids) sync_with_peer(ns, id, SyncReason::DirectJoin);
  co_return actor::Result<void>{};
}

asio::awaitable<actor::Result<void>> LiveActor::leave(NamespaceId ns, bool kill_subscribers) {
  // Every step runs, whatever an earlier one met: a step left out would leave the document half synced. The
  // first failure is the answer.
  actor::Result<void> out;
  // Keeps the first failure: if set_sync and close both fail, the caller gets the error of
  // set_sync. Later errors are dropped without a log line.
  auto keep_first = [&out](actor::Result<void> r) {
    if (!r && out) out = std::move(r);
  };
  // For a document that is not syncing just the subscriber step below applies. Syncs already
  // running are not cancelled here; their tasks end on their own and are taken by the loop as
  // usual.
  if (state_.remove(ns)) {
    neighbors_.erase(ns);
    auto stopping = sync_.set_sync(ns, false);
    keep_first(co_await std::move(stopping));
    auto unsubscribing = sync_.unsubscribe(ns, replica_.first);
    keep_first(co_await std::move(unsubscribing));
    auto closing = sync_.close(ns);
    auto closed = co_await std::move(closing);
    if (!closed) keep_first(std::unexpected(std::move(closed.error())));
    gossip_.quit(ns);
  }
  if (kill_subscribers) subscribers_.remove(ns);
  co_return out;
}

void LiveActor::sync_with_peer(const NamespaceId& ns, const PublicKey& peer, SyncReason reason) {
  if (peer == me_) return;
  // Marks the peer as running, or refuses. Each accepted start has to be matched by a finish, or
  // the peer would count as busy from then on; on_connect_done sees to that for every way the task
  // can end.
  if (!state_.start_connect(ns, peer, reason)) return;
  live_log()->debug("connect peer={} namespace={} reason={}", short_of(peer), ns.fmt_short(), debug(reason));
  const auto id = connect_.spawn(run_connect(dialer_, sync_, ns, peer, reason, options_));
  // Added after the spawn, which is early enough: finished tasks are taken by the loop, and it
  // gets no turn before this function returns.
  connect_info_.emplace(id, ConnectInfo{ns, peer, reason});
}

void LiveActor::handle_connection(Connection conn) {
  live_log()->debug("incoming connection");
  // Read now because the connection is moved into the task below.
  const PublicKey peer = conn.remote_id();
  auto admitted = std::make_shared<std::optional<NamespaceId>>();
  // The lambda is no coroutine itself: it passes copies to ask_admission, whose frame owns them.
  // Making the lambda a coroutine would tie its captures to the lifetime of the callback object.
  net::AcceptCallback accept = [tx = self_, admitted](NamespaceId ns, PublicKey p) {
    return ask_admission(tx, admitted, ns, p);
  };
  const auto id = accept_.spawn(run_accept(sync_, std::move(conn), std::move(accept), options_));
  accept_info_.emplace(id, AcceptInfo{peer, std::move(admitted)});
}

asio::awaitable<void> LiveActor::on_sync_report(PublicKey from, SyncReport report) {
  const NamespaceId ns = report.namespace_id;
  if (!state_.is_syncing(ns)) co_return;
  auto heads = heads::AuthorHeads::decode(report.heads);
  if (!heads) {
    live_log()->warn("failed to decode AuthorHeads err={}", heads.error().to_string());
    co_return;
  }
  auto asking = sync_.has_news_for_us(ns, std::move(*heads));
  auto news = co_await std::move(asking);
  // Three outcomes: an error is logged, a count of authors with news makes us dial the reporter,
  // and an empty optional means that we already have everything the report names.
  if (!news) {
    live_log()->warn("sync actor error: {}", news.error().to_string());
  } else if (*news) {
    live_log()->info("news reported: sync now peer={} namespace={} updated_authors={}", short_of(from), ns.fmt_short(),
                **news);
    sync_with_peer(ns, from, SyncReason::SyncReport);
  } else {
    live_log()->debug("no news reported: nothing to do peer={} namespace={}", short_of(from), ns.fmt_short());
  }
}

asio::awaitable<void> LiveActor::on_connect_done(async::JoinNext<ConnectDone> next) {
  auto info_it = connect_info_.find(next.id);
  // Copied, since erasing the entry destroys the original. The erase comes before any branch, so
  // no outcome leaves an entry behind.
  const ConnectInfo info = info_it->second;
  connect_info_.erase(info_it);
  if (!next.result) {
    // The task ended without a result: a failed sync, so that the peer's state does not stay running.
    live_log()->error("sync task failed peer={} namespace={}: {}", short_of(info.peer), info.ns.fmt_short(),
                 next.result.error().to_string());
    auto finishing = on_sync_finished(info.ns, info.peer, SyncOrigin::connect(info.reason),
                                      std::unexpected(base::AnyError("sync task failed",
                                                                     base::AnyError(next.result.error()))));
    co_await std::move(finishing);
    co_return;
  }
  ConnectDone& done = *next.result;
  if (!done.result && done.result.error().kind() == net::ConnectError::Kind::RemoteAbort &&
      done.result.error().reason() == net::AbortReason::AlreadySyncing) {
    live_log()->debug("remote abort, already syncing peer={} namespace={} reason={}", short_of(done.peer),
                 done.ns.fmt_short(), debug(done.reason));
    // When both sides dialled, the peer's dial has taken this one's place here (or will, and is admitted as
    // any other). Otherwise the peer was still busy with an earlier sync: this dial ends without a report, and
    // the peer is free again for the next one instead of counting as syncing for good.
    const SyncOrigin origin = SyncOrigin::connect(done.reason);
    const PeerState* still = state_.peer(done.ns, done.peer);
    // The origin tells the two cases apart. If our DirectJoin dial is refused and the running sync
    // is still that dial, it is finished here; if the peer's dial was admitted meanwhile, the
    // running origin is an accept and is left alone. No SyncFinished event goes out in either
    // case.
    if (still && still->running && still->running->origin == origin) (void)state_.finish(done.ns, done.peer, origin);
    co_return;
  }
  std::expected<net::SyncFinished, base::AnyError> r =
      done.result ? std::expected<net::SyncFinished, base::AnyError>(std::move(*done.result))
                  : std::unexpected(generic(done.result.error()));
  auto finishing = on_sync_finished(done.ns, done.peer, SyncOrigin::connect(done.reason), std::move(r));
  co_await std::move(finishing);
}

asio::awaitable<void> LiveActor::on_accept_done(async::JoinNext<AcceptDone> next) {
  auto info_it = accept_info_.find(next.id);
  const AcceptInfo info = info_it->second;
  accept_info_.erase(info_it);
  if (!next.result) {
    live_log()->error("accept task failed peer={}: {}", short_of(info.peer), next.result.error().to_string());
    // Nothing was admitted, so no peer state is waiting for this task.
    if (!*info.admitted) co_return;
    auto finishing = on_sync_finished(**info.admitted, info.peer, SyncOrigin::accept(),
                                      std::unexpected(base::AnyError("sync task failed",
                                                                     base::AnyError(next.result.error()))));
    co_await std::move(finishing);
    co_return;
  }
  AcceptDone& done = *next.result;
  if (done) {
    // Both are copied out first because the result they live in is moved into the call.
    const NamespaceId ns = done->namespace_id;
    const PublicKey peer = done->peer;
    auto finishing = on_sync_finished(ns, peer, SyncOrigin::accept(), std::move(*done));
    co_await std::move(finishing);
    co_return;
  }
  const net::AcceptError& e = done.error();
  // We refused this connection because another sync with the peer was running. Finishing here
  // would end that other sync's state, so the connection is just dropped.
  if (e.kind() == net::AcceptError::Kind::Abort && e.reason() == net::AbortReason::AlreadySyncing) {
    live_log()->debug("aborted by us peer={} reason=AlreadySyncing", short_of(info.peer));
    co_return;
  }
  // Ending a sync takes both the document and the peer; an error that came too early to know them
  // has nothing to end.
  if (e.peer() && e.namespace_id()) {
    auto finishing = on_sync_finished(*e.namespace_id(), *e.peer(), SyncOrigin::accept(), std::unexpected(generic(e)));
    co_await std::move(finishing);
    co_return;
  }
  live_log()->debug("failed before reading the first message peer={} err={}", short_of(info.peer), e.debug());
}

asio::awaitable<void> LiveActor::on_sync_finished(NamespaceId ns, PublicKey peer, SyncOrigin origin,
                                                  std::expected<net::SyncFinished, base::AnyError> result) {
  std::expected<SyncDetails, std::string> details;
  if (result) {
    const auto& outcome = result->outcome;
    live_log()->info("sync finished peer={} namespace={} sent={} recv={}", short_of(peer), ns.fmt_short(),
                outcome.entries_sent, outcome.entries_received);
    // Remembered in the store, where start_sync finds the peer through get_sync_peers the next
    // time the document is started.
    auto registering = sync_.register_useful_peer(ns, peer.as_bytes());
    auto registered = co_await std::move(registering);
    if (!registered) live_log()->debug("failed to register peer for document e={}", registered.error().to_string());
    // Neighbours are told only when this sync brought something in: 5 sent and 0 received gives no
    // report. The heads are encoded within the gossip limit so that the report fits into a
    // message.
    if (outcome.entries_received > 0) {
      live_log()->info("broadcast sync report to neighbors namespace={}", ns.fmt_short());
      auto heads = outcome.author_heads.encode(gossip_.heads_limit());
      if (heads) {
        auto sending = broadcast_neighbors(gossip_, state_, ns, op::Report{SyncReport{ns, std::move(*heads)}});
        co_await std::move(sending);
      } else {
        live_log()->warn("Failed to encode author heads for sync report err={}", heads.error().to_string());
      }
    }
    details = SyncDetails{outcome.entries_received, outcome.entries_sent};
  } else {
    live_log()->warn("sync failed peer={} namespace={} origin={} err={}", short_of(peer), ns.fmt_short(), origin.debug(),
                result.error().to_string());
    details = std::unexpected(result.error().to_string());
  }
  auto finished = state_.finish(ns, peer, origin);
  // Without a matching running sync there is nothing to announce: no event, no retry and no resync
  // follow.
  if (!finished) co_return;
  const auto [started, resync] = *finished;
  subscribers_.send(ns, Event(live_event::SyncFinished{SyncEvent{peer, origin, WallClock::now(), started, details}}));
  // Content still missing here may be at the peer that just synced with us.
  if (result) {
    auto retrying = downloads_.retry_missing(ns, peer);
    (void)co_await std::move(retrying);
  }
  // With downloads still queued for the document, the flag lets PendingContentReady follow later,
  // once they are done. With none queued it is sent at once and the flag cleared, so that it is
  // not sent a second time for this sync.
  if (downloads_.queued().contains_namespace(ns)) {
    state_.set_may_emit_ready(ns, true);
  } else {
    subscribers_.send(ns, Event(live_event::PendingContentReady{}));
    state_.set_may_emit_ready(ns, false);
  }
  // Comes last because the peer has to be free again: start_connect is asked after finish has
  // released the sync that just ended.
  if (resync) sync_with_peer(ns, peer, SyncReason::Resync);
}

}  // namespace pemu::docs::engine
