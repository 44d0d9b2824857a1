// The QUIC endpoint behind the adapter interface of transport.hpp, so that everything above the adapter runs on
// it exactly as on the in-process twin.
#pragma once

#include "pemu/quic/net/endpoint.hpp"
#include "pemu/quic/transport.hpp"

#include <functional>

namespace pemu::quic::net {

// Where to dial the endpoint with a given id; nullopt when it is not known. (The socket layer answers with the
// id's mapped address; tests with a table of loopback addresses.)
using AddressLookup = std::function<std::optional<SocketAddr>(const RemoteId&)>;

// Starts a QUIC endpoint on `socket` and wraps it as an adapter Endpoint. Endpoint::close closes every
// connection; Endpoint::wait_idle then also waits for their draining and the endpoint's tasks (within a bound).
std::expected<Endpoint, StartError> bind_endpoint(base::async::RuntimeHandle rt, std::unique_ptr<DatagramSocket> socket,
                                                  EndpointConfig config, AddressLookup lookup);

}  // namespace pemu::quic::net
