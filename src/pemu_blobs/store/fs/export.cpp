// Exports of one blob: verified streams of chunk ranges, plain byte ranges checked against the hash tree, and the
// observation of its bitfield.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <thread>

#include "base/async/blocking.hpp"
#include "base/async/runtime.hpp"
#include "hashweave/encoder.hpp"
#include "pemu_blobs/store/fs/entity_api.hpp"
#include "pemu_blobs/store/fs/export_encode.hpp"
#include "pemu_blobs/store/fs/export_read_ahead.hpp"
#include "pemu_blobs/store/fs/log.hpp"
#include "pemu_blobs/store/fs/reply_stream.hpp"
#include "pemu_blobs/store/fs/spans.hpp"

namespace pemu::blobs::store::fs {

namespace {

using hashweave::EncodedItem;

// Hands items from the encoder, which runs on the blocking pool, to this task in batches, with at most kWindow
// batches in flight, so that a slow reader slows the encoder down. A batch is one wake-up of this task instead
// of one per item.
struct Handoff {
  static constexpr size_t kWindow = 4;
  static constexpr size_t kBatchItems = 64;
  static constexpr size_t kBatchBytes = 512 * 1024;
  std::mutex mu;
  std::condition_variable cv;
  size_t credits = kWindow;  // guarded by mu
  bool stop = false;         // guarded by mu

