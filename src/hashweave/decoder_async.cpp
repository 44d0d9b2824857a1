// The decoder's asynchronous step and the in-memory exact reader: the coroutine bodies, kept out of headers.
#include <asio/awaitable.hpp>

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
  std::optional<size_t> n = due();
  if (!n) co_return std::nullopt;
  // Bytes the reader already holds are verified without a suspension of the read.
  if (auto ready = reader().try_read_exact(*n)) co_return feed_batch(std::move(*ready));
  auto bytes = co_await reader().read_exact(*n);
  if (!bytes) co_return std::unexpected(fail(std::move(bytes).error()));
  co_return feed_batch(std::move(*bytes));
}

}  // namespace hashweave
