// A small stand-in for the document live sync engine, with the shape its callers use: it holds the blob store
// handle, the document store's handle, the endpoint and the default author, and offers start_sync, leave and
// subscribe. Until the live engine (gossip, scheduled syncs, content downloads) exists, start_sync runs one
// sync exchange with each given peer over the endpoint, and the accepting side serves exchanges for the
// documents being synced. The live engine replaces this file and engine.cpp; the documents request actor
// depends only on the operations declared here.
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
#include "pemu_docs/engine/live_event.hpp"
#include "pemu_docs/engine/subscribers.hpp"
#include "pemu_docs/net/net.hpp"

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
  // Target "pemu_docs::engine" when null.
  std::shared_ptr<spdlog::logger> log;
};

// A document's live events: the replica's own events (taken first when ready) merged with the engine's. It
// ends when the engine drops the document's subscribers (leave with removal, shutdown).
class EventStream {
 public:
  EventStream(base::async::Receiver<sync::Event> replica, base::async::Receiver<SubscriberItem> live)
      : replica_(std::move(replica)), live_(std::move(live)) {}
  // The next event or failure; nullopt at the end.
  asio::awaitable<std::optional<Result<LiveEvent>>> next();

 private:
  base::async::Receiver<sync::Event> replica_;
  base::async::Receiver<SubscriberItem> live_;
  bool replica_ended_ = false;
};

class Engine {
 public:
  // Starts the document store's thread over `store` (labelled with the endpoint id's short form), loads the
  // default author from `author_storage` and starts the engine's actor on `rt`.
  static asio::awaitable<Result<std::shared_ptr<Engine>>> spawn(base::async::RuntimeHandle rt, Endpoint endpoint,
                                                               blobs::api::Blobs blobs,
                                                               std::unique_ptr<store::fs::Store> store,
                                                               DefaultAuthorStorage author_storage,
                                                               EngineOptions options = {});

  const blobs::api::Blobs& blobs() const;
  const actor::SyncHandle& sync() const;
  const Endpoint& endpoint() const;
  DefaultAuthor& default_author() const;

  // Opens the document for sync (once) and starts one exchange with each peer; returns once they are started.
  // Each exchange ends with a SyncFinished event to the document's subscribers.
  asio::awaitable<Result<void>> start_sync(NamespaceId ns, std::vector<pemu_base::EndpointAddr> peers) const;
  // Stops syncing the document (exchanges already running finish); with `kill_subscribers` its subscriptions
  // end too.
  asio::awaitable<Result<void>> leave(NamespaceId ns, bool kill_subscribers) const;
  asio::awaitable<Result<EventStream>> subscribe(NamespaceId ns) const;

  // The accepting side of one connection: serves the exchange the peer asks for when this engine syncs that
  // document, and refuses it with NotFound otherwise.
  asio::awaitable<std::expected<void, AcceptError>> handle_connection(Connection conn) const;

  // Stops the engine's exchanges and its actor (every subscription ends), then the document store's thread,
  // and hands back the store. Later operations fail with "engine stopped".
  asio::awaitable<Result<actor::ShutdownOutcome>> shutdown() const;
  // Whether shutdown has begun.
  bool is_stopped() const;

  struct Inner;
  explicit Engine(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  ~Engine();

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace pemu::docs::engine