  void halt() {
    {
      std::lock_guard l(mu);
      stop = true;
    }
    cv.notify_all();
  }
  void give_back() {
    {
      std::lock_guard l(mu);
      ++credits;
    }
    cv.notify_all();
  }
  // On the encoder's thread: false once the consumer stopped.
  bool take() {
    std::unique_lock l(mu);
    cv.wait(l, [this] { return credits > 0 || stop; });
    if (stop) return false;
    --credits;
    return true;
  }
};

struct HaltOnExit {
  std::shared_ptr<Handoff> h;
  ~HaltOnExit() { h->halt(); }
};

asio::awaitable<void> run_job(std::move_only_function<void()> job) {
  auto done = co_await base::async::spawn_blocking(std::move(job));
  if (!done) log()->warn("encoder: {}", done.error().to_string());
}

using ItemBatch = std::vector<EncodedItem>;

// Runs the encoder over the blob's data, `outboard` and `ranges` and passes each batch of its items, in order, to
// `consume` until it returns false. The data is read and hashed in pooled blocks of many chunk groups, on several threads when a
// block is large enough; the outboard's pairs are read through blocks read ahead.
constexpr size_t kOutboardBlock = size_t{16} << 10;

unsigned encoder_threads() {
  static const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  return n;
}

// A blob of at most one chunk group whose data and outboard are held in memory is encoded on the calling task:
// hashing its few chunks costs less than the hand-off to the blocking pool and back, and nothing blocks.
constexpr uint64_t kEncodeHere = 16 * 1024;

bool encodes_here(const WeaveFileHandle& handle, const hashweave::PreOrderOutboard& outboard) {
  if (outboard.tree.size > kEncodeHere) return false;
  return handle.read([](const WeaveFileStorage& s) {
    if (s.unreadable()) return false;
    if (std::holds_alternative<PartialMemStorage>(s.state)) return true;
    const auto* c = std::get_if<CompleteStorage>(&s.state);
    return c && std::holds_alternative<hashweave::Bytes>(c->data) && std::holds_alternative<hashweave::Bytes>(c->outboard);
  });
}

template <class Consume>
asio::awaitable<void> run_encoder(const WeaveFileHandle& handle, hashweave::PreOrderOutboard outboard,
                                  hashweave::ChunkRanges ranges, Consume& consume) {
  const bool here = encodes_here(handle, outboard);
  auto data = std::make_shared<DataReader>(handle);
  if (outboard.data && !here)
    outboard.data = std::make_shared<ReadAheadReader>(std::move(outboard.data), kOutboardBlock);
  auto handoff = std::make_shared<Handoff>();
  // Encoded here, the items are all queued before the first is consumed: no window, and no batch of its own
  // for the size, which comes with the rest at once anyway.
  if (here) handoff->credits = SIZE_MAX;
  auto ends = base::async::unbounded_channel<ItemBatch>();
  std::move_only_function<void()> job = [here, handoff, tx = std::move(ends.first), data = std::move(data),
                                         outboard = std::move(outboard), ranges = std::move(ranges)]() mutable {
    ItemBatch batch;
    size_t bytes = 0;
    auto flush = [&] {
      bytes = 0;
      return handoff->take() && tx.try_send(std::exchange(batch, {})).has_value();
    };
    bool open = true;
    encode_ranges_pooled(*data, outboard, ranges.ref(), [&](EncodedItem item) {
      if (const auto* leaf = std::get_if<hashweave::Leaf>(&item.item)) bytes += leaf->data.size();
      // The size goes out alone, at once: a reader may act on it before the first data is read.
      const bool alone = !here && std::holds_alternative<EncodedItem::Size>(item.item);
      batch.push_back(std::move(item));
      if (alone || batch.size() >= Handoff::kBatchItems || bytes >= Handoff::kBatchBytes) open = flush();
      return open;
    }, EncodeOptions{.threads = encoder_threads()});
    if (open && !batch.empty()) flush();
    tx.reset();
  };
  std::optional<base::async::JoinHandle<>> producer;
  if (here) {
    job();
  } else {
    auto rt = base::async::RuntimeHandle::current();
    producer = rt->spawn(run_job(std::move(job)));
  }
  {
    HaltOnExit halt{handoff};
    bool more = true;
    while (more) {
      auto next = co_await ends.second.recv();
      if (!next) break;
      more = co_await consume(*next);
      handoff->give_back();
    }
  }
  if (producer) co_await producer->join();
}

IoError from_encode(const hashweave::EncodeError& e) { return api::from_hashweave(e.to_io_error()); }

IoError send_failure(SendEnd end) {
  if (end == SendEnd::Closing) return IoError(IoKind::Other, "store is shutting down");
  return IoError(IoKind::BrokenPipe, "receiver is gone");
}

asio::awaitable<std::expected<void, IoError>> export_weave_impl(const EntityState& state,
                                                                const api::proto::ExportWeaveRequest& request,
                                                                base::async::Sender<EncodedItem>& tx,
                                                                const meta::Span& span) {
  auto outboard = entity_outboard(state.id, state.handle);
  if (!outboard) co_return std::unexpected(outboard.error());
  const uint64_t size = outboard->tree.size;
  // A stored size of 0 for content that is not empty means nothing about the blob is known yet: reporting
  // nothing as a success would pass for an empty blob.
  if (size == 0 && state.id != Hash::empty())
    co_return std::unexpected(IoError(IoKind::NotFound, "blob size not known"));
  if (log()->should_log(spdlog::level::trace))
    log()->trace("{}exporting weave: {} {} size={}", span.prefix(), state.id.to_hex(), request.ranges.debug(), size);
  SendEnd end = SendEnd::Sent;
  const base::async::CancellationToken& closing = state.global->closing;
  auto consume = [&tx, &end, &closing](ItemBatch& batch) -> asio::awaitable<bool> {
    // Without waiting while the reader keeps up; waiting for room only when it does not, until the store closes.
    end = co_await send_unless_closing(tx, std::span(batch), closing);
    co_return end == SendEnd::Sent;
  };
  // Arguments are built before the co_await: GCC 12 mishandles non-trivial temporaries inside one.
  hashweave::ChunkRanges ranges = request.ranges;
  co_await run_encoder(state.handle, std::move(*outboard), std::move(ranges), consume);
  if (end != SendEnd::Sent) co_return std::unexpected(send_failure(end));
  co_return std::expected<void, IoError>{};
}

// Plain byte pieces of [start, end) cut at start + k * 1024, from verified leaves in ascending order.
class Pieces {
 public:
  Pieces(uint64_t start, uint64_t end) : offset_(start), end_(end) {}
  uint64_t covered() const { return offset_ + pending_.size(); }
  bool done() const { return offset_ >= end_; }

