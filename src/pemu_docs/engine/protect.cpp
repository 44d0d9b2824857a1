// The protect task: every content hash of every document, handed to the
// collector that asked.
#include "pemu_docs/engine/protect.hpp"

#include <spdlog/spdlog.h>

#include "base/log.hpp"

namespace pemu::docs::engine {

namespace {

const std::shared_ptr<spdlog::logger>& protect_log() {
  static const auto l = base::log::logger("pemu_docs::engine");
  return l;
}

}  // namespace

asio::awaitable<void> run_protect_task(std::optional<ProtectCallbackHandler> handler, actor::SyncHandle sync) {
  if (!handler) co_return;
  for (;;) {
    auto request = co_await handler->recv();
    if (!request) co_return;
    auto [tx, rx] = base::async::channel<actor::Result<Hash>>(kProtectChannelCap);
    // The requester may have gone meanwhile: then nobody reads the list.
    if (!request->reply.send(std::move(rx))) continue;
    auto asking = sync.content_hashes();
    auto hashes = co_await std::move(asking);
    if (!hashes) {
      protect_log()->debug("protect task: getting content hashes failed with {}", hashes.error().to_string());
      auto sending = tx.send(std::unexpected(std::move(hashes.error())));
      if (!co_await std::move(sending)) protect_log()->debug("protect task: failed to forward error");
      continue;
    }
    while (auto item = hashes->next()) {
      auto sending = tx.send(std::move(*item));
      if (!co_await std::move(sending)) {
        protect_log()->debug("protect task: failed to forward hash");
        break;
      }
    }
    // Dropping the sender here tells the requester the list is whole.
  }
}

}  // namespace pemu::docs::engine
