// The provider: request reading, the four request kinds, blob sending and the connection loop.
#include "pemu_blobs/provider/provider.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>

#include "base/async/task_set.hpp"
#include "base/endian.hpp"
#include "base/log.hpp"
#include "pemu/endpoint/connection.hpp"
#include "pemu_blobs/api/blobs.hpp"
#include "pemu_blobs/api/proto/bitfield.hpp"
#include "pemu_blobs/util/stream/stream.hpp"

namespace pemu::blobs::provider {

namespace async = base::async;
using hashweave::ChunkRanges;
using hashweave::IoError;
using hashweave::IoErrorKind;
using Result = std::expected<void, base::AnyError>;
using util::IoResult;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::log::logger("pemu_blobs::provider");
  return l;
}

std::atomic<size_t> g_stream_tasks{0};

// Hashes per chunk group of a hash sequence.
constexpr uint64_t kGroupBytes = 16 * 1024;

}  // namespace

std::string_view describe(HandleGetErrorKind kind) {
  switch (kind) {
    case HandleGetErrorKind::ExportWeave:
      return "";
    case HandleGetErrorKind::InvalidHashSeq:
      return "Invalid hash sequence";
    case HandleGetErrorKind::InvalidOffset:
      return "Invalid offset";
  }
  return "";
}
std::string_view describe(HandleGetManyErrorKind) { return ""; }
std::string_view describe(HandlePushErrorKind kind) {
  return kind == HandlePushErrorKind::InvalidHashSeq ? "Invalid hash sequence" : "";
}
std::string_view describe(HandleObserveErrorKind kind) {
  return kind == HandleObserveErrorKind::ObserveStreamClosed ? "observe stream closed" : "";
}

uint64_t error_code(const base::AnyError& e) {
  if (auto* p = e.find<ProgressError>()) return p->code();
  return 3;
}

size_t running_stream_tasks() { return g_stream_tasks.load(); }

TransferStats WriterContext::stats() const {
  return {payload_bytes_written, other_bytes_written, other_bytes_read,
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)};
}

asio::awaitable<void> ProgressWriter::transfer_completed() {
  if (!context.tracker.logging()) co_return;
  auto op = context.tracker.transfer_completed(context.stats());
  co_await std::move(op);
}

asio::awaitable<void> ProgressWriter::transfer_aborted() {
  if (!context.tracker.logging()) co_return;
  auto op = context.tracker.transfer_aborted(context.stats());
  co_await std::move(op);
}

namespace {

// An answer's bytes are gathered into writes of about this many bytes (see AnswerBuffer).
constexpr size_t kSendBatch = 128 * 1024;

// The bytes of one blob's answer on their way to the stream, with the counters they add once written.
//
// When no one follows the progress of the data (no progress updates, no throttle), items are gathered and
// written together: one write, and one wake-up of the connection, for many items instead of one or two per
// chunk group. Whatever is gathered is written before the export is waited for and before the answer ends or
// fails, so that nothing waits here while the store works. When someone follows the progress, each item is
// written as it comes, before it is reported.
//
// Leaves go to the stream in the store's own buffers once the answer has sent kShareAfter bytes; the size header,
// the parents between two leaves and the leaves before that are copied, all those of one write into one buffer of
// their own (a piece per run between two shared leaves, each a slice of it: one allocation per write, not one per
// chunk group, and one for the reader to free). A leaf holds its whole block of the store's (1 MiB) while a write
// waits for the peer, so a peer must have taken a quarter of a block before it can hold one that way: a small
// answer to a peer that does not read holds only its own bytes.
class AnswerBuffer {
 public:
  AnswerBuffer(ProgressWriter& writer, bool gather) : writer_(writer), gather_(gather) {}

  // Whether the gathered bytes are due to be written, `more_at_hand` telling whether the next item is ready.
  bool due(bool more_at_hand) const { return !gather_ || !more_at_hand || payload_ + other_ >= kSendBatch; }

  // A size header or a pair of parent hashes.
  void add_other(std::span<const uint8_t> b) {
    copy(b);
    other_ += b.size();
  }

