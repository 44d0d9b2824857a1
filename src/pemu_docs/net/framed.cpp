// Framed reading and writing of sync messages with idle deadlines.
#include "pemu_docs/net/framed.hpp"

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

asio::awaitable<std::expected<bool, base::AnyError>> FramedReader::fill(size_t want) {
  size_t have = buf_.size();
  buf_.resize(want);
  while (have < want) {
    auto n = co_await deadline_.bound("read", recv_.read(std::span(buf_).subspan(have)));
    if (!n || !*n) {
      buf_.resize(have);
      if (!n) co_return std::unexpected(base::AnyError(std::move(n.error())));
      co_return std::unexpected(base::AnyError(std::move(n->error())));
    }
    if (!**n) {
      buf_.resize(have);
      co_return false;
    }
    have += ***n;
  }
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
  auto body = co_await fill(4 + len);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (!*body) co_return at_end();
  auto m = codec_.decode(buf_);
  if (!m) co_return std::unexpected(base::AnyError(std::move(m.error())));
  co_return std::move(*m);
}

}  // namespace pemu::docs::net
