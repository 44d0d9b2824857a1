// The documents request actor: its loop, the dispatch by kind with reply delivery, every handler, and the
// forwarding task of a subscription.
#include "pemu_docs/api/actor.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "pemu_blobs/api/blobs.hpp"
#include "pemu_docs/engine/engine.hpp"

namespace pemu::docs::api {

namespace {

namespace async = base::async;

// Wraps a handler's error as a failed reply of response type `T`. The error goes through
// `serializable`, the same conversion that `send_error` applies to the items of a stream.
template <class T>
Result<T> failed(Error e) {
  return std::unexpected(serializable(e));
}

// Carries out requests strictly one after another: `run` receives a message, `dispatch` sends it
// to the `handle` or `stream` overload of its request type, and the next message is taken when
// that call has finished. Two requests therefore do not interleave inside this class, but a slow
// one delays those queued behind it. Subscriptions are the exception, since their forwarding runs
// in a task of its own.
class Actor {
 public:
  Actor(async::RuntimeHandle rt, std::shared_ptr<engine::Engine> engine, std::shared_ptr<spdlog::logger> log)
      : rt_(std::move(rt)), engine_(std::move(engine)), log_(std::move(log)) {}

  // Ends when `recv` yields no message. A failed request does not end the loop, because its error
  // travels back to the caller as the reply.
  asio::awaitable<void> run(async::Receiver<DocsMessage> rx) {
    for (;;) {
      auto message = co_await rx.recv();
      if (!message) break;
      // The level is tested first so that the prefix and the debug text of the request are not
      // built when trace logging is off.
      if (log_->should_log(spdlog::level::trace))
        log_->trace("{}handle rpc request: {}", span_prefix(*message), debug(*message));
      // The message is moved into the parameter of `dispatch`, so the request and its reply end
      // live in that coroutine's frame until the request is done.
      auto op = std::visit([this](auto& m) { return dispatch(std::move(m)); }, *message);
      co_await std::move(op);
    }
    // Gives up this reference to the engine as soon as the loop ends. `sync()` and the handlers
    // dereference `engine_`, so nothing may be dispatched after this point.
    engine_.reset();
  }

 private:
  // The span as a log prefix: "abc" gives "abc: ", and an empty span gives an empty string, so the
  // log line then starts without a stray colon.
  static std::string span_prefix(const DocsMessage& m) {
    return std::visit([](const auto& x) { return x.span.empty() ? std::string() : x.span + ": "; }, m);
  }

  // Chooses the path at compile time from `Req::kStreamed`. A streamed request hands its reply end
  // on to `stream`, which may keep it beyond this call; any other request is answered here with
  // the one result of its `handle` overload.
  template <class Req>
  asio::awaitable<void> dispatch(Message<Req> m) {
    if constexpr (Req::kStreamed) {
      auto op = stream(std::move(m.request), std::move(m.reply));
      co_await std::move(op);
    } else {
      auto op = handle(std::move(m.request));
      ReplyItem<Req> reply = co_await std::move(op);
      // Every failed reply passes the conversion here, so a handler that returned a plain `Error`
      // without `failed` would still have it converted.
      if (!reply) reply = std::unexpected(serializable(reply.error()));
      // A send fails when the caller no longer waits. What the handler did stays done; the lost
      // answer is just logged.
      auto sent = m.reply.send(std::move(reply));
      if (!sent) log_->error("{}Failed to send {} response: channel closed", m.span.empty() ? "" : m.span + ": ", Req::kName);
    }
  }

  const actor::SyncHandle& sync() const { return engine_->sync(); }

  // ---- streamed requests handed to the document store's thread ----

  template <class T>
  static void send_error(async::Sender<Result<T>>& reply, const Error& e) {
    (void)reply.try_send(Result<T>(std::unexpected(serializable(e))));
  }

