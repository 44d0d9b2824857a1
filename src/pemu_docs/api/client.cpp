// The clients' operations: one request each over the shared channel, one reply channel per request.
#include "pemu_docs/api/client.hpp"

#include "base/async/oneshot.hpp"

namespace pemu::docs::api {

namespace {

namespace async = base::async;

// The two errors tell a caller how far the request got. After a send failure it was never queued.
// After a receive failure it was queued but its reply channel was dropped unanswered, so whether
// it took effect is unknown. message() gives the outer text, and "channel closed" is the cause.
Error send_failed() { return Error(std::string(kSendFailed), Error("channel closed")); }
Error recv_failed() { return Error(std::string(kRecvFailed), Error("channel closed")); }

}  // namespace

// The sending half of a oneshot travels inside the message and the receiving half is awaited here,
// so replies cannot be mixed up between callers. `client` is a reference that the coroutine does
// not copy: the Doc or DocsApi it belongs to must live until the operation completes.
template <class Req>
asio::awaitable<Result<typename Req::Response>> rpc(const Client& client, Req request) {
  static_assert(!Req::kStreamed);
  auto ends = async::oneshot<ReplyItem<Req>>();
  DocsMessage message{Message<Req>{std::move(request), std::move(ends.first), client.span}};
  auto tx = client.tx;
  auto sending = tx.send(std::move(message));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(send_failed());
  auto got = co_await ends.second.recv();
  if (!got) co_return std::unexpected(recv_failed());
  // The inner Result is the actor's own answer, success or error, and passes through unchanged.
  // Only channel failures get the texts above.
  co_return std::move(*got);
}

// Returns as soon as the request is queued, without waiting for a first item. An error met while
// serving therefore arrives as an item of the stream, and success here says nothing about the
// outcome.
template <class Req>
asio::awaitable<Result<async::Receiver<ReplyItem<Req>>>> server_streaming(const Client& client, Req request,
                                                                          size_t capacity) {
  static_assert(Req::kStreamed);
  // `capacity` bounds how many unread items wait in the channel. The sending half goes into the
  // message, so the stream ends when the serving side drops it.
  auto [reply, rx] = async::channel<ReplyItem<Req>>(capacity);
  DocsMessage message{Message<Req>{std::move(request), std::move(reply), client.span}};
  auto tx = client.tx;
  auto sending = tx.send(std::move(message));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(send_failed());
  co_return std::move(rx);
}

// The header only declares rpc and server_streaming, so each request type needs a line below or
// its callers fail to link. Using the wrong macro for a request fails to compile through the
// static_assert on kStreamed.
#define DC_SINGLE(Req) \
  template asio::awaitable<Result<Req::Response>> rpc<Req>(const Client&, Req);
#define DC_STREAMED(Req)                                                                                      \
  template asio::awaitable<Result<async::Receiver<ReplyItem<Req>>>> server_streaming<Req>(const Client&, Req, \
                                                                                         size_t);
DC_SINGLE(OpenRequest)
DC_SINGLE(CloseRequest)
DC_SINGLE(StatusRequest)
DC_STREAMED(ListRequest)
DC_SINGLE(CreateRequest)
DC_SINGLE(DropRequest)
DC_SINGLE(ImportRequest)
DC_SINGLE(SetRequest)
DC_SINGLE(SetHashRequest)
DC_STREAMED(GetManyRequest)
DC_SINGLE(GetExactRequest)
DC_SINGLE(DelRequest)
DC_SINGLE(StartSyncRequest)
DC_SINGLE(LeaveRequest)
DC_SINGLE(ShareRequest)
DC_STREAMED(SubscribeRequest)
DC_SINGLE(GetDownloadPolicyRequest)
DC_SINGLE(SetDownloadPolicyRequest)
DC_SINGLE(GetSyncPeersRequest)
DC_STREAMED(AuthorListRequest)
DC_SINGLE(AuthorCreateRequest)
DC_SINGLE(AuthorGetDefaultRequest)
DC_SINGLE(AuthorSetDefaultRequest)
DC_SINGLE(AuthorImportRequest)
DC_SINGLE(AuthorExportRequest)
DC_SINGLE(AuthorDeleteRequest)
#undef DC_SINGLE
#undef DC_STREAMED

template <class T>
asio::awaitable<std::optional<Result<T>>> ReplyStream<T>::next() {
  co_return co_await rx_.recv();
}
template class ReplyStream<ListResponse>;
template class ReplyStream<AuthorListResponse>;
template class ReplyStream<SignedEntry>;

// Nothing means the end of the stream, an error item is passed on as it is, and a signed entry is
// reduced to its plain entry. An error does not close the stream here; a caller may read on until
// the end.
asio::awaitable<std::optional<Result<Entry>>> EntryStream::next() {
  auto item = co_await rx_.recv();
  if (!item) co_return std::nullopt;
  if (!*item) co_return Result<Entry>(std::unexpected(std::move(item->error())));
  co_return Result<Entry>(std::move((*item)->entry));
}

asio::awaitable<std::optional<Result<LiveEvent>>> LiveEventStream::next() {
  auto item = co_await rx_.recv();
  if (!item) co_return std::nullopt;
  if (!*item) co_return Result<LiveEvent>(std::unexpected(std::move(item->error())));
  co_return Result<LiveEvent>(std::move((*item)->event));
}

// ---- DocsApi ----

asio::awaitable<Result<AuthorId>> DocsApi::default_author_id() const {
  auto op = rpc(client_, AuthorGetDefaultRequest{});
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return r->author_id;
}

asio::awaitable<Result<Doc>> DocsApi::import_namespace(Capability capability) const {
  ImportRequest request{std::move(capability)};
  auto op = rpc(client_, std::move(request));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  // The id comes from the reply, and the new Doc has its own closed flag. Importing the same
  // document twice gives two handles that are closed independently.
  co_return Doc(client_, r->doc_id);
}

// Nothing is rolled back on failure: if subscribing or starting the sync fails, the document stays
// imported and only the error is returned.
asio::awaitable<Result<std::pair<Doc, LiveEventStream>>> DocsApi::import_and_subscribe(DocTicket ticket) const {
  auto importing = import_namespace(std::move(ticket.capability));
  auto doc = co_await std::move(importing);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  auto subscribing = doc->subscribe();
  auto events = co_await std::move(subscribing);
  if (!events) co_return std::unexpected(std::move(events.error()));
  // The capability was moved out of the ticket earlier; its node list is still whole and is handed
  // over only now.
  auto starting = doc->start_sync(std::move(ticket.nodes));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return std::pair<Doc, LiveEventStream>(std::move(*doc), std::move(*events));
}

asio::awaitable<Result<std::optional<Doc>>> DocsApi::open(NamespaceId id) const {
  auto op = rpc(client_, OpenRequest{id});
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::optional<Doc>(Doc(client_, id));
}

// Gives the bare id, not a handle. A Doc comes from open() or from its constructor.
asio::awaitable<Result<NamespaceId>> DocsApi::create() const {
  auto op = rpc(client_, CreateRequest{});
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return r->id;
}

// ---- Doc ----

Result<void> Doc::ensure_open() const {
  // The acquire load pairs with the release store in close(). The flag is read once, before the
  // request is built, so a close that follows does not stop a request already under way.
  if (closed_->load(std::memory_order_acquire)) return std::unexpected(Error(std::string(kDocClosed)));
  return {};
}

asio::awaitable<Result<SignedEntry>> Doc::set_bytes(AuthorId author, std::vector<uint8_t> key,
                                                    std::vector<uint8_t> value) const {
  if (auto open = ensure_open(); !open) co_return std::unexpected(std::move(open.error()));
  SetRequest request{id_, author, Bytes::from_vector(std::move(key)), Bytes::from_vector(std::move(value))};
  auto op = rpc(client_, std::move(request));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(r->entry);
}

asio::awaitable<Result<EntryStream>> Doc::get_many(store::Query query) const {
  if (auto open = ensure_open(); !open) co_return std::unexpected(std::move(open.error()));
  GetManyRequest request{id_, std::move(query)};
  auto op = server_streaming(client_, std::move(request), kStreamCapacity);
  auto rx = co_await std::move(op);
  if (!rx) co_return std::unexpected(std::move(rx.error()));
  co_return EntryStream(std::move(*rx));
}

asio::awaitable<Result<DocTicket>> Doc::share(ShareMode mode, AddrInfoOptions addr_options) const {
  if (auto open = ensure_open(); !open) co_return std::unexpected(std::move(open.error()));
  auto op = rpc(client_, ShareRequest{id_, mode, addr_options});
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(r->ticket);
}

asio::awaitable<Result<void>> Doc::start_sync(std::vector<pemu_base::EndpointAddr> peers) const {
  if (auto open = ensure_open(); !open) co_return std::unexpected(std::move(open.error()));
  StartSyncRequest request{id_, std::move(peers)};
  auto op = rpc(client_, std::move(request));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<LiveEventStream>> Doc::subscribe() const {
  if (auto open = ensure_open(); !open) co_return std::unexpected(std::move(open.error()));
  auto op = server_streaming(client_, SubscribeRequest{id_}, kStreamCapacity);
  auto rx = co_await std::move(op);
  if (!rx) co_return std::unexpected(std::move(rx.error()));
  co_return LiveEventStream(std::move(*rx));
}

asio::awaitable<Result<void>> Doc::close() const {
  if (auto open = ensure_open(); !open) co_return std::unexpected(std::move(open.error()));
  // The flag is set before the request goes out, so other copies refuse from this moment without
  // waiting for the answer. It stays set if Close fails, and a second close() then returns
  // kDocClosed.
  closed_->store(true, std::memory_order_release);
  auto op = rpc(client_, CloseRequest{id_});
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Result<void>{};
}

}  // namespace pemu::docs::api
