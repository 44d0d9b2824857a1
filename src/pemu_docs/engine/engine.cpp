// The engine's handle: start-up (document store thread, live actor, default author), the requests it sends to
// the live actor, and the merged event stream of a subscription.
#include "pemu_docs/engine/engine.hpp"

#include <atomic>

#include <spdlog/spdlog.h>

#include "base/async/oneshot.hpp"
#include "base/async/select.hpp"
#include "base/log.hpp"
#include "pemu_docs/engine/live.hpp"

namespace pemu::docs::engine {

namespace {

namespace async = base::async;

// One text for a closed inbox, an unanswered request and a repeated shutdown, so callers need not
// tell these cases apart.
Error stopped() { return Error("engine stopped"); }

// A remote insert reports the content's status here, not the one its sender reported.
asio::awaitable<Result<LiveEvent>> convert(sync::Event ev, const sync::ContentStatusCallback& content_status) {
  // A local insert carries no content status, so the callback is not asked.
  if (auto* l = std::get_if<sync::LocalInsert>(&ev)) co_return live_event::InsertLocal{std::move(l->entry.entry)};
  auto& r = std::get<sync::RemoteInsert>(ev);
  // Missing is also the answer when no callback is set.
  ContentStatus here = ContentStatus::Missing;
  if (content_status) {
    auto asking = (*content_status)(r.entry.content_hash());
    here = co_await std::move(asking);
  }
  // The peer arrives as raw bytes and may not form a valid key. That yields an error item, not the
  // end of the stream: the caller can go on calling next().
  auto from = pemu_base::PublicKey::from_bytes(r.from);
  if (!from) co_return std::unexpected(Error("remote insert from an invalid peer key"));
  co_return live_event::InsertRemote{*from, std::move(r.entry.entry), here};
}

Error lagged_error(uint64_t missed) {
  return Error("subscriber lagged: " + std::to_string(missed) + " events missed");
}

// Sends one request to the live actor and waits for its answer; a gone actor answers "engine stopped" at once.
template <class T, class Build>
asio::awaitable<Result<T>> ask(LiveSender tx, Build build) {
  // The answer has two layers: an empty `got` means the actor went away without replying, while a
  // Result inside it is the actor's own success or failure. `tx` and `build` are taken by value,
  // so the coroutine owns them while it waits.
  auto ends = async::oneshot<Result<T>>();
  ToLiveActor m = build(std::move(ends.first));
  auto sending = tx.send(std::move(m));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(stopped());
  auto got = co_await ends.second.recv();
  if (!got) co_return std::unexpected(stopped());
  co_return std::move(*got);
}

// Turns every outcome into a status, so a blob store error never becomes an event error: it is
// logged and reported as Missing.
ContentStatus status_of(const blobs::api::Store::Result<blobs::api::proto::BlobStatus>& r) {
  namespace proto = blobs::api::proto;
  if (!r) {
    base::log::logger("pemu_docs::engine")->warn("Error while checking entry status: {}", r.error().message());
    return ContentStatus::Missing;
  }
  if (std::holds_alternative<proto::BlobStatus::Complete>(r->status)) return ContentStatus::Complete;
  if (std::holds_alternative<proto::BlobStatus::Partial>(r->status)) return ContentStatus::Incomplete;
  return ContentStatus::Missing;
}

asio::awaitable<Result<void>> run_actor_task(LiveActorBox actor, std::shared_ptr<spdlog::logger> log) {
  auto running = run_live_actor(std::move(actor));
  auto r = co_await std::move(running);
  // The log line is where a failure of the actor shows. The result is returned as well, but the
  // one place here that joins the task, the failure path of spawn, discards it.
  if (!r) log->error("sync actor failed: {}", r.error().to_string());
  co_return r;
}

}  // namespace

asio::awaitable<std::optional<Result<LiveEvent>>> EventStream::next() {
  for (;;) {
    // The replica arm is switched off once its channel has closed. A closed channel would
    // otherwise be ready in every round, and the loop would spin without reaching the live arm.
    auto selecting = async::select(async::when(!replica_ended_, async::recv(replica_)), async::recv(live_));
    auto got = co_await std::move(selecting);
    if (got.index() == 0) {
      auto& ev = std::get<0>(got);
      if (!ev) {
        // The end of the replica channel does not end the stream; the loop goes back to wait on
        // the live channel alone.
        replica_ended_ = true;
        continue;
      }
      // Lost events are reported as an error item in place of the missing ones, and the stream
      // stays usable afterwards.
      if (auto* lagged = std::get_if<sync::Lagged>(&*ev))
        co_return Result<LiveEvent>(std::unexpected(lagged_error(lagged->missed)));
      auto converting = convert(std::move(*ev), content_status_);
      co_return co_await std::move(converting);
    }
    auto& live = std::get<1>(got);
    // The live channel alone decides the end: once it closes, nullopt is returned whether or not
    // the replica channel is still open.
    if (!live) co_return std::nullopt;
    if (auto* lagged = std::get_if<LiveLagged>(&*live))
      co_return Result<LiveEvent>(std::unexpected(lagged_error(lagged->missed)));
    co_return Result<LiveEvent>(to_live_event(std::get<Event>(std::move(*live))));
  }
}

// The state is shared, and the coroutines below that need it across a suspension copy the pointer
// first, so it outlives an Engine destroyed meanwhile. Members are destroyed in reverse order, so
// the two task handles abort before the inbox, the store handle and the blob client go.
struct Engine::Inner {
  async::RuntimeHandle rt;
  pemu_gossip::net::GossipNet net;
  blobs::api::Blobs blobs;
  actor::SyncHandle sync;
  std::shared_ptr<DefaultAuthor> default_author;
  std::shared_ptr<spdlog::logger> log;
  LiveSender inbox;
  sync::ContentStatusCallback content_status;
  // Dropping the last handle aborts the live actor and the protect task.
  async::AbortOnDropHandle<Result<void>> live_task;
  async::AbortOnDropHandle<void> protect_task;
  // Set by the first shutdown() and never cleared, even if that shutdown fails.
  std::atomic<bool> stopped{false};
};

Engine::~Engine() = default;

asio::awaitable<Result<std::shared_ptr<Engine>>> Engine::spawn(EngineParts parts) {
  auto log = parts.options.log ? parts.options.log : base::log::logger("pemu_docs::engine");
  // Each call asks the blob store with its own copy of the client, so calls are independent.
  sync::ContentStatusCallback content_status =
      std::make_shared<const std::function<asio::awaitable<ContentStatus>(const Hash&)>>(
          [store = parts.blobs.store()](const Hash& hash) -> asio::awaitable<ContentStatus> {
            auto client = store;
            auto asking = client.blob_status(blobs::api::proto::BlobStatusRequest{hash});
            auto r = co_await std::move(asking);
            co_return status_of(r);
          });
  // The callback is copied here, not moved, because the Inner built at the end takes it too.
  auto sync = actor::SyncHandle::spawn(std::move(parts.store), content_status,
                                       std::string(parts.net.me.fmt_short().view()), parts.options.actor);
  if (!sync) co_return std::unexpected(std::move(sync.error()));
  // Wrapped at once, so an early return aborts the task without further clean-up.
  auto protect_task = async::AbortOnDropHandle<void>(parts.rt.spawn(run_protect_task(std::move(parts.protect), *sync)));
  // The live actor gets the receiving end and also a copy of `tx`, so both the engine and the
  // actor itself can queue messages.
  auto [tx, rx] = async::channel<ToLiveActor>(kLiveInboxCapacity);
  // `parts.net` and the sync handle are copied into the actor's parts, since Inner still needs
  // them below; the gossip client and the downloader are moved, as nothing later uses them.
  auto actor = make_live_actor(LiveActorParts{parts.rt, *sync, parts.net, std::move(parts.gossip),
                                              parts.blobs.store(), std::move(parts.downloader), parts.options.sync,
                                              parts.options.gossip, parts.options.replica_events_capacity},
                               std::move(rx), tx);
  // Kept as a plain handle until start-up has succeeded: the failure path must join it after a
  // polite shutdown, where an abort-on-drop handle would cut it off.
  auto task = parts.rt.spawn(run_actor_task(std::move(actor), log));
  // Loading asks the document store for the author, or imports a new one, so it can only run once
  // the store's thread is up.
  auto loading = DefaultAuthor::load(std::move(parts.author_storage), *sync);
  auto author = co_await std::move(loading);
  if (!author) {
    // Nothing may stay running: the live actor stops, and with it the document store's thread.
    auto ends = async::oneshot<std::monostate>();
    auto sending = tx.send(ToLiveActor(to_live::Shutdown{std::move(ends.first)}));
    // The reply is awaited only if the request was queued. The join that follows runs in either
    // case and returns when the actor's task has fully ended.
    if (co_await std::move(sending)) (void)co_await ends.second.recv();
    (void)co_await task.join();
    // The protect task is aborted as its handle goes.
    co_return std::unexpected(std::move(author.error()));
  }
  // The values are given in the order of Inner's members, so a new member must be added at the
  // same position in both places. `stopped` is left out and keeps its initial false.
  auto inner = std::shared_ptr<Inner>(new Inner{
      parts.rt, std::move(parts.net), std::move(parts.blobs), std::move(*sync), std::move(*author), log, std::move(tx),
      std::move(content_status), async::AbortOnDropHandle<Result<void>>(std::move(task)), std::move(protect_task)});
  co_return std::make_shared<Engine>(std::move(inner));
}

asio::awaitable<Result<std::shared_ptr<Engine>>> Engine::spawn(
    async::RuntimeHandle rt, Endpoint endpoint, pemu_gossip::api::GossipApi gossip, blobs::api::Blobs blobs,
    std::unique_ptr<store::fs::Store> store, DefaultAuthorStorage author_storage, EngineOptions options,
    std::optional<ProtectCallbackHandler> protect) {
  // Checked before anything is started, so this failure leaves nothing to undo.
  if (endpoint.is_closed()) co_return std::unexpected(Error("endpoint closed"));
  auto net = pemu_gossip::net::GossipNet::from_endpoint(endpoint);
  // Must come before `net` and `blobs` are moved into the parts below, since it reads both.
  auto downloader = blobs::api::downloader::store_downloader(blobs.store(), net.dialer, rt);
  auto spawning =
      spawn(EngineParts{rt, std::move(net), std::move(gossip), std::move(blobs), std::move(downloader),
                        std::move(store), std::move(author_storage), std::move(options), std::move(protect)});
  co_return co_await std::move(spawning);
}

const blobs::api::Blobs& Engine::blobs() const { return inner_->blobs; }
const actor::SyncHandle& Engine::sync() const { return inner_->sync; }
const sync::ContentStatusCallback& Engine::content_status() const { return inner_->content_status; }
const pemu_base::PublicKey& Engine::id() const { return inner_->net.me; }
pemu_base::EndpointAddr Engine::addr() const {
  return inner_->net.own_addr ? inner_->net.own_addr->current() : pemu_base::EndpointAddr(inner_->net.me);
}
DefaultAuthor& Engine::default_author() const { return *inner_->default_author; }

asio::awaitable<Result<void>> Engine::start_sync(NamespaceId ns, std::vector<pemu_base::EndpointAddr> peers) const {
  // Mutable so that the captured peers can be moved into the message; the lambda is therefore good
  // for one call, which is all ask() makes.
  auto build = [ns, peers = std::move(peers)](async::OneshotSender<Result<void>> r) mutable {
    return ToLiveActor(to_live::StartSync{ns, std::move(peers), std::move(r)});
  };
  // The inbox sender is copied into the coroutine of ask(), so the awaitable returned here does
  // not refer to the engine.
  return ask<void>(inner_->inbox, std::move(build));
}

asio::awaitable<Result<void>> Engine::leave(NamespaceId ns, bool kill_subscribers) const {
  auto build = [ns, kill_subscribers](async::OneshotSender<Result<void>> r) {
    return ToLiveActor(to_live::Leave{ns, kill_subscribers, std::move(r)});
  };
  return ask<void>(inner_->inbox, std::move(build));
}

asio::awaitable<Result<EventStream>> Engine::subscribe(NamespaceId ns) const {
  auto inner = inner_;
  // The replica's events are registered first and the live actor's second. If the second step
  // fails, this receiver is dropped with the return and the caller gets no half-built stream.
  auto [replica_tx, replica_rx] = async::channel<sync::Event>(kSubscribeChannelCap);
  auto registering = inner->sync.subscribe(ns, std::move(replica_tx));
  auto registered = co_await std::move(registering);
  if (!registered) co_return std::unexpected(std::move(registered.error()));
  auto [live_tx, live_rx] = async::channel<SubscriberItem>(kSubscriberChannelCap);
  auto build = [ns, tx = std::move(live_tx)](async::OneshotSender<Result<void>> r) mutable {
    return ToLiveActor(to_live::Subscribe{ns, std::move(tx), std::move(r)});
  };
  auto asking = ask<void>(inner->inbox, std::move(build));
  auto asked = co_await std::move(asking);
  if (!asked) co_return std::unexpected(std::move(asked.error()));
  co_return EventStream(std::move(replica_rx), std::move(live_rx), inner->content_status);
}

asio::awaitable<std::expected<void, AcceptError>> Engine::handle_connection(Connection conn) const {
  auto inner = inner_;
  // The message has no reply channel, so success says only that the connection was queued, not how
  // its exchange went.
  auto sending = inner->inbox.send(ToLiveActor(to_live::HandleConnection{std::move(conn)}));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(AcceptError(AcceptError::User, stopped()));
  co_return std::expected<void, AcceptError>{};
}

// Turns true as shutdown() begins, so the live actor may still be finishing its work.
bool Engine::is_stopped() const { return inner_->stopped.load(); }

asio::awaitable<Result<void>> Engine::shutdown() const {
  auto inner = inner_;
  // The exchange lets exactly one caller through, even when several shut down at the same time;
  // the others fail here without sending anything.
  if (inner->stopped.exchange(true)) co_return std::unexpected(stopped());
  auto ends = async::oneshot<std::monostate>();
  auto sending = inner->inbox.send(ToLiveActor(to_live::Shutdown{std::move(ends.first)}));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(stopped());
  // The first caller waits for the actor's reply, so success means the actor has answered the
  // request and not merely received it.
  auto replied = co_await ends.second.recv();
  if (!replied) co_return std::unexpected(stopped());
  co_return Result<void>{};
}

}  // namespace pemu::docs::engine
