// The store client: each typed request made into one command with fresh reply channels, queued, and answered.
#include "pemu_blobs/api/store.hpp"

#include <type_traits>

namespace pemu::blobs::api {

namespace {

namespace async = base::async;
namespace cmd = store::fs::cmd;
using Command = Store::Command;

template <class T>
using Result = Store::Result<T>;

RequestError stopped() { return RequestError::channel(async::ActorError(async::ActorErrorKind::Stopped)); }
RequestError no_reply() { return RequestError::channel(async::ActorError(async::ActorErrorKind::NoReply)); }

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
  auto sent = co_await client.send(std::move(command));
  if (!sent) co_return std::unexpected(stopped());
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(no_reply());
  if (!*reply) co_return std::unexpected(RequestError::inner(std::move(reply->error())));
  if constexpr (std::is_void_v<Value>) co_return Result<void>{};
  else co_return Result<Value>(std::move(**reply));
}

// Queues `command` and hands back `rx`, the receiving end of its reply stream.
template <class Rx>
asio::awaitable<Result<Rx>> open(async::Sender<Command>& client, Command command, Rx rx) {
  auto sent = co_await client.send(std::move(command));
  if (!sent) co_return std::unexpected(stopped());
  co_return Result<Rx>(std::move(rx));
}

}  // namespace

Store::Store(std::shared_ptr<Sender<Command>> client) : client_(std::move(client)) {}

Store::Store(Sender<Command> client) : client_(std::make_shared<Sender<Command>>(std::move(client))) {}

Store Store::in_span(Span span) const {
  Store s = *this;
  s.span_ = std::move(span);
  return s;
}

asio::awaitable<Result<void>> Store::send(Command command) const {
  auto sent = co_await client_->send(std::move(command));
  if (!sent) co_return std::unexpected(stopped());
  co_return Result<void>{};
}

// --- one-shot requests ---------------------------------------------------------------------------------------

asio::awaitable<Result<proto::BlobStatus>> Store::blob_status(proto::BlobStatusRequest request) const {
  auto ends = async::oneshot<cmd::ApiResult<proto::BlobStatus>>();
  Command c{cmd::BlobStatus{std::move(request), std::move(ends.first), span_}};
  co_return co_await ask(*client_, std::move(c), std::move(ends.second));
}

asio::awaitable<Result<void>> Store::blob_delete(proto::BlobDeleteRequest request) const {
  auto ends = async::oneshot<cmd::ApiResult<void>>();
  Command c{cmd::BlobDelete{std::move(request), std::move(ends.first), span_}};
  co_return co_await ask(*client_, std::move(c), std::move(ends.second));
}

asio::awaitable<Result<std::vector<std::expected<proto::TagInfo, Error>>>> Store::list_tags(
    proto::ListTagsRequest request) const {
  using List = std::vector<std::expected<proto::TagInfo, Error>>;
  auto ends = async::oneshot<List>();
  Command c{cmd::ListTags{std::move(request), std::move(ends.first), span_}};
  auto sent = co_await client_->send(std::move(c));
  if (!sent) co_return std::unexpected(stopped());
  auto reply = co_await ends.second.recv();
  if (!reply) co_return std::unexpected(no_reply());
  co_return Result<List>(std::move(*reply));
}

asio::awaitable<Result<void>> Store::set_tag(proto::SetTagRequest request) const {
  auto ends = async::oneshot<cmd::ApiResult<void>>();
  Command c{cmd::SetTag{std::move(request), std::move(ends.first), span_}};
  co_return co_await ask(*client_, std::move(c), std::move(ends.second));
}

asio::awaitable<Result<uint64_t>> Store::delete_tags(proto::DeleteTagsRequest request) const {
  auto ends = async::oneshot<cmd::ApiResult<uint64_t>>();
  Command c{cmd::DeleteTags{std::move(request), std::move(ends.first), span_}};
  co_return co_await ask(*client_, std::move(c), std::move(ends.second));
}

asio::awaitable<Result<void>> Store::rename_tag(proto::RenameTagRequest request) const {
  auto ends = async::oneshot<cmd::ApiResult<void>>();
  Command c{cmd::RenameTag{std::move(request), std::move(ends.first), span_}};
  co_return co_await ask(*client_, std::move(c), std::move(ends.second));
}

asio::awaitable<Result<Tag>> Store::create_tag(proto::CreateTagRequest request) const {
  auto ends = async::oneshot<cmd::ApiResult<Tag>>();
  Command c{cmd::CreateTag{std::move(request), std::move(ends.first), span_}};
  co_return co_await ask(*client_, std::move(c), std::move(ends.second));
}

asio::awaitable<Result<std::vector<HashAndFormat>>> Store::list_temp_tags() const {
  auto ends = async::oneshot<cmd::ApiResult<std::vector<HashAndFormat>>>();
  Command c{cmd::ListTempTags{{}, std::move(ends.first), span_}};
  co_return co_await ask(*client_, std::move(c), std::move(ends.second));
}

asio::awaitable<Result<HashAndFormat>> Store::create_temp_tag(proto::CreateTempTagRequest request) const {
  auto ends = async::oneshot<cmd::ApiResult<HashAndFormat>>();
  Command c{cmd::CreateTempTag{std::move(request), std::move(ends.first), span_}};
  co_return co_await ask(*client_, std::move(c), std::move(ends.second));
}

