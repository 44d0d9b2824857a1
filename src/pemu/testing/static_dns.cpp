// The fixed-table resolver for tests.
#include "pemu/testing/static_dns.hpp"

namespace pemu::testing {

namespace {

class StaticResolver final : public pemu_dns::Resolver {
 public:
  // Shares the table with the test, which can read lookups while the resolver is in use. Only that
  // counter is atomic; names is read without a lock and has to be filled before lookups run.
  explicit StaticResolver(std::shared_ptr<StaticDnsTable> t) : t_(std::move(t)) {}
  std::string debug() const override { return "StaticResolver"; }
  asio::awaitable<std::expected<pemu_dns::IpAddrs, pemu_dns::DnsError>> lookup_ipv4(std::string host) override {
    co_return family(host, false);
  }
  asio::awaitable<std::expected<pemu_dns::IpAddrs, pemu_dns::DnsError>> lookup_ipv6(std::string host) override {
    co_return family(host, true);
  }
  asio::awaitable<std::expected<std::vector<pemu_dns::TxtRecordData>, pemu_dns::DnsError>> lookup_txt(
      std::string) override {
    // TXT queries do not consult the table and are not counted.
    co_return std::unexpected(pemu_dns::DnsError(pemu_dns::DnsError::NoResponse));
  }
  void clear_cache() override {}
  // The new resolver uses the same table, so its names and the count carry on.
  std::shared_ptr<pemu_dns::Resolver> reset() override { return std::make_shared<StaticResolver>(t_); }

 private:
  std::expected<pemu_dns::IpAddrs, pemu_dns::DnsError> family(const std::string& host, bool v6) {
    // Counted before the search, so misses count too, and asking for both families of one name
    // adds 2.
    t_->lookups.fetch_add(1);
    auto it = t_->names.find(host);
    if (it == t_->names.end()) return std::unexpected(pemu_dns::DnsError(pemu_dns::DnsError::NoResponse));
    pemu_dns::IpAddrs out;
    for (const auto& ip : it->second)
      if (ip.v6 == v6) out.push_back(ip);
    if (out.empty()) return std::unexpected(pemu_dns::DnsError(pemu_dns::DnsError::NoResponse));
    return out;
  }
  std::shared_ptr<StaticDnsTable> t_;
};

}  // namespace

pemu_dns::DnsResolver static_dns(std::shared_ptr<StaticDnsTable> table, base::async::Clock& clock) {
  return pemu_dns::DnsResolver::with_resolver(std::make_shared<StaticResolver>(std::move(table)), clock);
}

pemu_base::IpAddr loopback_v4() { return pemu_base::IpAddr::v4_of({127, 0, 0, 1}); }

}  // namespace pemu::testing
