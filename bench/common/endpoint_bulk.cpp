/*
 * Measures one-way throughput as the sender sees it. The clock in send_bulk stops on a byte that
 * BulkSink writes only after its read loop has ended, so both sides must agree on the value 1.
 */
#include "endpoint_bulk.hpp"

#include <chrono>
#include <span>
#include <vector>

namespace bench::endpoint {

asio::awaitable<std::expected<void, pemu::AcceptError>> BulkSink::accept(pemu::Connection conn) const {
  std::vector<std::uint8_t> buf(piece_);
  for (;;) {
    auto s = co_await conn.accept_bi();
    // Streams are served one after another; running out of them is the normal way to leave, so the
    // handler reports success.
    if (!s) break;
    for (;;) {
      auto n = co_await s->recv.read(buf);
      if (!n || !*n) break;
    }
    std::uint8_t done = 1;
    (void)co_await s->send.write_all(std::span(&done, 1));
    (void)s->send.finish();
  }
  co_return std::expected<void, pemu::AcceptError>{};
}

asio::awaitable<std::expected<double, std::string>> send_bulk(pemu::Connection c, std::uint64_t total,
                                                              std::size_t piece) {
  auto s = co_await c.open_bi();
  if (!s) co_return std::unexpected(std::string("open"));
  const std::vector<std::uint8_t> bytes(piece, 0x5a);
  const auto t0 = std::chrono::steady_clock::now();
  // Pieces go out whole, so `total` should be a multiple of `piece`: 1,000 in pieces of 250 is
  // four writes. A zero `piece` would never advance `sent`.
  for (std::uint64_t sent = 0; sent < total; sent += bytes.size()) {
    auto written = co_await s->send.write_all(bytes);
    if (!written) co_return std::unexpected(std::string("write"));
  }
  if (!s->send.finish()) co_return std::unexpected(std::string("finish"));
  std::uint8_t done = 0;
  auto read = co_await s->recv.read_exact(std::span(&done, 1));
  if (!read || done != 1) co_return std::unexpected(std::string("receiver's answer"));
  co_return static_cast<double>(total) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
      1e6;
}

}  // namespace bench::endpoint
