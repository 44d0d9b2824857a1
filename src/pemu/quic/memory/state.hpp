// Internal: the shared state of the in-process network, its endpoints, connections and streams.
//
// Locks: NetworkState::mu, EndpointState::mu and Link::mu. Allowed nesting: network before endpoint, endpoint
// before link; a link's mutex is never held while an endpoint's or the network's is taken.
#pragma once

#include "pemu/quic/backend.hpp"
#include "pemu/quic/memory/network.hpp"

#include "base/async/waiters.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace pemu::quic::memory::detail {

using base::async::Duration;
using base::async::TimePoint;
using base::async::detail::Waiters;

inline constexpr int kBidi = 0;
inline constexpr int kUni = 1;
inline constexpr TimePoint kAtOnce = TimePoint::min();
// Buffers of read chunks kept per pipe for reuse: a steady stream allocates nothing and touches warm memory.
inline constexpr std::size_t kSpareChunks = 4;
// Chunks one read copies at most.
inline constexpr std::size_t kReadChunks = 16;

struct Chunk {
  Bytes data;                          // a copy of what was written
  std::shared_ptr<const Bytes> owner;  // or, written without a copy, the writer's buffer holding it
  std::span<const std::uint8_t> held;  // where in *owner
  TimePoint ready_at;                  // when the reader may see it (kAtOnce without a delay)

  std::span<const std::uint8_t> bytes() const { return owner ? held : std::span<const std::uint8_t>(data); }
};

// One direction of a stream: bytes from its writer to its reader.
// requires: every field is read and written with the link's mutex held.
struct Pipe {
  std::deque<Chunk> chunks;      // delivered, not yet read
  std::size_t front_offset = 0;  // bytes of chunks.front() already read
  std::uint64_t sent = 0;        // bytes the writer handed over, a chunk in flight included
  std::uint64_t max_data = 0;    // flow-control limit the reader granted
  std::uint64_t consumed = 0;    // bytes the reader read or dropped
  bool in_flight = false;        // the writer copies a reserved chunk outside the lock
  bool reading = false;          // the reader copies out of chunks.front() outside the lock
  bool finished = false;
  TimePoint fin_at = kAtOnce;
  std::optional<VarInt> reset_code;  // the writer abandoned the stream
  TimePoint reset_at = kAtOnce;
  std::optional<VarInt> stop_code;  // the reader asked the writer to stop
  bool end_read = false;            // the reader read the end
  bool reader_done = false;         // end read, reset seen or stopped: the reader needs nothing more
  std::vector<Bytes> spare;         // read chunks' buffers, for the writer to fill again
  Waiters readers;                  // the reader, for data, the end or a reset
  Waiters writers;                  // the writer, for stream credit or a stop
  Waiters stop_watchers;            // stopped()
};

struct StreamState {
  StreamState(StreamId id, int opener, int kind, std::uint64_t index)
      : id(id), opener(opener), kind(kind), index(index) {}
  StreamId id;
  int opener;  // the side that opened it
  int kind;    // kBidi or kUni
  std::uint64_t index;
  bool announced = false;  // the peer knows of it
  TimePoint visible_at = kAtOnce;  // when the peer may accept it: its first frame's arrival
  Pipe out;  // opener -> peer
  Pipe in;   // peer -> opener (bidirectional streams only)

  Pipe& sending(int side) { return side == opener ? out : in; }
  Pipe& receiving(int side) { return side == opener ? in : out; }
};

struct EndpointState;
struct NetworkState;

// One side of a connection. requires: fields read and written with the link's mutex held.
struct SideState {
  std::uint64_t opened[2] = {0, 0};      // streams this side opened, per kind
  std::uint64_t open_limit[2] = {0, 0};  // streams the peer allows this side to have opened, per kind
  std::uint64_t announced[2] = {0, 0};   // peer streams this side knows of
  std::uint64_t accepted[2] = {0, 0};
  std::uint64_t conn_sent = 0;      // bytes this side sent on all streams
  std::uint64_t conn_max = 0;       // limit the peer granted for them
  std::uint64_t conn_consumed = 0;  // peer bytes this side read or dropped
  std::optional<ConnectionError> error;  // set once closed: the error as this side sees it
  bool counted = false;                  // counted among its endpoint's open connections
  Waiters open_waiters[2];
  Waiters accept_waiters[2];
  Waiters credit_waiters;  // writers waiting for connection credit
  Waiters closed_waiters;
};

