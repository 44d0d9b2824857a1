// The gossip address lookup: the addresses peers advertise about themselves in gossip, kept per endpoint id as
// dial hints for the endpoint, with a cap on addresses per endpoint and on endpoints, and an expiry sweep.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "pemu/address_lookup/lookup.hpp"
#include "pemu_base/endpoint_addr.hpp"

namespace pemu_gossip::net {

struct GossipAddressLookupOptions {
  std::chrono::seconds entry_lifetime{300};
  std::chrono::seconds sweep_interval{30};
  // Addresses kept per endpoint: the most recently advertised ones.
  std::size_t max_addrs_per_endpoint = 8;
  // Endpoints kept: adding one more drops the least recently refreshed.
  std::size_t max_endpoints = 1024;
};

// Copies share one table; the last copy stops the sweep task. Called from the actor (add), the endpoint's
// resolving tasks (resolve) and the sweep task at once: one read-write lock guards the table.
class GossipAddressLookup final : public pemu::address_lookup::AddressLookup {
 public:
  static constexpr std::string_view kProvenance = "gossip";
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // A lookup without a sweep task (tests call sweep()).
  explicit GossipAddressLookup(WallClock wall = {}, GossipAddressLookupOptions options = {});
  // A lookup whose sweep runs every sweep_interval on `clock` (its first sweep at once) on `rt`. `clock` must
  // outlive the lookup's copies.
  static GossipAddressLookup spawn(base::async::RuntimeHandle rt, base::async::Clock& clock, WallClock wall = {},
                                   GossipAddressLookupOptions options = {});

  // Adds the address's transport addresses to its endpoint's entry (a union, the newest kept when over the cap)
  // and stamps the entry with the wall clock.
  void add(const pemu_base::EndpointAddr& addr) const;
  // Drops every entry older than entry_lifetime, and every entry stamped after now (the clock went back).
  void sweep() const;
  std::size_t len() const;

  std::string debug() const override;
  // One item for a known id (whatever its age until the next sweep); null for an unknown one.
  std::unique_ptr<pemu::address_lookup::LookupSource> resolve(const pemu_base::PublicKey& id) override;
  std::shared_ptr<pemu::address_lookup::AddressLookup> as_service() const {
    return std::make_shared<GossipAddressLookup>(*this);
  }

  struct Table;

 private:
  std::shared_ptr<Table> t_;
  std::shared_ptr<void> task_;  // aborts the sweep task with the last copy
};

}  // namespace pemu_gossip::net
