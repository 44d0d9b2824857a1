// An in-memory node for transfer, gossip and live-sync tests: an endpoint of the in-process network, its dialer,
// and an accept loop with the router's contract (dispatch by ALPN, a cap on connection tasks, handlers shut
// down before the connections end); and a raw request client that writes bytes on a new stream and reads the
// answer with how it ended.
#pragma once

#include "base/async/runtime.hpp"
#include "pemu/endpoint/dial.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu/quic/memory/network.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pemu::testing {

struct MemoryNodeOptions {
  std::size_t max_connection_tasks = 64;
  std::chrono::milliseconds handler_shutdown_timeout = std::chrono::seconds(5);
  quic::memory::EndpointConfig transport;
};

class MemoryNode {
 public:
  // Binds key(seed)'s id on `net` with the handlers' ALPNs and starts the accept loop on `rt`.
  static std::unique_ptr<MemoryNode> spawn(const quic::memory::Network& net, std::uint8_t seed,
                                           std::map<std::string, std::shared_ptr<const ProtocolHandler>> handlers,
                                           base::async::RuntimeHandle rt, MemoryNodeOptions options = {});
  // A node that only dials.
  static std::unique_ptr<MemoryNode> client(const quic::memory::Network& net, std::uint8_t seed,
                                            base::async::RuntimeHandle rt);
  ~MemoryNode();

  const pemu_base::PublicKey& id() const;
  const Dialer& dialer() const;
  // The same dialer for holders that may outlive this handle (tasks still dialling after a test's teardown): it
  // keeps the node's state, and so the dialer, alive while held.
  std::shared_ptr<const Dialer> shared_dialer() const;
  // Connection tasks running now.
  std::size_t connection_tasks() const;
  // Every handler's shutdown (each bounded), then the endpoint closed, then the connection tasks waited for
  // (aborted past the bound). Later calls return at once.
  asio::awaitable<void> shutdown();

  struct State;

 private:
  explicit MemoryNode(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// How a raw request's answer ended.
struct RawAnswer {
  enum class End { Finished, Reset, ConnectionLost };
  std::vector<std::uint8_t> bytes;
  End end = End::Finished;
  quic::VarInt code = 0;  // Reset: the provider's code
  std::string debug() const;
};

// Opens a stream, writes `request` (then finishes the sending side when `finish`) and reads the whole answer.
asio::awaitable<RawAnswer> raw_request(Connection conn, std::vector<std::uint8_t> request, bool finish = true);

}  // namespace pemu::testing
