// Chain: buffered bytes first, then the stream below.
#include "pemu_relay/client/chain.hpp"

#include <algorithm>
#include <cstring>

namespace pemu::relay::client {

std::size_t ChainBuffer::take(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), bytes.size() - pos);
  if (n == 0) return 0;
  std::memcpy(out.data(), bytes.data() + pos, n);
  pos += n;
  if (done()) {
    bytes.clear();
    bytes.shrink_to_fit();
    pos = 0;
  }
  return n;
}

Chain::Chain(std::vector<std::uint8_t> buffered, std::unique_ptr<ByteStream> inner)
    : buf_{std::move(buffered), 0}, inner_(std::move(inner)) {}

asio::awaitable<IoResult<std::size_t>> Chain::read_some(std::span<std::uint8_t> buf) {
  // A read with no room gives 0 and keeps what is buffered: ending the buffered phase here would drop bytes
  // that the peer already sent.
  if (buf.empty()) co_return std::size_t{0};
  if (!buf_.done()) co_return buf_.take(buf);
  co_return co_await inner_->read_some(buf);
}

asio::awaitable<IoResult<void>> Chain::write_all(std::span<const std::uint8_t> data) {
  co_return co_await inner_->write_all(data);
}

asio::awaitable<IoResult<void>> Chain::shutdown() { co_return co_await inner_->shutdown(); }

void Chain::close() { inner_->close(); }

std::optional<asio::ip::tcp::endpoint> Chain::local_endpoint() const { return inner_->local_endpoint(); }
std::optional<asio::ip::tcp::endpoint> Chain::remote_endpoint() const { return inner_->remote_endpoint(); }

}  // namespace pemu::relay::client
