// One connection as the socket sees it under the QUIC layer: its real paths (path 0 the four-tuple its handshake
// completed over, every other one proven by a probe round trip) with their round trips, and its probe channel.
// An authenticated QUIC packet from a new source never becomes a path by itself: it earns a challenge, and only
// the answer, from that very address, makes the path.
#pragma once

#include "pemu/socket/network_change.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "pemu/quic/transport.hpp"
#include "pemu/socket/probe/path_probe.hpp"
#include "pemu/socket/remote_map/remote_state.hpp"

namespace pemu::socket {

// What the socket reads of a QUIC connection. The endpoint gives one per connection (view_of); tests their own.
class ConnectionView {
 public:
  virtual ~ConnectionView() = default;
  virtual std::uint64_t stable_id() const = 0;
  virtual bool client_side() const = 0;
  virtual std::optional<std::chrono::nanoseconds> smoothed_rtt() const = 0;
  // The source of the last authenticated packet; nullopt before the first one after the handshake.
  virtual std::optional<quic::SocketAddr> last_source() const = 0;
  // 32 bytes exported from the connection's TLS session for its path probes; nullopt without a TLS session.
  virtual std::optional<probe::ProbeKey> probe_key() const = 0;
};

// Reads the connection through a weak handle (it never keeps the connection open); the probe key is exported
// once, now.
std::shared_ptr<ConnectionView> view_of(const quic::Connection& conn);

// Sends one datagram on a real path (the address as the QUIC layer knows it: IP, or a relay or custom mapped one).
using RawSend = std::function<void(const quic::SocketAddr& to, std::span<const std::uint8_t> datagram)>;
// The four-tuple of a real source; nullopt for an address the socket cannot map back.
using TupleOf = std::function<std::optional<pemu_base::FourTuple>(const quic::SocketAddr& source)>;

class ConnectionPaths final : public remote_map::RemoteConnection {
 public:
  // `path0`: the real source the handshake completed over when it is known now (an accepted connection's first
  // source); else the view's last authenticated source, else the first source told later.
  ConnectionPaths(std::shared_ptr<ConnectionView> view, base::async::Clock& clock, RawSend send, TupleOf tuple_of,
                  std::optional<quic::SocketAddr> path0);

  remote_map::ConnId stable_id() const override { return id_; }
  bool client_side() const override { return client_; }
  std::optional<pemu_base::FourTuple> initial_path() const override { return path(0); }
  std::optional<pemu_base::FourTuple> path(remote_map::PathId id) const override;
  // Sends a challenge on the path; its answer refreshes the path's round trip.
  bool ping_path(remote_map::PathId id) override;
  void on_closed(std::move_only_function<void(std::string)> closed) override;
  void on_path_event(std::move_only_function<void(remote_map::ConnPathEvent)> event) override;
  // Path 0 without a probe answer yet: the QUIC layer's smoothed RTT. Every other path: its last probe round trip.
  std::optional<remote_map::PathStats> path_stats(remote_map::PathId id) const override;

  // The connection's probe channel id; nullopt without a probe key.
  std::optional<std::uint64_t> channel() const { return channel_; }
  // An authenticated QUIC packet of this connection came from `source`. Path 0 when none is known yet; a source
  // that is no known path gets a challenge and nothing else.
  void on_source(const quic::SocketAddr& source);
  // A probe datagram of this connection's channel, from `from`.
  void on_probe(std::span<const std::uint8_t> datagram, const quic::SocketAddr& from);
  // The host's network changed: every path but path 0 that the hint does not keep is abandoned (a path event
  // each); gives how many.
  std::size_t network_change(const Hint& hint);
  // The connection is gone: the close callback runs (once).
  void finished(std::string reason);

 private:
  struct Path {
    quic::SocketAddr addr;
    pemu_base::FourTuple tuple;
    std::optional<std::chrono::nanoseconds> probe_rtt;
  };
  // requires: mu_ held. Adds the path and tells the subscriber; false when the source cannot be mapped.
  bool add_path_locked(remote_map::PathId id, const quic::SocketAddr& addr);
  // requires: mu_ held.
  std::optional<remote_map::PathId> find_locked(const quic::SocketAddr& addr) const;

  std::shared_ptr<ConnectionView> view_;
  const remote_map::ConnId id_;
  const bool client_;
  RawSend send_;
  TupleOf tuple_of_;
  std::optional<std::uint64_t> channel_;
  mutable std::mutex mu_;
  std::optional<probe::ProbeTracker> tracker_;  // with a probe key
  std::map<remote_map::PathId, Path> paths_;
  remote_map::PathId next_id_ = 1;
  bool finished_ = false;
  std::move_only_function<void(std::string)> closed_;
  std::move_only_function<void(remote_map::ConnPathEvent)> event_;
};

}  // namespace pemu::socket