  // A leaf's data.
  void add_leaf(const hashweave::Bytes& data) {
    if (written_ + payload_ + other_ < kShareAfter) {
      copy(data.span());
    } else if (!data.empty()) {
      pieces_.push_back(Piece{data, 0, 0});
    }
    payload_ += data.size();
  }

  asio::awaitable<IoResult<void>> flush() {
    if (!pieces_.empty()) {
      auto op = util::send_all(writer_.inner, take_pieces());
      auto w = co_await std::move(op);
      if (!w) co_return w;
    }
    writer_.context.payload_bytes_written += payload_;
    writer_.context.other_bytes_written += other_;
    written_ += payload_ + other_;
    payload_ = 0;
    other_ = 0;
    co_return IoResult<void>{};
  }

 private:
  // Room for the size header and the parents of a write's leaves.
  static constexpr size_t kCopied = 2048;
  static constexpr uint64_t kShareAfter = 256 * 1024;

  // Gathered bytes: a shared leaf, or (shared empty) the copied bytes [from, to) of copied_.
  struct Piece {
    hashweave::Bytes shared;
    size_t from;
    size_t to;
  };

  void copy(std::span<const uint8_t> b) {
    if (copied_.capacity() == 0) copied_.reserve(std::max(kCopied, b.size()));
    const size_t at = copied_.size();
    copied_.insert(copied_.end(), b.begin(), b.end());
    if (!pieces_.empty() && pieces_.back().shared.empty() && pieces_.back().to == at) {
      pieces_.back().to = copied_.size();
    } else {
      pieces_.push_back(Piece{{}, at, copied_.size()});
    }
  }

  // The gathered pieces in stream order, the copied ones slices of one buffer; none are left gathered.
  std::vector<hashweave::Bytes> take_pieces() {
    hashweave::Bytes copied;
    if (!copied_.empty()) copied = hashweave::Bytes::from_vector(std::exchange(copied_, {}));
    std::vector<hashweave::Bytes> out;
    out.reserve(pieces_.size());
    for (Piece& p : pieces_)
      out.push_back(p.shared.empty() ? copied.slice(p.from, p.to - p.from) : std::move(p.shared));
    pieces_.clear();
    return out;
  }

  ProgressWriter& writer_;
  bool gather_;
  std::vector<Piece> pieces_;    // gathered, in stream order
  std::vector<uint8_t> copied_;  // the gathered bytes that are copied
  uint64_t payload_ = 0;
  uint64_t other_ = 0;
  uint64_t written_ = 0;  // the bytes of the answer written so far
};

}  // namespace

asio::awaitable<std::expected<void, api::ExportWeaveError>> send_blob(const api::Blobs& blobs, uint64_t index,
                                                                      const Hash& hash, ChunkRanges ranges,
                                                                      ProgressWriter& writer) {
  using Out = std::expected<void, api::ExportWeaveError>;
  auto written = [](IoResult<void> w) -> Out {
    if (!w) return std::unexpected(api::ExportWeaveError(api::from_hashweave(w.error())));
    return Out{};
  };
  auto progress =
      blobs.export_weave_with_opts(api::proto::ExportWeaveRequest{hash, std::move(ranges)}, kExportCapacity);
  AnswerBuffer out(writer, !writer.context.tracker.follows_progress());
  for (;;) {
    auto item = co_await progress.next();
    if (!item) {
      auto w = co_await out.flush();
      co_return written(std::move(w));
    }
    if (auto* size = std::get_if<hashweave::EncodedItem::Size>(&item->item)) {
      auto started = writer.context.tracker.transfer_started(index, hash, size->size);
      co_await std::move(started);
      uint8_t b[8];
      base::endian::store_le<uint64_t>(b, size->size);
      out.add_other(b);
    } else if (auto* parent = std::get_if<hashweave::EncodedItem::Parent>(&item->item)) {
      uint8_t b[64];
      std::copy(parent->pair.first.begin(), parent->pair.first.end(), b);
      std::copy(parent->pair.second.begin(), parent->pair.second.end(), b + 32);
      out.add_other(b);
    } else if (auto* leaf = std::get_if<hashweave::Leaf>(&item->item)) {
      const uint64_t len = leaf->data.size();
      const uint64_t end = leaf->offset + len;
      out.add_leaf(leaf->data);
      if (out.due(progress.has_ready())) {
        auto w = co_await out.flush();
        if (!w) co_return written(std::move(w));
      }
      auto report = writer.context.tracker.transfer_progress(len, end);
      auto reported = co_await std::move(report);
      if (!reported)
        co_return std::unexpected(
            api::ExportWeaveError(api::ExportWeaveErrorKind::ClientError, base::AnyError(reported.error())));
      continue;
    } else if (auto* err = std::get_if<hashweave::EncodeError>(&item->item)) {
      // What was exported before the failure goes out first, as it would have item by item.
      auto w = co_await out.flush();
      if (!w) co_return written(std::move(w));
      co_return std::unexpected(api::ExportWeaveError(*err));
    } else {
      auto w = co_await out.flush();
      co_return written(std::move(w));
    }
    if (out.due(progress.has_ready())) {
      auto w = co_await out.flush();
      if (!w) co_return written(std::move(w));
    }
  }
}

