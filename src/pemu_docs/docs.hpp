// The document sync protocol handler: serves "/pemu-sync/1" exchanges through the engine, and starts the
// documents request actor whose client is the node's documents interface.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "pemu/protocol/router.hpp"
#include "pemu_docs/api/actor.hpp"
#include "pemu_docs/engine/engine.hpp"

namespace pemu::docs {

// Admits a peer's sync connection (false: closed at once, before the engine sees it).
using DocsPeerCheck = std::function<bool(const pemu_base::PublicKey&)>;

class Docs final : public ProtocolHandler {
 public:
  Docs(base::async::RuntimeHandle rt, std::shared_ptr<engine::Engine> engine, api::RpcActorOptions options = {},
       DocsPeerCheck peer_check = {});

  const api::DocsApi& api() const { return api_; }
  const std::shared_ptr<engine::Engine>& engine() const { return engine_; }

  std::string debug() const override { return "Docs"; }
  asio::awaitable<std::expected<void, AcceptError>> accept(Connection conn) const override;
  // Shuts the engine down (its exchanges, its actor, the document store's thread).
  asio::awaitable<void> shutdown() const override;

 private:
  std::shared_ptr<engine::Engine> engine_;
  api::DocsApi api_;
  DocsPeerCheck peer_check_;
};

// How the node makes its documents handler: with a directory, the database "docs.vorn" (encrypted at rest with
// `key`) and the default author in "default-author" there; without, both in memory and a new author each time.
struct DocsBuilder {
  std::optional<std::filesystem::path> dir;
  std::optional<store::fs::AtRestKey> key;
  engine::EngineOptions options;

  asio::awaitable<actor::Result<std::shared_ptr<Docs>>> spawn(base::async::RuntimeHandle rt, Endpoint endpoint,
                                                              blobs::api::Blobs blobs,
                                                              pemu_gossip::api::GossipApi gossip) const;
};

}  // namespace pemu::docs
