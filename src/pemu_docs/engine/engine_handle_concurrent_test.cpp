// The engine's handle on one device: the protect task lists the content hashes
// the documents reference (none on an empty store, at once); a remote insert
// reaches subscribers with the content's status on this device, not the one its
// sender reported; the sync handler refuses a connection after the engine
// stopped, at once.
#include <gtest/gtest.h>

#include <set>

#include "pemu_docs/engine/engine.hpp"
#include "pemu_docs/testing/docs_node.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"
#include "pemu_docs/testing/store_fixture.hpp"
#include "pemu_docs/testing/sync_peers.hpp"

namespace pemu::docs::engine {
namespace {

namespace async = base::async;

// Asks the protect task once; every item of the list it hands back, errors as
// their text.
asio::awaitable<std::pair<std::set<Hash>, std::vector<std::string>>> handle_protect_list(
    async::Sender<ProtectRequest> requests) {
  std::pair<std::set<Hash>, std::vector<std::string>> out;
  auto [reply_tx, reply_rx] = async::oneshot<async::Receiver<actor::Result<Hash>>>();
  auto sending = requests.send(ProtectRequest{std::move(reply_tx)});
  if (!co_await std::move(sending)) co_return out;
  auto list = co_await reply_rx.recv();
  if (!list) co_return out;
  while (auto item = co_await list->recv()) {
    if (*item)
      out.first.insert(**item);
    else
      out.second.push_back(item->error().to_string());
  }
  co_return out;
}

class EngineHandle : public ::testing::Test {
 protected:
  // A second engine on the node's endpoint, over a store of its own, serving
  // protect requests.
  std::shared_ptr<Engine> spawn_protected() {
    auto [tx, rx] = async::channel<ProtectRequest>(4);
    protect = tx;
    auto spawned = node.run(Engine::spawn(node.rt->handle(), node.ep, node.gossip->api(),
                                          blobs::api::Blobs(node.blob_store->store()), store::fs::Store::memory(),
                                          DefaultAuthorStorage::mem(), {}, std::move(rx)));
    EXPECT_TRUE(spawned.has_value()) << spawned.error().to_string();
    return spawned ? *spawned : nullptr;
  }

  testing::TempDir dir;
  testing::DocsNode node{dir.path(), {.seed = 3}};
  async::Sender<ProtectRequest> protect;
};

TEST_F(EngineHandle, AProtectRequestOnAnEmptyStoreEndsAtOnceAndLaterOnesListEveryContentHash) {
  auto engine = spawn_protected();
  ASSERT_TRUE(engine);
  auto empty = node.run(handle_protect_list(protect));
  EXPECT_TRUE(empty.first.empty());
  EXPECT_TRUE(empty.second.empty());

  // Two documents, three entries, two of them with the same content.
  const Author author = testing::author_from_seed(21);
  const auto& sync = engine->sync();
  ASSERT_TRUE(node.run(sync.import_author(author)));
  std::set<Hash> want;
  for (uint8_t seed : {31, 32}) {
    const NamespaceSecret doc = testing::namespace_from_seed(seed);
    ASSERT_TRUE(node.run(sync.import_namespace(Capability(NamespaceSecret::from_bytes(doc.to_bytes().bytes())))));
    ASSERT_TRUE(node.run(sync.open(doc.id(), actor::OpenOpts{})));
    for (const char* content : {"shared", seed == 31 ? "first" : "second"}) {
      ASSERT_TRUE(node.run(sync.insert_local(doc.id(), author.id(), testing::bytes(content), testing::hash_of(content),
                                             std::string_view(content).size())));
      want.insert(testing::hash_of(content));
    }
  }
  auto listed = node.run(handle_protect_list(protect));
  EXPECT_EQ(listed.first, want);
  EXPECT_TRUE(listed.second.empty());
  ASSERT_TRUE(node.run(engine->shutdown()));
  // The document store is gone: the list is the error.
  auto after = node.run(handle_protect_list(protect));
  EXPECT_TRUE(after.first.empty());
  EXPECT_EQ(after.second.size(), 1u);
}

TEST_F(EngineHandle, ARemoteInsertCarriesTheContentStatusHereNotTheSenders) {
  auto engine = node.engine();
  const NamespaceSecret doc = testing::namespace_from_seed(33);
  const auto& sync = engine->sync();
  ASSERT_TRUE(node.run(sync.import_namespace(Capability(NamespaceSecret::from_bytes(doc.to_bytes().bytes())))));
  ASSERT_TRUE(node.run(engine->start_sync(doc.id(), {})));
  auto events = node.run(engine->subscribe(doc.id()));
  ASSERT_TRUE(events.has_value());
  // One content is held here whole; the other is not.
  auto added = node.run(blobs::api::Blobs(node.blob_store->store())
                            .add_bytes(hashweave::Bytes::from_vector(testing::bytes("held here")))
                            .with_named_tag("held"));
  ASSERT_TRUE(added.has_value());
  ASSERT_EQ(added->hash, testing::hash_of("held here"));

  struct Case {
    const char* key;
    const char* content;
    ContentStatus at_sender;
    ContentStatus here;
  };
  const std::vector<Case> cases = {
      {"held", "held here", ContentStatus::Missing, ContentStatus::Complete},
      {"absent", "not here", ContentStatus::Complete, ContentStatus::Missing},
  };
  const auto sender = testing::endpoint_key(9).public_key();
  const Author author = testing::author_from_seed(22);
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const SignedEntry entry = testing::make_entry(doc, author, c.key, now, c.content);
    ASSERT_TRUE(node.run(sync.insert_remote(doc.id(), entry, sender.as_bytes(), c.at_sender)));
    auto item = node.run(events->next());
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE(item->has_value()) << item->error().to_string();
    const auto* remote = std::get_if<live_event::InsertRemote>(&**item);
    ASSERT_NE(remote, nullptr) << debug(**item);
    EXPECT_EQ(remote->from, sender);
    EXPECT_EQ(remote->entry, entry.entry);
    EXPECT_EQ(remote->content_status, c.here);
  }
}

TEST_F(EngineHandle, TheSyncHandlerRefusesAConnectionAfterTheEngineStoppedAtOnce) {
  node.run(node.docs->shutdown());
  ASSERT_TRUE(node.engine()->is_stopped());
  testing::SyncPeers peers;
  auto accepted = node.rt->spawn(peers.accept_raw());
  Connection dialled = node.run(peers.dial_raw());
  auto conn = node.run(accepted.join());
  ASSERT_TRUE(conn.has_value());
  auto refused = node.run(node.docs->accept(std::move(*conn)));
  EXPECT_FALSE(refused.has_value());
}

}  // namespace
}  // namespace pemu::docs::engine
