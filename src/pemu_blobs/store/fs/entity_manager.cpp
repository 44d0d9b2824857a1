// The entity manager: routing tasks to per-hash actors, their loop, idle shutdown with restart or pooling, and
// the manager's shutdown.
#include "pemu_blobs/store/fs/entity_manager.hpp"

#include <cstdlib>
#include <random>

#include "base/async/join_set.hpp"
#include "base/async/select.hpp"
#include "pemu_blobs/store/fs/log.hpp"

namespace pemu::blobs::store::fs {

namespace async = base::async;

namespace {

// A broken invariant of the manager's own protocol: not an error a caller could handle.
[[noreturn]] void broken(std::string_view what) {
  log()->critical("{}", what);
  std::abort();
}

size_t entity_random_start() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return rng();
}

}  // namespace

std::string_view debug(ShutdownCause cause) {
  switch (cause) {
    case ShutdownCause::Idle: return "Idle";
    case ShutdownCause::Soft: return "Soft";
    case ShutdownCause::Drop: return "Drop";
  }
  return "?";
}

namespace {

asio::awaitable<void> run_actor(std::unique_ptr<EntityActor> a) {
  auto& tasks = *a->tasks;
  for (;;) {
    auto ev = co_await async::select_from(entity_random_start(), async::recv(a->inbox),
                                          async::when(!tasks.empty(), async::join_next(tasks)));
    if (ev.index() == 0) {
      auto& cmd = std::get<0>(ev);
      if (!cmd) {
        // Every sender is gone: persist, then drop the unfinished tasks.
        EntityState state = a->state;
        co_await a->on_shutdown(std::move(state), ShutdownCause::Drop);
        tasks.abort_all();
        co_return;
      }
      if (auto* spawn = std::get_if<entity_actor::Spawn>(&*cmd)) {
        SpawnArg arg{SpawnArg::Kind::Active, a->state};
        asio::awaitable<void> task = spawn->task(std::move(arg));
        tasks.spawn(std::move(task));
      } else {
        // Soft shutdown: the running tasks finish, what is queued is dropped unanswered.
        for (;;) {
          auto done = co_await tasks.join_next();  // bound first: see detail::group_shutdown
          if (!done) break;
        }
        EntityState state = a->state;
        co_await a->on_shutdown(std::move(state), ShutdownCause::Soft);
        co_return;
      }
    }
    if (!tasks.empty() || !a->inbox.is_empty()) continue;
    // Idle: hand the inbox to the main actor (commands for the hash queue there meanwhile), make the state
    // safe, and hand the rest back.
    auto internal = std::move(a->internal);
    // (Messages are built before their co_await: GCC 12 mishandles non-trivial temporaries inside one.)
    InternalCommand stop{InternalShutdown{a->state.id, a->serial, std::move(a->inbox)}};
    co_await internal.send(std::move(stop));
    EntityState state = a->state;
    co_await a->on_shutdown(std::move(state), ShutdownCause::Idle);
    InternalCommand done{InternalShutdownComplete{std::move(a)}};
    co_await internal.send(std::move(done));
    co_return;
  }
}

}  // namespace

EntityManager::EntityManager(std::shared_ptr<const EntityContext> global, OnShutdown on_shutdown,
                             async::RuntimeHandle rt, EntityManagerOptions options)
    : global_(std::move(global)), on_shutdown_(std::move(on_shutdown)), rt_(std::move(rt)), options_(options) {
  pool_.reserve(options_.max_pooled_actors);
  auto ends = async::channel<InternalCommand>(options_.internal_channel_size);
  internal_tx_ = std::move(ends.first);
  internal_rx_ = std::move(ends.second);
}

EntityManager::~EntityManager() = default;

bool EntityManager::is_live(const Hash& id) const { return live_.contains(id); }

bool EntityManager::is_shutting_down(const Hash& id) const {
  auto it = live_.find(id);
  return it != live_.end() && it->second.shutting_down.has_value();
}

EntityManager::Loop EntityManager::start(std::unique_ptr<EntityActor> actor) { return run_actor(std::move(actor)); }

std::pair<EntityManager::Handle*, std::optional<EntityManager::Loop>> EntityManager::get_or_create(const Hash& id) {
  if (auto it = live_.find(id); it != live_.end()) return {&it->second, std::nullopt};
  async::Sender<entity_actor::Command> tx;
  std::unique_ptr<EntityActor> actor;
  if (!pool_.empty()) {
    tx = std::move(pool_.back().tx);
    actor = std::move(pool_.back().actor);
    pool_.pop_back();
    actor->state.global = global_;
    actor->state.handle.reset();
    actor->state.id = id;
  } else {
    auto ends = async::channel<entity_actor::Command>(options_.entity_inbox_size);
    tx = std::move(ends.first);
    actor = std::make_unique<EntityActor>(EntityActor{next_serial_++, std::move(ends.second), internal_tx_,
                                                      EntityState{id, global_, WeaveFileHandle()},
                                                      std::make_unique<async::JoinSet<void>>(rt_), on_shutdown_});
  }
  const uint64_t serial = actor->serial;
  auto [it, inserted] = live_.emplace(id, Handle{serial, std::move(tx), std::nullopt});
  return {&it->second, start(std::move(actor))};
}