  // Lets the document store's thread write the items straight into the caller's stream. `queue`
  // hands the request to that thread with the reply end; waiting here covers the handing over, and
  // a refusal becomes an error item. `queue` is taken by value so that its captures stay alive in
  // this frame while the operation it returned is awaited.
  template <class T, class Queue>
  asio::awaitable<void> to_thread(async::Sender<Result<T>> reply, Queue queue) {
    auto op = queue(reply);
    auto queued = co_await std::move(op);
    // The thread holds its own end; ours goes when this returns. A full stream refuses the error item, which is
    // then lost like any undeliverable item.
    if (!queued) send_error(reply, queued.error());
  }

  // The handle is copied into the lambda, so the queued call does not depend on a reference into
  // the engine.
  asio::awaitable<void> stream(ListRequest, async::Sender<Result<ListResponse>> reply) {
    auto s = sync();
    auto op = to_thread(std::move(reply), [s](const async::Sender<Result<ListResponse>>& r) { return s.list_replicas(r); });
    co_await std::move(op);
  }
  // The lambda owns the whole request, because `get_many` is called with its query after this
  // function's parameter has been moved from.
  asio::awaitable<void> stream(GetManyRequest req, async::Sender<Result<SignedEntry>> reply) {
    auto s = sync();
    auto op = to_thread(std::move(reply), [s, req = std::move(req)](const async::Sender<Result<SignedEntry>>& r) {
      return s.get_many(req.doc_id, req.query, r);
    });
    co_await std::move(op);
  }
  asio::awaitable<void> stream(AuthorListRequest, async::Sender<Result<AuthorListResponse>> reply) {
    auto s = sync();
    auto op = to_thread(std::move(reply), [s](const async::Sender<Result<AuthorListResponse>>& r) {
      return s.list_authors(r);
    });
    co_await std::move(op);
  }

  // Subscribe: the engine's event stream, forwarded by a task of its own.
  asio::awaitable<void> stream(SubscribeRequest req, async::Sender<Result<SubscribeResponse>> reply) {
    auto op = engine_->subscribe(req.doc_id);
    // Awaited inside the actor's loop, so the subscription exists before the next request is
    // handled, and a change made by a later request comes after it.
    auto events = co_await std::move(op);
    if (!events) {
      send_error(reply, events.error());
      co_return;
    }
    // The task owns the events and the reply end and uses nothing of the actor, which is why
    // `forward` is static and may outlive it.
    rt_.spawn(forward(std::move(*events), std::move(reply)));
  }

  // Ends when the subscriber's end closes, when the events end, or when a send fails; a slow subscriber holds
  // back this task only.
  static asio::awaitable<void> forward(engine::EventStream events, async::Sender<Result<SubscribeResponse>> reply) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      auto next = events.next();
      auto closed = reply.closed();
      // Waiting for the close as well as for the next event lets the task end when the subscriber
      // leaves a quiet document; with the events alone it would notice at the next send at the
      // earliest.
      auto race = std::move(next) || std::move(closed);
      auto got = co_await std::move(race);
      if (got.index() == 1) co_return;  // the subscriber has gone
      auto& item = std::get<0>(got);
      if (!item) co_return;  // the events have ended
      // An error among the events is passed on as an item and the loop goes on; the end of the
      // stream is the empty `item` tested above.
      Result<SubscribeResponse> value = *item ? Result<SubscribeResponse>(SubscribeResponse{std::move(**item)})
                                              : Result<SubscribeResponse>(std::unexpected(serializable(item->error())));
      auto sending = reply.send(std::move(value));
      auto sent = co_await std::move(sending);
      if (!sent) co_return;
    }
  }

  // ---- single replies ----

  asio::awaitable<Result<OpenResponse>> handle(OpenRequest req) {
    // Default options: the open does not ask for sync and adds no subscriber.
    auto op = sync().open(req.doc_id, actor::OpenOpts{});
    auto r = co_await std::move(op);
    if (!r) co_return failed<OpenResponse>(r.error());
    co_return OpenResponse{};
  }

  asio::awaitable<Result<CloseResponse>> handle(CloseRequest req) {
    log_->debug("close req received");
    auto op = sync().close(req.doc_id);
    auto r = co_await std::move(op);
    if (!r) co_return failed<CloseResponse>(r.error());
    log_->debug("close req handled");
    co_return CloseResponse{};
  }

