// The document store's thread: its loop (idle flush, reply-task outcomes, actions, chosen without bias), the
// handling of every action, the open-replica table, and the shutdown sequence.
#include "pemu_docs/actor/actor.hpp"

#include <pthread.h>

#include <random>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "base/async/clock.hpp"
#include "base/async/select.hpp"
#include "base/endian.hpp"
#include "base/log.hpp"
#include "pemu_docs/actor/loop_arms.hpp"
#include "pemu_docs/actor/store_view.hpp"

namespace pemu::docs::actor::detail {

namespace {

namespace fs = store::fs;
using spdlog::level::level_enum;

// One coroutine on a dedicated thread owns the store and the table of open replicas, so handlers
// touch both without locks. It takes actions from a queue one at a time, dispatches each to an
// overload for its type, and answers through the action's own reply. Listings and queries are
// handed to tasks on the same thread, which run whenever the loop waits. After a quiet spell the
// loop flushes the store. Shutdown, or the loss of the last sender, flushes, closes the replicas,
// ends the tasks and hands the store back if a reply was asked for.
constexpr auto kIdleFlush = std::chrono::milliseconds(500);

Error not_open() { return Error("replica not open"); }
Error not_syncing() { return Error("sync is not enabled for replica"); }

// The failure's message chain as plain errors, as a stream item carries it.
Error serializable(const Error& e) {
  // The chain always holds at least the error itself, so taking its last element is valid. It is
  // rebuilt from the innermost cause outwards: for A caused by B caused by C, `out` starts as C,
  // then becomes B over C, then A over both.
  std::vector<std::string> chain;
  for (const Error* c = &e; c; c = c->cause()) chain.push_back(c->message());
  Error out(chain.back());
  for (size_t i = chain.size() - 1; i-- > 0;) out = Error(chain[i], out);
  return out;
}

// False means the requester has gone. Handlers pass this up, and the loop logs it as a warning
// without undoing the work.
template <class T>
bool send_reply(Reply<T>& reply, Result<T> value) {
  return reply.send(std::move(value)).has_value();
}

// Turns a result with a specific error type into the common one. The void case needs its own
// branch because there is no value to move out.
template <class T, class E>
Result<T> lift(std::expected<T, E> r) {
  if (!r) return std::unexpected(Error(std::move(r.error())));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// Seeded once per table from the system's random source, so ids chosen by peers cannot aim at one bucket.
struct NamespaceHash {
  // One draw supplies 32 bits, so two are joined into the 64-bit seed. The map copies its hasher
  // along with the seed, which keeps lookups consistent within one table.
  uint64_t seed = std::random_device{}() | (uint64_t{std::random_device{}()} << 32);
  size_t operator()(const NamespaceId& id) const {
    // Only the first 16 bytes of the id enter the hash, as two words. Ids that agree in those
    // bytes share a bucket but stay distinct keys, since the map still compares whole ids.
    uint64_t x = base::endian::load_le(std::span(id.as_bytes()).first<8>()) ^ seed;
    x ^= base::endian::load_le(std::span(id.as_bytes()).subspan<8, 8>());
    // The shift and multiply rounds spread differences across the word; the unsigned products
    // wrap, which is intended.
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<size_t>(x ^ (x >> 31));
  }
};

// State that lasts between actions while a namespace is open. It is created by the first open and
// erased when the last handle is closed.
struct OpenReplica {
  // Holds the capability, the subscribers and the content-status callback, which handlers reach
  // through the table on each action.
  sync::ReplicaInfo info;
  bool sync = false;
  // Starts at 1 for the open that creates the entry and never rests at 0, because `close` erases
  // the entry when the count gets there.
  size_t handles = 1;
  std::string debug() const {
    return "OpenReplica { info: " + info.debug() + ", sync: " + (sync ? "true" : "false") +
           ", handles: " + std::to_string(handles) + " }";
  }
};

// The open-replica table: namespaces some component holds open, with their state.
using OpenReplicas = std::unordered_map<NamespaceId, OpenReplica, NamespaceHash>;

// The body of a reply-streaming task: items in order into the requester's channel; an error item goes on to
// the next item; a requester that has gone, or an abort, ends it quietly.
template <class T>
asio::awaitable<void> stream_items(ReplyStream<T> tx, std::function<std::optional<Result<T>>()> next,
                                   std::function<void()> before_item) {
  for (;;) {
    // Items are fetched one at a time and only after the previous one was sent, so a slow
    // requester holds back reading instead of filling memory.
    auto item = next();
    if (!item) co_return;
    if (before_item) before_item();
    // An abort may come while no send is pending, so the state is checked before each send and an
    // item already fetched is discarded.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
    if (!*item) *item = std::unexpected(serializable(item->error()));
    // The send can suspend, and this is where the loop gets to serve other actions while a long
    // stream is under way.
    auto sent = co_await tx.send(std::move(*item));
    if (!sent) co_return;
  }
}

// A source that yields the items of a vector, then the end.
template <class T, class U, class F>
std::function<std::optional<Result<T>>()> from_vector(std::vector<Result<U>> items, F convert) {
  // `std::function` needs a copyable callable, so the vector sits behind a shared pointer. This
  // also admits items that can only be moved.
  auto shared = std::make_shared<std::vector<Result<U>>>(std::move(items));
  return [shared, convert, i = size_t{0}]() mutable -> std::optional<Result<T>> {
    if (i >= shared->size()) return std::nullopt;
    auto& item = (*shared)[i++];
    if (!item) return Result<T>(std::unexpected(item.error()));
    return Result<T>(convert(*item));
  };
}

// A source that yields one error, then the end.
template <class T>
std::function<std::optional<Result<T>>()> only_error(Error e) {
  // Lets a failed listing or query use the same streaming path as a good one: the requester sees
  // one error item and then the end.
  return [e = std::move(e), done = false]() mutable -> std::optional<Result<T>> {
    if (done) return std::nullopt;
    done = true;
    return Result<T>(std::unexpected(e));
  };
}

// Handlers return whether their reply was delivered, not whether the action succeeded; an action
// that failed but was answered returns true. The object is built on the caller's thread and used
// only on its own thread afterwards.
class Actor {
 public:
  Actor(std::unique_ptr<fs::Store> store, sync::ContentStatusCallback cb, base::async::Receiver<Action> rx,
        std::shared_ptr<Metrics> metrics, const std::string& me, ActorOptions opts)
      : store_(std::move(store)), rx_(std::move(rx)), cb_(std::move(cb)), metrics_(std::move(metrics)),
        opts_(std::move(opts)), span_("sync{me=" + me + "}: "), rng_(std::random_device{}()) {
    // The options have been moved into the member by now, so the defaults must be read from
    // `opts_` and not from the parameter.
    clock_ = opts_.clock ? opts_.clock : &base::async::steady_clock();
    log_ = opts_.log ? opts_.log : base::log::logger("pemu_docs::actor");
    if (!opts_.now) opts_.now = system_time_now;
  }

  asio::awaitable<void> run_async();
  // The text is passed as an argument to a fixed format, so braces in an error message are printed
  // as they are.
  void log(level_enum level, const std::string& text) {
    if (log_->should_log(level)) log_->log(level, "{}{}", span_, text);
  }

 private:
  asio::awaitable<bool> on_action(Action& action);
  asio::awaitable<bool> on_replica_action(const NamespaceId& ns, ReplicaAction& action);
  // Adds a handle, loading the replica from the store first if it is not in the table.
  Result<void> open(const NamespaceId& ns, OpenOpts opts);
  // True only when this call released the last handle; false covers both handles that remain and a
  // namespace that was not open.
  bool close(const NamespaceId& ns);
  void close_all();
  // The pointer refers into the table. It stays good while other entries are added, but not once
  // this entry is erased.
  Result<OpenReplica*> replica(const NamespaceId& ns);
  Result<OpenReplica*> replica_if_syncing(const NamespaceId& ns);
  // Built anew for each action over a view on the caller's stack; the view must outlive the
  // returned object.
  sync::Replica make_replica(StoreReplicaView& view, OpenReplica& entry) {
    return sync::Replica(view, entry.info, opts_.now);
  }
  template <class T>
  void spawn_stream(ReplyStream<T> tx, std::function<std::optional<Result<T>>()> source) {
    // The task runs on the loop's own executor, so its source may read the store without a lock.
    // It starts work only once the loop gives up the thread.
    tasks_.spawn(ex_, stream_items<T>(std::move(tx), std::move(source), opts_.before_stream_item));
  }
  // Runs after each handled action and after each idle flush, so lagging subscribers get another
  // try even when no actions arrive.
  void retry_lagged() {
    for (auto& [ns, entry] : open_) entry.info.subscribers.retry_lagged(ns);
  }
  void idle_flush();

  // `std::visit` picks among these overloads by type, so a new alternative in the variant does not
  // compile until it has a handler here.
  bool handle(action::NewAuthor& a);
  bool handle(action::ExportAuthor& a);
  bool handle(action::DeleteAuthor& a);
  bool handle(action::NewReplica& a);
  bool handle(action::ListAuthors& a);
  bool handle(action::ListReplicas& a);
  bool handle(action::ContentHashes& a);
  bool handle(action::FlushStore& a);
  bool handle(action::Replica&) { return true; }   // not reached: on_action routes it
  bool handle(action::Shutdown&) { return true; }  // not reached: the loop takes it
  bool handle_replica(const NamespaceId& ns, replica_action::Open& a);
  bool handle_replica(const NamespaceId& ns, replica_action::Close& a);
  bool handle_replica(const NamespaceId& ns, replica_action::GetState& a);
  bool handle_replica(const NamespaceId& ns, replica_action::SetSync& a);
  bool handle_replica(const NamespaceId& ns, replica_action::Subscribe& a);
  bool handle_replica(const NamespaceId& ns, replica_action::Unsubscribe& a);
  bool handle_replica(const NamespaceId& ns, replica_action::InsertLocal& a);
  bool handle_replica(const NamespaceId& ns, replica_action::DeletePrefix& a);
  bool handle_replica(const NamespaceId& ns, replica_action::InsertRemote& a);
  bool handle_replica(const NamespaceId& ns, replica_action::SyncInitialMessage& a);
  bool handle_replica(const NamespaceId&, replica_action::SyncProcessMessage&) { return true; }  // async, routed
  bool handle_replica(const NamespaceId& ns, replica_action::GetSyncPeers& a);
  bool handle_replica(const NamespaceId& ns, replica_action::RegisterUsefulPeer& a);
  bool handle_replica(const NamespaceId& ns, replica_action::GetExact& a);
  bool handle_replica(const NamespaceId& ns, replica_action::GetMany& a);
  bool handle_replica(const NamespaceId& ns, replica_action::DropReplica& a);
  bool handle_replica(const NamespaceId& ns, replica_action::ExportSecretKey& a);
  bool handle_replica(const NamespaceId& ns, replica_action::HasNewsForUs& a);
  bool handle_replica(const NamespaceId& ns, replica_action::SetDownloadPolicy& a);
  bool handle_replica(const NamespaceId& ns, replica_action::GetDownloadPolicy& a);
  asio::awaitable<bool> sync_process_message(const NamespaceId& ns, replica_action::SyncProcessMessage& a);

  // Owned here until shutdown, when it may move out through the reply; no handler runs after that.
  std::unique_ptr<fs::Store> store_;
  OpenReplicas open_;
  base::async::Receiver<Action> rx_;
  // Tasks that stream replies. They may hold iterators from the store, so shutdown waits for them
  // before it gives the store away.
  ReplyTasks tasks_;
  sync::ContentStatusCallback cb_;
  std::shared_ptr<Metrics> metrics_;
  ActorOptions opts_;
  base::async::Clock* clock_ = nullptr;
  std::shared_ptr<spdlog::logger> log_;
  std::string span_;
  std::mt19937 rng_;
  // Set by the first statement of the loop; streams cannot be spawned before that.
  asio::any_io_executor ex_;
  // The idle flush has failed and said so; it is not said again until a flush succeeds.
  bool idle_flush_failing_ = false;
};

void Actor::idle_flush() {
  // A failure is kept out of the requesters' way: no one is waiting for this flush, so it is
  // logged once and tried again at the next quiet spell.
  auto flushed = store_->flush();
  if (!flushed) {
    if (!idle_flush_failing_) log(spdlog::level::err, "failed to flush store cause=" + flushed.error().to_string());
    idle_flush_failing_ = true;
  } else {
    idle_flush_failing_ = false;
  }
  // The hook is called after failed flushes too, so it marks an attempt and not a success.
  if (opts_.on_idle_flush) opts_.on_idle_flush();
}

asio::awaitable<void> Actor::run_async() {
  ex_ = co_await asio::this_coro::executor;
  // Filled only by a shutdown action. If the loop ends because the senders have gone it stays
  // empty, which later decides where the store is dropped.
  std::optional<base::async::OneshotSender<ShutdownOutcome>> shutdown_reply;
  for (;;) {
    std::optional<Action> received;
    // When an action is already queued and no reply task has finished, the action is the only ready branch
    // (a timer armed now could not fire before it): it is taken without building the wait.
    std::optional<Action> queued;
    // A finished task sends the loop to the full wait instead, so a steady flow of actions cannot
    // keep task results from being collected. An empty or disconnected queue also ends up there.
    if (!tasks_.has_finished())
      if (auto a = rx_.try_recv()) queued.emplace(std::move(*a));
    if (queued) {
      received = std::move(queued);
    } else {
      // The quiet interval is 500 ms and starts afresh on each pass that waits, so actions
      // arriving 400 ms apart never let it expire.
      std::optional<IdleTimer> timer(std::in_place, *clock_, kIdleFlush);
      // Without tasks their branch is switched off, as there would be no outcome to wait for.
      const bool tasks_present = !tasks_.empty();
      // Every iteration starts the select's polling at a branch drawn afresh, so no ready branch is preferred.
      const size_t start = std::uniform_int_distribution<size_t>(0, 2)(rng_);
      auto timer_arm = timer->arm();
      auto tasks_arm = base::async::when(tasks_present, tasks_.arm());
      auto actions_arm = base::async::recv(rx_);
      auto ev = co_await base::async::select_from(start, std::move(timer_arm), std::move(tasks_arm),
                                                  std::move(actions_arm));
      // The timer measures quiet from the start of an iteration: it goes before anything is handled.
      timer.reset();
      // A timeout handles no action, so the pass ends here without touching the tick counter.
      if (ev.index() == 0) {
        idle_flush();
        retry_lagged();
        continue;
      }
      // One finished task is collected per pass. Only one that ended with an exception is logged;
      // a requester that left early is normal.
      if (ev.index() == 1) {
        const auto& done = std::get<1>(ev);
        if (done.panicked) log(spdlog::level::warn, "actor reply-streamer task panicked err=" + done.error);
        continue;
      }
      received = std::move(std::get<2>(ev));
    }
    // An empty value means that the last sender has gone and the queue is used up. This takes the
    // same closing path as a shutdown, only without a reply.
    if (!received) {
      log(spdlog::level::debug, "action channel disconnected");
      break;
    }
    Action& action = *received;
    // The level is checked first because the display text would otherwise be built for each action
    // and thrown away.
    if (log_->should_log(spdlog::level::trace)) log(spdlog::level::trace, "tick action=" + display(action));
    // Counts actions taken, including shutdown, but not timeouts or collected tasks.
    Metrics::inc(metrics_->actor_tick_main);
    // Handled here and not by a visitor, because it has to leave the loop.
    if (auto* s = std::get_if<action::Shutdown>(&action)) {
      shutdown_reply = std::move(s->reply);
      break;
    }
    // The handler is awaited to its end before the next action is taken, so actions take effect in
    // queue order even when one of them suspends.
    if (!co_await on_action(action)) log(spdlog::level::warn, "failed to send reply: receiver dropped");
    retry_lagged();
  }

  // Actions queued behind the shutdown are dropped unanswered, and every later send fails.
  rx_.reset();
  // The result is kept for the requester; closing goes on even when the flush failed.
  Result<void> flushed = store_->flush();
  if (!flushed) log(spdlog::level::warn, "failed to flush store cause=" + flushed.error().to_string());
  close_all();
  // Aborting only asks the tasks to stop. The loop that follows yields the thread until each has
  // ended, so none of them is still reading when the store moves out or is destroyed.
  tasks_.abort_all();
  while (tasks_.running() > 0) co_await asio::post(ex_, asio::use_awaitable);
  log(spdlog::level::debug, "docs actor shutdown");
  if (shutdown_reply) {
    // A requester that has gone hands the store back here, and it is dropped (which flushes it again).
    (void)shutdown_reply->send(ShutdownOutcome{std::move(store_), std::move(flushed)});
  }
  // Does nothing if the store went out with the reply. Otherwise it is destroyed here, on its own
  // thread.
  store_.reset();
}

asio::awaitable<bool> Actor::on_action(Action& action) {
  // Replica actions take their own route because one of them suspends, while the store-wide
  // handlers are plain calls.
  if (auto* r = std::get_if<action::Replica>(&action)) co_return co_await on_replica_action(r->namespace_id, r->action);
  co_return std::visit([this](auto& a) { return handle(a); }, static_cast<Action::variant&>(action));
}

asio::awaitable<bool> Actor::on_replica_action(const NamespaceId& ns, ReplicaAction& action) {
  // Processing a message awaits the content-status callback, so it cannot be one of the plain
  // overloads visited below.
  if (auto* m = std::get_if<replica_action::SyncProcessMessage>(&action)) co_return co_await sync_process_message(ns, *m);
  co_return std::visit([&](auto& a) { return handle_replica(ns, a); }, action);
}

Result<OpenReplica*> Actor::replica(const NamespaceId& ns) {
  auto it = open_.find(ns);
  if (it == open_.end()) return std::unexpected(not_open());
  return &it->second;
}

// Not being open is reported ahead of sync being off, so a closed namespace never gives the sync
// error.
Result<OpenReplica*> Actor::replica_if_syncing(const NamespaceId& ns) {
  auto r = replica(ns);
  if (r && !(*r)->sync) return std::unexpected(not_syncing());
  return r;
}

Result<void> Actor::open(const NamespaceId& ns, OpenOpts opts) {
  auto it = open_.find(ns);
  if (it == open_.end()) {
    // A namespace that cannot be loaded returns before the table is touched, so a failed open
    // leaves no handle behind.
    auto loaded = store_->load_replica_info(ns);
    if (!loaded) return std::unexpected(Error(std::move(loaded.error())));
    sync::ReplicaInfo info(std::move(loaded->capability));
    // The shared callback is installed only if the loaded info has none of its own. Later opens
    // reuse the entry and skip this.
    if (cb_ && !info.content_status_cb) info.content_status_cb = cb_;
    // Subscribed before the entry enters the table, so the first event after the open already
    // reaches this channel.
    if (opts.subscribe) info.subscribers.subscribe(std::move(*opts.subscribe));
    log(spdlog::level::debug, "open namespace=" + ns.fmt_short());
    open_.emplace(ns, OpenReplica{std::move(info), opts.sync, 1});
    return {};
  }
  auto& entry = it->second;
  ++entry.handles;
  // Sync can only be raised here: a second open without it leaves it on for the component that
  // asked for it.
  entry.sync = entry.sync || opts.sync;
  if (opts.subscribe) entry.info.subscribers.subscribe(std::move(*opts.subscribe));
  return {};
}

bool Actor::close(const NamespaceId& ns) {
  auto it = open_.find(ns);
  if (it == open_.end()) {
    log(spdlog::level::warn, "received close request for closed replica namespace=" + ns.fmt_short());
    return false;
  }
  if (log_->should_log(spdlog::level::debug)) log(spdlog::level::debug, "STATE " + it->second.debug());
  // With two handles the first close goes from 2 to 1 and returns false; the second reaches 0 and
  // goes on to remove the entry.
  if (--it->second.handles > 0) return false;
  it->second.info.closed = true;
  // `ns` is still used below, so it must not refer to the key inside the entry that is erased
  // here. Callers pass the id held by the action.
  open_.erase(it);
  log(spdlog::level::debug, "close namespace=" + ns.fmt_short());
  store_->close_replica(ns);
  return true;
}

void Actor::close_all() {
  // Handle counts are ignored, since no component can use its handle once the queue is closed. The
  // table is cleared after the loop because `ns` refers to its keys.
  for (auto& [ns, entry] : open_) {
    entry.info.closed = true;
    store_->close_replica(ns);
  }
  open_.clear();
}

// ---- store-wide actions ----

bool Actor::handle(action::NewAuthor& a) {
  auto done = store_->import_author(a.author);
  if (!done) return send_reply<AuthorId>(a.reply, std::unexpected(done.error()));
  return send_reply<AuthorId>(a.reply, a.author.id());
}

bool Actor::handle(action::ExportAuthor& a) { return send_reply(a.reply, store_->get_author(a.author)); }

bool Actor::handle(action::DeleteAuthor& a) { return send_reply(a.reply, store_->delete_author(a.author)); }

bool Actor::handle(action::NewReplica& a) {
  // The id is read up front, as it is needed both for the table lookup and for the reply.
  const NamespaceId id = a.capability.id();
  auto outcome = store_->import_namespace(a.capability);
  if (!outcome) return send_reply<NamespaceId>(a.reply, std::unexpected(outcome.error()));
  // If the namespace is open, its entry still holds the weaker capability, so the new one is
  // merged in. Holders can then write or export the secret without reopening.
  if (*outcome == fs::ImportNamespaceOutcome::Upgraded)
    if (auto it = open_.find(id); it != open_.end()) (void)it->second.info.capability.merge(a.capability);
  return send_reply<NamespaceId>(a.reply, id);
}

bool Actor::handle(action::ListAuthors& a) {
  // The whole list is read at once, so the stream shows the authors as they were at this moment,
  // even if some are deleted while it runs.
  auto listed = store_->list_authors();
  if (!listed) spawn_stream(std::move(a.reply), only_error<AuthorListResponse>(listed.error()));
  else
    spawn_stream(std::move(a.reply), from_vector<AuthorListResponse>(std::move(*listed), [](const Author& author) {
                   // Only the author's id goes into the answer; the signing key stays with the
                   // store.
                   return AuthorListResponse{author.id()};
                 }));
  return true;
}

bool Actor::handle(action::ListReplicas& a) {
  // Each row is the pair that becomes the two fields of a response. As with authors, the list is
  // fixed before the first item is sent.
  auto listed = store_->list_namespaces();
  if (!listed) spawn_stream(std::move(a.reply), only_error<ListResponse>(listed.error()));
  else
    spawn_stream(std::move(a.reply), from_vector<ListResponse>(std::move(*listed), [](const auto& row) {
                   return ListResponse{row.first, row.second};
                 }));
  return true;
}

// The reply carries the iterator and not the hashes, so the requester does the reading at its own
// pace.
bool Actor::handle(action::ContentHashes& a) { return send_reply(a.reply, store_->content_hashes()); }

bool Actor::handle(action::FlushStore& a) { return send_reply(a.reply, store_->flush()); }

// ---- replica actions ----

bool Actor::handle_replica(const NamespaceId& ns, replica_action::Open& a) {
  log(spdlog::level::trace, "open in");
  // The options are moved in because they may carry a subscriber's channel, which ends up with the
  // replica.
  auto done = open(ns, std::move(a.opts));
  log(spdlog::level::trace, "open out");
  return send_reply(a.reply, std::move(done));
}

bool Actor::handle_replica(const NamespaceId& ns, replica_action::Close& a) {
  return send_reply<bool>(a.reply, close(ns));
}

bool Actor::handle_replica(const NamespaceId& ns, replica_action::GetState& a) {
  auto r = replica(ns);
  if (!r) return send_reply<OpenState>(a.reply, std::unexpected(r.error()));
  return send_reply<OpenState>(a.reply, OpenState{(*r)->sync, (*r)->info.subscribers.len(), (*r)->handles});
}

bool Actor::handle_replica(const NamespaceId& ns, replica_action::SetSync& a) {
  // As in the handlers around it, the lookup comes first, so a namespace that is not open gets an
  // error and nothing is changed.
  auto r = replica(ns);
  if (!r) return send_reply<void>(a.reply, std::unexpected(r.error()));
  (*r)->sync = a.sync;
  return send_reply<void>(a.reply, {});
}

bool Actor::handle_replica(const NamespaceId& ns, replica_action::Subscribe& a) {
  auto r = replica(ns);
  if (!r) return send_reply<void>(a.reply, std::unexpected(r.error()));
  (*r)->info.subscribers.subscribe(std::move(a.sender));
  return send_reply<void>(a.reply, {});
}

bool Actor::handle_replica(const NamespaceId& ns, replica_action::Unsubscribe& a) {
  auto r = replica(ns);
  if (!r) return send_reply<void>(a.reply, std::unexpected(r.error()));
  (*r)->info.subscribers.unsubscribe(a.sender);
  // The action's copy of the sender is released before the answer goes out. A requester that has
  // the reply can then count on this handler no longer keeping the channel open.
  a.sender.reset();
  return send_reply<void>(a.reply, {});
}

bool Actor::handle_replica(const NamespaceId& ns, replica_action::InsertLocal& a) {
  // The author is looked up before the replica, so an unknown author is reported even for a closed
  // namespace. A failing store and a missing author are separate errors.
  auto author = store_->get_author(a.author);
  if (!author) return send_reply<void>(a.reply, std::unexpected(author.error()));
  if (!*author) return send_reply<void>(a.reply, std::unexpected(Error("author not found")));
  auto r = replica(ns);
  if (!r) return send_reply<void>(a.reply, std::unexpected(r.error()));
  StoreReplicaView view(*store_, ns);
  // The replica does the signing and the checks, including the refusal of a read-only capability;
  // its specific error is wrapped for the reply.
  auto done = make_replica(view, **r).insert_local(a.key, **author, a.hash, a.len);
  if (!done) return send_reply<void>(a.reply, std::unexpected(Error(std::move(done.error()))));
  // Counted only after the insert succeeded, so refused entries appear in neither counter.
  Metrics::inc(metrics_->new_entries_local);
  Metrics::inc(metrics_->new_entries_local_size, a.len);
  return send_reply<void>(a.reply, {});
}

bool Actor::handle_replica(const NamespaceId& ns, replica_action::DeletePrefix& a) {
  auto author = store_->get_author(a.author);
  if (!author) return send_reply<size_t>(a.reply, std::unexpected(author.error()));
  if (!*author) return send_reply<size_t>(a.reply, std::unexpected(Error("author not found")));
  auto r = replica(ns);
  if (!r) return send_reply<size_t>(a.reply, std::unexpected(r.error()));
  StoreReplicaView view(*store_, ns);
  // The author checks are those of a local insert, because a deletion is signed too. The count in
  // the reply is the number of entries removed.
  return send_reply(a.reply, lift(make_replica(view, **r).delete_prefix(a.prefix, **author)));
}

bool Actor::handle_replica(const NamespaceId& ns, replica_action::InsertRemote& a) {
  // Entries from peers are taken only while sync is on; local inserts need no more than an open
  // replica.
  auto r = replica_if_syncing(ns);
  if (!r) return send_reply<void>(a.reply, std::unexpected(r.error()));
  StoreReplicaView view(*store_, ns);
  auto done = make_replica(view, **r).insert_remote(a.entry, a.from, a.content_status);
  if (!done) return send_reply<void>(a.reply, std::unexpected(Error(std::move(done.error()))));
  Metrics::inc(metrics_->new_entries_remote);
  // The size comes from the entry itself, unlike a local insert, where the caller supplies it.
  Metrics::inc(metrics_->new_entries_remote_size, a.entry.content_len());
  return send_reply<void>(a.reply, {});
}

bool Actor::handle_replica(const NamespaceId& ns, replica_action::SyncInitialMessage& a) {
  auto r = replica_if_syncing(ns);
  if (!r) return send_reply<ranger::Message>(a.reply, std::unexpected(r.error()));
  StoreReplicaView view(*store_, ns);
  return send_reply(a.reply, make_replica(view, **r).sync_initial_message());
}

asio::awaitable<bool> Actor::sync_process_message(const NamespaceId& ns, replica_action::SyncProcessMessage& a) {
  using Answer = std::pair<std::optional<ranger::Message>, sync::SyncOutcome>;
  // This pointer stays valid across the await below: the loop takes no other action until this one
  // is finished, so nothing can close the replica meanwhile. Only reply streams run in between.
  auto r = replica_if_syncing(ns);
  if (!r) co_return send_reply<Answer>(a.reply, std::unexpected(r.error()));
  StoreReplicaView view(*store_, ns);
  sync::Replica replica = make_replica(view, **r);
  // A result needs a starting value; both the call and the catch block replace it.
  ranger::Result<std::optional<ranger::Message>> answer = std::unexpected(Error("content status lookup failed"));
  try {
    // The totals in `a.state` are updated in place by the call, which is why they can be moved
    // into the answer afterwards.
    answer = co_await replica.sync_process_message(std::move(a.message), a.from, a.state);
  } catch (const std::exception& e) {
    // A content-status callback that throws fails this step only; the entries taken so far stay.
    answer = std::unexpected(Error("content status lookup failed", Error(e.what())));
  }
  // On failure only the error is sent. The totals of the step are not returned, even if some
  // entries had been taken.
  if (!answer) co_return send_reply<Answer>(a.reply, std::unexpected(answer.error()));
  co_return send_reply<Answer>(a.reply, Answer{std::move(*answer), std::move(a.state)});
}

bool Actor::handle_replica(const NamespaceId& ns, replica_action::GetSyncPeers& a) {
  // The open check is for the error alone; the peers themselves come from the store.
  if (auto r = replica(ns); !r) return send_reply<std::optional<std::vector<sync::PeerId>>>(a.reply, std::unexpected(r.error()));
  return send_reply(a.reply, store_->get_sync_peers(ns));
}

bool Actor::handle_replica(const NamespaceId& ns, replica_action::RegisterUsefulPeer& a) {
  // Does not ask for an open replica, so a peer can be recorded after the namespace was closed.
  return send_reply(a.reply, store_->register_useful_peer(ns, a.peer));
}

bool Actor::handle_replica(const NamespaceId& ns, replica_action::GetExact& a) {
  if (auto r = replica(ns); !r) return send_reply<std::optional<SignedEntry>>(a.reply, std::unexpected(r.error()));
  return send_reply(a.reply, store_->get_exact(ns, a.author, std::move(a.key), a.include_empty));
}

bool Actor::handle_replica(const NamespaceId& ns, replica_action::GetMany& a) {
  auto r = replica(ns);
  if (!r) {
    // The action has no single reply, so the error goes through the stream, and true is returned
    // because nothing can be said yet about delivery.
    spawn_stream(std::move(a.reply), only_error<SignedEntry>(r.error()));
    return true;
  }
  auto it = store_->get_many(ns, std::move(a.query));
  if (!it) {
    spawn_stream(std::move(a.reply), only_error<SignedEntry>(it.error()));
    return true;
  }
  // Shared for the same reason as the listings' vectors: the source must be copyable. The iterator
  // lives as long as the task that reads from it.
  auto iter = std::make_shared<fs::QueryIterator>(std::move(*it));
  // Unlike the listings, entries are read from the store one by one as the requester takes them,
  // so a large result is never held whole.
  spawn_stream<SignedEntry>(std::move(a.reply), [iter]() { return iter->next(); });
  return true;
}

bool Actor::handle_replica(const NamespaceId& ns, replica_action::DropReplica& a) {
  // A replica that other handles still hold open is refused without taking one of their handles.
  if (auto it = open_.find(ns); it != open_.end() && it->second.handles > 1)
    return send_reply<void>(a.reply, std::unexpected(Error("replica is not closed")));
  // At most one handle is left here. If the namespace was not open at all, this only logs the
  // usual warning and the removal goes ahead.
  close(ns);
  return send_reply(a.reply, store_->remove_replica(ns));
}

bool Actor::handle_replica(const NamespaceId& ns, replica_action::ExportSecretKey& a) {
  auto r = replica(ns);
  if (!r) return send_reply<NamespaceSecret>(a.reply, std::unexpected(r.error()));
  // The secret comes from the open replica's capability and not from the store, so an upgrade has
  // to be merged into the table to be seen here.
  const NamespaceSecret* secret = (*r)->info.capability.secret();
  if (!secret) return send_reply<NamespaceSecret>(a.reply, std::unexpected(Error(sync::ReadOnly())));
  // The reply gets a secret built anew from the bytes, and the replica keeps its own.
  return send_reply<NamespaceSecret>(a.reply, NamespaceSecret::from_bytes(secret->to_bytes().bytes()));
}

bool Actor::handle_replica(const NamespaceId& ns, replica_action::HasNewsForUs& a) {
  auto news = store_->has_news_for_us(ns, a.heads);
  if (!news) return send_reply<std::optional<uint64_t>>(a.reply, std::unexpected(news.error()));
  std::optional<uint64_t> out;
  // There are two layers to unwrap: the store's result, then the optional inside it. No news stays
  // empty instead of becoming 0.
  if (*news) out = static_cast<uint64_t>(**news);
  return send_reply<std::optional<uint64_t>>(a.reply, out);
}

bool Actor::handle_replica(const NamespaceId& ns, replica_action::SetDownloadPolicy& a) {
  // Policies live in the store, so setting one needs no open replica.
  return send_reply(a.reply, store_->set_download_policy(ns, std::move(a.policy)));
}

bool Actor::handle_replica(const NamespaceId& ns, replica_action::GetDownloadPolicy& a) {
  return send_reply(a.reply, store_->get_download_policy(ns));
}

void thread_body(std::unique_ptr<Actor> actor, std::function<void()> on_stopped) {
  // The platform limits thread names to 15 characters, and this one fits.
  pthread_setname_np(pthread_self(), "sync-actor");
  std::exception_ptr failure;
  {
    // The context lives in an inner block, so it and any coroutine left in it are destroyed while
    // the actor they refer to still exists.
    asio::io_context io(1);
    // An exception that escapes the loop is stored instead of being thrown out of `run`, where it
    // would end the process from a detached thread.
    asio::co_spawn(io, actor->run_async(), [&](std::exception_ptr e) { failure = e; });
    // Returns once neither the loop nor a task has work left.
    io.run();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      actor->log(spdlog::level::err, std::string("Sync actor closed with error: ") + e.what());
    } catch (...) {
      actor->log(spdlog::level::err, "Sync actor closed with error: unknown exception");
    }
  }
  // The actor goes first, along with whatever it still owns, so the callback can rely on the store
  // having been released by this thread.
  actor.reset();
  if (on_stopped) on_stopped();
}

}  // namespace

Result<void> start_thread(std::unique_ptr<fs::Store> store, sync::ContentStatusCallback content_status,
                          base::async::Receiver<Action> actions, std::shared_ptr<Metrics> metrics, std::string me,
                          ActorOptions options) {
  // Taken out before the options move into the actor, because the callback has to outlive it.
  auto on_stopped = std::move(options.on_stopped);
  auto actor = std::make_unique<Actor>(std::move(store), std::move(content_status), std::move(actions),
                                       std::move(metrics), me, std::move(options));
  try {
    // Nobody joins the thread: its end is seen through the shutdown reply or through `on_stopped`.
    std::thread(thread_body, std::move(actor), std::move(on_stopped)).detach();
  } catch (const std::system_error& e) {
    // When no thread can be created, the failure becomes an ordinary error with the system's text
    // as its cause.
    return std::unexpected(Error("failed to spawn thread", Error(e.what())));
  }
  return {};
}

}  // namespace pemu::docs::actor::detail