asio::awaitable<std::optional<EntityManager::Loop>> EntityManager::spawn(Hash id, EntityTask task) {
  auto got = get_or_create(id);
  auto sent = got.first->tx.try_send(entity_actor::Spawn{id, std::move(task)});
  if (!sent) {
    const bool full = sent.error().full();
    EntityTask back = std::move(std::get<entity_actor::Spawn>(sent.error().value).task);
    if (full) {
      log()->warn("Entity actor inbox is full, cannot send command to entity actor {}.", id.debug());
    } else {
      log()->error("Entity actor inbox is closed, cannot send command to entity actor {}.", id.debug());
    }
    SpawnArg arg{full ? SpawnArg::Kind::Busy : SpawnArg::Kind::Dead, EntityState{}};
    asio::awaitable<void> answer = back(std::move(arg));
    co_await std::move(answer);
  }
  co_return std::move(got.second);
}

asio::awaitable<std::optional<EntityManager::Loop>> EntityManager::tick() {
  auto cmd = co_await internal_rx_.recv();
  if (!cmd) co_return std::nullopt;
  co_return handle_internal(std::move(*cmd));
}

std::optional<EntityManager::Loop> EntityManager::handle_internal(InternalCommand command) {
  auto* cmd = &command;
  if (auto* stop = std::get_if<InternalShutdown>(cmd)) {
    auto it = live_.find(stop->id);
    if (it == live_.end()) {
      log()->error("Received shutdown command for unknown entity actor {}", stop->id.debug());
    } else if (it->second.shutting_down || it->second.serial != stop->serial) {
      // Forgetting the entity here would let a second actor serve the same hash: keep it.
      log()->error("Received shutdown command for entity actor {}", stop->id.debug());
    } else {
      it->second.shutting_down = std::move(stop->inbox);
    }
    return std::nullopt;
  }
  auto& done = std::get<InternalShutdownComplete>(*cmd);
  std::unique_ptr<EntityActor> actor = std::move(done.actor);
  const Hash id = actor->state.id;
  auto it = live_.find(id);
  if (it == live_.end()) {
    log()->error("Received shutdown complete command for unknown entity actor {}", id.debug());
    return std::nullopt;
  }
  if (!it->second.shutting_down || it->second.serial != actor->serial) {
    log()->error("Received shutdown complete command for entity actor {}", id.debug());
    if (it->second.serial == actor->serial) live_.erase(it);
    return std::nullopt;
  }
  Handle handle = std::move(it->second);
  live_.erase(it);
  actor->inbox = std::move(*handle.shutting_down);
  actor->internal = internal_tx_;
  if (!actor->inbox.is_empty()) {
    // Commands arrived during the idle shutdown: the same actor starts again on a fresh state.
    actor->state.handle.reset();
    live_.emplace(id, Handle{handle.serial, std::move(handle.tx), std::nullopt});
    return start(std::move(actor));
  }
  recycle(std::move(handle.tx), std::move(actor));
  return std::nullopt;
}

void EntityManager::recycle(async::Sender<entity_actor::Command> tx, std::unique_ptr<EntityActor> actor) {
  if (!actor->inbox.is_empty()) broken("Cannot recycle actor with pending messages");
  if (actor->inbox.sender_count() != 1) broken("There must be only one sender left");
  if (!actor->tasks->empty()) broken("Tasks must be empty before recycling");
  actor->state.handle.reset();
  if (pool_.size() < options_.max_pooled_actors) pool_.push_back(Pooled{std::move(tx), std::move(actor)});
}

namespace {
// A Shutdown that found its inbox full: delivered once the actor makes room, or dropped when its inbox goes.
asio::awaitable<void> send_stop_later(async::Sender<entity_actor::Command> tx) {
  entity_actor::Command stop{entity_actor::Shutdown{}};
  (void)co_await tx.send(std::move(stop));
}
}  // namespace

asio::awaitable<void> EntityManager::shutdown() {
  // Never waits for room: an actor that is idling out has handed its inbox over and reads it no more (it ends by
  // itself once its state is safe), and a full inbox here must not keep the main actor from what follows.
  for (auto it = live_.begin(); it != live_.end(); ++it) {
    if (it->second.shutting_down) continue;
    entity_actor::Command stop{entity_actor::Shutdown{}};
    auto sent = it->second.tx.try_send(std::move(stop));
    // Full: the actor reads on (or is idling out with its inbox on the way to us, and then the inbox goes with
    // the internal channel below).
    if (!sent && sent.error().full()) rt_.spawn(send_stop_later(it->second.tx));
  }
  live_.clear();
  pool_.clear();
  internal_rx_.reset();
  internal_tx_.reset();
  co_return;
}

}  // namespace pemu::blobs::store::fs
