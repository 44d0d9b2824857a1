// The requesting side of the blob protocol as a state machine over one bidirectional stream: the request goes
// out on the send half, the answer comes back on the receive half blob after blob. Each state is a move-only
// value consumed by its one advancing operation, which yields the next state; the request's bookkeeping
// (counters, start instant, the walk over its ranges) lives in one heap record passed along by pointer.
//
// Every wait on the provider (writing the request, each read) ends at an idle deadline on an injectable clock.
// The machine knows nothing of the local store: what happens to the verified items is the caller's business.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/async/clock.hpp"
#include "hashweave/decoder.hpp"
#include "pemu/quic/transport.hpp"
#include "pemu_blobs/get/error.hpp"
#include "pemu_blobs/hash.hpp"
#include "pemu_blobs/protocol/request.hpp"

namespace pemu::blobs::get {

using hashweave::ChunkRanges;

// How long a get waits on its provider without progress.
inline constexpr base::async::Duration kIdleTimeout = std::chrono::seconds(30);

// The clock every wait on the provider is timed on, and the longest such wait. A provider that keeps its
// connection alive but sends nothing fails the get after `idle`.
struct Deadline {
  base::async::Clock* clock = &base::async::steady_clock();
  base::async::Duration idle = kIdleTimeout;
};

// The byte counts of one request; they only grow, and only for what was sent or verified.
struct RequestCounters {
  uint64_t payload_bytes_written = 0;
  uint64_t other_bytes_written = 0;  // the encoded request
  uint64_t payload_bytes_read = 0;   // verified leaf data, over all blobs
  uint64_t other_bytes_read = 0;     // 8 per size header, 64 per verified hash pair
  // "RequestCounters { payload_bytes_written: 0, other_bytes_written: 38, payload_bytes_read: 40000,
  // other_bytes_read: 136 }"
  std::string debug() const;
  friend bool operator==(const RequestCounters&, const RequestCounters&) = default;
};

// The result of a finished exchange.
struct Stats {
  RequestCounters counters;
  base::async::Duration elapsed{};
  // "Stats { counters: RequestCounters { ... }, elapsed: 1.5ms }"
  std::string debug() const;
};

// The walk over a request's blobs: (offset, ranges) for each offset with non-empty ranges, in increasing order;
// offset 0 is the root, offset i >= 1 child i - 1 of its hash sequence. A sequence whose last entry is not
// empty never ends (the caller stops at the end of the hash sequence). Owns the sequence it walks.
class RangesIter {
 public:
  explicit RangesIter(protocol::ChunkRangesSeq seq);
  RangesIter(RangesIter&&) noexcept;
  RangesIter& operator=(RangesIter&&) noexcept;
  ~RangesIter();
  // The next offset with ranges and a copy of its ranges; none once every later offset is empty.
  std::optional<std::pair<uint64_t, ChunkRanges>> next();

 private:
  struct Inner;
  std::unique_ptr<Inner> inner_;
};

// The request's bookkeeping, created when the request has gone out and freed by the closing step.
struct Misc {
  RequestCounters counters;
  base::async::TimePoint start;
  RangesIter ranges;
  Deadline deadline;
  std::optional<uint64_t> root_size;  // the size the caller knows the root has
};

// The receive half of the stream with every read bounded by the idle deadline. Owns the stream.
using Reader = std::unique_ptr<hashweave::ExactReader>;
Reader idle_reader(quic::RecvStream stream, Deadline deadline);

class AtRootBlob;
class AtStartChild;
class AtBlobHeader;
class AtBlobContent;
class AtEndBlob;
class AtClosing;
struct ContentItem;

using ConnectedOutcome = std::variant<AtRootBlob, AtStartChild, AtClosing>;
using ContentOutcome = std::variant<ContentItem, AtEndBlob>;
using EndBlobOutcome = std::variant<AtStartChild, AtClosing>;

// The stream is open; the request has not been sent.
class AtConnected {
 public:
  // `root_size`: the size the caller knows the root has; a size header that differs fails the root's header.
  AtConnected(base::async::TimePoint start, quic::RecvStream reader, quic::SendStream writer,
              protocol::GetRequest request, RequestCounters counters, Deadline deadline = {},
              std::optional<uint64_t> root_size = std::nullopt);
  AtConnected(AtConnected&&) noexcept;
  AtConnected& operator=(AtConnected&&) noexcept;
  ~AtConnected();

  // Encodes the request once and writes it in one piece (nothing is written when it is longer than
  // protocol::kMaxRequestSize), finishes the send half, and names the first blob to read.
  asio::awaitable<std::expected<ConnectedOutcome, ConnectedNextError>> next() &&;

 private:
  static asio::awaitable<std::expected<ConnectedOutcome, ConnectedNextError>> run(AtConnected self);
  base::async::TimePoint start_;
  quic::RecvStream reader_;
  quic::SendStream writer_;
  protocol::GetRequest request_;
  RequestCounters counters_;
  Deadline deadline_;
  std::optional<uint64_t> root_size_;
};

// The root is next.
class AtRootBlob {
 public:
  AtRootBlob(ChunkRanges ranges, Reader reader, std::unique_ptr<Misc> misc, const Hash& hash)
      : ranges_(std::move(ranges)), reader_(std::move(reader)), misc_(std::move(misc)), hash_(hash) {}
  const Hash& hash() const { return hash_; }
  AtBlobHeader next() &&;

