// The blobs client's operations and its progress streams.
#include "pemu_blobs/api/blobs.hpp"

#include <algorithm>
#include <cstring>

#include "base/huge_pages.hpp"
#include "base/log.hpp"
#include "pemu_blobs/api/reader.hpp"
#include "pemu_blobs/api/result_buffers.hpp"
#include "pemu_blobs/api/tags.hpp"

namespace pemu::blobs::api {

namespace {

// Turns the blobs client's calls into store requests and gives the replies back as progress
// objects that the caller pulls from. Add and export objects hold their request until the first
// pull, which sends it and keeps the reply channel in rx_; observe and list send theirs from
// stream(). In the next() methods a request that cannot be sent becomes one failure item, and
// ended_ then closes the stream. Exports take replies in batches into ready_, with ready_at_
// marking the next unread item. The rvalue-qualified methods use up the progress object to produce
// a single result or a bare receiver.
const auto& log() {
  static const auto l = base::log::logger("pemu_blobs::api::blobs");
  return l;
}

// A whole-blob read never reserves more than this up front: the size it announces may be a peer's claim.
constexpr uint64_t kMaxReserve = 64ull << 20;
// A whole-blob read's reply channel: room for the encoder to run ahead (items are chunk groups and pairs).
constexpr size_t kWholeBlobCapacity = 256;
// Threads that fault in a whole-blob read's result beside it.
constexpr unsigned kFaultThreads = 4;

// Stands for a reply channel that closed before the item the caller was waiting for.
RequestError unexpected_end() { return RequestError(IoError(IoKind::Other, "unexpected end of stream")); }

// Used for the faults data_to_bytes finds itself, as opposed to those the export reports as items.
ExportWeaveError io_failure(IoKind kind, std::string_view text) {
  return ExportWeaveError(IoError(kind, std::string(text)));
}

}  // namespace

// ---- AddProgress ----

asio::awaitable<std::optional<proto::AddProgressItem>> AddProgress::next() {
  // Once set, ended_ keeps later calls away from the channel, so pulling again after the end is
  // harmless and gives nothing.
  if (ended_) co_return std::nullopt;
  if (request_) {
    proto::ImportBytesRequest request = std::move(*request_);
    // A moved-from optional still counts as holding a value, so without this reset the next call
    // would send the request again.
    request_.reset();
    auto op = store_.import_bytes(std::move(request), kReplyCapacity);
    auto rx = co_await std::move(op);
    if (!rx) {
      // Makes the failure the last item: the caller gets it now and nullopt on the next call.
      ended_ = true;
      co_return proto::AddProgressItem{proto::AddProgressItem::Failed{rx.error().to_error().io_error()}};
    }
    rx_ = std::move(*rx);
  }
  auto item = co_await rx_.recv();
  if (!item) {
    ended_ = true;
    co_return std::nullopt;
  }
  co_return std::move(*item);
}

// Pulls until the import finishes or fails and drops the progress items in between. A stream that
// closes with neither is an error, so a caller cannot mistake it for success.
asio::awaitable<Store::Result<TempTag>> AddProgress::temp_tag() && {
  for (;;) {
    auto item = co_await next();
    if (!item) co_return std::unexpected(unexpected_end());
    if (auto* done = std::get_if<proto::AddProgressItem::Finished>(&item->item)) co_return std::move(done->tag);
    if (auto* failed = std::get_if<proto::AddProgressItem::Failed>(&item->item))
      co_return std::unexpected(RequestError::inner(Error(failed->error)));
  }
}

asio::awaitable<Store::Result<HashAndFormat>> AddProgress::with_named_tag(std::string name) && {
  // Copied first because temp_tag consumes this object, while the store is still needed to set the
  // named tag.
  Store store = store_;
  auto op = std::move(*this).temp_tag();
  auto tag = co_await std::move(op);
  if (!tag) co_return std::unexpected(tag.error());
  // The temp tag holds the blob until the named tag is in place; it goes when this call returns.
  const HashAndFormat value = tag->hash_and_format();
  Tags tags(store);
  auto set_op = tags.set(name, value);
  auto set = co_await std::move(set_op);
  if (!set) co_return std::unexpected(set.error());
  co_return value;
}

// ---- ObserveProgress ----

asio::awaitable<Store::Result<Store::Receiver<proto::Bitfield>>> ObserveProgress::stream() && {
  // The empty blob's state is known beforehand, so it is answered here without asking the store.
  if (request_.hash == Hash::empty()) {
    // Room for one item is enough, so the send into the new channel cannot find it full.
    auto ends = base::async::channel<proto::Bitfield>(1);
    (void)ends.first.try_send(proto::Bitfield::complete(0));
    co_return std::move(ends.second);
  }
  auto op = store_.observe(request_, kReplyCapacity);
  co_return co_await std::move(op);
}

// Takes the first bitfield and gives up the receiver on return, so later updates are not seen.
asio::awaitable<Store::Result<proto::Bitfield>> ObserveProgress::first() && {
  auto op = std::move(*this).stream();
  auto rx = co_await std::move(op);
  if (!rx) co_return std::unexpected(rx.error());
  auto first = co_await rx->recv();
  if (!first) co_return std::unexpected(unexpected_end());
  co_return std::move(*first);
}

// ---- ExportWeaveProgress ----

std::string HashSeqError::to_string() const {
  return source ? message + ": " + source->message() : message;
}

// A refused request is reported as an encode error item, so callers handle it in the same place as
// errors raised during the export.
asio::awaitable<std::optional<hashweave::EncodedItem>> ExportWeaveProgress::next() {
  if (ended_) co_return std::nullopt;
  if (request_) {
    proto::ExportWeaveRequest request = std::move(*request_);
    request_.reset();
    auto op = store_.export_weave(std::move(request), capacity_);
    auto rx = co_await std::move(op);
    if (!rx) {
      ended_ = true;
      hashweave::IoError io(hashweave::IoError::Other, rx.error().message());
      co_return hashweave::EncodedItem{hashweave::EncodeError::io(std::move(io))};
    }
    rx_ = std::move(*rx);
  }
  // Asks the channel for more only when the batch is used up, which saves a wait per item.
  if (ready_at_ == ready_.size()) {
    const bool more = co_await refill();
    if (!more) {
      ended_ = true;
      co_return std::nullopt;
    }
  }
  hashweave::EncodedItem item = std::move(ready_[ready_at_++]);
  // Handing out the End item does not end the stream by itself; ended_ is set once the channel has
  // no more to give.
  if (std::holds_alternative<hashweave::EncodedItem::End>(item.item)) saw_end_ = true;
  co_return item;
}

// Replaces the used-up batch with up to kItemsPerTake new items and returns false when none came.
// Clearing destroys the old items, so no pointer into ready_ may be held across this call.
asio::awaitable<bool> ExportWeaveProgress::refill() {
  ready_.clear();
  ready_at_ = 0;
  const size_t got = co_await rx_.recv_many(ready_, kItemsPerTake);
  co_return got > 0;
}

asio::awaitable<std::optional<std::expected<std::pair<uint64_t, Hash>, HashSeqError>>>
ExportWeaveProgress::next_hash_with_index() {
  using Out = std::expected<std::pair<uint64_t, Hash>, HashSeqError>;
  for (;;) {
    if (leaf_) {
      const auto bytes = leaf_->data.span();
      if (leaf_at_ < bytes.size()) {
        // The index counts from the start of the blob, not of the leaf: a leaf at offset 4 * kSize
        // read at leaf_at_ = kSize gives 4 + 1 = 5.
        const uint64_t index = leaf_->offset / Hash::kSize + leaf_at_ / Hash::kSize;
        const Hash hash = Hash::from_bytes(bytes.subspan(leaf_at_).first<Hash::kSize>());
        leaf_at_ += Hash::kSize;
        co_return Out(std::pair{index, hash});
      }
      leaf_.reset();
    }
    auto item = co_await next();
    if (!item) co_return std::nullopt;
    if (auto* leaf = std::get_if<hashweave::Leaf>(&item->item)) {
      // Refusing a leaf that is not a whole number of hashes is what keeps first<kSize>() above
      // within the leaf's bytes.
      if (leaf->data.size() % Hash::kSize != 0) co_return Out(std::unexpected(HashSeqError{"invalid hash sequence", {}}));
      leaf_ = std::move(*leaf);
      leaf_at_ = 0;
    } else if (auto* err = std::get_if<hashweave::EncodeError>(&item->item)) {
      co_return Out(std::unexpected(HashSeqError{err->message(), *err}));
    }
  }
}

// The same walk without the index; errors pass through unchanged.
asio::awaitable<std::optional<std::expected<Hash, HashSeqError>>> ExportWeaveProgress::next_hash() {
  auto next = co_await next_hash_with_index();
  if (!next) co_return std::nullopt;
  if (!*next) co_return std::expected<Hash, HashSeqError>(std::unexpected(next->error()));
  co_return std::expected<Hash, HashSeqError>((*next)->second);
}

// Collects the whole blob into one buffer. It needs an export that starts at offset 0 and a
// progress object nobody has pulled from: if next() had already taken the size item, size would
// stay empty and the final check would fail.
asio::awaitable<std::expected<hashweave::Bytes, ExportWeaveError>> ExportWeaveProgress::data_to_bytes() && {
  // Sends the request itself instead of going through next(), so that a refusal keeps its own
  // error kind and the loop can work on the items in place.
  if (request_) {
    proto::ExportWeaveRequest request = std::move(*request_);
    request_.reset();
    auto op = store_.export_weave(std::move(request), capacity_);
    auto rx = co_await std::move(op);
    if (!rx) co_return std::unexpected(ExportWeaveError(ExportWeaveErrorKind::Request, base::AnyError(rx.error())));
    rx_ = std::move(*rx);
  }
  std::optional<uint64_t> size;
  uint64_t at = 0;  // the leaves so far cover 0..at
  // A blob of one leaf is handed out as it came; from the second leaf on they are copied into `out` as they
  // arrive.
  std::optional<hashweave::Bytes> first;
  std::shared_ptr<std::vector<uint8_t>> out;
  for (;;) {
    if (ready_at_ == ready_.size()) {
      const bool more = co_await refill();
      if (!more) co_return std::unexpected(io_failure(IoKind::UnexpectedEof, "export ended without its end"));
    }
    // Points into the batch, which stays valid because refill runs only at the top of the loop,
    // after every item has been used.
    hashweave::EncodedItem* item = &ready_[ready_at_++];
    if (auto* s = std::get_if<hashweave::EncodedItem::Size>(&item->item)) {
      size = s->size;
    } else if (auto* leaf = std::get_if<hashweave::Leaf>(&item->item)) {
      // Leaves are appended without regard to their offset, so a gap or repeat must be caught
      // here. After a first leaf of 16384 bytes, the next one has to start at 16384.
      if (leaf->offset != at) co_return std::unexpected(io_failure(IoKind::InvalidData, "leaves are not contiguous"));
      at += leaf->data.size();
      // The sum equals this leaf's size only when nothing came before it, which identifies the
      // first leaf.
      if (at == leaf->data.size() && !first) {
        first = std::move(leaf->data);
        continue;
      }
      if (first) {
        // A blob announced as 1 GiB reserves 64 MiB, and the vector grows from there as data
        // really arrives. Without a size item the reservation is 0.
        const auto reserve = static_cast<size_t>(std::min(size.value_or(0), kMaxReserve));
        auto taken = ResultBuffers::whole_blob_reads().take(reserve);
        out = std::move(taken.buffer);
        // A reused buffer skips the reservation and the page preparation, which are meant for
        // newly allocated memory.
        if (!taken.reused) {
          out->reserve(reserve);
          // Fresh memory is slow to fault in one page at a time: huge pages where the kernel has them, and the
          // faults taken beside this task while the export runs.
          base::advise_huge_pages(out->data(), out->capacity());
          base::populate_in_background(out, out->data(), out->capacity(), kFaultThreads);
        }
        // The held-back first leaf has to go in before the current one to keep the bytes in order;
        // after the reset, later leaves skip this block.
        out->insert(out->end(), first->span().begin(), first->span().end());
        first.reset();
      }
      out->insert(out->end(), leaf->data.span().begin(), leaf->data.span().end());
      leaf->data = {};  // its block may go back to the export's pool before the rest of the batch is copied
    } else if (auto* err = std::get_if<hashweave::EncodeError>(&item->item)) {
      co_return std::unexpected(ExportWeaveError(*err));
    } else if (std::holds_alternative<hashweave::EncodedItem::End>(item->item)) {
      break;
    }
  }
  // Reaching End is not enough: the bytes received must match the announced size exactly, and a
  // missing size item fails too.
  if (!size || at != *size) co_return std::unexpected(io_failure(IoKind::UnexpectedEof, "export is shorter than the blob"));
  if (first) co_return std::move(*first);
  if (!out) co_return hashweave::Bytes{};  // the empty blob
  co_return hashweave::Bytes::from_shared(std::move(out));
}

// ---- ExportRangesProgress ----

asio::awaitable<std::optional<proto::ExportRangesItem>> ExportRangesProgress::next() {
  if (ended_) co_return std::nullopt;
  if (request_) {
    proto::ExportRangesRequest request = std::move(*request_);
    request_.reset();
    auto op = store_.export_ranges(std::move(request), capacity_);
    auto rx = co_await std::move(op);
    if (!rx) {
      ended_ = true;
      // The request's error becomes a Failed item, the last one this stream gives.
      co_return proto::ExportRangesItem{proto::ExportRangesItem::Failed{rx.error().to_error()}};
    }
    rx_ = std::move(*rx);
  }
  if (ready_at_ == ready_.size()) {
    ready_.clear();
    ready_at_ = 0;
    const size_t got = co_await rx_.recv_many(ready_, kItemsPerTake);
    if (got == 0) {
      ended_ = true;
      co_return std::nullopt;
    }
  }
  co_return std::move(ready_[ready_at_++]);
}

// The variant that does not wait, for draining what has already arrived. It does not send the
// request, so next() must have been called first.
ExportRangesProgress::Poll ExportRangesProgress::poll_next() {
  if (ended_) return Poll{Poll::Ended{}};
  if (ready_at_ == ready_.size()) {
    ready_.clear();
    ready_at_ = 0;
    auto got = rx_.try_recv_many(ready_, kItemsPerTake);
    if (!got) {
      // A channel that is merely empty leaves ready_ empty as well, so the next poll simply tries
      // again; only a closed one ends the stream.
      if (got.error().kind() != base::async::ChannelErrorKind::Closed) return Poll{Poll::NotReady{}};
      ended_ = true;
      return Poll{Poll::Ended{}};
    }
  }
  return Poll{std::move(ready_[ready_at_++])};
}

// ---- BlobsListProgress ----

asio::awaitable<Store::Result<Store::Receiver<std::expected<Hash, Error>>>> BlobsListProgress::stream() && {
  auto op = store_.list(kReplyCapacity);
  co_return co_await std::move(op);
}

// ---- Blobs ----

AddProgress Blobs::add_bytes_impl(proto::ImportBytesRequest request) const {
  // The request's debug form is built only when it is logged.
  if (log()->should_log(spdlog::level::trace)) log()->trace("{}", proto::debug(proto::Request{request}));
  return AddProgress(store_, std::move(request));
}

// Imports the bytes in raw format under the global scope; nothing is sent until the returned
// progress is pulled.
AddProgress Blobs::add_bytes(hashweave::Bytes data) const {
  return add_bytes_impl(proto::ImportBytesRequest{std::move(data), BlobFormat::Raw, proto::Scope::global()});
}

asio::awaitable<Store::Result<bool>> Blobs::has(const Hash& hash) const {
  // The empty blob counts as present without a request to the store.
  if (hash == Hash::empty()) co_return true;
  auto op = store_.blob_status(proto::BlobStatusRequest{hash});
  auto status = co_await std::move(op);
  if (!status) co_return std::unexpected(status.error());
  // Anything short of complete, such as a partly stored blob, answers false.
  co_return std::holds_alternative<proto::BlobStatus::Complete>(status->status);
}

asio::awaitable<std::expected<hashweave::Bytes, ExportWeaveError>> Blobs::get_bytes(const Hash& hash) const {
  // Asks for all chunks, because data_to_bytes needs leaves running from 0 to the full size, and
  // uses the larger channel so the export can work ahead of the copying.
  auto progress =
      export_weave_with_opts(proto::ExportWeaveRequest{hash, hashweave::ChunkRanges::all()}, kWholeBlobCapacity);
  auto op = std::move(progress).data_to_bytes();
  co_return co_await std::move(op);
}

ObserveProgress Blobs::observe_with_opts(proto::ObserveRequest request) const {
  log()->trace("{}", proto::debug(proto::Request{request}));
  return ObserveProgress(store_, std::move(request));
}

ExportWeaveProgress Blobs::export_weave_with_opts(proto::ExportWeaveRequest request, size_t capacity) const {
  // Has to come before the move in the next statement, which leaves the request without its
  // contents.
  log()->trace("{}", proto::debug(proto::Request{request}));
  // A capacity of 0 is raised to 1, so that the channel can hold at least one item.
  return ExportWeaveProgress(store_, std::move(request), std::max<size_t>(capacity, 1));
}

ExportRangesProgress Blobs::export_ranges_with_opts(proto::ExportRangesRequest request, size_t capacity) const {
  log()->trace("{}", proto::debug(proto::Request{request}));
  return ExportRangesProgress(store_, std::move(request), std::max<size_t>(capacity, 1));
}

// Sends nothing yet; the list request goes out when stream() is called.
BlobsListProgress Blobs::list() const { return BlobsListProgress(store_); }

// Takes the hash from the options and gives the reader its own copy of this client.
BlobReader Blobs::reader_with_opts(ReaderOptions options) const { return BlobReader(*this, options.hash); }

// Shorthand for delete_with_opts with the request's second field false; callers that need it true
// build the request themselves.
asio::awaitable<Store::Result<void>> Blobs::delete_blobs(std::vector<Hash> hashes) const {
  auto op = delete_with_opts(proto::BlobDeleteRequest{std::move(hashes), false});
  co_return co_await std::move(op);
}

asio::awaitable<Store::Result<void>> Blobs::delete_with_opts(proto::BlobDeleteRequest request) const {
  log()->trace("{}", proto::debug(proto::Request{request}));
  auto op = store_.blob_delete(std::move(request));
  co_return co_await std::move(op);
}

}  // namespace pemu::blobs::api
