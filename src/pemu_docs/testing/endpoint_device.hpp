// A device for tests that sync documents over the real endpoint: a document store file on its own thread, an
// endpoint (direct UDP, or through a relay it takes as its home relay) with a router serving the sync protocol,
// and the command loop by which a test drives such a device in a child process (see child_process.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pemu/endpoint/endpoint.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu_docs/net/net.hpp"
#include "pemu_docs/testing/actor_harness.hpp"

namespace pemu::docs::testing {

// Serves the sync protocol with one document store; tells `on_init` of every exchange it accepts (before it
// answers the peer) and `on_end` of every exchange that ended, with whether it succeeded.
class DeviceHandler final : public ProtocolHandler {
 public:
  explicit DeviceHandler(actor::SyncHandle sync) : sync_(std::move(sync)) {}
  std::string debug() const override { return "DeviceHandler"; }
  asio::awaitable<std::expected<void, pemu::AcceptError>> accept(Connection conn) const override;
  void hooks(std::function<void()> on_init, std::function<void(bool)> on_end) const;

 private:
  actor::SyncHandle sync_;
  mutable std::mutex mu_;
  mutable std::function<void()> on_init_;
  mutable std::function<void(bool)> on_end_;
};

// The relay a device's endpoint uses: its URL and the test CA that signed the relay's certificate.
struct DeviceRelay {
  pemu_base::RelayUrl url;
  std::vector<std::uint8_t> ca_der;
};

struct DeviceOptions {
  std::string bind = "127.0.0.1:0";
  // With a relay the endpoint takes it as its home relay at once.
  std::optional<DeviceRelay> relay;
  // A killed peer is noticed soon.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(3);
  std::chrono::milliseconds keep_alive_interval = std::chrono::seconds(1);
  // Hole punching; off, a connection that came through the relay stays on it (a device that does not punch is
  // enough: it neither advertises candidates nor follows a round).
  bool nat_traversal = true;
};

// One device: the store file docs.vorn in `dir` (at-rest key and endpoint key from `seed`), holding `cap`'s
// namespace open for sync.
struct EndpointDevice {
  EndpointDevice(const std::filesystem::path& dir, const Capability& cap, std::uint8_t seed, DeviceOptions options);
  ~EndpointDevice() { stop(); }
  // Shuts the router down (and checks that the endpoint's tasks ended).
  void stop();

  std::vector<SignedEntry> entries();
  // The entry count and a hash of every entry in store order.
  std::string digest();
  void insert(const std::vector<SignedEntry>& es);
  std::expected<net::SyncFinished, net::ConnectError> sync_with(const pemu_base::EndpointAddr& peer);
  // Whether the endpoint's address names `url` as its home relay within a generous bound.
  bool home_relay_is(const pemu_base::RelayUrl& url) const;

  std::optional<ActorHarness> h;
  NamespaceId ns;
  Endpoint ep;
  std::shared_ptr<DeviceHandler> handler;
  std::optional<Router> router;
};

// `n` entries of one author in `ns`'s namespace: keys "a/1000000" on, each with its key as its content.
std::vector<SignedEntry> document_entries(const NamespaceSecret& ns, std::size_t n);

// The environment a child device reads (with LineChild's descriptors): the ticket it syncs with, its store
// folder, the address it binds, and optionally the relay it uses (URL and base64 of the CA's DER).
std::vector<std::string> child_device_env(const std::string& ticket, const std::filesystem::path& dir,
                                          const std::string& bind, const std::optional<DeviceRelay>& relay = {});

// The child's side: builds a device (seed 2) from that environment and answers commands until "quit" or the end
// of its command pipe:
//   sync         syncs with the ticket's first address: "ok <entries received>" or "err <why>"
//   digest       the store's digest
//   write KEY    inserts an entry of its own author: "ok"
//   report-init  the next exchange this side serves says "init" once it accepted the peer's request: "ok"
//   addr         the endpoint's address (addr_hex)
//   home-relay   "ok" once the endpoint's address names the relay, else "err"
//   quit         stops the device: "bye"
// False (with a failed expectation) when the environment is not a child device's.
bool serve_child_device();
// Whether this process was started as a child device.
bool is_child_device();

}  // namespace pemu::docs::testing
