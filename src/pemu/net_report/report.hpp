// The network report: the public addresses relays saw, whether they depend on the destination, the latency to
// each relay by kind of measurement, the preferred relay and the captive-portal finding; the probe reports that
// feed it.
#pragma once

#include "pemu_base/endpoint_addr.hpp"
#include "pemu_base/relay_url.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace pemu::net_report {

using Latency = std::chrono::nanoseconds;

struct RelayLatencies {
  std::map<pemu_base::RelayUrl, Latency> ipv4;
  std::map<pemu_base::RelayUrl, Latency> ipv6;
  std::map<pemu_base::RelayUrl, Latency> https;

  // Each kind of `other` into the same kind here, keeping the smaller latency of a relay in both.
  void merge(const RelayLatencies& other);
  // The relay's smallest latency over the three kinds.
  std::optional<Latency> get(const pemu_base::RelayUrl& url) const;
  bool empty() const { return ipv4.empty() && ipv6.empty() && https.empty(); }
  std::string debug() const;
  friend bool operator==(const RelayLatencies&, const RelayLatencies&) = default;
};

struct QadProbeReport {
  pemu_base::RelayUrl relay;
  pemu_base::SocketAddr addr;
  Latency latency{0};  // zero when the connection had no estimate
  std::string debug() const;
  friend bool operator==(const QadProbeReport&, const QadProbeReport&) = default;
};

struct HttpsProbeReport {
  pemu_base::RelayUrl relay;
  Latency latency{0};
  friend bool operator==(const HttpsProbeReport&, const HttpsProbeReport&) = default;
};

struct QadIpv4Report {
  QadProbeReport r;
  friend bool operator==(const QadIpv4Report&, const QadIpv4Report&) = default;
};
struct QadIpv6Report {
  QadProbeReport r;
  friend bool operator==(const QadIpv6Report&, const QadIpv6Report&) = default;
};
using ProbeReport = std::variant<QadIpv4Report, QadIpv6Report, HttpsProbeReport>;

struct Report {
  bool udp_v4 = false;
  bool udp_v6 = false;
  std::optional<bool> mapping_varies_by_dest_ipv4;
  std::optional<bool> mapping_varies_by_dest_ipv6;
  std::optional<pemu_base::RelayUrl> preferred_relay;
  RelayLatencies relay_latency;
  std::optional<pemu_base::SocketAddr> global_v4;
  std::optional<pemu_base::SocketAddr> global_v6;
  std::optional<bool> captive_portal;

  // Folds one probe report in.
  void update(ProbeReport report);
  std::string debug() const;
  friend bool operator==(const Report&, const Report&) = default;
};

}  // namespace pemu::net_report
