// The get state machine: sending the request, reading size headers and verified content, closing.
#include "pemu_blobs/get/fsm.hpp"

#include <fmt/format.h>

#include <atomic>
#include <limits>

#include "base/async/timeout.hpp"
#include "base/endian.hpp"
#include "base/log.hpp"
#include "pemu_blobs/util/stream/stream.hpp"

namespace pemu::blobs::get {

namespace {

// Made on the first call and shared by all gets after that.
const auto& log() {
  static const auto l = base::log::logger("pemu_blobs::get::fsm");
  return l;
}

using hashweave::IoError;
using IoKind = hashweave::IoErrorKind;

// The receive half, each wait bounded by the idle deadline. The stream lives here, so that the adapter that
// borrows it stays valid wherever the reader moves.
//
// Every read of the get goes through this reader, so it reads ahead: one stream read takes whatever has arrived
// (up to the adapter's buffer), and the items after it are served from the buffer without a stream read or a
// deadline timer each (the decoder takes them through try_read_exact). Only a read that has to wait arms the
// timer.
class IdleReader final : public hashweave::ExactReader {
 public:
  IdleReader(quic::RecvStream stream, Deadline deadline)
      : stream_(std::move(stream)), inner_(stream_, util::RecvStreamExactReader::ReadAhead::on), deadline_(deadline) {}

  std::optional<hashweave::Bytes> try_read_exact(size_t n) override { return inner_.try_read_exact(n); }

  // The deadline covers the whole read of n bytes, not each arrival: if they are not complete
  // within the idle time, the read ends with idle_error().
  asio::awaitable<std::expected<hashweave::Bytes, IoError>> read_exact(size_t n) override {
    if (auto ready = inner_.try_read_exact(n)) co_return std::move(*ready);
    auto op = inner_.read_exact(n);
    auto r = co_await base::async::timeout(*deadline_.clock, deadline_.idle, std::move(op));
    // The outer result is the timeout's and the inner one the read's own, so a failed read passes
    // through unchanged below.
    if (!r) co_return std::unexpected(idle_error());
    co_return std::move(*r);
  }

 private:
  // Must be declared before inner_, which refers to it: members are constructed in this order and
  // destroyed in reverse.
  quic::RecvStream stream_;
  util::RecvStreamExactReader inner_;
  Deadline deadline_;
};

// One warning line per this long, however many providers add data past the end.
constexpr auto kExtraDataWarningEvery = std::chrono::seconds(10);
// The minimum value means that no warning has been logged yet. warn_extra_data tests for it
// separately, because subtracting it from the current time would overflow.
std::atomic<int64_t> last_extra_data_warning{std::numeric_limits<int64_t>::min()};
std::atomic<uint64_t> extra_data_suppressed{0};

// Logs at most one line per interval across all threads and counts the rest. With calls at 0, 3
// and 12 seconds, the first is logged, the second counted, and the third logged with "1 more not
// logged".
void warn_extra_data() {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  // Converted to the steady clock's own ticks, since `now` is a raw tick count.
  const int64_t every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kExtraDataWarningEvery).count();
  int64_t last = last_extra_data_warning.load();
  while (last == std::numeric_limits<int64_t>::min() || now - last >= every) {
    // Only the thread whose exchange succeeds logs. A failed exchange reloads `last`, and the loop
    // tests it again: if another thread has just logged, the interval has not passed and this call
    // is counted instead.
    if (last_extra_data_warning.compare_exchange_weak(last, now)) {
      const uint64_t more = extra_data_suppressed.exchange(0);
      if (more == 0)
        log()->warn("unexpected extra data at the end of the stream");
      else
        log()->warn("unexpected extra data at the end of the stream ({} more not logged)", more);
      return;
    }
  }
  extra_data_suppressed.fetch_add(1);
}

// Picks the unit by size and keeps three significant digits: 12345 microseconds give "12.3ms".
std::string fmt_duration(base::async::Duration d) {
  const double us = std::chrono::duration<double, std::micro>(d).count();
  if (us < 1000) return fmt::format("{:.3}µs", us);
  if (us < 1e6) return fmt::format("{:.3}ms", us / 1000);
  return fmt::format("{:.3}s", us / 1e6);
}

}  // namespace

