// Test aids for the gossip network code.
#include "pemu_gossip/testing/net_fixture.hpp"

#include <gtest/gtest.h>

#include "base/endian.hpp"

namespace pemu_gossip::testing {

// Gives tests a live in-memory connection and the bytes that travel on one. Link spawns a serving
// node whose handler pushes the accepted connection into a channel, dials that node, and takes the
// far end out of the channel, so one test holds both ends. The remaining functions build topic
// ids, messages and length-prefixed frames.
asio::awaitable<std::expected<void, pemu::AcceptError>> CaptureHandler::accept(pemu::Connection conn) const {
  auto tx = tx_;
  // tx_ is const in this const method, so the send goes through a local copy; its result is
  // dropped.
  auto sending = tx.send(std::move(conn));
  (void)co_await std::move(sending);
  co_return std::expected<void, pemu::AcceptError>{};
}

Link::Link(base::async::Runtime& r, base::async::Clock& clock) : rt(r), net(clock) {
  auto [tx, rx] = base::async::channel<pemu::Connection>(4);
  server = pemu::testing::MemoryNode::spawn(net, 2, {{"/pemu-gossip/1", std::make_shared<CaptureHandler>(tx)}},
                                            rt.handle());
  client = pemu::testing::MemoryNode::client(net, 1, rt.handle());
  auto go = [&]() -> asio::awaitable<void> {
    auto dialing = client->dialer().connect(pemu_base::EndpointAddr(server->id()), pemu::quic::alpn_bytes("/pemu-gossip/1"));
    auto c = co_await std::move(dialing);
    if (!c) co_return;
    ours.emplace(std::move(*c));
    auto t = co_await rx.recv();
    if (t) theirs.emplace(std::move(*t));
  };
  rt.block_on(go());
  EXPECT_TRUE(ours && theirs);
}

Link::~Link() {
  // Both connections go before their nodes shut down. The shutdowns run on rt, which must outlive
  // the Link.
  ours.reset();
  theirs.reset();
  if (server) rt.block_on(server->shutdown());
  if (client) rt.block_on(client->shutdown());
}

proto::TopicId topic_of(std::uint8_t n) {
  proto::TopicId t;
  t.bytes.fill(n);
  return t;
}

proto::topic::Message gossip_of_size(std::size_t size, std::uint8_t fill) {
  std::size_t content = size > 40 ? size - 40 : 0;
  // The overhead is found by trying: size 100 starts with 60 content bytes, and if those encode to
  // 95 the next try has 65.
  for (;;) {
    std::vector<std::uint8_t> c(content, fill);
    proto::topic::Message m{proto::plumtree::Message(
        proto::plumtree::Gossip{proto::MessageId::of_content(c), proto::Bytes(c), proto::plumtree::DeliveryScope::swarm(1)})};
    const auto s = proto::encoded_size(m);
    if (s == size) return m;
    if (s > size) {
      ADD_FAILURE() << "no gossip message of " << size << " bytes";
      return m;
    }
    content += size - s;
  }
}

proto::topic::Message disconnect_msg() {
  return proto::topic::Message{proto::hyparview::Message(proto::hyparview::Disconnect{true, false})};
}

std::vector<std::uint8_t> frame_of(const proto::topic::Message& m) {
  auto enc = proto::encode_to_vector(m);
  std::vector<std::uint8_t> out(4);
  base::endian::store_be<std::uint32_t>(out.data(), static_cast<std::uint32_t>(enc.size()));
  out.insert(out.end(), enc.begin(), enc.end());
  return out;
}

std::vector<std::uint8_t> header_of(const proto::TopicId& t) {
  // Laid out as in frame_of: a big-endian length, here 32, then the id's bytes.
  std::vector<std::uint8_t> out{0, 0, 0, 0x20};
  out.insert(out.end(), t.bytes.begin(), t.bytes.end());
  return out;
}

}  // namespace pemu_gossip::testing
