// A live-sync test device on the in-memory network.
#include "pemu_docs/testing/live_device.hpp"

#include <gtest/gtest.h>

#include "pemu_blobs/net_protocol/blobs_protocol.hpp"
#include "pemu_docs/net/net.hpp"
#include "pemu_docs/testing/store_fixture.hpp"

namespace pemu::docs::testing {

// Assembles a live-sync device on an in-memory network and takes it down again. The node wants its
// protocol handlers when it is spawned, but gossip and the engine need the node's id and dialer
// first. Stand-by handlers are therefore registered at spawn, refuse connections while empty, and
// pass them on once the real handler is set. Shutdown takes the same way through them, so they are
// emptied only afterwards.
std::shared_ptr<const ProtocolHandler> LateHandler::get() const {
  std::lock_guard l(mu_);
  return h_;
}

void LateHandler::set(std::shared_ptr<const ProtocolHandler> h) {
  std::lock_guard l(mu_);
  h_ = std::move(h);
}

void LateHandler::clear() { set(nullptr); }

asio::awaitable<std::expected<void, AcceptError>> LateHandler::accept(Connection conn) const {
  // The local copy keeps the handler alive until the exchange ends even if clear() runs meanwhile,
  // and the lock is not held across the await.
  auto h = get();
  if (!h) co_return std::unexpected(AcceptError(AcceptError::NotAllowed));
  auto op = h->accept(std::move(conn));
  co_return co_await std::move(op);
}

asio::awaitable<void> LateHandler::shutdown() const {
  auto h = get();
  // With no handler set there is nothing to shut down, so a node can be closed before the device
  // is complete.
  if (!h) co_return;
  auto op = h->shutdown();
  co_await std::move(op);
}

LiveDevice::LiveDevice(const quic::memory::Network& net, uint8_t seed, base::async::Runtime& rt,
                       const std::filesystem::path& dir, LiveDeviceOptions options)
    : rt_(rt) {
  auto loaded = blobs::store::fs::FsStore::load_blocking(dir / "blobs");
  EXPECT_TRUE(loaded.has_value());
  blob_store_.emplace(std::move(*loaded));
  std::optional<blobs::PeerCheck> blob_check;
  // The same check, when there is one, is handed to the blob provider, gossip and the documents
  // side, so it covers all three protocols.
  if (options.peer_check) blob_check = options.peer_check;
  std::shared_ptr<const ProtocolHandler> provider =
      std::make_shared<blobs::BlobsProtocol>(blob_store_->store(), std::nullopt, blob_check);
  // The wrapper receives the real provider, and whatever it returns is what the node serves.
  if (options.blob_provider) provider = options.blob_provider(std::move(provider));
  node_ = pemu::testing::MemoryNode::spawn(net, seed,
                                           {{std::string(net::kAlpn), sync_handler_},
                                            {std::string(pemu_gossip::net::kGossipAlpn), gossip_handler_},
                                            {std::string(blobs::kBlobsAlpn), provider}},
                                           rt.handle());
  auto dialer = node_->shared_dialer();
  pemu_gossip::net::GossipNet gnet{node_->id(), dialer, nullptr, std::nullopt};
  pemu_gossip::net::Builder gb{pemu_gossip::proto::GossipConfig{}};
  // Seed 3 gives 1003: gossip's random choices are repeatable for a device and differ between
  // devices with different seeds.
  gb.rng_seed(1000 + seed);
  if (options.clock) gb.clock(*options.clock);
  if (options.peer_check) gb.peer_check(options.peer_check);
  auto gossip = gb.spawn(gnet, rt.handle());
  EXPECT_TRUE(gossip.has_value());
  gossip_handler_->set(std::make_shared<pemu_gossip::net::Gossip>(*gossip));

  engine::EngineOptions eo;
  eo.gossip.clock = options.clock;
  eo.replica_events_capacity = options.replica_events_capacity;
  pemu_gossip::net::GossipNet sync_net = gnet;
  // Sync and downloads can each get a wrapped dialer, while gossip was spawned from gnet and keeps
  // the plain one. A test can thus disturb one kind of connection and leave the others alone.
  if (options.sync_dialer) sync_net.dialer = options.sync_dialer(dialer);
  auto downloader = blobs::api::downloader::store_downloader(
      blob_store_->store(), options.download_dialer ? options.download_dialer(dialer) : dialer, rt.handle());
  auto spawning = engine::Engine::spawn(engine::EngineParts{
      rt.handle(), sync_net, gossip->api(), blobs::api::Blobs(blob_store_->store()), std::move(downloader),
      store::fs::Store::memory(), engine::DefaultAuthorStorage::mem(), std::move(eo)});
  auto spawned = rt.block_on(std::move(spawning));
  EXPECT_TRUE(spawned.has_value()) << spawned.error().to_string();
  docs_ = std::make_shared<Docs>(rt.handle(), std::move(*spawned), api::RpcActorOptions{}, options.peer_check);
  // Until this point an incoming sync connection is refused as not allowed.
  sync_handler_->set(docs_);
}

LiveDevice::~LiveDevice() { stop(); }

void LiveDevice::stop() {
  if (stopped_) return;
  stopped_ = true;
  // The node shuts its handlers down: the engine (and the document store with it), gossip and the blob store.
  rt_.block_on(node_->shutdown());
  // Clearing before the node's shutdown would leave it with empty handlers, and neither the engine
  // nor gossip would be shut down.
  sync_handler_->clear();
  gossip_handler_->clear();
}

}  // namespace pemu::docs::testing