  asio::awaitable<Result<StatusResponse>> handle(StatusRequest req) {
    auto op = sync().get_state(req.doc_id);
    auto r = co_await std::move(op);
    if (!r) co_return failed<StatusResponse>(r.error());
    co_return StatusResponse{*r};
  }

  // Generates a new namespace secret, stores it as a capability and opens the replica. The caller
  // is left with one open handle, which a single `CloseRequest` gives back.
  asio::awaitable<Result<CreateResponse>> handle(CreateRequest) {
    auto secret = NamespaceSecret::generate();
    if (!secret) co_return failed<CreateResponse>(Error(secret.error()));
    // Read before the secret is moved into the capability, since the id is needed again for the
    // open and the reply.
    const NamespaceId id = secret->id();
    auto importing = sync().import_namespace(Capability(std::move(*secret)));
    auto imported = co_await std::move(importing);
    if (!imported) co_return failed<CreateResponse>(imported.error());
    auto opening = sync().open(id, actor::OpenOpts{});
    auto opened = co_await std::move(opening);
    if (!opened) co_return failed<CreateResponse>(opened.error());
    co_return CreateResponse{id};
  }

  // Leaves first and drops second, because the store refuses to drop a replica that is still open.
  // If another handle holds it open, the drop fails with "replica is not closed", and the leave is
  // not undone.
  asio::awaitable<Result<DropResponse>> handle(DropRequest req) {
    auto leaving = engine_->leave(req.doc_id, true);
    auto left = co_await std::move(leaving);
    if (!left) co_return failed<DropResponse>(left.error());
    auto dropping = sync().drop_replica(req.doc_id);
    auto dropped = co_await std::move(dropping);
    if (!dropped) co_return failed<DropResponse>(dropped.error());
    co_return DropResponse{};
  }

  // Like a create, but with the caller's capability, which may grant reading only. The id for the
  // open and the reply is the one the store returns.
  asio::awaitable<Result<ImportResponse>> handle(ImportRequest req) {
    auto importing = sync().import_namespace(std::move(req.capability));
    auto id = co_await std::move(importing);
    if (!id) co_return failed<ImportResponse>(id.error());
    auto opening = sync().open(*id, actor::OpenOpts{});
    auto opened = co_await std::move(opening);
    if (!opened) co_return failed<ImportResponse>(opened.error());
    co_return ImportResponse{*id};
  }

  // Adds the value to the blob store, inserts an entry with its hash and length, then reads that
  // entry back so the reply shows it as stored. A failed insert leaves the added blob in place but
  // without its temporary tag.
  asio::awaitable<Result<SetResponse>> handle(SetRequest req) {
    // Taken before the value is moved into the blob store; a 12-byte value must be recorded with
    // length 12.
    const uint64_t len = req.value.size();
    auto adding = engine_->blobs().add_bytes(std::move(req.value));
    auto tagging = std::move(adding).temp_tag();
    auto tag = co_await std::move(tagging);
    if (!tag) co_return failed<SetResponse>(Error(tag.error()));
    // Protects the new blob until the entry has been read back, or until the insert failed.
    std::optional<blobs::TempTag> held(std::move(*tag));
    std::vector<uint8_t> key(req.key.span().begin(), req.key.span().end());
    // `key` is passed without a move here because the read below needs it again.
    auto inserting = sync().insert_local(req.doc_id, req.author_id, key, held->hash(), len);
    auto inserted = co_await std::move(inserting);
    if (!inserted) co_return failed<SetResponse>(inserted.error());
    auto reading = sync().get_exact(req.doc_id, req.author_id, std::move(key), false);
    auto entry = co_await std::move(reading);
    held.reset();
    if (!entry) co_return failed<SetResponse>(entry.error());
    // The read succeeded but found no entry. The reply type has to carry one, so this becomes an
    // error.
    if (!*entry) co_return failed<SetResponse>(Error("failed to get entry after insertion"));
    co_return SetResponse{std::move(**entry)};
  }

