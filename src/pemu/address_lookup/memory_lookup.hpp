// MemoryLookup: an address lookup answered from a table in memory, filled by whoever learns an endpoint's address
// by other means (a ticket, a pairing text). Copies share the table.
#pragma once

#include "pemu/address_lookup/lookup.hpp"
#include "pemu_base/endpoint_addr.hpp"

#include <chrono>
#include <functional>

namespace pemu::address_lookup {

class MemoryLookup final : public AddressLookup {
 public:
  static constexpr std::string_view kProvenance = "memory_lookup";
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  explicit MemoryLookup(WallClock clock = {});

  // Adds the address's transport addresses to its endpoint's entry (new ones at the end, repeats ignored) and
  // stamps the entry with the current time.
  void add_endpoint_info(const pemu_base::EndpointAddr& addr) const;

  std::string debug() const override;
  // A source of exactly one item for a known id; null for an unknown one.
  std::unique_ptr<LookupSource> resolve(const pemu_base::PublicKey& id) override;

  // Another handle on the same table, as a service for the registry.
  std::shared_ptr<AddressLookup> as_service() const { return std::make_shared<MemoryLookup>(*this); }

 private:
  struct Table;
  std::shared_ptr<Table> t_;
  WallClock clock_;
};

}  // namespace pemu::address_lookup
