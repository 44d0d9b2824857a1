// A resolver for tests that answers from a fixed table of names: "relay.test" -> 127.0.0.1 and the like. Names
// not in the table fail; every lookup is counted.
#pragma once

#include "pemu_dns/resolver.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <string>

namespace pemu::testing {

struct StaticDnsTable {
  std::map<std::string, pemu_dns::IpAddrs> names;
  std::atomic<int> lookups{0};
};

// A DnsResolver over `table` (which it shares) on `clock`.
pemu_dns::DnsResolver static_dns(std::shared_ptr<StaticDnsTable> table,
                                 base::async::Clock& clock = base::async::steady_clock());

// The loopback address 127.0.0.1.
pemu_base::IpAddr loopback_v4();

}  // namespace pemu::testing
