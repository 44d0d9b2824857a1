// Sync messages on the two halves of a stream: a framed writer and a framed reader, each step bounded by an
// idle deadline.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "base/async/clock.hpp"
#include "base/async/timeout.hpp"
#include "base/error.hpp"
#include "pemu/quic/transport.hpp"
#include "pemu_docs/net/codec.hpp"

namespace pemu::docs::net {

// A step on the stream that made no progress within its deadline; `what` names the step.
enum class DeadlineErrorKind { Elapsed };
std::string_view describe(DeadlineErrorKind kind);
struct DeadlineError : base::Error<DeadlineErrorKind> {
  // "<what> timed out after <n> ms"
  DeadlineError(std::string_view what, base::async::Duration after);
};

// How long one step may wait on the peer, on which clock.
struct Deadline {
  base::async::Clock* clock;
  base::async::Duration idle;
  // A received frame must be whole within `idle` plus its length at this many bytes a second, counted from its
  // first byte; 0: each read is bounded by `idle` alone.
  size_t min_frame_rate = codec::SyncCodec::kDefaultMinFrameRate;
  // How long a frame of `len` bytes may take from its first byte.
  base::async::Duration frame_budget(size_t len) const;
  // `op`'s value, or a DeadlineError naming `what` when `idle` passes first (the op is then cancelled).
  template <class T>
  asio::awaitable<std::expected<T, DeadlineError>> bound(std::string_view what, asio::awaitable<T> op) const {
    auto r = co_await base::async::timeout(*clock, idle, std::move(op));
    if (!r) co_return std::unexpected(DeadlineError(what, idle));
    co_return std::move(*r);
  }
};

// Writes each message as one frame: encoded whole, then written before the call returns.
class FramedWriter {
 public:
  FramedWriter(quic::SendStream& send, const codec::SyncCodec& codec, Deadline deadline)
      : send_(send), codec_(codec), deadline_(deadline) {}
  // Fails with the codec's error (nothing written), the stream's error or a DeadlineError.
  asio::awaitable<std::expected<void, base::AnyError>> send(codec::Message message);
  // Frames written so far.
  uint64_t frames() const { return frames_; }

 private:
  quic::SendStream& send_;
  const codec::SyncCodec& codec_;
  Deadline deadline_;
  std::vector<uint8_t> buf_;
  uint64_t frames_ = 0;
};

// Reads one frame at a time and never more than the frame: the length prefix, then exactly the bytes it
// announces, so that nothing after the last message is taken off the stream. A length over the codec's receive
// cap is refused before any of its bytes are read; the stream is then no longer framed (`desynced`). The buffer
// grows with the bytes that arrived, never ahead of them by more than kGrowStep or their own size, so that a
// length prefix alone reserves nothing. Each read waits at most the idle deadline, and a frame whose first byte
// is in must be whole within the deadline's frame budget ("receiving a frame timed out after <n> ms").
class FramedReader {
 public:
  FramedReader(quic::RecvStream& recv, const codec::SyncCodec& codec, Deadline deadline)
      : recv_(recv), codec_(codec), deadline_(deadline) {}
  // The next message, nullopt at the end of the stream (at a frame boundary), or an error from the stream,
  // the codec or the deadline.
  asio::awaitable<std::expected<std::optional<codec::Message>, base::AnyError>> next();
  // True after an oversized length prefix: the rest of the stream cannot be read as frames.
  bool desynced() const { return desynced_; }

  // The most the buffer is grown by ahead of the bytes already in it (or by their size, when that is larger).
  static constexpr size_t kGrowStep = size_t{64} << 10;

 private:
  // Reads until buf_ holds `want` bytes; false at the end of the stream.
  asio::awaitable<std::expected<bool, base::AnyError>> fill(size_t want);

  quic::RecvStream& recv_;
  const codec::SyncCodec& codec_;
  Deadline deadline_;
  std::vector<uint8_t> buf_;
  // Set once the current frame's first byte is in: when it must be whole, and the budget that gave that.
  std::optional<base::async::TimePoint> frame_start_;
  base::async::Duration frame_budget_{};
  bool desynced_ = false;
};

}  // namespace pemu::docs::net