asio::awaitable<std::expected<void, IoError>> send_observe_item(ProgressWriter& writer,
                                                               const api::proto::Bitfield& bitfield) {
  const auto item = protocol::ObserveItem::from(bitfield);
  hashweave::Bytes buf = hashweave::Bytes::from_vector(item.encode_length_prefixed());
  const uint64_t n = buf.size();
  auto op = util::send_bytes(writer.inner, std::move(buf));
  auto w = co_await std::move(op);
  if (!w) co_return std::unexpected(w.error());
  writer.context.other_bytes_written += n;
  co_return std::expected<void, IoError>{};
}

namespace {

// The hashes of a hash-sequence root read one chunk group at a time, as a walk over its indices needs them. The
// root's size comes from what the store holds of it, so that a root that is no hash sequence is refused before
// any of it is read.
class HashSeqWalk {
 public:
  HashSeqWalk(api::Blobs blobs, const Hash& root) : blobs_(std::move(blobs)), root_(root) {}

  enum class Failure { Export, InvalidHashSeq };
  struct Error {
    Failure failure;
    std::optional<api::ExportWeaveError> export_error;
  };

  // The i-th hash (from 0), none past the end.
  asio::awaitable<std::expected<std::optional<Hash>, Error>> get(uint64_t i) {
    using Out = std::expected<std::optional<Hash>, Error>;
    if (!size_) {
      auto observe = blobs_.observe_with_opts(api::proto::ObserveRequest{root_});
      auto first = co_await std::move(observe).first();
      if (!first)
        co_return Out(std::unexpected(Error{Failure::Export, api::ExportWeaveError(first.error().to_error().io_error())}));
      if (!first->is_complete())
        co_return Out(std::unexpected(
            Error{Failure::Export, api::ExportWeaveError(api::IoError(api::IoKind::NotFound, "hash sequence not held"))}));
      if (first->size() % 32 != 0) co_return Out(std::unexpected(Error{Failure::InvalidHashSeq, std::nullopt}));
      size_ = first->size();
    }
    if (i >= *size_ / 32) co_return Out(std::nullopt);
    const uint64_t offset = i * 32;
    const uint64_t group = offset / kGroupBytes;
    if (group != group_) {
      auto loaded = co_await load_group(group);
      if (!loaded) co_return Out(std::unexpected(Error{Failure::Export, loaded.error()}));
    }
    const uint64_t at = offset - group * kGroupBytes;
    if (at + 32 > bytes_.size()) co_return Out(std::unexpected(Error{Failure::InvalidHashSeq, std::nullopt}));
    std::array<uint8_t, 32> h;
    std::copy(bytes_.begin() + static_cast<ptrdiff_t>(at), bytes_.begin() + static_cast<ptrdiff_t>(at + 32), h.begin());
    co_return Out(Hash(h));
  }

