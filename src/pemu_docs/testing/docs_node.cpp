// The documents side of a test device.
#include "pemu_docs/testing/docs_node.hpp"

#include <gtest/gtest.h>

#include "pemu/endpoint/builder.hpp"
#include "pemu_docs/net/net.hpp"
#include "pemu_docs/testing/store_fixture.hpp"

namespace pemu::docs::testing {

namespace {

// Builds a documents node from the bottom up and takes it down again. The constructor starts a run
// time, opens the two stores, binds an endpoint and then layers gossip, the engine, the request
// interface and the router on top, each step using what earlier ones made. Shutting down begins
// with the router and ends with the run time, because the shutdowns in between are coroutines that
// run on it. Three loggers write into one shared sink, where tests look for events.
std::shared_ptr<spdlog::logger> recorder(const char* name, std::shared_ptr<LogSink> sink) {
  auto log = std::make_shared<spdlog::logger>(name, std::move(sink));
  log->set_level(spdlog::level::trace);
  return log;
}

}  // namespace

DocsNode::DocsNode(const std::filesystem::path& d, DocsNodeOptions options) : dir(d) {
  auto made = base::async::Runtime::multi_thread(base::async::RuntimeOptions{.name = "node", .worker_threads = 2});
  EXPECT_TRUE(made.has_value());
  rt = std::move(*made);
  auto blobs = blobs::store::fs::FsStore::load_blocking(dir / "blobs");
  EXPECT_TRUE(blobs.has_value());
  blob_store.emplace(std::move(*blobs));
  auto store = store::fs::Store::open(dir / "docs.vorn", at_rest_key(options.seed));
  EXPECT_TRUE(store.has_value());

  std::array<uint8_t, 32> key;
  // A seed of 1 gives 32 bytes of 0x01, so a seed always yields the same endpoint identity, and
  // nodes that are to meet need different seeds.
  key.fill(options.seed);
  auto b = Builder::empty().clear_ip_transports().secret_key(pemu_base::SecretKey::from_bytes(key)).bind_addr(options.bind);
  EXPECT_TRUE(b.has_value());
  auto e = Minimal{}.apply(std::move(*b)).bind(rt->handle());
  EXPECT_TRUE(e.has_value()) << e.error().to_string();
  ep = std::move(*e);

  auto g = pemu_gossip::net::Builder(pemu_gossip::proto::GossipConfig{}).spawn(
      pemu_gossip::net::GossipNet::from_endpoint(ep), rt->handle());
  EXPECT_TRUE(g.has_value());
  gossip = std::make_shared<pemu_gossip::net::Gossip>(std::move(*g));

  engine::EngineOptions eo;
  eo.log = recorder("pemu_docs::engine", sink);
  eo.actor.log = recorder("pemu_docs::actor", sink);
  auto storage = options.persistent_author ? engine::DefaultAuthorStorage::persistent(dir / "default-author")
                                           : engine::DefaultAuthorStorage::mem();
  auto spawned = run(engine::Engine::spawn(rt->handle(), ep, gossip->api(), blobs::api::Blobs(blob_store->store()),
                                           std::move(*store), std::move(storage), std::move(eo)));
  EXPECT_TRUE(spawned.has_value()) << spawned.error().to_string();
  docs = std::make_shared<Docs>(rt->handle(), std::move(*spawned),
                                api::RpcActorOptions{recorder("pemu_docs::api::actor", sink)});
  // The router comes last, so an incoming connection finds both handlers already built.
  router.emplace(Router::builder(ep)
                     .accept(quic::alpn_bytes(net::kAlpn), docs)
                     .accept(quic::alpn_bytes(pemu_gossip::net::kGossipAlpn), gossip)
                     .spawn(rt->handle()));
}

DocsNode::~DocsNode() { stop(); }

void DocsNode::stop() {
  // The run time is reset at the end of a stop, so a null one means there is nothing left to do;
  // the destructor relies on this after an explicit stop.
  if (!rt) return;
  if (router) {
    EXPECT_TRUE(run(router->shutdown()).has_value());
    EXPECT_EQ(ep.live_tasks(), 0u);
    router.reset();
  }
  // The engine was given access to the blob store, so the references to docs go before that store
  // is closed.
  docs.reset();
  gossip.reset();
  if (blob_store) {
    auto closed = run(blob_store->shutdown());
    EXPECT_TRUE(closed.has_value());
    blob_store.reset();
  }
  rt->shutdown();
  rt.reset();
}

asio::awaitable<std::vector<Entry>> all_entries(api::Doc doc) {
  std::vector<Entry> out;
  auto s = co_await doc.get_many(store::Query::all());
  if (!s) co_return out;
  for (;;) {
    auto item = co_await s->next();
    if (!item) break;
    // An item that holds an error is skipped and the loop goes on with the next one.
    if (*item) out.push_back(std::move(**item));
  }
  co_return out;
}

}  // namespace pemu::docs::testing
