// One get into the store: opening the stream, each blob's verified import, the children of a hash sequence.
#include <fmt/format.h>

#include "base/async/timeout.hpp"
#include "base/log.hpp"
#include "pemu/endpoint/connection.hpp"
#include "pemu_blobs/api/blobs.hpp"
#include "pemu_blobs/api/remote/remote.hpp"

namespace pemu::blobs::api::remote {

namespace {

const auto& log() {
  static const auto l = base::log::logger("pemu_blobs::api::remote");
  return l;
}

using get::AtBlobContent;
using get::AtBlobHeader;
using get::AtClosing;
using get::AtEndBlob;
using get::AtStartChild;
using get::ContentItem;

GetError local(std::string text) { return GetError(get::GetErrorKind::Local, std::move(text)); }
GetError local_cause(base::AnyError cause) { return GetError(get::GetErrorKind::Local, std::move(cause)); }
// The store's import closed its item channel.
GetError channel_closed() {
  return GetError(get::GetErrorKind::ChannelSend, base::AnyError(base::async::SendError(base::async::ChannelErrorKind::Closed)));
}

// The hashes of the root's hash sequence, read from the store's copy one chunk group at a time as the children
// are reached (the children come in increasing order).
class HashSeqReader {
 public:
  HashSeqReader(const Store& store, const Hash& root)
      : root_(root),
        export_(Blobs(store).export_weave_with_opts(proto::ExportWeaveRequest{root, hashweave::ChunkRanges::all()},
                                                    kReplyCapacity)) {}

  // The number of hashes; fails when the root cannot be read or is no hash sequence.
  asio::awaitable<std::expected<uint64_t, GetError>> count() {
    if (root_ == Hash::empty()) co_return uint64_t{0};
    auto first = co_await export_.next();
    if (!first) co_return std::unexpected(local("hash sequence export ended before its size"));
    if (auto* err = std::get_if<hashweave::EncodeError>(&first->item))
      co_return std::unexpected(local_cause(base::AnyError(ExportWeaveError(*err))));
    auto* size = std::get_if<hashweave::EncodedItem::Size>(&first->item);
    if (!size) co_return std::unexpected(local("hash sequence export did not start with its size"));
    if (size->size % Hash::kSize != 0) co_return std::unexpected(GetError(get::GetErrorKind::Invalid, "invalid hash sequence"));
    co_return size->size / Hash::kSize;
  }

  // Hash number `index`; requires: indices asked in increasing order, each below count().
  asio::awaitable<std::expected<Hash, GetError>> at(uint64_t index) {
    for (;;) {
      auto next = co_await export_.next_hash_with_index();
      if (!next) co_return std::unexpected(local("hash sequence export ended early"));
      if (!*next) co_return std::unexpected(local(next->error().to_string()));
      if ((*next)->first == index) co_return (*next)->second;
      if ((*next)->first > index) co_return std::unexpected(local("hash sequence read out of order"));
    }
  }

