// The DNS address lookup.
#include "pemu/address_lookup/dns_lookup.hpp"

#include "base/log.hpp"
#include "pemu/endpoint/endpoint.hpp"

#include <cstdlib>

namespace pemu::address_lookup {

namespace {

// The logger is created on first use and the same one is returned afterwards.
const auto& logger() {
  static const auto log = base::log::logger("pemu::address_lookup::dns");
  return log;
}

// A source that yields one item, either the endpoint's info or an error, and then ends. It holds
// its own resolver, id and origin, so it does not refer back to the DnsAddressLookup that made it.
class DnsSource final : public LookupSource {
 public:
  DnsSource(pemu_dns::DnsResolver r, pemu_base::PublicKey id, std::string origin)
      : resolver_(std::move(r)), id_(id), origin_(std::move(origin)) {}

  asio::awaitable<std::optional<std::expected<Item, Error>>> next() override {
    if (done_) co_return std::nullopt;
    // Set before the lookup is awaited, so a failed lookup is not repeated by a later call.
    done_ = true;
    // Kept as a local because its view is logged again after the coroutine resumes.
    const auto short_id = id_.fmt_short();
    logger()->trace("starting DNS lookup lookup_id={} origin_domain={}", short_id.view(), origin_);
    auto op = resolver_.lookup_endpoint_by_id_staggered(id_, origin_, pemu_dns::kStaggerDelaysMs);
    auto r = co_await std::move(op);
    if (r) {
      logger()->debug("DNS lookup success lookup_id={} info={}", short_id.view(), r->debug());
      co_return std::expected<Item, Error>(Item{std::move(*r), DnsAddressLookup::kProvenance, std::nullopt});
    }
    base::AnyError cause(std::move(r.error()));
    // Logged before cause is moved into the returned error.
    logger()->debug("DNS lookup failed: {} lookup_id={}", cause.to_string(), short_id.view());
    co_return std::unexpected(Error(DnsAddressLookup::kProvenance, std::move(cause)));
  }

 private:
  pemu_dns::DnsResolver resolver_;
  pemu_base::PublicKey id_;
  std::string origin_;
  bool done_ = false;
};

}  // namespace

DnsAddressLookup::DnsAddressLookup(std::string origin_domain, pemu_dns::DnsResolver resolver)
    : origin_(std::move(origin_domain)), resolver_(std::move(resolver)) {}

std::string DnsAddressLookup::debug() const {
  return "DnsAddressLookup { origin_domain: \"" + origin_ + "\", dns_resolver: " + resolver_.debug() + " }";
}

// Only builds the source; the lookup starts when its next() is awaited. Each call gives a fresh
// source that can be used once.
std::unique_ptr<LookupSource> DnsAddressLookup::resolve(const pemu_base::PublicKey& id) {
  return std::make_unique<DnsSource>(resolver_, id, origin_);
}

DnsAddressLookupBuilder DnsAddressLookupBuilder::hosted_dns() {
  // The variable is read on each call. Unset and empty both select the hosted origin; any other
  // value, even "0", selects staging.
  const char* staging = std::getenv("PEMU_FORCE_STAGING_RELAYS");
  const bool use_staging = staging != nullptr && *staging != '\0';
  return DnsAddressLookupBuilder(std::string(use_staging ? kStagingDnsOrigin : kHostedDnsOrigin));
}

// Callable only on an rvalue, so it suits chaining on a temporary; a named builder must be moved
// and its result kept.
DnsAddressLookupBuilder DnsAddressLookupBuilder::dns_resolver(pemu_dns::DnsResolver resolver) && {
  resolver_ = std::move(resolver);
  return std::move(*this);
}

std::string DnsAddressLookupBuilder::debug() const {
  return "DnsAddressLookupBuilder { origin_domain: \"" + origin_ + "\", dns_resolver: " +
         (resolver_ ? "Some(" + resolver_->debug() + ")" : std::string("None")) + " }";
}

std::expected<std::shared_ptr<AddressLookup>, AddressLookupBuilderError> DnsAddressLookupBuilder::into_address_lookup(
    const Endpoint& endpoint) {
  // An explicitly set resolver wins, and the endpoint is then not consulted, so this succeeds even
  // when it is closed.
  if (resolver_) return std::make_shared<DnsAddressLookup>(origin_, *resolver_);
  // Without an own resolver the endpoint's is borrowed, so a closed endpoint is reported before
  // dns_resolver() is called.
  if (endpoint.is_closed())
    return std::unexpected(AddressLookupBuilderError::endpoint_closed(base::AnyError(EndpointError(EndpointError::Closed))));
  return std::make_shared<DnsAddressLookup>(origin_, endpoint.dns_resolver());
}

}  // namespace pemu::address_lookup
