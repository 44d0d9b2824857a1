// The document live sync engine's handle: it holds the document store's thread, the default author and the
// live actor's inbox, and offers what the documents interface and the sync handler need: start and stop syncing
// a document, subscribe to its events, hand over an incoming sync connection, and shut down. The live actor
// (live.hpp) does the work.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "pemu/endpoint/endpoint.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu_blobs/api/blobs.hpp"
#include "pemu_docs/actor/sync_handle.hpp"
#include "pemu_docs/engine/default_author.hpp"
#include "pemu_docs/engine/gossip.hpp"
#include "pemu_docs/engine/live_event.hpp"
#include "pemu_docs/engine/protect.hpp"
#include "pemu_docs/engine/subscribers.hpp"
#include "pemu_docs/net/net.hpp"
#include "pemu_gossip/api/api.hpp"
#include "pemu_gossip/net/gossip.hpp"
#include "pemu_blobs/api/downloader/downloader.hpp"

namespace spdlog {
class logger;
}

namespace pemu::docs::engine {

// Capacity of each of a subscription's two channels.
inline constexpr size_t kSubscribeChannelCap = 256;

struct EngineOptions {
  // For every exchange, both sides.
  net::SyncOptions sync;
  // For the document store's thread.
  actor::ActorOptions actor;
  // For the documents' gossip topics (rejoin back-off and its clock).
  GossipStateOptions gossip;
  // Room for the documents' insert events on their way to the live actor.
  size_t replica_events_capacity = 1024;
  // Target "pemu_docs::engine" when null.
  std::shared_ptr<spdlog::logger> log;
};

// A document's live events: the replica's own events (taken first when ready) merged with the engine's. It
// ends when the engine drops the document's subscribers (leave with removal, shutdown). A remote insert carries
// the content's status here, asked of `content_status` as the event is taken.
class EventStream {
 public:
  EventStream(base::async::Receiver<sync::Event> replica, base::async::Receiver<SubscriberItem> live,
              sync::ContentStatusCallback content_status)
      : replica_(std::move(replica)), live_(std::move(live)), content_status_(std::move(content_status)) {}
  // The next event or failure; nullopt at the end.
  asio::awaitable<std::optional<Result<LiveEvent>>> next();

 private:
  base::async::Receiver<sync::Event> replica_;
  base::async::Receiver<SubscriberItem> live_;
  sync::ContentStatusCallback content_status_;
  bool replica_ended_ = false;
};

// What the engine is built from.
struct EngineParts {
  base::async::RuntimeHandle rt;
  // This device's id, dialer, own address and lookup registry (from the endpoint, or an in-memory node).
  pemu_gossip::net::GossipNet net;
  pemu_gossip::api::GossipApi gossip;
  blobs::api::Blobs blobs;
  // Fetches the content of arriving entries (the blob store's downloader on the same network).
  blobs::api::downloader::Downloader downloader;
  std::unique_ptr<store::fs::Store> store;
  DefaultAuthorStorage author_storage;
  EngineOptions options;
  // Where a blob store collector asks for the hashes the documents reference (none: the protect task ends at
  // once).
  std::optional<ProtectCallbackHandler> protect;
};

class Engine {
 public:
  // Starts the document store's thread over the store (labelled with the id's short form), the protect task and
  // the live actor on `rt`, then loads the default author; a failed load stops all three again.
  static asio::awaitable<Result<std::shared_ptr<Engine>>> spawn(EngineParts parts);
  // The same over an endpoint: its dialer, address and lookups, and a downloader of the blob store through it.
  static asio::awaitable<Result<std::shared_ptr<Engine>>> spawn(
      base::async::RuntimeHandle rt, Endpoint endpoint, pemu_gossip::api::GossipApi gossip, blobs::api::Blobs blobs,
      std::unique_ptr<store::fs::Store> store, DefaultAuthorStorage author_storage, EngineOptions options = {},
      std::optional<ProtectCallbackHandler> protect = {});

  const blobs::api::Blobs& blobs() const;
  const actor::SyncHandle& sync() const;
  // Whether the blob store holds the content whole, in part or not at all (a failed question: Missing).
  const sync::ContentStatusCallback& content_status() const;
  const pemu_base::PublicKey& id() const;
  // This device's address as last known (its id alone without an address source).
  pemu_base::EndpointAddr addr() const;
  DefaultAuthor& default_author() const;

  // Opens the document for sync (once), joins its gossip topic and dials each peer (and the peers stored as
  // useful for it); returns once they are started. Each sync ends with a SyncFinished event to the document's
  // subscribers.
  asio::awaitable<Result<void>> start_sync(NamespaceId ns, std::vector<pemu_base::EndpointAddr> peers) const;
  // Stops syncing the document and leaves its topic; with `kill_subscribers` its subscriptions end too. Every
  // step runs; the first failure is the answer.
  asio::awaitable<Result<void>> leave(NamespaceId ns, bool kill_subscribers) const;
  asio::awaitable<Result<EventStream>> subscribe(NamespaceId ns) const;

  // Hands an incoming sync connection to the live actor; returns once it is queued. Fails when the actor has
  // stopped.
  asio::awaitable<std::expected<void, AcceptError>> handle_connection(Connection conn) const;

  // Stops the live actor (its syncs, downloads and topics; every subscription ends) and the document store's
  // thread. Later operations fail with "engine stopped".
  asio::awaitable<Result<void>> shutdown() const;
  // Whether shutdown has begun.
  bool is_stopped() const;

  struct Inner;
  explicit Engine(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  ~Engine();

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace pemu::docs::engine
