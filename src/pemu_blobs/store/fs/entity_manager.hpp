// The entity manager: one small actor per blob in use, each running the operations of its blob against the
// blob's state, fed through a bounded inbox by the main actor; idle actors persist their blob, hand themselves
// back and wait in a pool for reuse.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/join_set.hpp"
#include "base/async/runtime.hpp"
#include "pemu_blobs/store/fs/entity_api.hpp"

namespace pemu::blobs::store::fs {

// Why an entity actor stops.
enum class ShutdownCause : uint8_t { Idle = 0, Soft = 1, Drop = 2 };
std::string_view debug(ShutdownCause cause);

// What a task is called with: the entity's state on its actor, or, on the main actor, word that the entity's
// inbox was full (busy) or closed (dead) so that the task only answers its client.
struct SpawnArg {
  enum class Kind { Active, Busy, Dead };
  Kind kind = Kind::Active;
  EntityState state;  // for Active

  bool active() const { return kind == Kind::Active; }
  // The error to answer with when not active: "resource busy" or "entity is dead".
  IoError error() const { return kind == Kind::Busy ? busy_error() : dead_error(); }
};

using EntityTask = std::move_only_function<asio::awaitable<void>(SpawnArg)>;
// Completes when the entity's state is safe; runs on the entity's task.
using OnShutdown = std::function<asio::awaitable<void>(EntityState, ShutdownCause)>;

namespace entity_actor {
struct Spawn {
  Hash id;
  EntityTask task;
};
struct Shutdown {};
using Command = std::variant<Spawn, Shutdown>;
}  // namespace entity_actor

struct InternalCommand;

// One entity actor, also the element kept in the pool.
struct EntityActor {
  uint64_t serial = 0;                                    // tells this actor apart from another of the same hash
  base::async::Receiver<entity_actor::Command> inbox;     // empty while the main actor holds it
  base::async::Sender<InternalCommand> internal;
  EntityState state;
  std::unique_ptr<base::async::JoinSet<void>> tasks;
  OnShutdown on_shutdown;
};

// What entity actors tell the main actor.
struct InternalShutdown {
  Hash id;
  uint64_t serial = 0;  // which actor: a hash's actor may be replaced by another one
  base::async::Receiver<entity_actor::Command> inbox;
};
struct InternalShutdownComplete {
  std::unique_ptr<EntityActor> actor;  // its inbox given up before, its tasks done
};
struct InternalCommand : std::variant<InternalShutdown, InternalShutdownComplete> {
  using variant::variant;
};

struct EntityManagerOptions {
  size_t max_pooled_actors = 1024;
  size_t entity_inbox_size = 32;
  size_t internal_channel_size = 32;
};

// The main actor's side. Only the main actor's task uses it; it has no lock.
class EntityManager {
 public:
  using Loop = asio::awaitable<void>;

  EntityManager(std::shared_ptr<const EntityContext> global, OnShutdown on_shutdown, base::async::RuntimeHandle rt,
                EntityManagerOptions options = {});
  EntityManager(const EntityManager&) = delete;
  EntityManager& operator=(const EntityManager&) = delete;
  ~EntityManager();

  // Routes the task to the entity of `id`, never waiting for room: a full inbox runs the task here with Busy
  // (logged as a warning), a closed one with Dead. The loop of a newly started or taken actor comes back for
  // the caller to start.
  asio::awaitable<std::optional<Loop>> spawn(Hash id, EntityTask task);
  // Waits for one internal command and handles it; a restarted actor's loop comes back for starting.
  asio::awaitable<std::optional<Loop>> tick();
  // The two halves of tick, for a main loop that selects on the internal channel itself.
  base::async::Receiver<InternalCommand>& internal_receiver() { return internal_rx_; }
  std::optional<Loop> handle_internal(InternalCommand cmd);
  // Sends Shutdown into every live entity's inbox without waiting for room (a full inbox gets it from a task of
  // its own; an entity that is idling out gets none and ends by itself) and drops the manager's parts; the caller
  // then waits for the loops it started, which end after their soft shutdown.
  asio::awaitable<void> shutdown();

  // For inspection and tests.
  size_t live() const { return live_.size(); }
  bool is_live(const Hash& id) const;
  bool is_shutting_down(const Hash& id) const;
  size_t pooled() const { return pool_.size(); }
  base::async::Sender<InternalCommand> internal_sender() const { return internal_tx_; }

 private:
  struct Handle {
    uint64_t serial = 0;
    base::async::Sender<entity_actor::Command> tx;
    std::optional<base::async::Receiver<entity_actor::Command>> shutting_down;  // the inbox, while idle-stopping
  };
  struct Pooled {
    base::async::Sender<entity_actor::Command> tx;
    std::unique_ptr<EntityActor> actor;
  };
  std::pair<Handle*, std::optional<Loop>> get_or_create(const Hash& id);
  void recycle(base::async::Sender<entity_actor::Command> tx, std::unique_ptr<EntityActor> actor);
  Loop start(std::unique_ptr<EntityActor> actor);

  std::shared_ptr<const EntityContext> global_;
  OnShutdown on_shutdown_;
  base::async::RuntimeHandle rt_;
  EntityManagerOptions options_;
  std::unordered_map<Hash, Handle> live_;
  std::vector<Pooled> pool_;  // capacity reserved once
  base::async::Sender<InternalCommand> internal_tx_;
  base::async::Receiver<InternalCommand> internal_rx_;
  uint64_t next_serial_ = 1;
};

}  // namespace pemu::blobs::store::fs
