// The batch task.
#include "pemu_blobs/store/fs/batch.hpp"

#include "base/async/select.hpp"
#include "pemu_blobs/store/fs/log.hpp"

namespace pemu::blobs::store::fs {

// Sends the client its scope id, then loops over the client's updates and passes each dropped
// value to the scope. The loop ends when the update stream ends or the closing token fires. A
// reply that cannot be delivered skips the loop, yet still reaches the shared tail that sends
// ClearScope.
asio::awaitable<void> handle_batch(cmd::Batch command, api::proto::Scope id, std::shared_ptr<TempTagScope> scope,
                                   base::async::Sender<FsInternalCommand> internal,
                                   base::async::CancellationToken closing) {
  if (log()->should_log(spdlog::level::trace)) log()->trace("created scope {}", id.to_string());
  if (!command.tx.send(cmd::ApiResult<api::proto::Scope>(id))) {
    log()->error("batch failed: {}", "the client's reply channel is closed");
  } else {
    for (;;) {
      auto ev = co_await base::async::select(base::async::recv(command.rx), base::async::cancelled(closing));
      if (ev.index() == 1) {
        log()->trace("scope {} ends: the store is closing", id.to_string());
        break;
      }
      auto& update = std::get<0>(ev);
      if (!update) break;
      std::visit([&](const api::proto::BatchResponse::Drop& d) { scope->on_drop(d.value); }, update->item);
    }
  }
  // The receiver and this task's scope reference go before the send, which may suspend, so neither
  // is held while it waits.
  command.rx.reset();
  scope.reset();
  auto sent = co_await internal.send(FsInternalCommand{ClearScope{id}});
  (void)sent;  // a store that has stopped has no scopes left to clear
}

}  // namespace pemu::blobs::store::fs
