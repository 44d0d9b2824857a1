// The document sync protocol handler: serves "/pemu-sync/1" exchanges through the engine, and starts the
// documents request actor whose client is the node's documents interface.
#pragma once

#include <memory>

#include "pemu/protocol/router.hpp"
#include "pemu_docs/api/actor.hpp"
#include "pemu_docs/engine/engine.hpp"

namespace pemu::docs {

class Docs final : public ProtocolHandler {
 public:
  Docs(base::async::RuntimeHandle rt, std::shared_ptr<engine::Engine> engine, api::RpcActorOptions options = {});

  const api::DocsApi& api() const { return api_; }
  const std::shared_ptr<engine::Engine>& engine() const { return engine_; }

  std::string debug() const override { return "Docs"; }
  asio::awaitable<std::expected<void, AcceptError>> accept(Connection conn) const override;
  // Shuts the engine down (its exchanges, its actor, the document store's thread).
  asio::awaitable<void> shutdown() const override;

 private:
  std::shared_ptr<engine::Engine> engine_;
  api::DocsApi api_;
};

}  // namespace pemu::docs