 private:
  Hash root_;
  ExportWeaveProgress export_;
};

// The children branch: each child the request names, fetched in order over the same stream, until the request
// or the hash sequence ends.
asio::awaitable<std::expected<AtClosing, GetError>> get_children(AtStartChild child, const Hash& root,
                                                                 const Store& store, ProgressSink& progress) {
  HashSeqReader seq(store, root);
  auto count = co_await seq.count();
  if (!count) co_return std::unexpected(count.error());
  std::optional<AtStartChild> current(std::move(child));
  for (;;) {
    const uint64_t index = current->offset() - 1;
    if (index >= *count) co_return std::move(*current).stop();
    auto hash = co_await seq.at(index);
    if (!hash) co_return std::unexpected(hash.error());
    if (log()->should_log(spdlog::level::trace)) log()->trace("getting child {} {}", index, hash->fmt_short());
    AtBlobHeader header = std::move(*current).next(*hash);
    current.reset();
    auto op = get_blob_ranges_impl(std::move(header), *hash, store, progress);
    auto end = co_await std::move(op);
    if (!end) co_return std::unexpected(end.error());
    auto outcome = std::move(*end).next();
    if (auto* closing = std::get_if<AtClosing>(&outcome)) co_return std::move(*closing);
    current.emplace(std::move(std::get<AtStartChild>(outcome)));
  }
}

// Verified items collected before they are handed to the store's import in one send: one wake-up of the
// import task for a run of items instead of one for each (about 128 KiB of a large blob: parents and leaves
// alternate).
constexpr size_t kHandOverItems = 16;

// Queues `pending` on the import's item channel, waiting for room as needed, and empties it; false when the
// import closed its end first.
asio::awaitable<bool> hand_over(Store::Sender<store::fs::ImportWeaveItem>& items,
                                std::vector<store::fs::ImportWeaveItem>& pending) {
  if (pending.empty()) co_return true;
  const size_t sent = co_await items.send_many(std::span(pending));
  const bool all = sent == pending.size();
  pending.clear();
  co_return all;
}

}  // namespace

size_t import_buffer_size(uint64_t size) { return static_cast<size_t>(std::min<uint64_t>(size / 16384 + 2, 64)); }

asio::awaitable<std::expected<StreamPair, hashweave::IoError>> open_stream_pair(Connection conn,
                                                                              get::Deadline deadline) {
  auto op = conn.open_bi();
  auto bi = co_await base::async::timeout(*deadline.clock, deadline.idle, std::move(op));
  if (!bi) co_return std::unexpected(get::idle_error());
  if (!*bi) co_return std::unexpected(hashweave::IoError(hashweave::IoErrorKind::NotConnected, bi->error().to_string()));
  co_return StreamPair{std::move((*bi)->send), std::move((*bi)->recv), deadline.clock->now()};
}

asio::awaitable<std::expected<AtEndBlob, GetError>> get_blob_ranges_impl(AtBlobHeader header, const Hash& hash,
                                                                        const Store& store, ProgressSink& progress) {
  using Out = std::expected<AtEndBlob, GetError>;
  auto header_op = std::move(header).next();
  auto opened = co_await std::move(header_op);
  if (!opened) co_return Out(std::unexpected(GetError::blob_header(opened.error())));
  const uint64_t size = opened->second;
  std::optional<AtBlobContent> content(std::move(opened->first));
  if (size == 0) {
    // The empty blob is never written by a get: there is nothing to store.
    if (hash != Hash::empty())
      co_return Out(std::unexpected(GetError::decode(get::DecodeError::leaf_hash_mismatch(hashweave::ChunkNum(0)))));
    auto drain_op = std::move(*content).drain();
    auto drained = co_await std::move(drain_op);
    if (!drained) co_return Out(std::unexpected(GetError::decode(drained.error())));
    co_return Out(std::move(*drained));
  }
  // The size is the provider's word until the content proves it: the buffer is capped, and the store sizes
  // nothing from it in advance.
  const size_t buffer_size = import_buffer_size(size);
  log()->trace("get blob size={} buffer_size={}", size, buffer_size);
  const Blobs blobs(store);
  auto import_op = blobs.import_weave(hash, size, buffer_size);
  auto import = co_await std::move(import_op);
  if (!import) co_return Out(std::unexpected(local_cause(base::AnyError(import.error()))));

  std::optional<GetError> failed;
  std::optional<AtEndBlob> end;
  std::vector<store::fs::ImportWeaveItem> pending;
  pending.reserve(kHandOverItems);
  for (;;) {
    auto step_op = std::move(*content).next();
    content.reset();
    auto step = co_await std::move(step_op);
    if (auto* done = std::get_if<AtEndBlob>(&step)) {
      end.emplace(std::move(*done));
      break;
    }
    auto& got = std::get<ContentItem>(step);
    if (!got.item) {
      failed = GetError::decode(std::move(got.item.error()));
      break;
    }
    content.emplace(std::move(got.next));
    // Progress first: a receiver that is gone ends the get before the item reaches the store.
    auto sent_progress = co_await progress.send(content->counters().payload_bytes_read);
    if (!sent_progress) {
      failed = local_cause(base::AnyError(sent_progress.error()));
      break;
    }
    pending.emplace_back(std::move(*got.item));
    if (pending.size() < kHandOverItems) continue;
    const bool handed = co_await hand_over(import->items, pending);
    if (!handed) {
      failed = channel_closed();
      break;
    }
  }
  content.reset();
  // Whatever was verified (and reported) reaches the store also when the get fails after it.
  if (!failed || failed->kind() != get::GetErrorKind::ChannelSend) {
    const bool handed = co_await hand_over(import->items, pending);
    if (!handed && !failed) failed = channel_closed();
  }
  // The end of the items; the store writes what it was given and answers. Waiting for the answer also after a
  // failure means that whatever was verified is in the store before the next attempt asks what is missing.
  import->items.reset();
  auto answer = co_await import->result.recv();
  if (failed) {
    // A store that dropped the import says why in its answer.
    if (failed->kind() == get::GetErrorKind::ChannelSend && answer && !*answer)
      co_return Out(std::unexpected(local_cause(base::AnyError(answer->error()))));
    co_return Out(std::unexpected(std::move(*failed)));
  }
  if (!answer)
    co_return Out(std::unexpected(local("error reading from import stream: " + answer.error().to_string())));
  // A failed import fails the get: the data did not reach the store.
  if (!*answer) co_return Out(std::unexpected(local_cause(base::AnyError(answer->error()))));
  co_return Out(std::move(*end));
}

asio::awaitable<std::expected<Stats, GetError>> Remote::execute_get_sink(Connection conn, protocol::GetRequest request,
                                                                         ProgressSink& progress,
                                                                         GetOptions options) const {
  using Out = std::expected<Stats, GetError>;
  auto open_op = open_stream_pair(std::move(conn), options.deadline);
  auto pair = co_await std::move(open_op);
  if (!pair) co_return Out(std::unexpected(local("failed to open stream pair: " + pair.error().to_string())));
  const Hash root = request.hash;
  get::AtConnected connected(pair->start, std::move(pair->recv), std::move(pair->send), std::move(request),
                             get::RequestCounters{}, options.deadline, options.root_size);
  log()->trace("Getting header");
  auto connect_op = std::move(connected).next();
  auto outcome = co_await std::move(connect_op);
  if (!outcome) co_return Out(std::unexpected(GetError::connected(outcome.error())));

  std::optional<AtClosing> closing;
  std::optional<AtStartChild> child;
  if (auto* at_root = std::get_if<get::AtRootBlob>(&*outcome)) {
    AtBlobHeader header = std::move(*at_root).next();
    auto blob_op = get_blob_ranges_impl(std::move(header), root, store_, progress);
    auto end = co_await std::move(blob_op);
    if (!end) co_return Out(std::unexpected(end.error()));
    auto after = std::move(*end).next();
    if (auto* c = std::get_if<AtClosing>(&after))
      closing.emplace(std::move(*c));
    else
      child.emplace(std::move(std::get<AtStartChild>(after)));
  } else if (auto* c = std::get_if<AtStartChild>(&*outcome)) {
    child.emplace(std::move(*c));
  } else {
    closing.emplace(std::move(std::get<AtClosing>(*outcome)));
  }
  if (child) {
    auto children_op = get_children(std::move(*child), root, store_, progress);
    child.reset();
    auto c = co_await std::move(children_op);
    if (!c) co_return Out(std::unexpected(c.error()));
    closing.emplace(std::move(*c));
  }
  auto close_op = std::move(*closing).next();
  auto stats = co_await std::move(close_op);
  if (!stats) co_return Out(std::unexpected(GetError::closing(stats.error())));
  if (log()->should_log(spdlog::level::trace)) log()->trace("get hash seq done stats={}", stats->debug());
  co_return Out(std::move(*stats));
}

}  // namespace pemu::blobs::api::remote