// Makes the next extra data log at once, with no count of earlier ones. The two stores are
// separate steps, so a warning running at the same time may fall between them.
void reset_extra_data_warning_limit() {
  last_extra_data_warning.store(std::numeric_limits<int64_t>::min());
  extra_data_suppressed.store(0);
}

Reader idle_reader(quic::RecvStream stream, Deadline deadline) {
  return std::make_unique<IdleReader>(std::move(stream), deadline);
}

std::string RequestCounters::debug() const {
  return fmt::format(
      "RequestCounters {{ payload_bytes_written: {}, other_bytes_written: {}, payload_bytes_read: {}, "
      "other_bytes_read: {} }}",
      payload_bytes_written, other_bytes_written, payload_bytes_read, other_bytes_read);
}

std::string Stats::debug() const {
  return fmt::format("Stats {{ counters: {}, elapsed: {} }}", counters.debug(), fmt_duration(elapsed));
}

// ---- RangesIter ----

struct RangesIter::Inner {
  // `it` points into the member `seq`, not the parameter, so `seq` must be declared first. Inner
  // lives on the heap so that moving a RangesIter leaves both in place.
  explicit Inner(protocol::ChunkRangesSeq s) : seq(std::move(s)), it(seq) {}
  protocol::ChunkRangesSeq seq;
  protocol::NonEmptyRequestRangeSpecIter it;  // points into seq
};

RangesIter::RangesIter(protocol::ChunkRangesSeq seq) : inner_(std::make_unique<Inner>(std::move(seq))) {}
// Defaulted here, where Inner is a complete type, as unique_ptr needs for destroying it.
RangesIter::RangesIter(RangesIter&&) noexcept = default;
RangesIter& RangesIter::operator=(RangesIter&&) noexcept = default;
RangesIter::~RangesIter() = default;

// Copies the ranges out of the sequence, so the result stays valid after the iterator moves on or
// is destroyed.
std::optional<std::pair<uint64_t, ChunkRanges>> RangesIter::next() {
  auto n = inner_->it.next();
  if (!n) return std::nullopt;
  return std::pair{n->first, *n->second};
}

// ---- AtConnected ----

AtConnected::AtConnected(base::async::TimePoint start, quic::RecvStream reader, quic::SendStream writer,
                         protocol::GetRequest request, RequestCounters counters, Deadline deadline,
                         std::optional<uint64_t> root_size)
    : start_(start),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      request_(std::move(request)),
      counters_(counters),
      deadline_(deadline),
      root_size_(root_size) {}
AtConnected::AtConnected(AtConnected&&) noexcept = default;
AtConnected& AtConnected::operator=(AtConnected&&) noexcept = default;
AtConnected::~AtConnected() = default;

// Not a coroutine itself: it moves the state into run's frame at once. A member coroutine would
// hold only `this` and dangle when called on a temporary. The other asynchronous steps below do
// the same.
asio::awaitable<std::expected<ConnectedOutcome, ConnectedNextError>> AtConnected::next() && {
  return run(std::move(*this));
}

