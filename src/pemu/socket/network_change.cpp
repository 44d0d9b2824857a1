/*
 * Times the retries of a delayed network-change notice and judges which paths outlive a change. A
 * notice begins with start(), and each advance() moves its deadline while first_change stays put,
 * so expiry counts from the first change however many retries there were.
 */
#include "pemu/socket/network_change.hpp"

#include "base/log.hpp"
#include "pemu_base/mapped_addr.hpp"

#include <span>

namespace pemu::socket {

PendingNetworkChangeNotify PendingNetworkChangeNotify::start(base::async::TimePoint now, bool major) {
  return PendingNetworkChangeNotify{now + kNoticeFirstRetry, kNoticeFirstRetry, now, major};
}

bool PendingNetworkChangeNotify::expired(base::async::TimePoint now) const {
  // Whole seconds are compared, the rest cut off: 4.9 s counts as 4 and is not expired.
  return std::chrono::duration_cast<std::chrono::seconds>(now - first_change) >=
         std::chrono::duration_cast<std::chrono::seconds>(kNoticeExpiry);
}

void PendingNetworkChangeNotify::advance(base::async::TimePoint now) {
  // From 100 ms the waits become 200, 400 and 800 ms, then stay at 1 s.
  retry = std::min(retry * 2, kNoticeMaxRetry);
  deadline = now + retry;
}

bool Hint::is_path_recoverable(const pemu_base::SocketAddr& remote,
                               const std::optional<pemu_base::IpAddr>& local) const {
  if (remote.v6) {
    const std::span<const std::uint8_t> ip(remote.ip);
    // The mapped kinds are settled before the local address is looked at, so a relay path survives
    // whatever its local IP.
    if (pemu_base::EndpointIdMappedAddr::try_from(ip)) {
      static const auto l = base::log::logger("pemu::socket");
      l->error("A mixed address can not be used for network changes");
      return false;
    }
    if (pemu_base::RelayMappedAddr::try_from(ip)) return true;
    if (pemu_base::CustomMappedAddr::try_from(ip)) return false;
  }
  if (!local) return true;
  return local_addrs.contains(*local);
}

bool Hint::is_path_recoverable(const pemu_base::FourTuple& path) const {
  if (auto* ip = std::get_if<pemu_base::FourTuple::Ip>(&path.value())) return is_path_recoverable(ip->remote, ip->local);
  // What is neither IP nor relay is not recoverable.
  return std::holds_alternative<pemu_base::FourTuple::Relay>(path.value());
}

std::string Hint::debug() const {
  std::string out = "Hint { local_addrs: {";
  bool first = true;
  for (const auto& a : local_addrs) {
    out += first ? "" : ", ";
    first = false;
    out += a.to_string();
  }
  return out + "} }";
}

}  // namespace pemu::socket
