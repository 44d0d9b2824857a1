#include "pemu/socket/socket_actor.hpp"

#include <array>
#include <utility>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "base/random.hpp"

namespace pemu::socket {
namespace {

namespace ba = base::async;
using remote_map::RemoteMap;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::log::logger("pemu::socket::actor");
  return l;
}

constexpr std::size_t kBranches = 3;

std::size_t random_start() {
  std::array<std::uint8_t, 1> b{};
  if (!base::random::fill(b)) return 0;
  return b[0] % kBranches;
}

asio::awaitable<void> forward(RemoteMap& map, ActorMessage msg) {
  if (auto* r = std::get_if<ResolveRemoteMsg>(&msg)) {
    remote_map::RemoteStateMessage m = remote_map::ResolveRemote{std::move(r->addrs), std::move(r->reply)};
    co_await map.send_to_actor(r->remote, std::move(m));
    co_return;
  }
  auto& a = std::get<AddConnectionMsg>(msg);
  remote_map::RemoteStateMessage m = remote_map::AddConnection{std::move(a.conn), a.id, std::move(a.reply)};
  co_await map.send_to_actor(a.remote, std::move(m));
}

asio::awaitable<void> run(std::shared_ptr<RemoteMap> map, ba::Receiver<ActorMessage> inbox, ba::CancellationToken stop) {
  bool inbox_open = true;
  for (;;) {
    if (stop.is_cancelled()) co_return;
    auto wait = ba::select_from(random_start(), ba::cancelled(stop), ba::when(inbox_open, ba::recv(inbox)),
                                ba::when(!map->tasks().empty(), ba::join_next(map->tasks())));
    auto ev = co_await std::move(wait);
    switch (ev.index()) {
      case 0:
        log()->debug("tick: shutting down");
        co_return;
      case 1: {
        auto& msg = std::get<1>(ev);
        if (!msg) {
          log()->trace("tick: socket receiver closed");
          inbox_open = false;
          break;
        }
        log()->trace("tick: msg");
        auto fwd = forward(*map, std::move(*msg));
        co_await std::move(fwd);
        break;
      }
      case 2: {
        // Restarted actors keep the branch waiting; a removal completes it.
        if (auto end = map->take_ended(std::move(std::get<2>(ev)))) map->remove_or_restart_actor(std::move(*end));
        break;
      }
    }
  }
}

}  // namespace

SocketActorHandle spawn_socket_actor(remote_map::ActorEnv env) {
  auto stop = env.shutdown;
  auto rt = env.rt;
  auto map = std::make_shared<RemoteMap>(std::move(env));
  auto [tx, rx] = ba::channel<ActorMessage>(kSocketActorInbox);
  auto reader = map->reader();
  auto task = rt.spawn(run(map, std::move(rx), stop));
  return SocketActorHandle{std::move(tx), std::move(reader), std::move(task)};
}

}  // namespace pemu::socket