// A connection between two sides: 0 the dialler, 1 the acceptor.
struct Link {
  // Fixed at creation.
  std::shared_ptr<NetworkState> net;
  RemoteId ids[2];
  SocketAddr addrs[2];
  EndpointConfig config[2];
  std::weak_ptr<EndpointState> eps[2];
  std::uint64_t stable_ids[2];

  std::mutex mu;
  // Guarded by mu.
  bool handshake_done = false;
  Bytes alpn;
  SideState sides[2];
  std::map<StreamId, std::shared_ptr<StreamState>> streams;  // until retired
  Waiters handshake_waiters;
  TimePoint closed_at = kAtOnce;  // when the close happened, once closed

  bool closed() const { return sides[0].error.has_value(); }  // requires: mu held
  // Whether a frame due at `at` has reached its peer: once it is due, and never when the close came first (a
  // close overtakes frames still on their way). requires: mu held.
  bool arrived(TimePoint at) const;
};

struct NetworkState {
  explicit NetworkState(base::async::Clock& c) : clock(&c) {}
  base::async::Clock* clock;
  std::atomic<Duration::rep> delay{0};
  std::atomic<std::uint64_t> stream_bytes{0};  // written, both ways, every connection

  std::mutex mu;
  // Guarded by mu.
  std::map<RemoteId, std::weak_ptr<EndpointState>> endpoints;
  std::uint64_t next_host = 1;

  // When a stream frame written now reaches the peer.
  TimePoint ready_at() const;
};

inline bool Link::arrived(TimePoint at) const {
  if (at == kAtOnce) return true;
  return closed() ? at <= closed_at : net->clock->now() >= at;
}

class IncomingImpl;

struct EndpointState {
  RemoteId id;
  SocketAddr addr;
  EndpointConfig config;
  std::shared_ptr<NetworkState> net;

  std::mutex mu;
  // Guarded by mu.
  std::vector<Bytes> alpns;
  std::deque<std::unique_ptr<IncomingBackend>> incoming;  // never destroyed with mu held
  bool closed = false;
  std::vector<std::weak_ptr<Link>> links;
  std::size_t open = 0;  // connections counted and not yet closed
  Waiters accept_waiters;
  Waiters idle_waiters;
};

// Closes the link with `dialler` and `acceptor` as what each side sees; nothing when already closed. Wakes
// every waiter of the link. requires: l.mu not held.
void close_link(Link& l, ConnectionError dialler, ConnectionError acceptor);

// Hands `n` bytes of credit back to the writer of `p` as its reader (`reader`) consumed or dropped them.
// requires: l.mu held.
void give_credit(Link& l, Pipe& p, int reader, std::uint64_t n);
// Drops what the reader of `p` has not read, giving its credit back. requires: l.mu held, !p.reading.
void drop_unread(Link& l, Pipe& p, int reader);
// Lets the peer accept `st` (and every lower stream of its kind it does not know yet) from `at`, when the
// frame that carries the news arrives. requires: l.mu held.
void announce(Link& l, StreamState& st, TimePoint at);
// The id of a stream: its index times 4, plus 2 when unidirectional, plus 1 when the acceptor opened it.
inline StreamId stream_id(std::uint64_t index, int kind, int opener) {
  return index * 4 + (kind == kUni ? 2 : 0) + static_cast<StreamId>(opener);
}
// Forgets `st` once both sides are done with it, and gives its opener a new stream of the kind.
// requires: l.mu held.
void retire_if_done(Link& l, StreamState& st);

std::unique_ptr<SendStreamBackend> make_send(std::shared_ptr<Link> l, std::shared_ptr<StreamState> st, int side);
std::unique_ptr<RecvStreamBackend> make_recv(std::shared_ptr<Link> l, std::shared_ptr<StreamState> st, int side);
std::shared_ptr<ConnectionBackend> make_connection(std::shared_ptr<Link> l, int side);

}  // namespace pemu::quic::memory::detail