 private:
  asio::awaitable<std::expected<void, api::ExportWeaveError>> load_group(uint64_t group) {
    bytes_.clear();
    group_ = UINT64_MAX;
    const uint64_t first_chunk = group * (kGroupBytes / 1024);
    auto progress = blobs_.export_weave_with_opts(
        api::proto::ExportWeaveRequest{root_, ChunkRanges::range(hashweave::ChunkNum(first_chunk),
                                                                 hashweave::ChunkNum(first_chunk + kGroupBytes / 1024))},
        kExportCapacity);
    for (;;) {
      auto item = co_await progress.next();
      if (!item) break;
      if (auto* leaf = std::get_if<hashweave::Leaf>(&item->item)) {
        bytes_.insert(bytes_.end(), leaf->data.span().begin(), leaf->data.span().end());
      } else if (auto* err = std::get_if<hashweave::EncodeError>(&item->item)) {
        co_return std::unexpected(api::ExportWeaveError(*err));
      } else if (std::holds_alternative<hashweave::EncodedItem::End>(item->item)) {
        break;
      }
    }
    group_ = group;
    co_return std::expected<void, api::ExportWeaveError>{};
  }

  api::Blobs blobs_;
  Hash root_;
  std::optional<uint64_t> size_;
  uint64_t group_ = UINT64_MAX;
  std::vector<uint8_t> bytes_;
};

// A refused announcement resets the answer with the refusal's code.
template <class T>
std::expected<T, ProgressError> handle_read_request_result(StreamPair& pair, std::expected<T, ProgressError> r) {
  if (!r) (void)util::reset(pair.writer, r.error().code());
  return r;
}

asio::awaitable<std::expected<ProgressWriter, IoError>> into_writer(StreamPair& pair, RequestTracker tracker) {
  auto eof = co_await util::expect_eof(pair.reader);
  if (!eof) co_return std::unexpected(eof.error());
  pair.reader = quic::RecvStream();
  pair.events = EventSender();
  co_return ProgressWriter{std::move(pair.writer), WriterContext{std::move(tracker), pair.start, pair.other_bytes_read, 0, 0}};
}

// Settles an answer: completed, or reset with the error's code and aborted.
template <class E>
asio::awaitable<Result> handle_write_result(ProgressWriter& writer, std::expected<void, E> result) {
  if (result) {
    auto op = writer.transfer_completed();
    co_await std::move(op);
    co_return Result{};
  }
  base::AnyError err(std::move(result.error()));
  (void)util::reset(writer.inner, error_code(err));
  auto op = writer.transfer_aborted();
  co_await std::move(op);
  co_return std::unexpected(std::move(err));
}

asio::awaitable<std::expected<void, HandleGetError>> handle_get_impl(const api::Blobs& blobs,
                                                                    const protocol::GetRequest& request,
                                                                    ProgressWriter& writer) {
  using Out = std::expected<void, HandleGetError>;
  log()->debug("get received request hash={}", request.hash.to_hex());
  std::optional<HashSeqWalk> seq;
  auto it = request.ranges.iter_non_empty_infinite();
  for (;;) {
    auto next = it.next();
    if (!next) break;
    const uint64_t offset = next->first;
    Hash hash = request.hash;
    if (offset > 0) {
      if (!seq) seq.emplace(blobs, request.hash);
      auto h = co_await seq->get(offset - 1);
      if (!h) {
        if (h.error().failure == HashSeqWalk::Failure::InvalidHashSeq)
          co_return Out(std::unexpected(HandleGetError(HandleGetError::InvalidHashSeq)));
        co_return Out(std::unexpected(HandleGetError(HandleGetError::ExportWeave, base::AnyError(*h.error().export_error))));
      }
      if (!*h) break;
      hash = **h;
    }
    auto op = send_blob(blobs, offset, hash, *next->second, writer);
    auto sent = co_await std::move(op);
    if (!sent) co_return Out(std::unexpected(HandleGetError(HandleGetError::ExportWeave, base::AnyError(sent.error()))));
  }
  co_return Out{};
}

asio::awaitable<std::expected<void, HandleGetManyError>> handle_get_many_impl(const api::Blobs& blobs,
                                                                             const protocol::GetManyRequest& request,
                                                                             ProgressWriter& writer) {
  using Out = std::expected<void, HandleGetManyError>;
  log()->debug("get_many received request");
  auto it = request.ranges.iter_infinite();
  for (size_t i = 0; i < request.hashes.size(); ++i) {
    const ChunkRanges& ranges = it.next();
    if (ranges.is_empty()) continue;
    auto op = send_blob(blobs, i, request.hashes[i], ranges, writer);
    auto sent = co_await std::move(op);
    if (!sent)
      co_return Out(std::unexpected(HandleGetManyError(HandleGetManyError::ExportWeave, base::AnyError(sent.error()))));
  }
  co_return Out{};
}

asio::awaitable<std::expected<void, HandleObserveError>> handle_observe_impl(const api::Blobs& blobs,
                                                                            const protocol::ObserveRequest& request,
                                                                            ProgressWriter& writer) {
  using Out = std::expected<void, HandleObserveError>;
  using namespace asio::experimental::awaitable_operators;
  auto observe = blobs.observe_with_opts(api::proto::ObserveRequest{request.hash});
  auto opened = co_await std::move(observe).stream();
  if (!opened) co_return Out(std::unexpected(HandleObserveError(HandleObserveError::ObserveStreamClosed)));
  auto rx = std::move(*opened);
  auto first = co_await rx.recv();
  if (!first) co_return Out(std::unexpected(HandleObserveError(HandleObserveError::ObserveStreamClosed)));
  {
    auto w = co_await send_observe_item(writer, *first);
    if (!w) co_return Out(std::unexpected(HandleObserveError(HandleObserveError::RemoteClosed, base::AnyError(w.error()))));
  }
  api::proto::Bitfield last = std::move(*first);
  for (;;) {
    auto stopped = util::stopped(writer.inner);
    auto ready = rx.ready();
    auto race = std::move(ready) || std::move(stopped);
    auto raced = co_await std::move(race);
    if (raced.index() == 1) {
      log()->debug("observer closed");
      co_return Out{};
    }
    auto next = rx.try_recv();
    if (!next) {
      if (next.error().kind() == async::ChannelErrorKind::Empty) continue;
      co_return Out(std::unexpected(HandleObserveError(HandleObserveError::ObserveStreamClosed)));
    }
    auto diff = last.diff(*next);
    if (diff.is_empty()) continue;
    auto w = co_await send_observe_item(writer, diff);
    if (!w) co_return Out(std::unexpected(HandleObserveError(HandleObserveError::RemoteClosed, base::AnyError(w.error()))));
    last = std::move(*next);
  }
}

asio::awaitable<std::expected<void, HandlePushError>> handle_push_impl(const api::Blobs& blobs,
                                                                      const protocol::PushRequest& request,
                                                                      quic::RecvStream& reader) {
  using Out = std::expected<void, HandlePushError>;
  log()->debug("push received request hash={}", request.hash.to_hex());
  auto it = request.ranges.iter_infinite();
  const ChunkRanges root_ranges = it.next();
  if (!root_ranges.is_empty()) {
    auto op = util::import_weave_reader(blobs, request.hash, root_ranges, reader);
    auto r = co_await std::move(op);
    if (!r) co_return Out(std::unexpected(HandlePushError(HandlePushError::Request, base::AnyError(r.error()))));
  }
  if (request.ranges.is_blob()) {
    log()->debug("push request complete");
    co_return Out{};
  }
  HashSeqWalk seq(blobs, request.hash);
  for (uint64_t i = 0;; ++i) {
    auto h = co_await seq.get(i);
    if (!h) {
      if (h.error().failure == HashSeqWalk::Failure::InvalidHashSeq)
        co_return Out(std::unexpected(HandlePushError(HandlePushError::InvalidHashSeq)));
      co_return Out(std::unexpected(HandlePushError(HandlePushError::ExportWeave, base::AnyError(*h.error().export_error))));
    }
    if (!*h) break;
    const ChunkRanges ranges = it.next();
    if (ranges.is_empty()) continue;
    auto op = util::import_weave_reader(blobs, **h, ranges, reader);
    auto r = co_await std::move(op);
    if (!r) co_return Out(std::unexpected(HandlePushError(HandlePushError::Request, base::AnyError(r.error()))));
  }
  co_return Out{};
}

// Answers an announced request: a refusal resets the stream; otherwise the request's end is read, `serve` writes
// the answer through a progress writer, and the stream is settled by how that went.
template <class Serve>
asio::awaitable<Result> answer(StreamPair& pair, std::expected<RequestTracker, ProgressError> announced, Serve serve) {
  auto tracker = handle_read_request_result(pair, std::move(announced));
  if (!tracker) co_return std::unexpected(base::AnyError(tracker.error()));
  auto to_writer = into_writer(pair, std::move(*tracker));
  auto writer = co_await std::move(to_writer);
  if (!writer) co_return std::unexpected(base::AnyError(writer.error()));
  auto serving = serve(*writer);
  auto served = co_await std::move(serving);
  auto settle = handle_write_result(*writer, std::move(served));
  co_return co_await std::move(settle);
}

asio::awaitable<Result> handle_get(StreamPair pair, api::Blobs blobs, protocol::GetRequest request) {
  auto announce = pair.events.request_get([&] { return request; }, pair.connection_id, pair.request_id());
  auto announced = co_await std::move(announce);
  auto answering = answer(pair, std::move(announced),
                          [&](ProgressWriter& writer) { return handle_get_impl(blobs, request, writer); });
  co_return co_await std::move(answering);
}

asio::awaitable<Result> handle_get_many(StreamPair pair, api::Blobs blobs, protocol::GetManyRequest request) {
  auto announce = pair.events.request_get_many([&] { return request; }, pair.connection_id, pair.request_id());
  auto announced = co_await std::move(announce);
  auto answering = answer(pair, std::move(announced),
                          [&](ProgressWriter& writer) { return handle_get_many_impl(blobs, request, writer); });
  co_return co_await std::move(answering);
}

asio::awaitable<Result> handle_observe(StreamPair pair, api::Blobs blobs, protocol::ObserveRequest request) {
  auto announce = pair.events.request_observe([&] { return request; }, pair.connection_id, pair.request_id());
  auto announced = co_await std::move(announce);
  auto answering = answer(pair, std::move(announced),
                          [&](ProgressWriter& writer) { return handle_observe_impl(blobs, request, writer); });
  co_return co_await std::move(answering);
}

asio::awaitable<Result> handle_push(StreamPair pair, api::Blobs blobs, protocol::PushRequest request) {
  auto announce = pair.events.request_push([&] { return request; }, pair.connection_id, pair.request_id());
  auto announced = co_await std::move(announce);
  auto tracker = handle_read_request_result(pair, std::move(announced));
  if (!tracker) co_return std::unexpected(base::AnyError(tracker.error()));
  // The provider sends nothing on a push stream.
  pair.writer = quic::SendStream();
  pair.events = EventSender();
  const WriterContext context{std::move(*tracker), pair.start, pair.other_bytes_read, 0, 0};
  auto served = co_await handle_push_impl(blobs, request, pair.reader);
  TransferStats stats{0, 0, context.other_bytes_read,
                      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - context.start)};
  RequestTracker tracker2 = context.tracker;
  if (served) {
    auto op = tracker2.transfer_completed(stats);
    co_await std::move(op);
    co_return Result{};
  }
  base::AnyError err(std::move(served.error()));
  (void)util::stop(pair.reader, error_code(err));
  auto op = tracker2.transfer_aborted(stats);
  co_await std::move(op);
  co_return std::unexpected(std::move(err));
}

