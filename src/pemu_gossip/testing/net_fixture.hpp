// Test aids for the gossip network code: a handler that hands over accepted connections, a dialled in-memory
// link with both its ends, and message builders.
#pragma once

#include <memory>
#include <optional>

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu/quic/memory/network.hpp"
#include "pemu/testing/memory_node.hpp"
#include "pemu_gossip/proto/state.hpp"

namespace pemu_gossip::testing {

// Accepts every connection by handing it to the test.
class CaptureHandler final : public pemu::ProtocolHandler {
 public:
  explicit CaptureHandler(base::async::Sender<pemu::Connection> tx) : tx_(std::move(tx)) {}
  std::string debug() const override { return "CaptureHandler"; }
  asio::awaitable<std::expected<void, pemu::AcceptError>> accept(pemu::Connection conn) const override;

 private:
  base::async::Sender<pemu::Connection> tx_;
};

// Two in-memory nodes and one gossip connection between them: `ours` dialled by node 1, `theirs` accepted by
// node 2.
struct Link {
  explicit Link(base::async::Runtime& rt, base::async::Clock& clock = base::async::steady_clock());
  ~Link();
  base::async::Runtime& rt;
  pemu::quic::memory::Network net;
  std::unique_ptr<pemu::testing::MemoryNode> server, client;
  std::optional<pemu::Connection> ours, theirs;
};

proto::TopicId topic_of(std::uint8_t n);
// A swarm broadcast whose encoding is exactly `size` bytes (size >= 40).
proto::topic::Message gossip_of_size(std::size_t size, std::uint8_t fill = 1);
proto::topic::Message disconnect_msg();
// The frame of one message: its 4-byte big-endian length and its encoding.
std::vector<std::uint8_t> frame_of(const proto::topic::Message& m);
std::vector<std::uint8_t> header_of(const proto::TopicId& t);

}  // namespace pemu_gossip::testing
