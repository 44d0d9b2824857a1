// The store client: each typed request made into one command with fresh reply channels, queued, and answered.
#include "pemu_blobs/api/store.hpp"

#include <type_traits>

namespace pemu::blobs::api {

namespace {

namespace async = base::async;
namespace cmd = store::fs::cmd;
using Command = Store::Command;

// A return type written ahead of `Store::` is looked up outside the class, so the definitions
// further down need this alias to say Result<T>.
template <class T>
using Result = Store::Result<T>;

// Stopped means the command never got into the queue; NoReply below means it was queued but its
// reply end went away without an answer. A caller can thus tell whether the store may have acted
// on the request.
RequestError stopped() { return RequestError::channel(async::ActorError(async::ActorErrorKind::Stopped)); }
RequestError no_reply() { return RequestError::channel(async::ActorError(async::ActorErrorKind::NoReply)); }

// Gives the T of a std::expected<T, Error> reply. The primary template has no Value, so `ask` does
// not accept a one-shot reply of another shape; list_tags, whose reply is a bare vector, awaits
// its answer by hand.
template <class T>
struct IsApiResult : std::false_type {};
template <class T>
struct IsApiResult<std::expected<T, Error>> : std::true_type {
  using Value = T;
};

// Queues `command` and awaits the answer on `rx`: a store Error becomes Inner, a failed channel Rpc.
template <class Reply>
auto ask(async::Sender<Command>& client, Command command, async::OneshotReceiver<Reply> rx)
    -> asio::awaitable<Result<typename IsApiResult<Reply>::Value>> {
  using Value = typename IsApiResult<Reply>::Value;
  // Suspends while the channel is full, so a slow store holds its callers back here, before the
  // wait for the answer begins.
  auto sent = co_await client.send(std::move(command));
  if (!sent) co_return std::unexpected(stopped());
  // The answer has two layers: the outer one is empty if the reply end was dropped, the inner one
  // holds the store's value or its Error. The outer must be tested first, since `*reply` is only
  // valid once it is known to be there.
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(no_reply());
  if (!*reply) co_return std::unexpected(RequestError::inner(std::move(reply->error())));
  // For expected<void, Error> there is no value to move, so `**reply` could not initialise a
  // result; `if constexpr` discards that branch instead of compiling it.
  if constexpr (std::is_void_v<Value>) co_return Result<void>{};
  else co_return Result<Value>(std::move(**reply));
}

// Queues `command` and hands back `rx`, the receiving end of its reply stream.
template <class Rx>
asio::awaitable<Result<Rx>> open(async::Sender<Command>& client, Command command, Rx rx) {
  auto sent = co_await client.send(std::move(command));
  if (!sent) co_return std::unexpected(stopped());
  // Success says only that the command was queued. What becomes of the request shows on `rx`, so a
  // caller has to read that to learn the outcome. On the failure path above, `rx` is destroyed
  // with this coroutine.
  co_return Result<Rx>(std::move(rx));
}

// The value a command's reply end carries.
template <class Tx>
struct Carried;
// A command's `tx` is either a one-shot sender or a channel sender. One specialisation for each
// lets the helpers below derive the reply type from the command alone, so the two ends of a
// channel cannot disagree on it.
template <class T>
struct Carried<async::OneshotSender<T>> {
  using type = T;
};
template <class T>
struct Carried<async::Sender<T>> {
  using type = T;
};
template <class Cmd>
using CarriedBy = typename Carried<decltype(Cmd::tx)>::type;

// Makes `Cmd` with a fresh one-shot reply and asks it.
template <class Cmd>
auto ask_for(async::Sender<Command>& client, decltype(Cmd::request) request, const decltype(Cmd::span)& span) {
  // `first` is the sending end and travels inside the command; `second` is the receiving end and
  // stays with the caller. The braces on the next line rely on the command's members coming in the
  // order request, tx, span.
  auto ends = async::oneshot<CarriedBy<Cmd>>();
  Command c{Cmd{std::move(request), std::move(ends.first), span}};
  // `ask` takes the command and the receiver by value, so its coroutine frame owns them after this
  // function has returned. Only `client` is held by reference and has to outlive the awaitable.
  return ask(client, std::move(c), std::move(ends.second));
}

// Makes `Cmd` with a fresh reply channel of `capacity` and opens it.
template <class Cmd>
auto open_stream(async::Sender<Command>& client, decltype(Cmd::request) request, size_t capacity,
                 const decltype(Cmd::span)& span) {
  // `capacity` bounds the replies waiting to be read, not the commands queued at the store: with
  // 32, a 33rd unread item has no room until the receiver takes one.
  auto ends = async::channel<CarriedBy<Cmd>>(capacity);
  Command c{Cmd{std::move(request), std::move(ends.first), span}};
  return open(client, std::move(c), std::move(ends.second));
}

}  // namespace

Store::Store(std::shared_ptr<Sender<Command>> client) : client_(std::move(client)) {}

// The sender is moved to the heap once, so copies of the handle share this one object instead of
// each holding a sender of its own.
Store::Store(Sender<Command> client) : client_(std::make_shared<Sender<Command>>(std::move(client))) {}

// The copy shares `client_` and differs only in its span; this handle and requests already made
// from it keep theirs.
Store Store::in_span(Span span) const {
  Store s = *this;
  s.span_ = std::move(span);
  return s;
}

// Unlike the typed methods, this awaits no answer: the caller has put its own reply ends into
// `command` and keeps the receiving sides. As a coroutine member it works through `this`, so the
// handle itself must live until the awaitable finishes.
asio::awaitable<Result<void>> Store::send(Command command) const {
  auto sent = co_await client_->send(std::move(command));
  if (!sent) co_return std::unexpected(stopped());
  co_return Result<void>{};
}

// --- one-shot requests ---------------------------------------------------------------------------------------

asio::awaitable<Result<proto::BlobStatus>> Store::blob_status(proto::BlobStatusRequest request) const {
  // A plain function, not a coroutine: the command and its reply channel are built at the call,
  // but nothing is queued until the returned awaitable is awaited. That awaitable refers to the
  // sender behind `client_`, so this handle or a copy of it must stay alive until then. The other
  // one-line methods work the same way.
  return ask_for<cmd::BlobStatus>(*client_, std::move(request), span_);
}

asio::awaitable<Result<void>> Store::blob_delete(proto::BlobDeleteRequest request) const {
  return ask_for<cmd::BlobDelete>(*client_, std::move(request), span_);
}

asio::awaitable<Result<std::vector<std::expected<proto::TagInfo, Error>>>> Store::list_tags(
    proto::ListTagsRequest request) const {
  using List = std::vector<std::expected<proto::TagInfo, Error>>;
  // The steps of `ask` written out, with one layer less: an Error belongs to a single tag and
  // stays in its element, so this request as a whole fails only with the Rpc case.
  auto ends = async::oneshot<List>();
  Command c{cmd::ListTags{std::move(request), std::move(ends.first), span_}};
  auto sent = co_await client_->send(std::move(c));
  if (!sent) co_return std::unexpected(stopped());
  auto reply = co_await ends.second.recv();
  if (!reply) co_return std::unexpected(no_reply());
  co_return Result<List>(std::move(*reply));
}

asio::awaitable<Result<void>> Store::set_tag(proto::SetTagRequest request) const {
  return ask_for<cmd::SetTag>(*client_, std::move(request), span_);
}

asio::awaitable<Result<uint64_t>> Store::delete_tags(proto::DeleteTagsRequest request) const {
  return ask_for<cmd::DeleteTags>(*client_, std::move(request), span_);
}

asio::awaitable<Result<void>> Store::rename_tag(proto::RenameTagRequest request) const {
  return ask_for<cmd::RenameTag>(*client_, std::move(request), span_);
}

asio::awaitable<Result<Tag>> Store::create_tag(proto::CreateTagRequest request) const {
  return ask_for<cmd::CreateTag>(*client_, std::move(request), span_);
}

asio::awaitable<Result<std::vector<HashAndFormat>>> Store::list_temp_tags() const {
  // `{}` makes an empty request record; its type comes from the command named in the template
  // argument.
  return ask_for<cmd::ListTempTags>(*client_, {}, span_);
}

asio::awaitable<Result<HashAndFormat>> Store::create_temp_tag(proto::CreateTempTagRequest request) const {
  return ask_for<cmd::CreateTempTag>(*client_, std::move(request), span_);
}

asio::awaitable<Result<void>> Store::sync_db() const {
  return ask_for<cmd::SyncDb>(*client_, {}, span_);
}

asio::awaitable<Result<void>> Store::wait_idle() const {
  return ask_for<cmd::WaitIdle>(*client_, {}, span_);
}

asio::awaitable<Result<void>> Store::shutdown() const {
  return ask_for<cmd::Shutdown>(*client_, {}, span_);
}

asio::awaitable<Result<void>> Store::clear_protected() const {
  return ask_for<cmd::ClearProtected>(*client_, {}, span_);
}

// --- streamed replies ----------------------------------------------------------------------------------------

asio::awaitable<Result<Store::Receiver<std::expected<Hash, Error>>>> Store::list(size_t capacity) const {
  return open_stream<cmd::List>(*client_, {}, capacity, span_);
}

asio::awaitable<Result<Store::Receiver<hashweave::EncodedItem>>> Store::export_weave(
    proto::ExportWeaveRequest request, size_t capacity) const {
  return open_stream<cmd::ExportWeave>(*client_, std::move(request), capacity, span_);
}

asio::awaitable<Result<Store::Receiver<proto::ExportRangesItem>>> Store::export_ranges(
    proto::ExportRangesRequest request, size_t capacity) const {
  return open_stream<cmd::ExportRanges>(*client_, std::move(request), capacity, span_);
}

asio::awaitable<Result<Store::Receiver<proto::Bitfield>>> Store::observe(proto::ObserveRequest request,
                                                                         size_t capacity) const {
  return open_stream<cmd::Observe>(*client_, std::move(request), capacity, span_);
}

asio::awaitable<Result<Store::Receiver<proto::AddProgressItem>>> Store::import_bytes(
    proto::ImportBytesRequest request, size_t capacity) const {
  return open_stream<cmd::ImportBytes>(*client_, std::move(request), capacity, span_);
}

asio::awaitable<Result<Store::Receiver<proto::AddProgressItem>>> Store::import_path(proto::ImportPathRequest request,
                                                                                    size_t capacity) const {
  return open_stream<cmd::ImportPath>(*client_, std::move(request), capacity, span_);
}

asio::awaitable<Result<Store::Receiver<proto::ExportProgressItem>>> Store::export_path(
    proto::ExportPathRequest request, size_t capacity) const {
  return open_stream<cmd::ExportPath>(*client_, std::move(request), capacity, span_);
}

// --- requests with an update stream --------------------------------------------------------------------------

asio::awaitable<Result<Store::ByteStreamImport>> Store::import_byte_stream(proto::ImportByteStreamRequest request,
                                                                           size_t capacity) const {
  // Two channels running in opposite directions, each with room for `capacity` items: the store
  // receives on `updates` and sends on `progress`. Hence the command gets `second` of the one and
  // `first` of the other, and the caller the remaining two ends.
  auto updates = async::channel<proto::ImportByteStreamUpdate>(capacity);
  auto progress = async::channel<proto::AddProgressItem>(capacity);
  Command c{cmd::ImportByteStream{std::move(request), std::move(updates.second), std::move(progress.first), span_}};
  ByteStreamImport ends{std::move(updates.first), std::move(progress.second)};
  // `open` passes its last argument through untouched, so a pair of ends can be handed back just
  // like a single receiver. If queueing fails, both of the caller's ends are destroyed with it.
  co_return co_await open(*client_, std::move(c), std::move(ends));
}

asio::awaitable<Result<Store::WeaveImport>> Store::import_weave(proto::ImportWeaveRequest request,
                                                                size_t capacity) const {
  // Only the items are a stream; the outcome is one value, sent through a one-shot channel that
  // `finish` reads.
  auto items = async::channel<store::fs::ImportWeaveItem>(capacity);
  auto result = async::oneshot<store::fs::ImportWeaveResult>();
  Command c{cmd::ImportWeave{std::move(request), std::move(items.second), std::move(result.first), span_}};
  WeaveImport ends{std::move(items.first), std::move(result.second)};
  co_return co_await open(*client_, std::move(c), std::move(ends));
}

asio::awaitable<Result<void>> Store::WeaveImport::finish() {
  // Must come before the wait: letting go of the sender is what tells the store that no more items
  // follow. With it still open, the store could go on waiting for items while this coroutine waits
  // for the result.
  items.reset();
  auto reply = co_await result.recv();
  if (!reply) co_return std::unexpected(no_reply());
  if (!*reply) co_return std::unexpected(RequestError::inner(std::move(reply->error())));
  co_return Result<void>{};
}

asio::awaitable<Result<Store::Batch>> Store::batch(size_t capacity) const {
  auto updates = async::channel<proto::BatchResponse>(capacity);
  auto scope = async::oneshot<cmd::ApiResult<proto::Scope>>();
  Command c{cmd::Batch{{}, std::move(scope.first), std::move(updates.second), span_}};
  // Unlike the imports, this waits for the store's answer before returning, because the caller
  // needs the scope to make requests in it.
  auto got = co_await ask(*client_, std::move(c), std::move(scope.second));
  // The error is carried over by hand since the value types differ, Scope here and Batch in the
  // return type. The update sender is still a local at this point, so it ends with the coroutine
  // and no batch is left open on the caller's side.
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return Result<Batch>(Batch{*got, std::move(updates.first)});
}

std::string Store::debug() const {
  return "Store { client: Sender { capacity: " + std::to_string(client_->capacity()) + " } }";
}

}  // namespace pemu::blobs::api