asio::awaitable<Result<void>> Store::sync_db() const {
  auto ends = async::oneshot<cmd::ApiResult<void>>();
  Command c{cmd::SyncDb{{}, std::move(ends.first), span_}};
  co_return co_await ask(*client_, std::move(c), std::move(ends.second));
}

asio::awaitable<Result<void>> Store::wait_idle() const {
  auto ends = async::oneshot<cmd::ApiResult<void>>();
  Command c{cmd::WaitIdle{{}, std::move(ends.first), span_}};
  co_return co_await ask(*client_, std::move(c), std::move(ends.second));
}

asio::awaitable<Result<void>> Store::shutdown() const {
  auto ends = async::oneshot<cmd::ApiResult<void>>();
  Command c{cmd::Shutdown{{}, std::move(ends.first), span_}};
  co_return co_await ask(*client_, std::move(c), std::move(ends.second));
}

asio::awaitable<Result<void>> Store::clear_protected() const {
  auto ends = async::oneshot<cmd::ApiResult<void>>();
  Command c{cmd::ClearProtected{{}, std::move(ends.first), span_}};
  co_return co_await ask(*client_, std::move(c), std::move(ends.second));
}

// --- streamed replies ----------------------------------------------------------------------------------------

asio::awaitable<Result<Store::Receiver<std::expected<Hash, Error>>>> Store::list(size_t capacity) const {
  auto ends = async::channel<std::expected<Hash, Error>>(capacity);
  Command c{cmd::List{{}, std::move(ends.first), span_}};
  co_return co_await open(*client_, std::move(c), std::move(ends.second));
}

asio::awaitable<Result<Store::Receiver<hashweave::EncodedItem>>> Store::export_weave(
    proto::ExportWeaveRequest request, size_t capacity) const {
  auto ends = async::channel<hashweave::EncodedItem>(capacity);
  Command c{cmd::ExportWeave{std::move(request), std::move(ends.first), span_}};
  co_return co_await open(*client_, std::move(c), std::move(ends.second));
}

asio::awaitable<Result<Store::Receiver<proto::ExportRangesItem>>> Store::export_ranges(
    proto::ExportRangesRequest request, size_t capacity) const {
  auto ends = async::channel<proto::ExportRangesItem>(capacity);
  Command c{cmd::ExportRanges{std::move(request), std::move(ends.first), span_}};
  co_return co_await open(*client_, std::move(c), std::move(ends.second));
}

asio::awaitable<Result<Store::Receiver<proto::Bitfield>>> Store::observe(proto::ObserveRequest request,
                                                                         size_t capacity) const {
  auto ends = async::channel<proto::Bitfield>(capacity);
  Command c{cmd::Observe{std::move(request), std::move(ends.first), span_}};
  co_return co_await open(*client_, std::move(c), std::move(ends.second));
}

asio::awaitable<Result<Store::Receiver<proto::AddProgressItem>>> Store::import_bytes(
    proto::ImportBytesRequest request, size_t capacity) const {
  auto ends = async::channel<proto::AddProgressItem>(capacity);
  Command c{cmd::ImportBytes{std::move(request), std::move(ends.first), span_}};
  co_return co_await open(*client_, std::move(c), std::move(ends.second));
}

asio::awaitable<Result<Store::Receiver<proto::AddProgressItem>>> Store::import_path(proto::ImportPathRequest request,
                                                                                    size_t capacity) const {
  auto ends = async::channel<proto::AddProgressItem>(capacity);
  Command c{cmd::ImportPath{std::move(request), std::move(ends.first), span_}};
  co_return co_await open(*client_, std::move(c), std::move(ends.second));
}

asio::awaitable<Result<Store::Receiver<proto::ExportProgressItem>>> Store::export_path(
    proto::ExportPathRequest request, size_t capacity) const {
  auto ends = async::channel<proto::ExportProgressItem>(capacity);
  Command c{cmd::ExportPath{std::move(request), std::move(ends.first), span_}};
  co_return co_await open(*client_, std::move(c), std::move(ends.second));
}

// --- requests with an update stream --------------------------------------------------------------------------

asio::awaitable<Result<Store::ByteStreamImport>> Store::import_byte_stream(proto::ImportByteStreamRequest request,
                                                                           size_t capacity) const {
  auto updates = async::channel<proto::ImportByteStreamUpdate>(capacity);
  auto progress = async::channel<proto::AddProgressItem>(capacity);
  Command c{cmd::ImportByteStream{std::move(request), std::move(updates.second), std::move(progress.first), span_}};
  ByteStreamImport ends{std::move(updates.first), std::move(progress.second)};
  co_return co_await open(*client_, std::move(c), std::move(ends));
}

asio::awaitable<Result<Store::WeaveImport>> Store::import_weave(proto::ImportWeaveRequest request,
                                                                size_t capacity) const {
  auto items = async::channel<store::fs::ImportWeaveItem>(capacity);
  auto result = async::oneshot<store::fs::ImportWeaveResult>();
  Command c{cmd::ImportWeave{std::move(request), std::move(items.second), std::move(result.first), span_}};
  WeaveImport ends{std::move(items.first), std::move(result.second)};
  co_return co_await open(*client_, std::move(c), std::move(ends));
}

asio::awaitable<Result<void>> Store::WeaveImport::finish() {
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
  auto got = co_await ask(*client_, std::move(c), std::move(scope.second));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return Result<Batch>(Batch{*got, std::move(updates.first)});
}

std::string Store::debug() const {
  return "Store { client: Sender { capacity: " + std::to_string(client_->capacity()) + " } }";
}

}  // namespace pemu::blobs::api