asio::awaitable<std::expected<ConnectedOutcome, ConnectedNextError>> AtConnected::run(AtConnected self) {
  log()->debug("sending request");
  protocol::Request request{std::move(self.request_)};
  std::vector<uint8_t> encoded = request.encode();
  // Checked before anything is written, so a request that is too long sends no bytes at all.
  if (encoded.size() > protocol::kMaxRequestSize) co_return std::unexpected(ConnectedNextError::TooLarge);
  const uint64_t len = encoded.size();
  {
    auto op = util::send_bytes(self.writer_, hashweave::Bytes::from_vector(std::move(encoded)));
    // One idle deadline covers the entire send. Running past it is reported as Io with the idle
    // error as cause, which is what is_idle looks for.
    auto written = co_await base::async::timeout(*self.deadline_.clock, self.deadline_.idle, std::move(op));
    if (!written) co_return std::unexpected(ConnectedNextError(ConnectedNextError::Io, base::AnyError(idle_error())));
    if (!*written) co_return std::unexpected(ConnectedNextError(ConnectedNextError::Io, base::AnyError(written->error())));
  }
  self.counters_.other_bytes_written += len;
  // The request is all this side sends: the provider sees its end.
  (void)self.writer_.finish();
  // Lets go of the send half now instead of when the coroutine's frame ends.
  self.writer_ = quic::SendStream();

  auto& sent = std::get<protocol::GetRequest>(request.value);
  const Hash root = sent.hash;
  // Built after the request's bytes were counted, since it copies the counters. From here this one
  // object is handed from state to state and carries the totals, the remaining ranges and the
  // start time.
  auto misc = std::make_unique<Misc>(Misc{self.counters_, self.start_, RangesIter(std::move(sent.ranges)),
                                          self.deadline_, self.root_size_});
  Reader reader = idle_reader(std::move(self.reader_), self.deadline_);
  // The first entry decides the next state: offset 0 is the root, a later offset such as 3 starts
  // directly at that child, and no entry means that no blob is to be read.
  auto first = misc->ranges.next();
  if (!first) co_return ConnectedOutcome(AtClosing(std::move(misc), std::move(reader), true));
  if (first->first == 0)
    co_return ConnectedOutcome(AtRootBlob(std::move(first->second), std::move(reader), std::move(misc), root));
  co_return ConnectedOutcome(AtStartChild(first->first, std::move(first->second), std::move(reader), std::move(misc)));
}

// ---- AtRootBlob, AtStartChild ----

AtBlobHeader AtRootBlob::next() && {
  // Read before misc_ is moved: within the call below, the order in which the arguments are
  // evaluated is not fixed.
  const std::optional<uint64_t> expected = misc_->root_size;
  return AtBlobHeader(std::move(reader_), std::move(ranges_), std::move(misc_), hash_, expected);
}

// No size is known for a child here, so its size header is taken as it comes.
AtBlobHeader AtStartChild::next(const Hash& hash) && {
  return AtBlobHeader(std::move(reader_), std::move(ranges_), std::move(misc_), hash, std::nullopt);
}

// Passes false because the answers for the remaining children may still be in the stream, so more
// data here is not unexpected.
AtClosing AtStartChild::stop() && { return AtClosing(std::move(misc_), std::move(reader_), false); }

// ---- AtBlobHeader ----

asio::awaitable<std::expected<std::pair<AtBlobContent, uint64_t>, AtBlobHeaderNextError>> AtBlobHeader::next() && {
  return run(std::move(*this));
}

asio::awaitable<std::expected<std::pair<AtBlobContent, uint64_t>, AtBlobHeaderNextError>> AtBlobHeader::run(
    AtBlobHeader self) {
  auto bytes = co_await self.reader_->read_exact(8);
  if (!bytes) {
    // A stream that ends before the header means the provider doesn't have the blob, so this is
    // Missing and not a failed read. An idle timeout has the kind Other and goes to the Io case
    // below.
    if (bytes.error().kind() == IoKind::UnexpectedEof) co_return std::unexpected(AtBlobHeaderNextError::Missing);
    co_return std::unexpected(AtBlobHeaderNextError(AtBlobHeaderNextError::Io, base::AnyError(bytes.error())));
  }
  // Little-endian: a size of 70000 arrives as the bytes 70 11 01 00 00 00 00 00 in hexadecimal.
  const uint64_t size = base::endian::load_le<uint64_t>(bytes->data());
  self.misc_->counters.other_bytes_read += 8;
  if (self.expected_size_ && *self.expected_size_ != size)
    co_return std::unexpected(AtBlobHeaderNextError(
        AtBlobHeaderNextError::SizeMismatch,
        fmt::format("size header says {} bytes where the blob has {}", size, *self.expected_size_)));
  // The decoder takes over the reader for the length of this blob. finish() gives it back for the
  // next header or the closing read.
  hashweave::ResponseDecoder decoder(self.hash_.bytes(), std::move(self.ranges_),
                                     hashweave::WeaveTree(size, hashweave::BlockSize::standard()),
                                     std::move(self.reader_));
  co_return std::pair{AtBlobContent(std::move(decoder), std::move(self.misc_)), size};
}

