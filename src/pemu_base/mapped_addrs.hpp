// The socket's three address maps: endpoint ids, relay paths and custom addresses to their mapped addresses.
#pragma once

#include "pemu_base/addr.hpp"
#include "pemu_base/addr_map.hpp"
#include "pemu_base/mapped_addr.hpp"

namespace pemu_base {

using EndpointIdAddrMap = AddrMap<EndpointId, EndpointIdMappedAddr>;
using RelayAddrMap = AddrMap<RelayAddr, RelayMappedAddr>;
using CustomAddrMap = AddrMap<CustomAddr, CustomMappedAddr>;

// Copies are handles on the same three tables.
struct MappedAddrs {
  EndpointIdAddrMap endpoint_addrs;
  RelayAddrMap relay_addrs;
  CustomAddrMap custom_addrs;
};

}  // namespace pemu_base
