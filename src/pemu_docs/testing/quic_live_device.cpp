// A live-sync test device on a loopback QUIC endpoint.
#include "pemu_docs/testing/quic_live_device.hpp"

#include <gtest/gtest.h>

#include "pemu/endpoint/builder.hpp"
#include "pemu_blobs/net_protocol/blobs_protocol.hpp"
#include "pemu_docs/net/net.hpp"
#include "pemu_docs/testing/store_fixture.hpp"
#include "pemu_gossip/net/gossip.hpp"

namespace pemu::docs::testing {

// Built from the bottom up: blob store, endpoint, gossip, engine, then the router. The router
// comes last because it needs the finished handlers to serve.
QuicLiveDevice::QuicLiveDevice(uint8_t seed, base::async::Runtime& rt, const std::filesystem::path& dir,
                               QuicLiveDeviceOptions options)
    : rt_(rt) {
  auto loaded = blobs::store::fs::FsStore::load_blocking(dir / "blobs");
  EXPECT_TRUE(loaded.has_value());
  blob_store_.emplace(std::move(*loaded));

  // The seed alone fixes the key, so two devices on speaking terms need different seeds to have
  // different ids.
  std::array<uint8_t, 32> key;
  key.fill(seed);
  // Port 0 lets the system choose a free port, so several devices can run side by side on the
  // loopback address.
  auto b =
      Builder::empty().clear_ip_transports().secret_key(pemu_base::SecretKey::from_bytes(key)).bind_addr("127.0.0.1:0");
  EXPECT_TRUE(b.has_value());
  quic::net::TransportSettings transport;
  // Keep-alives must come more often than the idle timeout, or a quiet connection would be
  // dropped: by default one goes out each second against a limit of three.
  transport.idle_timeout = options.idle_timeout;
  transport.keep_alive_interval = options.keep_alive_interval;
  Builder builder = Minimal{}.apply(std::move(*b)).transport_config(transport);
  // Each builder call consumes the builder, hence the move and the assignment back.
  for (auto& h : options.hooks) builder = std::move(builder).hooks(h);
  auto e = std::move(builder).bind(rt.handle());
  EXPECT_TRUE(e.has_value()) << e.error().to_string();
  ep_ = std::move(*e);

  // Stays unset without a peer check, so the provider gets no check instead of an empty function.
  std::optional<blobs::PeerCheck> blob_check;
  if (options.peer_check) blob_check = options.peer_check;
  std::shared_ptr<const ProtocolHandler> provider =
      std::make_shared<blobs::BlobsProtocol>(blob_store_->store(), std::nullopt, blob_check);

  pemu_gossip::net::Builder gb{pemu_gossip::proto::GossipConfig{}};
  // Gives devices with different seeds different but repeatable random sequences; seed 3 yields
  // 2003.
  gb.rng_seed(2000 + seed);
  if (options.peer_check) gb.peer_check(options.peer_check);
  auto gossip = gb.spawn(pemu_gossip::net::GossipNet::from_endpoint(ep_), rt.handle());
  EXPECT_TRUE(gossip.has_value());
  gossip_ = std::make_shared<pemu_gossip::net::Gossip>(std::move(*gossip));

  // Blocks until the engine is up. Documents and the default author live in memory; only the blobs
  // go to `dir`.
  auto spawned = run(engine::Engine::spawn(rt.handle(), ep_, gossip_->api(), blobs::api::Blobs(blob_store_->store()),
                                           store::fs::Store::memory(), engine::DefaultAuthorStorage::mem()));
  EXPECT_TRUE(spawned.has_value()) << spawned.error().to_string();
  docs_ = std::make_shared<Docs>(rt.handle(), std::move(*spawned), api::RpcActorOptions{}, options.peer_check);

  // Applies the wrap once for each protocol while the router is built; without one the handler
  // passes through unchanged.
  auto serve = [&](std::string_view alpn, std::shared_ptr<const ProtocolHandler> h) {
    return options.wrap ? options.wrap(std::string(alpn), std::move(h)) : std::move(h);
  };
  router_.emplace(
      Router::builder(ep_)
          .accept(quic::alpn_bytes(net::kAlpn), serve(net::kAlpn, docs_))
          .accept(quic::alpn_bytes(pemu_gossip::net::kGossipAlpn), serve(pemu_gossip::net::kGossipAlpn, gossip_))
          .accept(quic::alpn_bytes(blobs::kBlobsAlpn), serve(blobs::kBlobsAlpn, std::move(provider)))
          .spawn(rt.handle()));
}

QuicLiveDevice::~QuicLiveDevice() { stop(); }

// The flag is set first, so the destructor does nothing after an explicit stop. Shutdown blocks on
// the run time, which must therefore outlive the device.
void QuicLiveDevice::stop() {
  if (stopped_) return;
  stopped_ = true;
  // The router shuts its handlers down (the engine and the document store with it, the blob store with its provider),
  // then the endpoint.
  if (router_) {
    EXPECT_TRUE(run(router_->shutdown()).has_value());
    router_.reset();
  }
}

uint64_t QuicLiveDevice::wire_bytes() const {
  // Both counts come from one reading of the metrics.
  const auto m = ep_.metrics();
  return m.bytes_sent + m.bytes_received;
}

uint64_t QuicLiveDevice::bytes_sent() const { return ep_.metrics().bytes_sent; }

}  // namespace pemu::docs::testing