// ---- AtBlobContent ----

asio::awaitable<ContentOutcome> AtBlobContent::next() && { return run(std::move(*this)); }

// No step means that the blob is complete. Otherwise the item or the decoder's error is handed out
// together with the state, so the caller decides whether to go on.
asio::awaitable<ContentOutcome> AtBlobContent::run(AtBlobContent self) {
  auto step = co_await self.decoder_.next();
  if (!step) {
    Reader reader = self.decoder_.finish();
    co_return ContentOutcome(AtEndBlob(std::move(reader), std::move(self.misc_)));
  }
  // Counting has to come before the return below, which moves both the state and the step that
  // `item` refers to. An error adds nothing to the counters.
  if (*step) {
    const hashweave::WeaveContentItem& item = (*step)->item();
    if (const auto* leaf = item.leaf())
      self.misc_->counters.payload_bytes_read += leaf->data.size();
    else
      self.misc_->counters.other_bytes_read += 64;
  }
  co_return ContentOutcome(ContentItem{std::move(self), std::move(*step)});
}

asio::awaitable<std::expected<AtEndBlob, DecodeError>> AtBlobContent::drain() && { return run_drain(std::move(*this)); }

// Counts as run does but discards the items, keeping the state in this frame until the blob ends.
asio::awaitable<std::expected<AtEndBlob, DecodeError>> AtBlobContent::run_drain(AtBlobContent self) {
  for (;;) {
    auto step = co_await self.decoder_.next();
    if (!step) {
      Reader reader = self.decoder_.finish();
      co_return AtEndBlob(std::move(reader), std::move(self.misc_));
    }
    // Returning here drops the decoder together with its reader, so nothing more can be read from
    // this stream.
    if (!*step) co_return std::unexpected(std::move(step->error()));
    const hashweave::WeaveContentItem& item = (*step)->item();
    if (const auto* leaf = item.leaf())
      self.misc_->counters.payload_bytes_read += leaf->data.size();
    else
      self.misc_->counters.other_bytes_read += 64;
  }
}

// ---- AtEndBlob ----

EndBlobOutcome AtEndBlob::next() && {
  // Asked before misc_ is moved away. When no entry is left, the whole answer has been read, so
  // AtClosing is told to check for data past it.
  auto n = misc_->ranges.next();
  if (!n) return EndBlobOutcome(AtClosing(std::move(misc_), std::move(reader_), true));
  return EndBlobOutcome(AtStartChild(n->first, std::move(n->second), std::move(reader_), std::move(misc_)));
}

// ---- AtClosing ----

asio::awaitable<std::expected<Stats, AtClosingNextError>> AtClosing::next() && { return run(std::move(*this)); }

asio::awaitable<std::expected<Stats, AtClosingNextError>> AtClosing::run(AtClosing self) {
  if (self.check_extra_data_) {
    // The good case is a failure: UnexpectedEof shows that the stream ended. A byte that does
    // arrive is only logged and the get still succeeds, while a provider that never ends the
    // stream gives an Io error after the idle deadline.
    auto extra = co_await self.reader_->read_exact(1);
    if (extra) {
      warn_extra_data();
    } else if (extra.error().kind() != IoKind::UnexpectedEof) {
      co_return std::unexpected(AtClosingNextError(AtClosingNextError::Io, base::AnyError(extra.error())));
    }
  }
  // Must be taken before misc_ is reset below, as the counters, the clock and the start time all
  // come from it.
  Stats stats{self.misc_->counters, self.misc_->deadline.clock->now() - self.misc_->start};
  // Releases the stream before the result reaches the caller.
  self.reader_.reset();
  self.misc_.reset();
  co_return stats;
}

}  // namespace pemu::blobs::get
