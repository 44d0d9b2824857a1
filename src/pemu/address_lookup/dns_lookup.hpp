// DnsAddressLookup: finds an endpoint by its id alone through the TXT records a DNS server publishes under
// "_pemu.<z32 id>.<origin domain>", with the staggered endpoint lookup of the endpoint's resolver. It publishes
// nothing; each resolve yields exactly one item or one error (provenance "dns").
#pragma once

#include "pemu/address_lookup/lookup.hpp"
#include "pemu/endpoint/builder.hpp"
#include "pemu_dns/resolver.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pemu::address_lookup {

// The hosted provider's DNS origin domains. No deployment exists yet: reserved names that resolve nowhere.
inline constexpr std::string_view kHostedDnsOrigin = "dns.pemu.invalid.";
inline constexpr std::string_view kStagingDnsOrigin = "staging-dns.pemu.invalid.";

class DnsAddressLookup final : public AddressLookup {
 public:
  static constexpr std::string_view kProvenance = "dns";

  DnsAddressLookup(std::string origin_domain, pemu_dns::DnsResolver resolver);
  // "DnsAddressLookup { origin_domain: \"..\", dns_resolver: DnsResolver { .. } }"
  std::string debug() const override;
  // Always a source; nothing runs until it is first asked. Dropping it cancels the lookup.
  std::unique_ptr<LookupSource> resolve(const pemu_base::PublicKey& id) override;

  const std::string& origin_domain() const { return origin_; }

 private:
  std::string origin_;
  pemu_dns::DnsResolver resolver_;
};

class DnsAddressLookupBuilder final : public AddressLookupBuilder {
 public:
  explicit DnsAddressLookupBuilder(std::string origin_domain) : origin_(std::move(origin_domain)) {}
  // The hosted origin domain, or its staging one when PEMU_FORCE_STAGING_RELAYS is set and not empty.
  static DnsAddressLookupBuilder hosted_dns();
  // A resolver of its own instead of the endpoint's.
  DnsAddressLookupBuilder dns_resolver(pemu_dns::DnsResolver resolver) &&;

  std::string debug() const override;
  // Without a resolver of its own, shares the endpoint's; fails for a closed endpoint.
  std::expected<std::shared_ptr<AddressLookup>, AddressLookupBuilderError> into_address_lookup(const Endpoint& endpoint) override;

  const std::string& origin_domain() const { return origin_; }

 private:
  std::string origin_;
  std::optional<pemu_dns::DnsResolver> resolver_;
};

}  // namespace pemu::address_lookup
