// The engine stand-in: its actor (documents being synced, their subscribers, the running exchanges), the
// merged event stream of a subscription, and the accepting side of exchanges.
#include "pemu_docs/engine/engine.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include <spdlog/spdlog.h>

#include "base/async/oneshot.hpp"
#include "base/async/select.hpp"
#include "base/async/task_set.hpp"
#include "base/log.hpp"

namespace pemu::docs::engine {

namespace {

namespace async = base::async;

constexpr size_t kInboxCapacity = 64;

Error stopped() { return Error("engine stopped"); }

// The documents being synced; the accepting side reads it from connection tasks.
struct Syncing {
  std::mutex mu;
  std::set<NamespaceId> docs;  // guarded by mu
  bool contains(const NamespaceId& ns) {
    std::lock_guard l(mu);
    return docs.contains(ns);
  }
};

namespace msg {
struct StartSync { NamespaceId ns; std::vector<pemu_base::EndpointAddr> peers; async::OneshotSender<Result<void>> reply; };
struct Leave { NamespaceId ns; bool kill_subscribers = false; async::OneshotSender<Result<void>> reply; };
struct Subscribe { NamespaceId ns; EventSender sender; async::OneshotSender<Result<void>> reply; };
struct SyncDone { NamespaceId ns; SyncEvent event; };
struct Shutdown { async::OneshotSender<Result<void>> reply; };
}  // namespace msg
using ToLive = std::variant<msg::StartSync, msg::Leave, msg::Subscribe, msg::SyncDone, msg::Shutdown>;

SyncEvent sync_event(const pemu_base::PublicKey& peer, SyncOrigin origin, WallClock::time_point started,
                     const sync::SyncOutcome* outcome, std::optional<std::string> error) {
  SyncEvent ev{peer, origin, WallClock::now(), started, SyncDetails{}};
  if (outcome) ev.result = SyncDetails{outcome->entries_received, outcome->entries_sent};
  else ev.result = std::unexpected(error.value_or("failed"));
  return ev;
}

// Tells the engine's actor that an exchange ended; nothing when the actor has gone.
asio::awaitable<void> report(async::WeakSender<ToLive> inbox, NamespaceId ns, SyncEvent event) {
  auto tx = inbox.upgrade();
  if (!tx) co_return;
  ToLive m{msg::SyncDone{ns, std::move(event)}};
  auto sending = tx.send(std::move(m));
  co_await std::move(sending);
}

asio::awaitable<void> dial_and_sync(Endpoint endpoint, actor::SyncHandle sync, NamespaceId ns,
                                    pemu_base::EndpointAddr peer, net::SyncOptions options,
                                    async::WeakSender<ToLive> inbox) {
  const EndpointDialer dialer(endpoint);
  const pemu_base::PublicKey peer_id = peer.id();
  const auto started = WallClock::now();
  auto op = net::connect_and_sync(dialer, sync, ns, std::move(peer), sync.metrics().get(), options);
  auto r = co_await std::move(op);
  SyncEvent ev = r ? sync_event(peer_id, SyncOrigin::connect(SyncReason::DirectJoin), started, &r->outcome, std::nullopt)
                   : sync_event(peer_id, SyncOrigin::connect(SyncReason::DirectJoin), started, nullptr, r.error().debug());
  auto reporting = report(std::move(inbox), ns, std::move(ev));
  co_await std::move(reporting);
}

// The engine's actor: owns the subscribers and the running exchanges; one message at a time.
struct LiveActor {
  LiveActor(async::RuntimeHandle rt, actor::SyncHandle sync) : rt(std::move(rt)), sync(std::move(sync)) {}
  async::RuntimeHandle rt;
  Endpoint endpoint;
  actor::SyncHandle sync;
  net::SyncOptions options;
  std::shared_ptr<spdlog::logger> log;
  std::shared_ptr<Syncing> syncing;
  async::WeakSender<ToLive> self;
  SubscribersMap subscribers;
  std::optional<async::TaskSet> exchanges;

