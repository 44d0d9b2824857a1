// The document sync protocol handler.
#include "pemu_docs/docs.hpp"

#include <spdlog/spdlog.h>

#include "base/log.hpp"

namespace pemu::docs {

Docs::Docs(base::async::RuntimeHandle rt, std::shared_ptr<engine::Engine> engine, api::RpcActorOptions options)
    : engine_(engine), api_(api::RpcActor::spawn(std::move(rt), std::move(engine), std::move(options))) {}

asio::awaitable<std::expected<void, AcceptError>> Docs::accept(Connection conn) const {
  auto op = engine_->handle_connection(std::move(conn));
  co_return co_await std::move(op);
}

asio::awaitable<void> Docs::shutdown() const {
  if (engine_->is_stopped()) co_return;
  auto op = engine_->shutdown();
  auto r = co_await std::move(op);
  if (!r) base::log::logger("pemu_docs::engine")->warn("engine shutdown failed: {}", r.error().to_string());
}

}  // namespace pemu::docs
