// dial_happy_eyeballs: one TCP connection to a relay host. The host's IPv4 and IPv6 addresses arrive as a stream;
// attempts start 250 ms apart, alternating families with the preferred one first (the first attempt waits up to
// 50 ms for a preferred-family address when the other family answers first); a failed attempt with nothing else
// in flight moves on at once; the first attempt that connects wins and the others are dropped. Each attempt is
// limited to 1.5 s.
#pragma once

#include "base/async/clock.hpp"
#include "pemu_base/addr.hpp"
#include "pemu_base/endpoint_addr.hpp"
#include "pemu_relay/client/dial_error.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>

namespace base::url {
class Url;
}
namespace pemu_dns {
class DnsResolver;
}

namespace pemu::relay::client {

inline constexpr std::chrono::seconds kDialDnsTimeout{3};
inline constexpr std::chrono::milliseconds kAttemptStagger{250};
inline constexpr std::chrono::milliseconds kPreferredFamilyWait{50};
inline constexpr std::chrono::milliseconds kAttemptTimeout{1500};

enum class IpFamily { V4, V6 };

// Removes and gives the first address of `family` in `queue`, or the queue's first address when none has that
// family, and switches `family` to the other one. An empty queue gives nothing and leaves `family` alone.
std::optional<pemu_base::IpAddr> pop_family(std::deque<pemu_base::IpAddr>& queue, IpFamily& family);

struct HappyEyeballsOptions {
  // The clock of the stagger, the preferred-family wait and the attempt limit; the steady clock when null.
  base::async::Clock* clock = nullptr;
  // Called as each TCP attempt starts, with its address (tests watch the order and the clock's time).
  std::function<void(const pemu_base::SocketAddr&)> on_attempt;
};

// A TCP stream to `url`'s host on `port` (nullopt: the URL's scheme has no default port, InvalidTargetPort before
// any lookup), or the last error (Dns with NoResponse when there was none). The socket lives on the calling
// coroutine's executor.
asio::awaitable<std::expected<asio::ip::tcp::socket, DialError>> dial_happy_eyeballs(
    const pemu_dns::DnsResolver& dns, const base::url::Url& url, std::optional<std::uint16_t> port,
    bool prefer_ipv6, HappyEyeballsOptions options = {});

}  // namespace pemu::relay::client