  asio::awaitable<void> run(async::Receiver<ToLive> inbox) {
    exchanges.emplace(rt);
    for (;;) {
      auto m = co_await inbox.recv();
      if (!m) break;
      if (auto* s = std::get_if<msg::Shutdown>(&*m)) {
        co_await stop();
        (void)s->reply.send(Result<void>{});
        co_return;
      }
      co_await handle(*m);
      while (exchanges->try_join_next()) {
      }
    }
    co_await stop();
  }

  asio::awaitable<void> stop() {
    co_await exchanges->shutdown();
    std::set<NamespaceId> docs;
    {
      std::lock_guard l(syncing->mu);
      docs.swap(syncing->docs);
    }
    for (const auto& ns : docs) {
      auto closed = co_await sync.close(ns);
      if (!closed) log->debug("closing {} at shutdown failed: {}", ns.fmt_short(), closed.error().to_string());
    }
    subscribers.clear();
  }

  asio::awaitable<void> handle(ToLive& m) {
    if (auto* s = std::get_if<msg::StartSync>(&m)) {
      auto starting = start_sync(s->ns, std::move(s->peers));
      auto r = co_await std::move(starting);
      (void)s->reply.send(std::move(r));
    } else if (auto* l = std::get_if<msg::Leave>(&m)) {
      auto r = co_await leave(l->ns, l->kill_subscribers);
      (void)l->reply.send(std::move(r));
    } else if (auto* sub = std::get_if<msg::Subscribe>(&m)) {
      subscribers.subscribe(sub->ns, std::move(sub->sender));
      (void)sub->reply.send(Result<void>{});
    } else if (auto* d = std::get_if<msg::SyncDone>(&m)) {
      log->debug("sync with {} of {} finished: {}", d->event.peer.fmt_short().view(), d->ns.fmt_short(),
                 d->event.result ? std::string("ok") : d->event.result.error());
      subscribers.send(d->ns, Event(live_event::SyncFinished{std::move(d->event)}));
    }
  }

