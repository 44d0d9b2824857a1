// The port-mapping client the socket holds: asks the home router (UPnP IGD, NAT-PMP) to forward a public UDP port
// to the endpoint's socket, keeps the mapping alive and watches its external address. Disabled, it is a stand-by
// whose watch stays empty and which ignores every request. Kept small: no asio, no C library headers.
#pragma once

#include "base/async/watch.hpp"
#include "pemu_base/endpoint_addr.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace base::async {
class Clock;
class RuntimeHandle;
}  // namespace base::async

namespace pemu::port_mapping {

// Which protocols the client may use; port mapping as a whole is disabled by giving no Config at all.
struct Config {
  bool enable_upnp = true;
  bool enable_nat_pmp = true;
  friend bool operator==(const Config&, const Config&) = default;
};

class Client {
 public:
  struct Inner;

  // Maps `port` from now on (a changed port drops the old mapping first). Zero is ignored; so is everything in
  // the disabled state.
  void update_local_port(std::uint16_t port);
  // Asks the service to map now, unless a live mapping exists (a live mapping is renewed on its own, at half its
  // lease). Nothing happens before a local port is known.
  void procure_mapping();
  // Removes the mapping (the external address becomes empty) and stops renewing it until the next request.
  void deactivate();
  // The external IPv4 socket address of the live mapping; empty while there is none. Disabled: empty forever.
  base::async::WatchReceiver<std::optional<pemu_base::SocketAddr>> watch_external_address() const;
  // False for the stand-by client.
  bool enabled() const;

  explicit Client(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

 private:
  std::shared_ptr<Inner> inner_;
};

// Enabled (a Config): starts the service task on `rt`. Disabled (nullopt): the stand-by client; no task. The
// service ends when the last copy of the client goes, after removing a live mapping.
Client create_client(const base::async::RuntimeHandle& rt, std::optional<Config> config);

}  // namespace pemu::port_mapping