  // Appends the pieces this leaf completes; false when the leaf leaves a gap before it.
  bool take(const hashweave::Leaf& leaf, std::vector<api::proto::ExportRangesItem>& out) {
    const uint64_t lo = leaf.offset, hi = leaf.offset + leaf.data.size();
    const uint64_t s = std::max(lo, covered()), e = std::min(hi, end_);
    if (s >= e) return true;
    if (lo > covered()) return false;
    hashweave::Bytes part = leaf.data.slice(s - lo, e - s);
    size_t pos = 0;
    if (!pending_.empty()) {
      const size_t n = std::min<size_t>(1024 - pending_.size(), part.size());
      pending_.insert(pending_.end(), part.data(), part.data() + n);
      pos = n;
      if (pending_.size() == 1024 || covered() == end_) flush_pending(out);
    }
    while (part.size() - pos >= 1024) {
      out.push_back({hashweave::Leaf{offset_, part.slice(pos, 1024)}});
      offset_ += 1024;
      pos += 1024;
    }
    if (pos < part.size()) {
      if (offset_ + (part.size() - pos) == end_) {
        out.push_back({hashweave::Leaf{offset_, part.slice(pos, part.size() - pos)}});
        offset_ = end_;
      } else {
        pending_.assign(part.data() + pos, part.data() + part.size());
      }
    }
    return true;
  }

