// The documents request actor: one task that takes each request from the channel of 64, carries it out with
// the document store's handle, the blob store and the engine, and answers on the request's own reply end.
#pragma once

#include <memory>

#include "base/async/runtime.hpp"
#include "pemu_docs/api/client.hpp"

namespace spdlog {
class logger;
}

namespace pemu::docs::engine {
class Engine;
}

namespace pemu::docs::api {

struct RpcActorOptions {
  // Target "pemu_docs::api::actor" when null.
  std::shared_ptr<spdlog::logger> log;
};

class RpcActor {
 public:
  // Starts the actor on `rt` as a detached task and gives the client of its channel. The actor serves every
  // request queued before the last client copy goes, then ends and releases the engine.
  static DocsApi spawn(base::async::RuntimeHandle rt, std::shared_ptr<engine::Engine> engine,
                       RpcActorOptions options = {});
};

}  // namespace pemu::docs::api
