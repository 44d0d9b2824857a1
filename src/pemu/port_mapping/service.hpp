// Internal: the port-mapping service task and the protocols it drives. Each protocol is a blocking back end whose
// calls run on the run time's blocking pool, one at a time, each bounded by the protocol's own waits.
#pragma once

#include "base/async/clock.hpp"
#include "base/error.hpp"
#include "pemu/port_mapping/client.hpp"
#include "pemu_base/endpoint_addr.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

namespace pemu::port_mapping {

enum class PortMappingErrorKind {
  NoGateway,          // "no port-mapping gateway found"
  Refused,            // "the gateway refused the mapping"
  NoExternalAddress,  // "the gateway gave no usable external address"
  TimedOut,           // "the gateway did not answer in time"
  Failed,             // "port mapping failed"
};
std::string_view describe(PortMappingErrorKind kind);
struct PortMappingError : base::Error<PortMappingErrorKind> {
  using Error::Error;
  using enum PortMappingErrorKind;
};

// What a gateway granted.
struct Mapping {
  pemu_base::SocketAddr external;  // IPv4: the gateway's external address and the mapped public port
  std::uint16_t local_port = 0;
  base::async::Duration lease{};  // as granted; zero: the gateway keeps it until it is removed
  friend bool operator==(const Mapping&, const Mapping&) = default;
};

// The lifetime asked for (NAT-PMP's recommended two hours; UPnP leases the same).
inline constexpr std::uint32_t kLeaseSeconds = 7200;

// One protocol. Calls block; the service makes one at a time.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string_view name() const = 0;
  // Maps UDP `local_port` of this host, asking for public port `external_port` (the local port when 0).
  virtual std::expected<Mapping, PortMappingError> map(std::uint16_t local_port, std::uint16_t external_port) = 0;
  // Removes what map() granted; failures are logged, not returned (the lease ends it anyway).
  virtual void unmap(const Mapping& mapping) = 0;
};

// UPnP Internet Gateway Device through miniupnpc: SSDP discovery with a short time-out, the first connected IGD.
std::shared_ptr<Backend> make_upnp_backend();
// NAT-PMP through libnatpmp, to the gateway of the default route.
std::shared_ptr<Backend> make_nat_pmp_backend();

struct ServiceOptions {
  std::vector<std::shared_ptr<Backend>> backends;  // tried in this order
  base::async::Clock* clock = nullptr;              // of the renewals; null: the steady clock (must outlive)
  // Bounds each protocol call on the steady clock (a router that stops answering mid-exchange); a call past it
  // counts as failed and runs on to its end on its blocking thread.
  base::async::Duration call_bound = std::chrono::seconds(30);
};

// When a granted mapping is renewed: at half its lease (half the lease asked for when the gateway granted a
// permanent one), never sooner than a second after it was granted.
base::async::Duration renew_after(const Mapping& mapping);

// The enabled client over given back ends (create_client uses the protocols of its Config).
Client create_client_with(const base::async::RuntimeHandle& rt, ServiceOptions options);

}  // namespace pemu::port_mapping