IoError unreadable_type() { return IoError(IoErrorKind::InvalidData, "failed to deserialize request type"); }

}  // namespace

asio::awaitable<Result> dispatch(StreamPair pair, api::Store store) {
  api::Blobs blobs(std::move(store));
  uint8_t first[1];
  auto got = co_await util::recv_exact(pair.reader, first);
  if (!got) co_return std::unexpected(base::AnyError(got.error()));
  base::codec::Reader r(first);
  auto type = protocol::decode_request_type(r);
  if (!type || protocol::is_reserved(*type)) co_return std::unexpected(base::AnyError(unreadable_type()));
  switch (*type) {
    case protocol::RequestType::Get: {
      auto body = co_await util::read_to_end_bytes(pair.reader, kMaxRequestBody);
      if (!body) co_return std::unexpected(base::AnyError(body.error()));
      auto req = util::decode_record<protocol::GetRequest>(*body);
      if (!req) co_return std::unexpected(base::AnyError(req.error()));
      pair.other_bytes_read += body->size();
      auto op = handle_get(std::move(pair), std::move(blobs), std::move(*req));
      co_return co_await std::move(op);
    }
    case protocol::RequestType::Observe: {
      auto body = co_await util::read_to_end_bytes(pair.reader, kMaxRequestBody);
      if (!body) co_return std::unexpected(base::AnyError(body.error()));
      auto req = util::decode_record<protocol::ObserveRequest>(*body);
      if (!req) co_return std::unexpected(base::AnyError(req.error()));
      pair.other_bytes_read += body->size();
      auto op = handle_observe(std::move(pair), std::move(blobs), std::move(*req));
      co_return co_await std::move(op);
    }
    case protocol::RequestType::GetMany: {
      auto body = co_await util::read_to_end_bytes(pair.reader, kMaxRequestBody);
      if (!body) co_return std::unexpected(base::AnyError(body.error()));
      auto req = util::decode_record<protocol::GetManyRequest>(*body);
      if (!req) co_return std::unexpected(base::AnyError(req.error()));
      pair.other_bytes_read += body->size();
      auto op = handle_get_many(std::move(pair), std::move(blobs), std::move(*req));
      co_return co_await std::move(op);
    }
    case protocol::RequestType::Push: {
      auto body = co_await util::read_length_prefixed_bytes(pair.reader, kMaxRequestBody);
      if (!body) co_return std::unexpected(base::AnyError(body.error()));
      auto req = util::decode_record<protocol::PushRequest>(*body);
      if (!req) co_return std::unexpected(base::AnyError(req.error()));
      pair.other_bytes_read += protocol::encode_body(*req).size();
      auto op = handle_push(std::move(pair), std::move(blobs), std::move(*req));
      co_return co_await std::move(op);
    }
    default:
      co_return std::unexpected(base::AnyError(unreadable_type()));
  }
}

