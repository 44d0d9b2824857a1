/*
 * Keeps one actor per remote endpoint, starts it on the first message and replaces it when it ends
 * with messages still unread. senders_ and inboxes_ lead from an endpoint to its actor's inbox,
 * and task_ids_ leads from a task back to its endpoint. An ended actor passes through next_ended
 * to remove_or_restart_actor, which either forgets it or starts a successor with its leftovers.
 */
#include "pemu/socket/remote_map/remote_map.hpp"

#include <utility>

#include "base/log.hpp"

namespace pemu::socket::remote_map {
namespace {
const std::shared_ptr<spdlog::logger>& remote_map_log() {
  static const auto l = base::log::logger("pemu::socket::remote_map");
  return l;
}
}  // namespace

RemoteMap::RemoteMap(ActorEnv env) : env_(std::move(env)), tasks_(env_.rt) {}

ActorInbox RemoteMap::start(const pemu_base::EndpointId& id, std::vector<RemoteStateMessage> initial) {
  base::async::TaskId task = 0;
  auto tx = start_remote_state_actor(id, std::move(initial), tasks_, env_, &task);
  // Remembered because a task that fails returns no ActorEnd, and its task id is then the only way
  // back to the endpoint.
  task_ids_.insert_or_assign(task, id);
  // Wakes a next_ended() that found no tasks and is waiting for one.
  started_.notify_waiters();
  return tx;
}

asio::awaitable<void> RemoteMap::send_to_actor(pemu_base::EndpointId id, RemoteStateMessage msg) {
  ActorInbox tx = senders_.get_or_insert_with(id, [&] { return start(id, {}); });
  inboxes_.insert_or_assign(id, tx);
  auto sent = co_await tx.send(std::move(msg));
  if (sent) co_return;
  // The actor is ending: wait for it and hand the message to its successor after its leftovers.
  RemoteStateMessage back = std::move(sent.error().value);
  for (;;) {
    ActorEnd end = co_await next_ended();
    if (!(end.id == id)) {
      // next_ended() yields whichever actor ends first, so the ends of other endpoints must be
      // handled here too or they would be lost.
      remove_or_restart_actor(std::move(end));
      continue;
    }
    // Placed last to keep the order of sending. It also makes leftovers non-empty, so the call
    // below restarts the actor.
    end.leftovers.push_back(std::move(back));
    remove_or_restart_actor(std::move(end));
    break;
  }
}

asio::awaitable<ActorEnd> RemoteMap::next_ended() {
  for (;;) {
    auto started = started_.notified();  // registered before the look, so a start in between is not missed
    if (tasks_.empty()) {
      co_await std::move(started);
      continue;
    }
    auto next = co_await tasks_.join_next();
    if (!next) continue;
    if (auto end = take_ended(std::move(*next))) co_return std::move(*end);
  }
}

std::optional<ActorEnd> RemoteMap::take_ended(base::async::JoinNext<ActorEnd> next) {
  auto it = task_ids_.find(next.id);
  std::optional<pemu_base::EndpointId> id;
  if (it != task_ids_.end()) {
    id = it->second;
    task_ids_.erase(it);
  }
  if (next.result) return std::move(*next.result);
  // A cancelled task needs no follow-up; next_ended() goes on to the next one.
  if (next.result.error().cancelled()) return std::nullopt;
  // The actor catches its own failures; one that still escaped leaves nothing to carry over.
  remote_map_log()->error("RemoteStateActor panicked.");
  if (!id) return std::nullopt;
  // The empty leftovers make remove_or_restart_actor drop the endpoint's entries, so the next
  // message starts a new actor.
  return ActorEnd{*id, {}, true};
}

bool RemoteMap::remove_or_restart_actor(ActorEnd end) {
  if (!end.leftovers.empty()) {
    remote_map_log()->trace("restarting terminated RemoteStateActor: messages received during shutdown remote_id={}",
                 end.id.fmt_short().view());
    auto tx = start(end.id, std::move(end.leftovers));
    // The old entry must go first, since get_or_insert_with would otherwise keep the ended actor's
    // inbox.
    senders_.remove(end.id);
    (void)senders_.get_or_insert_with(end.id, [&] { return tx; });
    inboxes_.insert_or_assign(end.id, tx);
    return false;
  }
  senders_.remove(end.id);
  inboxes_.erase(end.id);
  remote_map_log()->trace("cleaned up RemoteStateActor remote_id={}", end.id.fmt_short().view());
  return true;
}

void RemoteMap::on_network_change(bool is_major) {
  // Does not wait and ignores the result: an inbox that cannot take the notice now misses it, and
  // no actor is started for it.
  for (auto& [id, tx] : inboxes_) (void)tx.try_send(NetworkChange{is_major});
}

}  // namespace pemu::socket::remote_map
