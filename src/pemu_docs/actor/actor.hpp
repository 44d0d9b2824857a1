// Internal: starting the document store's thread. The handle (sync_handle.hpp) is the public face.
#pragma once

#include <memory>
#include <string>

#include "base/async/channel.hpp"
#include "pemu_docs/actor/action.hpp"
#include "pemu_docs/actor/sync_handle.hpp"

namespace pemu::docs::actor::detail {

// Starts the thread "sync-actor" that owns `store` and serves `actions` until Shutdown or until every sender is
// gone. The thread is detached: it ends by itself. Fails with "failed to spawn thread".
Result<void> start_thread(std::unique_ptr<store::fs::Store> store, sync::ContentStatusCallback content_status,
                          base::async::Receiver<Action> actions, std::shared_ptr<Metrics> metrics, std::string me,
                          ActorOptions options);

}  // namespace pemu::docs::actor::detail