namespace {

asio::awaitable<void> handle_stream(api::Store store, StreamPair pair) {
  const uint64_t stream_id = pair.request_id();
  auto op = dispatch(std::move(pair), std::move(store));
  auto r = co_await std::move(op);
  if (!r) log()->debug("stream failed: stream_id={} {}", stream_id, r.error().to_string());
}

// Counts the task while it runs, also when it is aborted.
struct StreamTaskCount {
  StreamTaskCount() { g_stream_tasks.fetch_add(1); }
  ~StreamTaskCount() { g_stream_tasks.fetch_sub(1); }
  StreamTaskCount(const StreamTaskCount&) = delete;
  StreamTaskCount& operator=(const StreamTaskCount&) = delete;
};

asio::awaitable<void> counted_stream(api::Store store, StreamPair pair) {
  StreamTaskCount count;
  auto op = handle_stream(std::move(store), std::move(pair));
  co_await std::move(op);
}

}  // namespace

asio::awaitable<void> handle_connection(Connection conn, api::Store store, EventSender events, ConnectionLimits limits) {
  const uint64_t connection_id = conn.stable_id();
  const auto remote = conn.remote_id();
  auto report = events.client_connected([&] { return ClientConnected{connection_id, remote}; });
  auto reported = co_await std::move(report);
  if (!reported) {
    const auto reason = reported.error().reason();
    conn.close(reported.error().code(), std::span(reinterpret_cast<const uint8_t*>(reason.data()), reason.size()));
    log()->debug("closing connection: connection_id={} {}", connection_id, reported.error().to_string());
    co_return;
  }
  auto rt = async::RuntimeHandle::current();
  if (!rt) {
    log()->error("connection served outside a run time: connection_id={}", connection_id);
    co_return;
  }
  async::TaskSet tasks{*rt};
  const size_t max_streams = std::max<size_t>(1, limits.max_streams);
  for (;;) {
    while (tasks.try_join_next()) {
    }
    if (tasks.running() >= max_streams) {
      // A slot frees when a request ends; the peer's further streams wait unaccepted meanwhile.
      auto joined = co_await tasks.join_next();
      (void)joined;
      continue;
    }
    auto bi = co_await conn.accept_bi();
    if (!bi) break;
    StreamPair pair{connection_id, std::chrono::steady_clock::now(), std::move(bi->recv), std::move(bi->send), 0,
                    events};
    tasks.spawn(counted_stream(store, std::move(pair)));
  }
  auto closed = events.connection_closed(connection_id);
  co_await std::move(closed);
  // The streams end with the connection; wait for their tasks so that none outlives this loop.
  co_await tasks.wait_idle();
}

}  // namespace pemu::blobs::provider
