// Framed reading and writing of sync messages with idle deadlines.
#include "pemu_docs/net/framed.hpp"

#include <algorithm>
#include <string>

#include "base/endian.hpp"

namespace pemu::docs::net {

std::string_view describe(DeadlineErrorKind) { return "timed out"; }

DeadlineError::DeadlineError(std::string_view what, base::async::Duration after)
    : Error(DeadlineErrorKind::Elapsed,
            std::string(what) + " timed out after " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()) + " ms") {}

asio::awaitable<std::expected<void, base::AnyError>> FramedWriter::send(codec::Message message) {
  buf_.clear();
  if (auto e = codec_.encode(message, buf_); !e) co_return std::unexpected(base::AnyError(std::move(e.error())));
  std::span<const uint8_t> rest(buf_);
  while (!rest.empty()) {
    // Each write that takes bytes is progress; the deadline bounds the wait for flow-control credit.
    auto n = co_await deadline_.bound("write", send_.write(rest));
    if (!n) co_return std::unexpected(base::AnyError(std::move(n.error())));
    if (!*n) co_return std::unexpected(base::AnyError(std::move(n->error())));
    rest = rest.subspan(**n);
  }
  ++frames_;
  co_return std::expected<void, base::AnyError>{};
}

base::async::Duration Deadline::frame_budget(size_t len) const {
  if (min_frame_rate == 0) return base::async::Duration::max();
  using namespace std::chrono;
  const auto at_rate = seconds(len / min_frame_rate) +
                       duration_cast<base::async::Duration>(nanoseconds((len % min_frame_rate) * 1'000'000'000 /
                                                                        min_frame_rate));
  const auto rest = duration_cast<base::async::Duration>(at_rate);
  if (idle > base::async::Duration::max() - rest) return base::async::Duration::max();
  return idle + rest;
}

asio::awaitable<std::expected<bool, base::AnyError>> FramedReader::fill(size_t want) {
  auto& clock = *deadline_.clock;
  size_t have = buf_.size();
  while (have < want) {
    // Room for what may come next, in bounded steps: a length prefix alone reserves (and zeroes) nothing.
    buf_.resize(std::min(want, have + std::max(kGrowStep, have)));
    // Within a frame each read ends at the idle deadline or the frame's, whichever comes first.
    const auto now = clock.now();
    auto until = now + deadline_.idle;
    bool frame_bound = false;
    if (frame_start_ && frame_budget_ != base::async::Duration::max()) {
      const auto frame_end = *frame_start_ + frame_budget_;
      if (frame_end <= until) {
        until = frame_end;
        frame_bound = true;
      }
    }
    std::expected<std::expected<std::optional<size_t>, quic::ReadError>, base::async::Elapsed> n =
        std::unexpected(base::async::Elapsed{});
    if (!frame_bound || now < until)
      n = co_await base::async::timeout_at(clock, until, recv_.read(std::span(buf_).subspan(have)));
    if (!n || !*n) {
      buf_.resize(have);
      if (!n) {
        if (frame_bound) co_return std::unexpected(base::AnyError(DeadlineError("receiving a frame", frame_budget_)));
        co_return std::unexpected(base::AnyError(DeadlineError("read", deadline_.idle)));
      }
      co_return std::unexpected(base::AnyError(std::move(n->error())));
    }
    if (!**n) {
      buf_.resize(have);
      co_return false;
    }
    if (!frame_start_) {
      // The frame's first byte: until its length is known it has the budget of an empty frame.
      frame_start_ = clock.now();
      frame_budget_ = deadline_.frame_budget(0);
    }
    have += ***n;
  }
  buf_.resize(have);
  co_return true;
}

asio::awaitable<std::expected<std::optional<codec::Message>, base::AnyError>> FramedReader::next() {
  using Result = std::expected<std::optional<codec::Message>, base::AnyError>;
  auto at_end = [&]() -> Result {
    auto m = codec_.decode_eof(buf_);
    if (!m) return std::unexpected(base::AnyError(std::move(m.error())));
    return std::move(*m);
  };
  buf_.clear();
  frame_start_.reset();
  auto prefix = co_await fill(4);
  if (!prefix) co_return std::unexpected(std::move(prefix.error()));
  if (!*prefix) co_return at_end();
  // With only the prefix buffered the codec checks the length against the cap and asks for the rest.
  auto checked = codec_.decode(buf_);
  if (!checked) {
    if (checked.error() == codec::SyncCodecError::ReceiveTooLarge) desynced_ = true;
    co_return std::unexpected(base::AnyError(std::move(checked.error())));
  }
  if (*checked) co_return std::move(*checked);
  const size_t len = base::endian::load_be<uint32_t>(buf_.data());
  frame_budget_ = deadline_.frame_budget(len);
  auto body = co_await fill(4 + len);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (!*body) co_return at_end();
  auto m = codec_.decode(buf_);
  if (!m) co_return std::unexpected(base::AnyError(std::move(m.error())));
  co_return std::move(*m);
}

}  // namespace pemu::docs::net