 private:
  ChunkRanges ranges_;
  Reader reader_;
  std::unique_ptr<Misc> misc_;
  Hash hash_;
};

// A child of the root's hash sequence is next; the caller looks its hash up.
class AtStartChild {
 public:
  AtStartChild(uint64_t offset, ChunkRanges ranges, Reader reader, std::unique_ptr<Misc> misc)
      : offset_(offset), ranges_(std::move(ranges)), reader_(std::move(reader)), misc_(std::move(misc)) {}
  // The child's offset in the request: 1 for the first child of the hash sequence.
  uint64_t offset() const { return offset_; }
  const ChunkRanges& ranges() const { return ranges_; }
  AtBlobHeader next(const Hash& hash) &&;
  // No further blob will be read (the hash sequence ends before this child): closes without looking for
  // data past the last blob.
  AtClosing stop() &&;

 private:
  uint64_t offset_;
  ChunkRanges ranges_;
  Reader reader_;
  std::unique_ptr<Misc> misc_;
};

// A blob's size header is next.
class AtBlobHeader {
 public:
  AtBlobHeader(Reader reader, ChunkRanges ranges, std::unique_ptr<Misc> misc, const Hash& hash,
               std::optional<uint64_t> expected_size)
      : reader_(std::move(reader)),
        ranges_(std::move(ranges)),
        misc_(std::move(misc)),
        hash_(hash),
        expected_size_(expected_size) {}
  AtBlobHeader(AtBlobHeader&&) noexcept = default;
  AtBlobHeader& operator=(AtBlobHeader&&) noexcept = default;
  const Hash& hash() const { return hash_; }
  const ChunkRanges& ranges() const { return ranges_; }

  // Reads the 8-byte little-endian size and sets up the verification of the blob's content against it. The
  // size is not trusted for anything but the shape of the tree the content is checked against.
  asio::awaitable<std::expected<std::pair<AtBlobContent, uint64_t>, AtBlobHeaderNextError>> next() &&;

 private:
  static asio::awaitable<std::expected<std::pair<AtBlobContent, uint64_t>, AtBlobHeaderNextError>> run(
      AtBlobHeader self);
  Reader reader_;
  ChunkRanges ranges_;
  std::unique_ptr<Misc> misc_;
  Hash hash_;
  std::optional<uint64_t> expected_size_;
};

// Inside a blob's content: the next item is due.
class AtBlobContent {
 public:
  AtBlobContent(hashweave::ResponseDecoder decoder, std::unique_ptr<Misc> misc)
      : decoder_(std::move(decoder)), misc_(std::move(misc)) {}
  AtBlobContent(AtBlobContent&&) noexcept = default;
  AtBlobContent& operator=(AtBlobContent&&) noexcept = default;

  // The next verified item (with the state to go on from) or error (after which the state must not be
  // advanced), or the end of the blob.
  asio::awaitable<ContentOutcome> next() &&;
  // Reads to the end of the blob, dropping the items; the first error ends it.
  asio::awaitable<std::expected<AtEndBlob, DecodeError>> drain() &&;
  RequestCounters counters() const { return misc_->counters; }

 private:
  static asio::awaitable<ContentOutcome> run(AtBlobContent self);
  static asio::awaitable<std::expected<AtEndBlob, DecodeError>> run_drain(AtBlobContent self);
  hashweave::ResponseDecoder decoder_;
  std::unique_ptr<Misc> misc_;
};

struct ContentItem {
  AtBlobContent next;
  std::expected<hashweave::VerifiedItem, DecodeError> item;
};

// A blob is done.
class AtEndBlob {
 public:
  AtEndBlob(Reader reader, std::unique_ptr<Misc> misc) : reader_(std::move(reader)), misc_(std::move(misc)) {}
  EndBlobOutcome next() &&;
  RequestCounters counters() const { return misc_->counters; }

 private:
  Reader reader_;
  std::unique_ptr<Misc> misc_;
};

// Every blob is read.
class AtClosing {
 public:
  AtClosing(std::unique_ptr<Misc> misc, Reader reader, bool check_extra_data)
      : misc_(std::move(misc)), reader_(std::move(reader)), check_extra_data_(check_extra_data) {}
  // With the check on, looks for one byte past the last blob: an end of stream is what should come; a byte
  // is the provider's mistake, warned about (at most one line every 10 s) and otherwise ignored.
  asio::awaitable<std::expected<Stats, AtClosingNextError>> next() &&;
  bool checks_extra_data() const { return check_extra_data_; }

 private:
  static asio::awaitable<std::expected<Stats, AtClosingNextError>> run(AtClosing self);
  std::unique_ptr<Misc> misc_;
  Reader reader_;
  bool check_extra_data_;
};

// Tests: the next extra-data warning is logged whatever the last one's time.
void reset_extra_data_warning_limit();

}  // namespace pemu::blobs::get