 private:
  void flush_pending(std::vector<api::proto::ExportRangesItem>& out) {
    const size_t n = pending_.size();
    out.push_back({hashweave::Leaf{offset_, hashweave::Bytes::from_vector(std::move(pending_))}});
    pending_.clear();
    offset_ += n;
  }
  uint64_t offset_;
  uint64_t end_;
  std::vector<uint8_t> pending_;
};

IoError missing_range(const hashweave::ChunkRanges& needed, const Bitfield& present) {
  return IoError(IoKind::Other, fmt::format("missing range: {}, present: {}", needed.debug(), present.debug()));
}

asio::awaitable<std::expected<void, IoError>> export_ranges_impl(const EntityState& state,
                                                                 const api::proto::ExportRangesRequest& request,
                                                                 base::async::Sender<api::proto::ExportRangesItem>& tx,
                                                                 const meta::Span& span) {
  using api::proto::ExportRangesItem;
  auto bitfield = entity_bitfield(state.handle);
  if (!bitfield) co_return std::unexpected(bitfield.error());
  const uint64_t size = bitfield->size();
  const bool validated = bitfield->is_validated() || bitfield->is_complete();
  if (log()->should_log(spdlog::level::trace))
    log()->trace("{}exporting ranges: {} {} size={}", span.prefix(), state.id.to_hex(), request.ranges.size(), size);
  const auto& b = request.ranges;
  for (size_t i = 0; i < b.size(); i += 2) {
    const bool open = i + 1 >= b.size();
    const uint64_t start = std::min(b[i], size);
    const uint64_t end = open ? size : std::min(b[i + 1], size);
    // Bytes past a size that no verified chunk has confirmed may exist: the range cannot be answered yet.
    if (!validated && (open || b[i + 1] > size)) {
      auto wanted = open ? hashweave::ByteRanges::from(b[i]) : hashweave::ByteRanges::range(b[i], b[i + 1]);
      co_return std::unexpected(missing_range(hashweave::round_up_to_chunks(wanted), *bitfield));
    }
    hashweave::ChunkRanges needed;
    if (start < end) needed = hashweave::round_up_to_chunks(hashweave::ByteRanges::range(start, end));
    if ((needed & bitfield->ranges()) != needed) co_return std::unexpected(missing_range(needed, *bitfield));
    if (start >= end) {
      ExportRangesItem empty{hashweave::Leaf{start, hashweave::Bytes()}};
      const SendEnd sent = co_await send_unless_closing(tx, std::span(&empty, 1), state.global->closing);
      if (sent != SendEnd::Sent) co_return std::unexpected(send_failure(sent));
      continue;
    }
    auto outboard = entity_outboard(state.id, state.handle);
    if (!outboard) co_return std::unexpected(outboard.error());
    Pieces pieces(start, end);
    std::optional<IoError> failure;
    std::vector<ExportRangesItem> out;
    // The pieces of a whole batch of leaves go out together; a failure in the batch follows the pieces before it.
    auto consume = [&](ItemBatch& batch) -> asio::awaitable<bool> {
      out.clear();
      for (EncodedItem& item : batch) {
        if (auto* err = std::get_if<hashweave::EncodeError>(&item.item)) {
          failure = from_encode(*err);
          break;
        }
        const auto* leaf = std::get_if<hashweave::Leaf>(&item.item);
        if (!leaf) continue;
        if (!pieces.take(*leaf, out)) {
          failure = missing_range(needed, *bitfield);
          break;
        }
        if (pieces.done()) break;
      }
      // Without waiting while the reader keeps up; waiting for room only when it does not, until the store
      // closes.
      if (!out.empty()) {
        const SendEnd sent = co_await send_unless_closing(tx, std::span(out), state.global->closing);
        if (sent != SendEnd::Sent) failure = send_failure(sent);
      }
      co_return !failure && !pieces.done();
    };
    hashweave::ChunkRanges wanted = needed;
    co_await run_encoder(state.handle, std::move(*outboard), std::move(wanted), consume);
    if (failure) co_return std::unexpected(*failure);
    if (!pieces.done()) co_return std::unexpected(missing_range(needed, *bitfield));
  }
  co_return std::expected<void, IoError>{};
}

}  // namespace

asio::awaitable<void> export_weave(EntityState state, api::proto::ExportWeaveRequest request,
                                   base::async::Sender<EncodedItem> tx, meta::Span parent) {
  const meta::Span span = op_span("export_weave", state.id, parent);
  if (log()->should_log(spdlog::level::trace))
    log()->trace("{}{}", span.prefix(), api::proto::debug(api::proto::Request{request}));
  co_await load(state);
  auto r = co_await export_weave_impl(state, request, tx, span);
  if (!r) {
    log()->trace("{}export failed: {}", span.prefix(), r.error().to_string());
    EncodedItem error{hashweave::EncodeError::io(to_hashweave(r.error()))};
    send_last(std::move(tx), std::move(error));
  }
}

asio::awaitable<void> export_ranges(EntityState state, api::proto::ExportRangesRequest request,
                                    base::async::Sender<api::proto::ExportRangesItem> tx, meta::Span parent) {
  const meta::Span span = op_span("export_ranges", state.id, parent);
  if (log()->should_log(spdlog::level::trace))
    log()->trace("{}{}", span.prefix(), api::proto::debug(api::proto::Request{request}));
  co_await load(state);
  auto r = co_await export_ranges_impl(state, request, tx, span);
  if (!r) {
    log()->trace("{}export failed: {}", span.prefix(), r.error().to_string());
    api::proto::ExportRangesItem error{api::proto::ExportRangesItem::Failed{api::Error(r.error())}};
    send_last(std::move(tx), std::move(error));
  }
}

asio::awaitable<void> observe(EntityState state, api::proto::ObserveRequest request, base::async::Sender<Bitfield> tx,
                              meta::Span parent) {
  using namespace asio::experimental::awaitable_operators;
  const meta::Span span = op_span("observe", state.id, parent);
  if (log()->should_log(spdlog::level::trace))
    log()->trace("{}{}", span.prefix(), api::proto::debug(api::proto::Request{request}));
  co_await load(state);
  auto rx = state.handle.subscribe();
  const base::async::CancellationToken closing = state.global->closing;
  // From here on only the subscription: an observer does not keep the blob's storage alive.
  state = EntityState{};
  for (;;) {
    std::optional<Bitfield> current = rx.borrow_and_update()->bitfield();
    if (!current) {
      log()->trace("{}observe ends: the storage is not loaded", span.prefix());
      co_return;  // not loaded or poisoned: nothing to tell
    }
    auto sent = co_await tx.send(std::move(*current));
    if (!sent) co_return;
    auto woke = co_await (tx.closed() || rx.changed() || closing.cancelled());
    if (woke.index() != 1) co_return;
    if (!std::get<1>(woke)) co_return;
  }
}

}  // namespace pemu::blobs::store::fs
