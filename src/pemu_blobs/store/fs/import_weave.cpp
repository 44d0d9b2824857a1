// The verified import of one blob: items the decoder checked, grouped into batches (a run of parents, then a
// run of leaves) and written to the blob's storage.
#include <fmt/format.h>

#include <limits>

#include "base/async/select.hpp"
#include "pemu_blobs/store/fs/entity_api.hpp"
#include "pemu_blobs/store/fs/log.hpp"
#include "pemu_blobs/store/fs/spans.hpp"

namespace pemu::blobs::store::fs {

namespace {

api::Error invalid_size() { return api::Error::io(IoKind::InvalidData, "invalid size"); }

size_t item_bytes(const WeaveContentItem& item) {
  if (const auto* leaf = item.leaf()) return leaf->data.size();
  return 64;
}

asio::awaitable<ImportWeaveResult> import_weave_impl(const EntityState& state, const Hash& hash, uint64_t size,
                                                     base::async::Receiver<ImportWeaveItem>& rx,
                                                     const meta::Span& span) {
  if (log()->should_log(spdlog::level::trace))
    log()->trace("{}importing weave: {} {} bytes", span.prefix(), hash.fmt_short(), size);
  if (size == 0) co_return std::unexpected(invalid_size());
  std::vector<WeaveContentItem> batch;
  hashweave::ChunkRanges ranges;
  size_t batch_bytes = 0;
  auto flush = [&]() -> asio::awaitable<ImportWeaveResult> {
    auto written = co_await write_batch(state, size, std::move(batch), std::move(ranges));
    batch = {};
    ranges = {};
    batch_bytes = 0;
    if (!written) co_return std::unexpected(api::Error(written.error()));
    co_return ImportWeaveResult{};
  };
  // Once the store is closing, only the items queued at that moment are still taken: they were delivered and
  // verified, and a client that keeps sending cannot hold the shutdown up.
  std::optional<size_t> drain_left;
  for (;;) {
    // Items already queued are taken without a select (one wake-up serves a run of items); the select waits
    // for the next item or the store's closing.
    std::optional<ImportWeaveItem> next;
    if (!drain_left && state.global->closing.is_cancelled()) drain_left = rx.size();
    bool closing = drain_left && *drain_left == 0;
    if (!closing) {
      auto queued = rx.try_recv();
      if (queued) {
        next = std::move(*queued);
        if (drain_left) --*drain_left;
      } else if (queued.error().kind() == base::async::ChannelErrorKind::Empty) {
        if (drain_left) {
          closing = true;
        } else {
          auto ev = co_await base::async::select(base::async::recv(rx), base::async::cancelled(state.global->closing));
          if (ev.index() == 1) {
            drain_left = rx.size();
            continue;
          }
          next = std::move(std::get<0>(ev));
        }
      }
    }
    if (closing) {
      // The store is closing: keep what was received (it is verified), then stop.
      if (!batch.empty()) {
        auto written = co_await flush();
        if (!written) co_return written;
      }
      co_return std::unexpected(api::Error::io(IoKind::Other, "store is shutting down"));
    }
    if (!next) {
      if (batch.empty()) co_return ImportWeaveResult{};
      co_return co_await flush();
    }
    if (!*next) co_return std::unexpected(std::move(next->error()));
    // Only what the decoder verified for this very blob may be written, and only for the announced size.
    if ((*next)->root() != hash.bytes())
      co_return std::unexpected(api::Error::io(IoKind::InvalidInput, "item verified for another blob"));
    if ((*next)->size() != size) co_return std::unexpected(invalid_size());
    WeaveContentItem item = std::move(**next).take();
    const bool close_batch = !batch.empty() && batch.back().leaf() && item.parent();
    // A batch is also written once it holds the most items or bytes one batch may.
    const bool full = batch.size() >= kMaxBatchItems || batch_bytes + item_bytes(item) > kMaxBatchBytes;
    if (!batch.empty() && (close_batch || full)) {
      auto written = co_await flush();
      if (!written) co_return written;
    }
    if (const auto* leaf = item.leaf()) {
      auto range = check_leaf(size, *leaf);
      if (!range) co_return std::unexpected(std::move(range.error()));
      ranges |= *range;
    }
    batch_bytes += item_bytes(item);
    batch.push_back(std::move(item));
  }
}

}  // namespace

std::expected<hashweave::ChunkRanges, api::Error> check_leaf(uint64_t size, const hashweave::Leaf& leaf) {
  if (size == 0 || leaf.offset > std::numeric_limits<uint64_t>::max() - leaf.data.size())
    return std::unexpected(invalid_size());
  const uint64_t end = leaf.offset + leaf.data.size();
  auto range = chunk_range(leaf);
  const hashweave::ChunkNum last(hashweave::ChunkNum::chunks(size).value - 1);
  // A leaf that holds the last chunk must end at the size; none may end past it.
  if (end > size || (range.contains(last) && end != size)) return std::unexpected(invalid_size());
  return range;
}

asio::awaitable<void> import_weave(EntityState state, api::proto::ImportWeaveRequest request,
                                   base::async::Receiver<ImportWeaveItem> rx,
                                   base::async::OneshotSender<ImportWeaveResult> reply, meta::Span parent) {
  const meta::Span span = op_span("import_weave", state.id, parent);
  if (log()->should_log(spdlog::level::trace))
    log()->trace("{}{}", span.prefix(), api::proto::debug(api::proto::Request{request}));
  co_await load(state);
  auto result = co_await import_weave_impl(state, request.hash, request.size, rx, span);
  rx.reset();  // the sender sees the channel closed
  if (result) log()->trace("{}import_weave done", span.prefix());
  else log()->trace("{}import_weave failed: {}", span.prefix(), result.error().to_string());
  reply.send(std::move(result));
}

}  // namespace pemu::blobs::store::fs
