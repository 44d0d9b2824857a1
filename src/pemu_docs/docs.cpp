// The document sync protocol handler.
#include "pemu_docs/docs.hpp"

#include <spdlog/spdlog.h>

#include "base/log.hpp"

namespace pemu::docs {

// Members are initialised in declaration order, so engine_ takes its copy of the pointer before
// the actor's spawn is given the moved one. Declaring api_ ahead of engine_ would leave engine_
// null.
Docs::Docs(base::async::RuntimeHandle rt, std::shared_ptr<engine::Engine> engine, api::RpcActorOptions options,
           DocsPeerCheck peer_check)
    : engine_(engine),
      api_(api::RpcActor::spawn(std::move(rt), std::move(engine), std::move(options))),
      peer_check_(std::move(peer_check)) {}

asio::awaitable<std::expected<void, AcceptError>> Docs::accept(Connection conn) const {
  // An empty peer_check_ admits everyone. A refused peer sees close code 1 with the reason
  // "permission", and the engine never gets the connection.
  if (peer_check_ && !peer_check_(conn.remote_id())) {
    static constexpr std::string_view kReason = "permission";
    conn.close(1, std::span(reinterpret_cast<const uint8_t*>(kReason.data()), kReason.size()));
    base::log::logger("pemu_docs::protocol")->debug("refused peer {}", conn.remote_id().fmt_short().view());
    co_return std::unexpected(AcceptError(AcceptError::NotAllowed));
  }
  auto op = engine_->handle_connection(std::move(conn));
  co_return co_await std::move(op);
}

// Does nothing once the engine is stopped, so a repeated call is harmless. The handler interface
// returns no error here, so a failed shutdown is only logged.
asio::awaitable<void> Docs::shutdown() const {
  if (engine_->is_stopped()) co_return;
  auto op = engine_->shutdown();
  auto r = co_await std::move(op);
  if (!r) base::log::logger("pemu_docs::protocol")->warn("shutdown error: {}", r.error().to_string());
}

asio::awaitable<actor::Result<std::shared_ptr<Docs>>> DocsBuilder::spawn(base::async::RuntimeHandle rt, Endpoint endpoint,
                                                                         blobs::api::Blobs blobs,
                                                                         pemu_gossip::api::GossipApi gossip) const {
  std::unique_ptr<store::fs::Store> store;
  auto author = engine::DefaultAuthorStorage::mem();
  if (dir) {
    // Checked before the store is opened: a directory without a key is an error and never falls
    // back to an unencrypted or in-memory store.
    if (!key) co_return std::unexpected(actor::Error("a document directory needs its at-rest key"));
    auto opened = store::fs::Store::open(*dir / "docs.vorn", *key);
    if (!opened) co_return std::unexpected(actor::Error(std::move(opened.error())));
    store = std::move(*opened);
    author = engine::DefaultAuthorStorage::persistent(*dir / "default-author");
  } else {
    store = store::fs::Store::memory();
  }
  // rt is passed as a copy because the Docs constructor below needs it again; the other handles
  // are moved into the engine. The store is handed over too, so after a failed spawn nothing is
  // left here to close.
  auto spawning = engine::Engine::spawn(rt, std::move(endpoint), std::move(gossip), std::move(blobs), std::move(store),
                                        std::move(author), options);
  auto engine = co_await std::move(spawning);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  co_return std::make_shared<Docs>(std::move(rt), std::move(*engine));
}

}  // namespace pemu::docs
