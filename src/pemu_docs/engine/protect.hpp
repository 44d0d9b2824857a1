// The engine's protect task: a blob store collector asks it which content
// hashes the documents still reference, and gets them as a channel that ends
// after the last one.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "pemu_docs/actor/sync_handle.hpp"

namespace pemu::docs::engine {

// Room of the channel of hashes handed to each request.
inline constexpr size_t kProtectChannelCap = 64;

// One request: the reply slot takes the receiving end of the hashes (an error
// item when the list could not be read whole); the channel closes after the
// last item.
struct ProtectRequest {
  base::async::OneshotSender<base::async::Receiver<actor::Result<Hash>>> reply;
};
using ProtectCallbackHandler = base::async::Receiver<ProtectRequest>;

// Serves requests until the handler's channel closes; without a handler it lets
// go of `sync` and ends at once.
asio::awaitable<void> run_protect_task(std::optional<ProtectCallbackHandler> handler, actor::SyncHandle sync);

}  // namespace pemu::docs::engine