  // Inserts an entry from the caller's hash and size without touching the blob store, so neither
  // is compared with any content here.
  asio::awaitable<Result<SetHashResponse>> handle(SetHashRequest req) {
    std::vector<uint8_t> key(req.key.span().begin(), req.key.span().end());
    auto op = sync().insert_local(req.doc_id, req.author_id, std::move(key), req.hash, req.size);
    auto r = co_await std::move(op);
    if (!r) co_return failed<SetHashResponse>(r.error());
    co_return SetHashResponse{};
  }

  // A missing entry is a successful reply with an empty `entry`, not an error.
  asio::awaitable<Result<GetExactResponse>> handle(GetExactRequest req) {
    std::vector<uint8_t> key(req.key.span().begin(), req.key.span().end());
    auto op = sync().get_exact(req.doc_id, req.author, std::move(key), req.include_empty);
    auto r = co_await std::move(op);
    if (!r) co_return failed<GetExactResponse>(r.error());
    co_return GetExactResponse{std::move(*r)};
  }

  // Removes the author's entries whose key starts with the prefix and replies with their number:
  // "record/" covers "record/1" and "record/2" and gives 2.
  asio::awaitable<Result<DelResponse>> handle(DelRequest req) {
    std::vector<uint8_t> prefix(req.prefix.span().begin(), req.prefix.span().end());
    auto op = sync().delete_prefix(req.doc_id, req.author_id, std::move(prefix));
    auto r = co_await std::move(op);
    if (!r) co_return failed<DelResponse>(r.error());
    co_return DelResponse{*r};
  }

  asio::awaitable<Result<StartSyncResponse>> handle(StartSyncRequest req) {
    auto op = engine_->start_sync(req.doc_id, std::move(req.peers));
    auto r = co_await std::move(op);
    if (!r) co_return failed<StartSyncResponse>(r.error());
    co_return StartSyncResponse{};
  }

  asio::awaitable<Result<LeaveResponse>> handle(LeaveRequest req) {
    auto op = engine_->leave(req.doc_id, false);
    auto r = co_await std::move(op);
    if (!r) co_return failed<LeaveResponse>(r.error());
    co_return LeaveResponse{};
  }

  // Builds a ticket from a capability and this node's address, filtered by the caller's options.
  // The secret is exported before sync starts, so a write share of a document held for reading
  // fails without starting it.
  asio::awaitable<Result<ShareResponse>> handle(ShareRequest req) {
    pemu_base::EndpointAddr me = req.addr_options.apply(engine_->addr());
    std::optional<Capability> capability;
    if (req.mode == ShareMode::Write) {
      auto op = sync().export_secret_key(req.doc_id);
      auto secret = co_await std::move(op);
      if (!secret) co_return failed<ShareResponse>(secret.error());
      capability.emplace(std::move(*secret));
    } else {
      // A capability made from the id alone grants reading.
      capability.emplace(req.doc_id);
    }
    // No peers are named: this starts sync on our side, so that the document is taking part before
    // the ticket that points here is handed out.
    auto op = engine_->start_sync(req.doc_id, {});
    auto started = co_await std::move(op);
    if (!started) co_return failed<ShareResponse>(started.error());  // the secret is wiped with `capability`
    co_return ShareResponse{DocTicket{std::move(*capability), {std::move(me)}}};
  }

  asio::awaitable<Result<GetDownloadPolicyResponse>> handle(GetDownloadPolicyRequest req) {
    auto op = sync().get_download_policy(req.doc_id);
    auto r = co_await std::move(op);
    if (!r) co_return failed<GetDownloadPolicyResponse>(r.error());
    co_return GetDownloadPolicyResponse{std::move(*r)};
  }

  asio::awaitable<Result<SetDownloadPolicyResponse>> handle(SetDownloadPolicyRequest req) {
    auto op = sync().set_download_policy(req.doc_id, std::move(req.policy));
    auto r = co_await std::move(op);
    if (!r) co_return failed<SetDownloadPolicyResponse>(r.error());
    co_return SetDownloadPolicyResponse{};
  }

