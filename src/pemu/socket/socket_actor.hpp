// The socket actor: the one task that owns the remote map. Connections and resolve requests reach the remote-state
// actors through its inbox; it reaps the actors that end.
#pragma once

#include <cstddef>
#include <memory>
#include <variant>
#include <vector>

#include "base/async/channel.hpp"
#include "pemu/socket/remote_map/remote_map.hpp"

namespace pemu::socket {

inline constexpr std::size_t kSocketActorInbox = 256;

struct ResolveRemoteMsg {
  pemu_base::EndpointId remote;
  std::vector<pemu_base::TransportAddr> addrs;
  remote_map::ResolveReply reply;
};
struct AddConnectionMsg {
  pemu_base::EndpointId remote;
  std::weak_ptr<remote_map::RemoteConnection> conn;
  remote_map::ConnId id = 0;
  base::async::OneshotSender<remote_map::PathStateReceiver> reply;
};
using ActorMessage = std::variant<ResolveRemoteMsg, AddConnectionMsg>;

// Starts the actor on env.rt; it runs until env.shutdown is cancelled. The returned sender is its inbox (256);
// `remote_actors` is the read-only map of remote-state inboxes for the datagram path.
struct SocketActorHandle {
  base::async::Sender<ActorMessage> inbox;
  pemu_base::ReadOnlyMap<pemu_base::EndpointId, remote_map::ActorInbox> remote_actors;
  base::async::JoinHandle<void> task;
};
SocketActorHandle spawn_socket_actor(remote_map::ActorEnv env);

}  // namespace pemu::socket
