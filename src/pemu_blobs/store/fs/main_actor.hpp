// The store's main actor: its state and its loop, which routes client commands to the entities, the metadata
// actor and tasks of their own. Included by the store's start-up and the actor's own file only.
#pragma once

#include <future>
#include <memory>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/join_set.hpp"
#include "pemu_blobs/store/fs/command.hpp"
#include "pemu_blobs/store/fs/entity_manager.hpp"
#include "pemu_blobs/store/fs/internal_command.hpp"
#include "pemu_blobs/store/fs/meta/db.hpp"
#include "pemu_blobs/store/fs/temp_tags.hpp"

namespace pemu::blobs::store::fs {

struct MainActor {
  std::shared_ptr<const EntityContext> ctx;
  meta::Db db;
  base::async::Receiver<Command> cmd_rx;
  // The main actor keeps a sender, so the internal channel never closes while it runs.
  base::async::Sender<FsInternalCommand> internal_tx;
  base::async::Receiver<FsInternalCommand> internal_rx;
  TempTags temp_tags;
  std::unique_ptr<base::async::JoinSet<void>> tasks;
  std::unique_ptr<EntityManager> em;
  std::vector<cmd::Reply<cmd::ApiResult<void>>> idle_waiters;
  bool closing = false;
};

// Runs the actor until every client handle is gone and the store is closed; sets `done` when it ends.
asio::awaitable<void> run_main(std::unique_ptr<MainActor> a, std::shared_ptr<std::promise<void>> done);

}  // namespace pemu::blobs::store::fs
