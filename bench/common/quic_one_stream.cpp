// One QUIC stream between two endpoints, for the stream benchmarks.
#include "quic_one_stream.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench::quic {

using pemu::quic::Connection;
using pemu::quic::Endpoint;

void check(bool ok, std::string_view what) {
  if (!ok) {
    std::fprintf(stderr, "quic stream bench: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
  }
}

asio::awaitable<std::pair<Connection, Connection>> connect_pair(Endpoint a, Endpoint b, std::string_view alpn) {
  // Starts the attempt without awaiting it; this one coroutine plays both sides, and `b` could not
  // accept a connection that nobody had begun.
  auto connecting = a.connect(b.id(), {pemu::quic::alpn_bytes(alpn)});
  check(connecting.has_value(), "connect");
  auto in = co_await b.accept();
  check(in.has_value(), "incoming");
  auto accepting = std::move(*in).accept();
  check(accepting.has_value(), "accept");
  auto acceptor = co_await std::move(*accepting).established();
  auto dialler = co_await std::move(*connecting).established();
  check(acceptor.has_value() && dialler.has_value(), "handshake");
  co_return std::pair{std::move(*dialler), std::move(*acceptor)};
}

// `piece` is held by reference across suspensions, so the caller must keep it alive until the
// coroutine finishes. It must not be empty, or `sent` would never grow.
asio::awaitable<void> write_stream(Connection c, const std::vector<std::uint8_t>& piece, std::uint64_t total,
                                   AwaitStop await_stop) {
  auto s = co_await c.open_uni();
  check(s.has_value(), "open");
  // Whole pieces are written: a total of 10 with a piece of 4 sends 12 bytes, and read_stream then
  // counts 12.
  for (std::uint64_t sent = 0; sent < total; sent += piece.size()) {
    auto written = co_await s->write_all(piece);
    check(written.has_value(), "write");
  }
  // Marks the end of the stream, which is what lets the loop in read_stream stop.
  check(s->finish().has_value(), "finish");
  if (await_stop == AwaitStop::Yes) {
    auto stopped = co_await s->stopped();
    check(stopped.has_value(), "stopped");
  }
}

asio::awaitable<std::uint64_t> read_stream(Connection c, std::size_t piece_size) {
  auto r = co_await c.accept_uni();
  check(r.has_value(), "accept");
  std::vector<std::uint8_t> buf(piece_size);
  std::uint64_t got = 0;
  for (;;) {
    auto n = co_await r->read(buf);
    check(n.has_value(), "read");
    // The outer layer of `n` carries a failure, the inner one is empty at the end of the stream,
    // so `**n` is the byte count.
    if (!*n) break;
    got += **n;
  }
  co_return got;
}

}  // namespace bench::quic
