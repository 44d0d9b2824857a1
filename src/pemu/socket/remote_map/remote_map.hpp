// The registry of remote-state actors: one per remote endpoint id, started by the first message for it, reaped
// when it ends, restarted when messages were left for it.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "base/async/notify.hpp"
#include "pemu/socket/remote_map/remote_state.hpp"
#include "pemu_base/concurrent_read_map.hpp"

namespace pemu::socket::remote_map {

using ActorInbox = base::async::Sender<RemoteStateMessage>;

// Owned by the socket actor, the only caller of its methods. The map of inboxes is shared read-only with the
// datagram path (reader()).
class RemoteMap {
 public:
  explicit RemoteMap(ActorEnv env);
  RemoteMap(const RemoteMap&) = delete;
  RemoteMap& operator=(const RemoteMap&) = delete;

  // Delivers `msg` to the remote's actor, starting one if none runs, waiting while its inbox is full, and
  // restarting it (after its leftovers) if it is ending.
  asio::awaitable<void> send_to_actor(pemu_base::EndpointId id, RemoteStateMessage msg);
  // The next actor that ended; waits while none runs until one is started and ends.
  asio::awaitable<ActorEnd> next_ended();
  // For every ActorEnd: true when the actor was removed, false when restarted with its leftovers.
  bool remove_or_restart_actor(ActorEnd end);
  // Offers a NetworkChange to every actor without waiting; a full or closed inbox misses it.
  void on_network_change(bool is_major);

  // For a caller that waits on the actor tasks itself (a select arm over tasks()): turns one finished task into
  // its ActorEnd; none for a cancelled task.
  std::optional<ActorEnd> take_ended(base::async::JoinNext<ActorEnd> next);
  base::async::JoinSet<ActorEnd>& tasks() { return tasks_; }

  pemu_base::ReadOnlyMap<pemu_base::EndpointId, ActorInbox> reader() const { return senders_.reader(); }
  std::size_t actor_count() const { return inboxes_.size(); }
  std::size_t running_tasks() const { return tasks_.size(); }
  const pemu_base::MappedAddrs& mapped_addrs() const { return env_.mapped_addrs; }

 private:
  ActorInbox start(const pemu_base::EndpointId& id, std::vector<RemoteStateMessage> initial);

  ActorEnv env_;
  base::async::JoinSet<ActorEnd> tasks_;
  std::unordered_map<base::async::TaskId, pemu_base::EndpointId> task_ids_;
  pemu_base::ConcurrentReadMap<pemu_base::EndpointId, ActorInbox> senders_;
  std::unordered_map<pemu_base::EndpointId, ActorInbox> inboxes_;  // the same entries, for iteration
  base::async::Notify started_;
};

}  // namespace pemu::socket::remote_map
