// UPnP Internet Gateway Device through miniupnpc: SSDP discovery (short time-out, multicast on the local link),
// the first connected IGD, a UDP mapping to this host's LAN address with a lease, its removal, and the IGD's
// external IPv4 address. The IGD found is kept until a call to it fails.
#include "pemu/port_mapping/service.hpp"

#include "base/log.hpp"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace pemu::port_mapping {

namespace {

// Maps ports by SOAP calls to a router found through discovery. The first map() runs discover()
// and keeps the resulting Igd; map_on() then reads the external address, adds the mapping with up
// to two fallbacks and builds the Mapping from the port finally granted. A failed map() drops the
// Igd, so the next one discovers again, while unmap() uses only an Igd already kept. One mutex
// covers both calls and the kept Igd.
const auto& logger() {
  static const auto log = base::log::logger("pemu::port_mapping::upnp");
  return log;
}

// How long discovery waits for answers.
constexpr int kDiscoverMs = 1000;
// The mapping's description on the router.
constexpr const char* kDescription = "dovecask";
// UPnP error codes this client reacts to.
constexpr int kConflictInMappingEntry = 718;
constexpr int kOnlyPermanentLeasesSupported = 725;

// The number comes first because strupnperror() gives null for codes it does not know.
std::string upnp_text(int code) {
  const char* s = strupnperror(code);
  return std::to_string(code) + (s ? std::string(" ") + s : std::string());
}

// Holds its own copies of the strings, so it stays valid after discover() frees miniupnpc's
// structures.
struct Igd {
  std::string control_url;
  std::string service_type;
  std::string lan_addr;  // this host's address toward the IGD: the mapping's internal client
};

std::expected<Igd, PortMappingError> discover() {
  int error = 0;
  UPNPDev* devices = upnpDiscover(kDiscoverMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  if (!devices) return std::unexpected(PortMappingError(PortMappingError::NoGateway));
  UPNPUrls urls{};
  IGDdatas data{};
  std::array<char, 64> lan{};
  const int found = UPNP_GetValidIGD(devices, &urls, &data, lan.data(), static_cast<int>(lan.size()));
  freeUPNPDevlist(devices);
  std::optional<Igd> igd;
  // Only result 1, a connected IGD, is accepted. The strings are copied here, before the URLs are
  // freed below.
  if (found == 1 && urls.controlURL) igd = Igd{urls.controlURL, data.first.servicetype, lan.data()};
  // Results other than 0 can leave allocated URLs behind even when the device is not accepted, so
  // this does not depend on `igd`.
  if (found != 0) FreeUPNPUrls(&urls);
  if (!igd) {
    return std::unexpected(PortMappingError(
        PortMappingError::NoGateway,
        base::AnyError(found == 2 ? "the IGD reports it is not connected" : "no connected IGD answered")));
  }
  logger()->debug("found IGD at {} (lan address {})", igd->control_url, igd->lan_addr);
  return *igd;
}

class UpnpBackend final : public Backend {
 public:
  std::string_view name() const override { return "upnp"; }

  std::expected<Mapping, PortMappingError> map(std::uint16_t local_port, std::uint16_t external_port) override {
    std::lock_guard l(mu_);
    if (!igd_) {
      auto found = discover();
      if (!found) return std::unexpected(found.error());
      igd_ = std::move(*found);
    }
    // With no public port given the local one is asked for: (4000, 0) requests 4000, while a
    // renewal as (4000, 14000) requests 14000 again.
    auto mapped = map_on(*igd_, local_port, external_port ? external_port : local_port);
    if (!mapped) igd_.reset();  // discover again next time: the router may have changed
    return mapped;
  }

  void unmap(const Mapping& mapping) override {
    std::lock_guard l(mu_);
    // Removal starts no discovery of its own; without a kept IGD there is no control URL to send
    // it to.
    if (!igd_) return;
    // The IGD identifies a mapping by its public port and protocol, so this is the granted port,
    // not the local one.
    const std::string ext = std::to_string(mapping.external.port);
    const int rc = UPNP_DeletePortMapping(igd_->control_url.c_str(), igd_->service_type.c_str(), ext.c_str(), "UDP",
                                          nullptr);
    if (rc != UPNPCOMMAND_SUCCESS) logger()->debug("removing the UPnP mapping failed: {}", upnp_text(rc));
  }

 private:
  static std::expected<Mapping, PortMappingError> map_on(const Igd& igd, std::uint16_t local_port,
                                                         std::uint16_t external_port) {
    std::array<char, 40> ip{};
    // Asked before anything is added, so a gateway without a usable address is left with no new
    // mapping.
    int rc = UPNP_GetExternalIPAddress(igd.control_url.c_str(), igd.service_type.c_str(), ip.data());
    if (rc != UPNPCOMMAND_SUCCESS) {
      return std::unexpected(
          PortMappingError(PortMappingError::NoExternalAddress, base::AnyError("UPnP error " + upnp_text(rc))));
    }
    in_addr addr{};
    // Turns away an empty or malformed answer as well as 0.0.0.0.
    if (::inet_pton(AF_INET, ip.data(), &addr) != 1 || addr.s_addr == 0) {
      return std::unexpected(PortMappingError(PortMappingError::NoExternalAddress,
                                              base::AnyError("not an IPv4 address: \"" + std::string(ip.data()) + "\"")));
    }
    const std::string in_port = std::to_string(local_port);
    std::string ext_port = std::to_string(external_port);
    std::string lease = std::to_string(kLeaseSeconds);
    const char* ctl = igd.control_url.c_str();
    const char* st = igd.service_type.c_str();
    rc = UPNP_AddPortMapping(ctl, st, ext_port.c_str(), in_port.c_str(), igd.lan_addr.c_str(), kDescription, "UDP",
                             nullptr, lease.c_str());
    bool permanent = false;
    // The gateway takes no timed leases, so the same request is repeated with lease 0. `lease`
    // stays "0" for the conflict fallback below, which may follow on this second answer.
    if (rc == kOnlyPermanentLeasesSupported) {
      permanent = true;
      lease = "0";
      rc = UPNP_AddPortMapping(ctl, st, ext_port.c_str(), in_port.c_str(), igd.lan_addr.c_str(), kDescription, "UDP",
                               nullptr, lease.c_str());
    }
    if (rc == kConflictInMappingEntry) {
      // The public port is taken: let the gateway choose one (IGD version 2).
      std::array<char, 8> reserved{};
      // If this fails too, for instance on a gateway without the action, `rc` carries the error to
      // the Refused return below.
      rc = UPNP_AddAnyPortMapping(ctl, st, ext_port.c_str(), in_port.c_str(), igd.lan_addr.c_str(), kDescription,
                                  "UDP", nullptr, lease.c_str(), reserved.data());
      // From here on ext_port is the port the gateway chose, which may differ from the one asked
      // for.
      if (rc == UPNPCOMMAND_SUCCESS) ext_port = reserved.data();
    }
    if (rc != UPNPCOMMAND_SUCCESS) {
      return std::unexpected(PortMappingError(PortMappingError::Refused, base::AnyError("UPnP error " + upnp_text(rc))));
    }
    const unsigned long port = std::strtoul(ext_port.c_str(), nullptr, 10);
    // strtoul() gives 0 for text without a number. The upper limit is checked before the cast to
    // 16 bits, which would turn 65536 into 0 and 65537 into port 1.
    if (port == 0 || port > 65535) {
      return std::unexpected(PortMappingError(PortMappingError::Refused,
                                              base::AnyError("no public port in \"" + ext_port + "\"")));
    }
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &addr.s_addr, 4);
    Mapping m;
    m.external = pemu_base::SocketAddr::v4_of(bytes, static_cast<std::uint16_t>(port));
    m.local_port = local_port;
    // Zero marks a permanent mapping. renew_after() still renews it after 3,600 s, the same as for
    // a 7,200 s lease.
    m.lease = permanent ? base::async::Duration::zero() : base::async::Duration(std::chrono::seconds(kLeaseSeconds));
    return m;
  }

  // Held through discovery and the router calls, so a call the service has given up on cannot
  // change igd_ while a later one uses it.
  std::mutex mu_;
  std::optional<Igd> igd_;  // guarded by mu_
};

}  // namespace

// Does no network work; discovery waits for the first map(). Each back end made here keeps its own
// IGD and mutex.
std::shared_ptr<Backend> make_upnp_backend() { return std::make_shared<UpnpBackend>(); }

}  // namespace pemu::port_mapping
