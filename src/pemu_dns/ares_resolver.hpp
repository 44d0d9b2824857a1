// The resolver implementation on c-ares, driven by the caller's asio executor (internal to pemu_dns).
#pragma once

#include "pemu_dns/resolver.hpp"

#include <memory>

namespace pemu_dns::detail {

std::shared_ptr<Resolver> make_ares_resolver(const DnsResolverBuilder::Settings& settings);

}  // namespace pemu_dns::detail
