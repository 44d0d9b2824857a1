// The metadata actor: the one task that owns "blobs.db". It gathers consecutive read-only commands into one read
// transaction and consecutive changing commands (with the reads among them) into one write transaction, which
// it commits before it answers any of them; top-level commands run between transactions.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "pemu_blobs/store/fs/delete_set.hpp"
#include "pemu_blobs/store/fs/options.hpp"
#include "pemu_blobs/store/fs/meta/error.hpp"
#include "pemu_blobs/store/fs/meta/proto.hpp"

namespace base::async {
class Runtime;
}
namespace vorn {
class StorageBackend;
}
namespace vorn::db {
class Database;
}

namespace pemu::blobs::store::fs::meta {

// What the actor takes from its surroundings: the clock of its batch timers and the wall clock that names
// automatic tags. Tests substitute both.
struct ActorEnv {
  base::async::Clock* clock = &base::async::steady_clock();
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
};

class ActorState;

class Actor {
 public:
  // Creates or opens the database at `path` and its four tables, and commits; the store does not start when it
  // fails. Blocking: call it from the blocking pool or a thread of its own.
  static std::expected<std::unique_ptr<Actor>, ActorError> create(const std::filesystem::path& path,
                                                                  base::async::Receiver<Command> cmds,
                                                                  DeleteHandle ds, BatchOptions batch,
                                                                  ActorEnv env = {});
  // The same on a given storage backend (tests inject faults with it).
  static std::expected<std::unique_ptr<Actor>, ActorError> create_on(std::unique_ptr<vorn::StorageBackend> backend,
                                                                     base::async::Receiver<Command> cmds,
                                                                     DeleteHandle ds, BatchOptions batch,
                                                                     ActorEnv env = {});
  ~Actor();
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  // The actor's task: runs until Shutdown, or until every Db is gone and the channel is drained. The database
  // calls run on the thread that runs this task, so give it a thread of its own (ActorThread). When it ends
  // the database is closed and queued commands are dropped unanswered.
  static asio::awaitable<void> run(std::unique_ptr<Actor> self);

  // (Built by create and create_on; ActorState is the actor's own.)
  explicit Actor(std::unique_ptr<ActorState> s);

 private:
  std::unique_ptr<ActorState> s_;
};

// The actor on a run time of one thread, named "blobs-meta", that does nothing else.
class ActorThread {
 public:
  static std::expected<ActorThread, ActorError> spawn(std::unique_ptr<Actor> actor);
  ActorThread(ActorThread&&) noexcept;
  ActorThread& operator=(ActorThread&&) noexcept;
  // Waits for the actor's end (Shutdown sent, or every Db dropped), then stops the thread.
  ~ActorThread();
  void join();

 private:
  ActorThread(std::unique_ptr<base::async::Runtime> rt, std::future<void> done);
  std::unique_ptr<base::async::Runtime> rt_;
  std::future<void> done_;
};

}  // namespace pemu::blobs::store::fs::meta
