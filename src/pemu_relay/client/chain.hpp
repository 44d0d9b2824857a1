// A stream that first gives out bytes already read (those behind a proxy's answer) and then reads on from the
// stream below; writes go straight to the stream below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pemu_relay/client/byte_stream.hpp"

namespace pemu::relay::client {

// Copies the next buffered bytes into `out`: how many were copied. Returns 0 without ending the buffered phase
// when `out` is empty; `done` turns true once the buffer is used up.
struct ChainBuffer {
  std::vector<std::uint8_t> bytes;
  std::size_t pos = 0;
  bool done() const { return pos >= bytes.size(); }
  std::size_t take(std::span<std::uint8_t> out);
};

class Chain final : public ByteStream {
 public:
  Chain(std::vector<std::uint8_t> buffered, std::unique_ptr<ByteStream> inner);

  // Buffered bytes first, as many as fit; a read with no room gives 0 and keeps them.
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> data) override;
  asio::awaitable<IoResult<void>> shutdown() override;
  void close() override;
  std::optional<asio::ip::tcp::endpoint> local_endpoint() const override;
  std::optional<asio::ip::tcp::endpoint> remote_endpoint() const override;
  // Not TLS itself: a proxied stream's TLS, if any, is to the proxy, not the relay.
  TlsStream* tls() override { return nullptr; }

  std::size_t buffered() const { return buf_.bytes.size() - buf_.pos; }

 private:
  ChainBuffer buf_;
  std::unique_ptr<ByteStream> inner_;
};

}  // namespace pemu::relay::client