  asio::awaitable<Result<void>> start_sync(NamespaceId ns, std::vector<pemu_base::EndpointAddr> peers) {
    if (!syncing->contains(ns)) {
      actor::OpenOpts opts;
      opts.sync = true;
      auto opening = sync.open(ns, std::move(opts));
      auto opened = co_await std::move(opening);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      std::lock_guard l(syncing->mu);
      syncing->docs.insert(ns);
    }
    for (auto& peer : peers) {
      if (peer.id() == endpoint.id()) continue;  // never with ourselves
      exchanges->spawn(dial_and_sync(endpoint, sync, ns, std::move(peer), options, self));
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> leave(NamespaceId ns, bool kill_subscribers) {
    if (kill_subscribers) subscribers.remove(ns);
    bool was_syncing = false;
    {
      std::lock_guard l(syncing->mu);
      was_syncing = syncing->docs.erase(ns) > 0;
    }
    if (was_syncing) {
      auto stopping = sync.set_sync(ns, false);
      auto stopped_syncing = co_await std::move(stopping);
      if (!stopped_syncing) co_return std::unexpected(std::move(stopped_syncing.error()));
      auto closed = co_await sync.close(ns);
      if (!closed) co_return std::unexpected(std::move(closed.error()));
    }
    co_return Result<void>{};
  }

};

Result<LiveEvent> convert(sync::Event ev) {
  if (auto* l = std::get_if<sync::LocalInsert>(&ev)) return live_event::InsertLocal{std::move(l->entry.entry)};
  auto& r = std::get<sync::RemoteInsert>(ev);
  auto from = pemu_base::PublicKey::from_bytes(r.from);
  if (!from) return std::unexpected(Error("remote insert from an invalid peer key"));
  return live_event::InsertRemote{*from, std::move(r.entry.entry), r.remote_content_status};
}

Error lagged_error(uint64_t missed) {
  return Error("subscriber lagged: " + std::to_string(missed) + " events missed");
}

template <class T>
asio::awaitable<Result<T>> ask(async::Sender<ToLive> tx, std::function<ToLive(async::OneshotSender<Result<T>>)> build) {
  auto ends = async::oneshot<Result<T>>();
  ToLive m = build(std::move(ends.first));
  auto sending = tx.send(std::move(m));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(stopped());
  auto got = co_await ends.second.recv();
  if (!got) co_return std::unexpected(stopped());
  co_return std::move(*got);
}

}  // namespace

asio::awaitable<std::optional<Result<LiveEvent>>> EventStream::next() {
  for (;;) {
    auto got = co_await async::select(async::when(!replica_ended_, async::recv(replica_)), async::recv(live_));
    if (got.index() == 0) {
      auto& ev = std::get<0>(got);
      if (!ev) {
        replica_ended_ = true;
        continue;
      }
      if (auto* lagged = std::get_if<sync::Lagged>(&*ev))
        co_return Result<LiveEvent>(std::unexpected(lagged_error(lagged->missed)));
      co_return convert(std::move(*ev));
    }
    auto& live = std::get<1>(got);
    if (!live) co_return std::nullopt;
    if (auto* lagged = std::get_if<LiveLagged>(&*live))
      co_return Result<LiveEvent>(std::unexpected(lagged_error(lagged->missed)));
    co_return Result<LiveEvent>(to_live_event(std::get<Event>(std::move(*live))));
  }
}

struct Engine::Inner {
  async::RuntimeHandle rt;
  Endpoint endpoint;
  blobs::api::Blobs blobs;
  actor::SyncHandle sync;
  std::shared_ptr<DefaultAuthor> default_author;
  EngineOptions options;
  std::shared_ptr<spdlog::logger> log;
  std::shared_ptr<Syncing> syncing;
  async::Sender<ToLive> inbox;
  async::JoinHandle<> live_task;
  std::atomic<bool> stopped{false};
};

Engine::~Engine() = default;

asio::awaitable<Result<std::shared_ptr<Engine>>> Engine::spawn(async::RuntimeHandle rt, Endpoint endpoint,
                                                             blobs::api::Blobs blobs,
                                                             std::unique_ptr<store::fs::Store> store,
                                                             DefaultAuthorStorage author_storage,
                                                             EngineOptions options) {
  auto log = options.log ? options.log : base::log::logger("pemu_docs::engine");
  // Whether a content is here: the whole blob or nothing, as far as this stand-in tells.
  auto content_status = std::make_shared<const std::function<asio::awaitable<ContentStatus>(const Hash&)>>(
      [blobs](const Hash& hash) -> asio::awaitable<ContentStatus> {
        auto has = co_await blobs.has(hash);
        co_return has && *has ? ContentStatus::Complete : ContentStatus::Missing;
      });
  auto sync = actor::SyncHandle::spawn(std::move(store), std::move(content_status),
                                       std::string(endpoint.id().fmt_short().view()), options.actor);
  if (!sync) co_return std::unexpected(std::move(sync.error()));
  auto loading = DefaultAuthor::load(std::move(author_storage), *sync);
  auto author = co_await std::move(loading);
  if (!author) {
    co_await sync->shutdown();
    co_return std::unexpected(std::move(author.error()));
  }
  auto [tx, rx] = async::channel<ToLive>(kInboxCapacity);
  auto syncing = std::make_shared<Syncing>();
  auto live = std::make_unique<LiveActor>(rt, *sync);
  live->endpoint = endpoint;
  live->options = options.sync;
  live->log = log;
  live->syncing = syncing;
  live->self = tx.downgrade();
  auto body = [](std::unique_ptr<LiveActor> a, async::Receiver<ToLive> inbox) -> asio::awaitable<void> {
    auto running = a->run(std::move(inbox));
    co_await std::move(running);
  }(std::move(live), std::move(rx));
  auto task = rt.spawn(std::move(body));
  auto inner = std::shared_ptr<Inner>(new Inner{rt, std::move(endpoint), std::move(blobs), std::move(*sync),
                                             std::move(*author), std::move(options), log, std::move(syncing),
                                             std::move(tx), std::move(task)});
  co_return std::make_shared<Engine>(std::move(inner));
}

const blobs::api::Blobs& Engine::blobs() const { return inner_->blobs; }
const actor::SyncHandle& Engine::sync() const { return inner_->sync; }
const Endpoint& Engine::endpoint() const { return inner_->endpoint; }
DefaultAuthor& Engine::default_author() const { return *inner_->default_author; }

asio::awaitable<Result<void>> Engine::start_sync(NamespaceId ns, std::vector<pemu_base::EndpointAddr> peers) const {
  std::function<ToLive(async::OneshotSender<Result<void>>)> build =
      [ns, peers = std::move(peers)](async::OneshotSender<Result<void>> r) mutable {
        return ToLive(msg::StartSync{ns, std::move(peers), std::move(r)});
      };
  return ask<void>(inner_->inbox, std::move(build));
}

asio::awaitable<Result<void>> Engine::leave(NamespaceId ns, bool kill_subscribers) const {
  std::function<ToLive(async::OneshotSender<Result<void>>)> build = [ns, kill_subscribers](auto r) {
    return ToLive(msg::Leave{ns, kill_subscribers, std::move(r)});
  };
  return ask<void>(inner_->inbox, std::move(build));
}

asio::awaitable<Result<EventStream>> Engine::subscribe(NamespaceId ns) const {
  auto inner = inner_;
  auto [replica_tx, replica_rx] = async::channel<sync::Event>(kSubscribeChannelCap);
  auto registering = inner->sync.subscribe(ns, std::move(replica_tx));
  auto registered = co_await std::move(registering);
  if (!registered) co_return std::unexpected(std::move(registered.error()));
  auto [live_tx, live_rx] = async::channel<SubscriberItem>(kSubscriberChannelCap);
  std::function<ToLive(async::OneshotSender<Result<void>>)> build =
      [ns, tx = std::move(live_tx)](async::OneshotSender<Result<void>> r) mutable {
        return ToLive(msg::Subscribe{ns, std::move(tx), std::move(r)});
      };
  auto asking = ask<void>(inner->inbox, std::move(build));
  auto asked = co_await std::move(asking);
  if (!asked) co_return std::unexpected(std::move(asked.error()));
  co_return EventStream(std::move(replica_rx), std::move(live_rx));
}

asio::awaitable<std::expected<void, AcceptError>> Engine::handle_connection(Connection conn) const {
  auto inner = inner_;
  auto syncing = inner->syncing;
  net::AcceptCallback accept = [syncing](NamespaceId ns, pemu_base::PublicKey) -> asio::awaitable<net::AcceptOutcome> {
    co_return syncing->contains(ns) ? net::AcceptOutcome::allow() : net::AcceptOutcome::reject(net::AbortReason::NotFound);
  };
  const pemu_base::PublicKey peer = conn.remote_id();
  const auto started = WallClock::now();
  auto op = net::handle_connection(inner->sync, std::move(conn), std::move(accept), inner->sync.metrics().get(),
                                   inner->options.sync);
  auto r = co_await std::move(op);
  if (r) {
    auto done = report(inner->inbox.downgrade(), r->namespace_id,
                       sync_event(peer, SyncOrigin::accept(), started, &r->outcome, std::nullopt));
    co_await std::move(done);
    co_return std::expected<void, AcceptError>{};
  }
  co_return std::unexpected(AcceptError(AcceptError::User, Error(r.error().debug())));
}

bool Engine::is_stopped() const { return inner_->stopped.load(); }

asio::awaitable<Result<actor::ShutdownOutcome>> Engine::shutdown() const {
  auto inner = inner_;
  if (inner->stopped.exchange(true)) co_return std::unexpected(stopped());
  std::function<ToLive(async::OneshotSender<Result<void>>)> build = [](async::OneshotSender<Result<void>> r) {
    return ToLive(msg::Shutdown{std::move(r)});
  };
  auto asking = ask<void>(inner->inbox, std::move(build));
  (void)co_await std::move(asking);
  if (!inner->live_task.is_finished()) (void)co_await inner->live_task.join();
  co_return co_await inner->sync.shutdown();
}

}  // namespace pemu::docs::engine
