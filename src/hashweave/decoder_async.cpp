// The decoder's asynchronous step and the in-memory exact reader: the coroutine bodies, kept out of headers.
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/endian.hpp"
#include "hashweave/decoder.hpp"

namespace hashweave {

std::expected<Bytes, IoError> BytesExactReader::read_exact_now(size_t n) {
  if (n > bytes_.size() - pos_) {
    pos_ = bytes_.size();
    return std::unexpected(IoError(IoError::UnexpectedEof, "failed to fill whole buffer"));
  }
  Bytes out = bytes_.slice(pos_, n);
  pos_ += n;
  return out;
}

std::optional<Bytes> ExactReader::try_read_exact(size_t) { return std::nullopt; }

std::optional<Bytes> BytesExactReader::try_read_exact(size_t n) {
  if (n > bytes_.size() - pos_) return std::nullopt;
  return read_exact_now(n).value();
}

asio::awaitable<std::expected<Bytes, IoError>> BytesExactReader::read_exact(size_t n) { co_return read_exact_now(n); }

asio::awaitable<std::expected<uint64_t, IoError>> read_size_header(ExactReader& reader) {
  if (auto ready = reader.try_read_exact(8)) co_return base::endian::load_le<uint64_t>(ready->data());
  auto bytes = co_await reader.read_exact(8);
  if (!bytes) co_return std::unexpected(bytes.error());
  co_return base::endian::load_le<uint64_t>(bytes->data());
}

asio::awaitable<std::optional<std::expected<VerifiedItem, DecodeError>>> ResponseDecoder::next() {
  if (auto verified = take_ready()) co_return std::move(*verified);
  if (auto refusal = take_refusal()) co_return std::unexpected(std::move(*refusal));
  int turns_given = 0;
  for (;;) {
    // Batches start from what the reader has at hand, up to kInFlight being hashed at once. The stream is waited
    // for only when none is in flight: what was read is verified and handed out first, however long the peer
    // then takes to send more.
    while (in_flight() < kInFlight) {
      const std::optional<size_t> n = due();
      if (!n) break;
      std::optional<Bytes> bytes = reader().try_read_exact(*n);
      if (!bytes) {
        if (in_flight() > 0) {
          if (!oldest_with_a_helper() || ++turns_given > kTurnsWhileHashed) break;
          // A helper is hashing the oldest batch, for no longer than a batch takes: the run time's other work
          // goes on meanwhile (the sender may be among it), and then what arrived is looked at again. Past a
          // bound the oldest is waited for on this thread instead.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          continue;
        }
        auto read = co_await reader().read_exact(*n);
        if (!read) co_return std::unexpected(fail(std::move(read).error()));
        bytes = std::move(*read);
      }
      start_batch(std::move(*bytes));
    }
    if (in_flight() == 0) co_return std::nullopt;
    settle_oldest();
    if (auto verified = take_ready()) co_return std::move(*verified);
  }
}

}  // namespace hashweave
