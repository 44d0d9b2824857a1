// The in-process twin of the QUIC transport: endpoints keyed by id in one network, with QUIC's stream semantics.
//
// Streams carry bytes between the two sides of a connection without copying through sockets; everything else
// follows transport.hpp: stream ids and their order of arrival, stream and connection flow-control windows,
// stream limits, reset and stop codes, close code and reason, strong and weak handles. The acceptor's ALPN list
// chooses (first of its list that the dialler offers; none: both sides fail as a QUIC handshake would).
// Test aids: a delivery delay for stream frames, an abrupt cut of the connections between two endpoints
// (both sides see TimedOut, as an idle timeout would give them), and a count of the stream bytes carried.
//
// Thread-safe: endpoints, connections and streams may be used from tasks on different run times at once.
#pragma once

#include "pemu/quic/transport.hpp"

#include "base/async/clock.hpp"
#include "base/error.hpp"

#include <cstdint>
#include <expected>
#include <memory>

namespace pemu::quic::memory {

// The windows and limits an endpoint grants its peers, per connection.
struct EndpointConfig {
  std::uint64_t stream_receive_window = 1024 * 1024;  // unread bytes a peer may send on one stream
  std::uint64_t receive_window = 16 * 1024 * 1024;    // unread bytes a peer may send on all streams together
  std::uint64_t max_concurrent_bidi_streams = 100;    // streams a peer may have open at a time, per kind
  std::uint64_t max_concurrent_uni_streams = 100;
};

enum class BindErrorKind { IdInUse };
std::string_view describe(BindErrorKind kind);
struct BindError : base::Error<BindErrorKind> {
  using Error::Error;
  using enum BindErrorKind;
};

namespace detail {
struct NetworkState;
}

// A cheap copy; endpoints bound on it stay usable after the last copy is gone.
class Network {
 public:
  // `clock` times the delivery delay; it must outlive the network's connections.
  explicit Network(base::async::Clock& clock = base::async::steady_clock());

  // A new endpoint with `id` accepting the ALPNs `alpns`. Fails while an open endpoint holds the id.
  std::expected<Endpoint, BindError> bind(const RemoteId& id, std::vector<Bytes> alpns = {},
                                          EndpointConfig config = {}) const;

  // Stream data, finishes and resets written from now on reach the peer `delay` later (0: at once).
  void set_delay(base::async::Duration delay) const;
  // Ends every connection between `a` and `b` abruptly: both sides see TimedOut.
  void cut(const RemoteId& a, const RemoteId& b) const;
  // Stream bytes written so far on every connection of the network, both ways (those still on their way too).
  std::uint64_t stream_bytes() const;

 private:
  std::shared_ptr<detail::NetworkState> s_;
};

}  // namespace pemu::quic::memory
