// What the socket does with a change of the host's network beyond rebinding: the debounced notice to the paths
// and remote-state actors, and the hint that says which paths survive the change.
#pragma once

#include "base/async/clock.hpp"
#include "pemu_base/addr.hpp"

#include <optional>
#include <set>
#include <string>

namespace pemu::socket {

// The first retry of a notice that waits for a usable network, its cap, and when it is delivered regardless.
inline constexpr base::async::Duration kNoticeFirstRetry = std::chrono::milliseconds(100);
inline constexpr base::async::Duration kNoticeMaxRetry = std::chrono::seconds(1);
inline constexpr base::async::Duration kNoticeExpiry = std::chrono::seconds(5);

// A network-change notice not yet delivered because the host had no usable network when it was seen.
struct PendingNetworkChangeNotify {
  base::async::TimePoint deadline;     // the next attempt
  base::async::Duration retry = kNoticeFirstRetry;
  base::async::TimePoint first_change;
  bool major = false;

  static PendingNetworkChangeNotify start(base::async::TimePoint now, bool major);
  // At least 5 s (whole seconds) since the first change.
  bool expired(base::async::TimePoint now) const;
  // Doubles the retry interval (at most 1 s); the next attempt is that far from now.
  void advance(base::async::TimePoint now);
};

// Which paths survive a network change: relay paths always, custom ones never, an IP path when its local
// address is unknown or is still one of the host's.
struct Hint {
  std::set<pemu_base::IpAddr> local_addrs;

  // By the path's remote address as the QUIC side names it (a mapped address for relay, custom and dialled
  // paths) and its local IP when known. A remote endpoint-id mapped address is an error (logged) and false.
  bool is_path_recoverable(const pemu_base::SocketAddr& remote, const std::optional<pemu_base::IpAddr>& local) const;
  bool is_path_recoverable(const pemu_base::FourTuple& path) const;
  std::string debug() const;  // "Hint { local_addrs: {...} }"
};

}  // namespace pemu::socket
