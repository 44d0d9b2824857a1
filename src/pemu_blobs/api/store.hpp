// The client handle of a blob store: the sending side of its command channel with one typed method per request.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "pemu_blobs/api/error.hpp"
#include "pemu_blobs/store/fs/command.hpp"

namespace pemu::blobs::api {

// The reply capacity the client operations use for streamed answers.
inline constexpr size_t kReplyCapacity = 32;

// A cheap, copyable handle on a store's command channel. Copies share the channel; any task on any run time (or
// a thread that blocks on one) may use any copy at the same time. Every method makes exactly one request: it
// builds the command with fresh reply channels and this handle's span, queues it (waiting while the store's
// channel is full) and then awaits the one-shot answer or hands back the reply stream.
//
// A channel that fails (the store has stopped, or dropped the request unanswered) gives the Rpc case of
// RequestError; an Error the store answers with gives the Inner case.
//
// Callers name their request records before awaiting (GCC 12 destroys temporaries of a co_await operand twice).
class Store {
 public:
  using Command = store::fs::Command;
  using Span = store::fs::meta::Span;
  template <class T>
  using Result = std::expected<T, RequestError>;
  template <class T>
  using Receiver = base::async::Receiver<T>;
  template <class T>
  using Sender = base::async::Sender<T>;

  // A handle over `client`. `client` may share ownership with the store that serves it (an aliasing pointer):
  // every copy then keeps that store alive, and the last copy's end is the store's last handle.
  explicit Store(std::shared_ptr<Sender<Command>> client);
  // A handle over a bare channel (a store served by a task of the caller's, or a test's fake).
  explicit Store(Sender<Command> client);

  // A copy whose requests carry `span` as the caller's span (the store handles them inside it).
  Store in_span(Span span) const;
  const Span& span() const { return span_; }

  // Queues a command as it is, waiting for room. A stopped store: Rpc, and the command is dropped, which closes
  // its reply channels.
  asio::awaitable<Result<void>> send(Command command) const;

  // --- one-shot requests ---
  asio::awaitable<Result<proto::BlobStatus>> blob_status(proto::BlobStatusRequest request) const;
  asio::awaitable<Result<void>> blob_delete(proto::BlobDeleteRequest request) const;
  // Each element a tag or the store's error for it.
  asio::awaitable<Result<std::vector<std::expected<proto::TagInfo, Error>>>> list_tags(
      proto::ListTagsRequest request) const;
  asio::awaitable<Result<void>> set_tag(proto::SetTagRequest request) const;
  // The number of tags deleted.
  asio::awaitable<Result<uint64_t>> delete_tags(proto::DeleteTagsRequest request) const;
  asio::awaitable<Result<void>> rename_tag(proto::RenameTagRequest request) const;
  // The store-chosen name.
  asio::awaitable<Result<Tag>> create_tag(proto::CreateTagRequest request) const;
  asio::awaitable<Result<std::vector<HashAndFormat>>> list_temp_tags() const;
  // The protected value; its count stays in the request's scope until that scope ends (the global scope's
  // never does).
  asio::awaitable<Result<HashAndFormat>> create_temp_tag(proto::CreateTempTagRequest request) const;
  asio::awaitable<Result<void>> sync_db() const;
  // Answered once the store runs no task.
  asio::awaitable<Result<void>> wait_idle() const;
  // Answered once the store has closed in order; later requests fail.
  asio::awaitable<Result<void>> shutdown() const;
  asio::awaitable<Result<void>> clear_protected() const;

  // --- streamed replies: the receiving end of a reply channel of `capacity` items ---
  // Dropping a receiver ends the request at the store.
  asio::awaitable<Result<Receiver<std::expected<Hash, Error>>>> list(size_t capacity = kReplyCapacity) const;
  asio::awaitable<Result<Receiver<hashweave::EncodedItem>>> export_weave(proto::ExportWeaveRequest request,
                                                                         size_t capacity = kReplyCapacity) const;
  asio::awaitable<Result<Receiver<proto::ExportRangesItem>>> export_ranges(proto::ExportRangesRequest request,
                                                                           size_t capacity = kReplyCapacity) const;
  // The blob's bitfield now, then after every change; it ends when the store closes.
  asio::awaitable<Result<Receiver<proto::Bitfield>>> observe(proto::ObserveRequest request,
                                                             size_t capacity = kReplyCapacity) const;
  asio::awaitable<Result<Receiver<proto::AddProgressItem>>> import_bytes(proto::ImportBytesRequest request,
                                                                         size_t capacity = kReplyCapacity) const;
  asio::awaitable<Result<Receiver<proto::AddProgressItem>>> import_path(proto::ImportPathRequest request,
                                                                        size_t capacity = kReplyCapacity) const;
  asio::awaitable<Result<Receiver<proto::ExportProgressItem>>> export_path(proto::ExportPathRequest request,
                                                                           size_t capacity = kReplyCapacity) const;

  // --- requests with an update stream from the client ---
  struct ByteStreamImport {
    Sender<proto::ImportByteStreamUpdate> updates;  // the content piece by piece, then Done
    Receiver<proto::AddProgressItem> progress;
  };
  asio::awaitable<Result<ByteStreamImport>> import_byte_stream(proto::ImportByteStreamRequest request,
                                                               size_t capacity = kReplyCapacity) const;

  // A verified import in progress: send the decoder's items, then finish.
  struct WeaveImport {
    Sender<store::fs::ImportWeaveItem> items;
    base::async::OneshotReceiver<store::fs::ImportWeaveResult> result;
    // Ends the item stream and awaits the store's answer: Inner with the store's error, Rpc when it gave none.
    asio::awaitable<Result<void>> finish();
  };
  // `capacity`: how many items may wait for the store.
  asio::awaitable<Result<WeaveImport>> import_weave(proto::ImportWeaveRequest request,
                                                    size_t capacity = kReplyCapacity) const;

  // A temp-tag scope that lasts while `updates` (or a copy of it) lives.
  struct Batch {
    proto::Scope scope;
    Sender<proto::BatchResponse> updates;
  };
  asio::awaitable<Result<Batch>> batch(size_t capacity = kReplyCapacity) const;

  // "Store { client: Sender { capacity: 100 } }".
  std::string debug() const;

 private:
  std::shared_ptr<Sender<Command>> client_;
  Span span_;
};

}  // namespace pemu::blobs::api
