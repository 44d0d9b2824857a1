// The socket actor: resolve requests and new connections forwarded to the remote-state actors and awaited,
// ended actors reaped, shutdown by its token.
#include "pemu/socket/socket_actor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "base/async/testing/async_test_util.hpp"

namespace pemu::socket {
namespace {

using namespace std::chrono_literals;
namespace ba = base::async;
namespace rm = remote_map;

pemu_base::EndpointId sa_id(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  b[0] = n;
  b[1] = 0x77;
  return pemu_base::SecretKey::from_bytes(b).public_key();
}

struct SaConn final : rm::RemoteConnection {
  rm::ConnId stable_id() const override { return 5; }
  bool client_side() const override { return false; }
  std::optional<pemu_base::FourTuple> initial_path() const override {
    return pemu_base::FourTuple::Ip{pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, 4433), std::nullopt};
  }
  bool ping_path(rm::PathId) override { return true; }
  void on_closed(std::move_only_function<void(std::string, rm::FinalPathStats)>) override {}
  std::optional<rm::PathStats> path_stats(rm::PathId id) const override {
    if (id != 0) return std::nullopt;
    return rm::PathStats{2ms, 0, 0};
  }
};

TEST(SocketActor, ForwardsReapsAndStops) {
  auto rt = ba::testing::make_runtime();
  ba::ManualClock clock;
  auto direct = ba::watch<rm::DirectAddrs>({});
  ba::CancellationToken stop;
  rm::ActorEnv env{.clock = &clock,
                   .rt = rt->handle(),
                   .metrics = std::make_shared<rm::PathMetrics>(),
                   .lookup = nullptr,
                   .selector = std::make_shared<const pemu_base::BiasedRttPathSelector>(
                       pemu_base::BiasedRttPathSelector::make_default()),
                   .local_direct_addrs = direct.second,
                   .mapped_addrs = pemu_base::MappedAddrs(),
                   .shutdown = stop.child_token(),
                   .before_message = {}};
  auto actor = spawn_socket_actor(env);

  // A resolve request with an address: answered by the remote's new actor.
  auto [rtx, rrx] = ba::oneshot<rm::ResolveResult>();
  ASSERT_TRUE(rt->block_on(actor.inbox.send(ResolveRemoteMsg{sa_id(1), {pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, 9)},
                                                             std::move(rtx)}))
                  .has_value());
  EXPECT_TRUE(rt->block_on(rrx.recv()).value().has_value());
  EXPECT_TRUE(actor.remote_actors.get(sa_id(1)).has_value());

  // Without any address and without lookup services: answered with no results.
  auto [ntx, nrx] = ba::oneshot<rm::ResolveResult>();
  ASSERT_TRUE(rt->block_on(actor.inbox.send(ResolveRemoteMsg{sa_id(3), {}, std::move(ntx)})).has_value());
  auto none = rt->block_on(nrx.recv()).value();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), address_lookup::AddressLookupFailed::Kind::NoResults);

  // A connection: its path watcher comes back with path 0 open and selected.
  auto conn = std::make_shared<SaConn>();
  auto [ctx, crx] = ba::oneshot<rm::PathStateReceiver>();
  ASSERT_TRUE(rt->block_on(actor.inbox.send(AddConnectionMsg{sa_id(2), conn, 5, std::move(ctx)})).has_value());
  auto watcher = rt->block_on(crx.recv());
  ASSERT_TRUE(watcher.has_value());
  auto snap = watcher->snapshot();
  ASSERT_EQ(snap.paths.size(), 1u);
  EXPECT_EQ(snap.paths[0].id, 0u);
  EXPECT_EQ(snap.selected, std::optional<rm::PathId>(0));

  // 60 idle seconds: the actors without a connection end and are reaped; the connected one stays.
  clock.wait_for_sleepers(3);
  clock.advance(rm::kIdleTimeout);
  while (actor.remote_actors.get(sa_id(1)) || actor.remote_actors.get(sa_id(3))) std::this_thread::yield();
  EXPECT_TRUE(actor.remote_actors.get(sa_id(2)).has_value());

  stop.cancel();
  EXPECT_TRUE(rt->block_on(actor.task.join()).has_value());
  rt->shutdown();  // the remote-state actors stop before the clock they sleep on goes
}

}  // namespace
}  // namespace pemu::socket