  // The peers are optional in the reply: a document without recorded peers gives an empty value,
  // not an error.
  asio::awaitable<Result<GetSyncPeersResponse>> handle(GetSyncPeersRequest req) {
    auto op = sync().get_sync_peers(req.doc_id);
    auto r = co_await std::move(op);
    if (!r) co_return failed<GetSyncPeersResponse>(r.error());
    co_return GetSyncPeersResponse{std::move(*r)};
  }

  asio::awaitable<Result<AuthorCreateResponse>> handle(AuthorCreateRequest) {
    auto author = Author::generate();
    if (!author) co_return failed<AuthorCreateResponse>(Error(author.error()));
    auto op = sync().import_author(std::move(*author));
    auto r = co_await std::move(op);
    if (!r) co_return failed<AuthorCreateResponse>(r.error());
    co_return AuthorCreateResponse{*r};
  }

  // Answered from the engine's default author without asking the store's thread, so this request
  // has no failure path.
  asio::awaitable<Result<AuthorGetDefaultResponse>> handle(AuthorGetDefaultRequest) {
    co_return AuthorGetDefaultResponse{engine_->default_author().get()};
  }

  // The store handle goes along because the new default must be an author the store holds; an
  // unknown id is refused with "The author does not exist".
  asio::awaitable<Result<AuthorSetDefaultResponse>> handle(AuthorSetDefaultRequest req) {
    auto op = engine_->default_author().set(req.author_id, sync());
    auto r = co_await std::move(op);
    if (!r) co_return failed<AuthorSetDefaultResponse>(r.error());
    co_return AuthorSetDefaultResponse{};
  }

  asio::awaitable<Result<AuthorImportResponse>> handle(AuthorImportRequest req) {
    auto op = sync().import_author(std::move(req.author));
    auto r = co_await std::move(op);
    if (!r) co_return failed<AuthorImportResponse>(r.error());
    co_return AuthorImportResponse{*r};
  }

  // An author that is not stored gives a successful reply with an empty `author`.
  asio::awaitable<Result<AuthorExportResponse>> handle(AuthorExportRequest req) {
    auto op = sync().export_author(req.author);
    auto r = co_await std::move(op);
    if (!r) co_return failed<AuthorExportResponse>(r.error());
    co_return AuthorExportResponse{std::move(*r)};
  }

  asio::awaitable<Result<AuthorDeleteResponse>> handle(AuthorDeleteRequest req) {
    // Checked before the store is asked. Requests run one at a time, so no other request of this
    // channel can change the default between this test and the deletion. To delete this author,
    // another one must be made the default first.
    if (req.author == engine_->default_author().get())
      co_return failed<AuthorDeleteResponse>(Error("Deleting the default author is not supported"));
    auto op = sync().delete_author(req.author);
    auto r = co_await std::move(op);
    if (!r) co_return failed<AuthorDeleteResponse>(r.error());
    co_return AuthorDeleteResponse{};
  }

  // Used to start the forwarding task of each subscription.
  async::RuntimeHandle rt_;
  // Shared with the other owners of the engine; null once `run` has ended.
  std::shared_ptr<engine::Engine> engine_;
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace

DocsApi RpcActor::spawn(async::RuntimeHandle rt, std::shared_ptr<engine::Engine> engine, RpcActorOptions options) {
  auto [tx, rx] = async::channel<DocsMessage>(kRequestCapacity);
  auto log = options.log ? options.log : base::log::logger("pemu_docs::api::actor");
  auto actor = std::make_unique<Actor>(rt, std::move(engine), std::move(log));
  // The coroutine takes the actor and the receiver as parameters, so its frame owns both. `run`
  // works through `this`, and the actor must therefore live until it ends. The lambda captures
  // nothing, so the closure itself may go before the coroutine does.
  auto body = [](std::unique_ptr<Actor> a, async::Receiver<DocsMessage> rx) -> asio::awaitable<void> {
    auto running = a->run(std::move(rx));
    co_await std::move(running);
  }(std::move(actor), std::move(rx));
  rt.spawn(std::move(body));
  // This holds the sending end of the channel. When the last copy of it is gone, `recv` runs dry
  // and the actor ends.
  return DocsApi(std::move(tx));
}

}  // namespace pemu::docs::api
