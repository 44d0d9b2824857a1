// A device's documents side for tests: a blob store and a document store in a directory, an endpoint on
// loopback with a router serving gossip and the sync protocol through the engine, and the documents interface;
// the log lines of the request actor, the engine and the document store's thread are recorded.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/async/runtime.hpp"
#include "pemu/endpoint/endpoint.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "pemu_docs/api/client.hpp"
#include "pemu_docs/docs.hpp"
#include "pemu_docs/testing/actor_harness.hpp"
#include "pemu_gossip/net/gossip.hpp"

namespace pemu::docs::testing {

struct DocsNodeOptions {
  // The endpoint's key is 32 copies of it; also the document store's at-rest key.
  uint8_t seed = 1;
  std::string bind = "127.0.0.1:0";
  // The default author in "<dir>/default-author"; in memory otherwise.
  bool persistent_author = false;
};

class DocsNode {
 public:
  DocsNode(const std::filesystem::path& dir, DocsNodeOptions options = {});
  // stop(), when a test has not.
  ~DocsNode();
  DocsNode(const DocsNode&) = delete;
  DocsNode& operator=(const DocsNode&) = delete;

  // Shuts down in order: router (the engine with it, then the endpoint), the blob store, the run time.
  void stop();

  template <class T>
  T run(asio::awaitable<T> task) {
    return rt->block_on(std::move(task));
  }
  api::DocsApi api() const { return docs->api(); }
  const std::shared_ptr<engine::Engine>& engine() const { return docs->engine(); }

  std::filesystem::path dir;
  std::unique_ptr<base::async::Runtime> rt;
  // Records of the three loggers, all at trace level.
  std::shared_ptr<LogSink> sink = std::make_shared<LogSink>();
  std::optional<blobs::store::fs::FsStore> blob_store;
  Endpoint ep;
  // Serves "/pemu-gossip/1" on the router; the engine joins documents' topics through it.
  std::shared_ptr<pemu_gossip::net::Gossip> gossip;
  std::shared_ptr<Docs> docs;
  std::optional<Router> router;
};

// Every entry of `doc`, in the store's order; empty when the query fails.
asio::awaitable<std::vector<Entry>> all_entries(api::Doc doc);

}  // namespace pemu::docs::testing
