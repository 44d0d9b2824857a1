// A bulk transfer over one endpoint connection, shared by the endpoint benchmarks: the sender writes a piece over
// and over on a bidirectional stream and finishes it, the receiver reads the stream to its end and answers with one
// byte, so that the sender's time covers every byte arriving.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "pemu/protocol/router.hpp"

namespace bench::endpoint {

// Reads each stream to its end in `piece`-sized reads and answers with one byte.
class BulkSink final : public pemu::ProtocolHandler {
 public:
  explicit BulkSink(std::size_t piece) : piece_(piece) {}
  std::string debug() const override { return "BulkSink"; }
  asio::awaitable<std::expected<void, pemu::AcceptError>> accept(pemu::Connection conn) const override;

 private:
  std::size_t piece_;
};

// Sends `total` bytes in `piece`-sized writes on a new stream of `c` and waits for the receiver's answer: payload
// MB/s, or the step that failed ("open", "write", "finish", "receiver's answer").
asio::awaitable<std::expected<double, std::string>> send_bulk(pemu::Connection c, std::uint64_t total,
                                                              std::size_t piece);

}  // namespace bench::endpoint
