// The relay connection's own capacity, the peer of the relay benchmarks: two bare relay clients connected to the
// same relay, datagram frames from one to the other (bulk, a bounded number on the way) and round trips.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "pemu_relay/client/builder.hpp"

namespace bench::relay {

// Payload MB/s of `total` datagram frames from a client of `from` to a client of `to`, at most `window` of them
// on the way. Each frame carries `segments` datagrams of `size` bytes (a batch with a segment size when more than
// one). The sender flushes after every `run` frames, and whenever the window is full.
asio::awaitable<double> clients_bulk(std::shared_ptr<pemu::relay::client::ClientBuilder> from,
                                     std::shared_ptr<pemu::relay::client::ClientBuilder> to, int total,
                                     std::size_t size, int window, std::size_t segments = 1, int run = 1);

// `count` round trips of a `size`-byte datagram each way between clients of `a` and `b`: microseconds each.
asio::awaitable<std::vector<double>> clients_rtt(std::shared_ptr<pemu::relay::client::ClientBuilder> a,
                                                 std::shared_ptr<pemu::relay::client::ClientBuilder> b, int count,
                                                 std::size_t size);

// The `p` quantile (0 to 1) of `v`.
double percentile(std::vector<double> v, double p);

}  // namespace bench::relay
