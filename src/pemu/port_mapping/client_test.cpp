// The stand-by client (port mapping disabled) and the renewal period of a granted mapping.
#include "pemu/port_mapping/client.hpp"
#include "pemu/port_mapping/service.hpp"

#include "base/async/testing/async_test_util.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace pemu::port_mapping {
namespace {

using namespace std::chrono_literals;

TEST(PortMappingStandby, IgnoresEveryRequestStartsNoTaskAndItsWatchNeverYields) {
  auto rt = base::async::testing::make_runtime(1);
  auto client = create_client(rt->handle(), std::nullopt);
  auto watch = client.watch_external_address();
  EXPECT_FALSE(client.enabled());
  client.update_local_port(4242);
  client.procure_mapping();
  client.deactivate();
  client.update_local_port(0);
  // No service task was started, nothing was published, and the watch is open (not closed): a select on it
  // stays enabled and never fires.
  EXPECT_EQ(rt->live_tasks(), 0u);
  auto changed = watch.has_changed();
  ASSERT_TRUE(changed.has_value()) << "the stand-by watch must not close while the client lives";
  EXPECT_FALSE(*changed);
  EXPECT_FALSE(watch.borrow()->has_value());
  // A copy of the client shares the one watch; the watch stays open while any copy lives.
  auto copy = client;
  auto second = copy.watch_external_address();
  EXPECT_TRUE(second.same_channel(watch));
  EXPECT_EQ(second.try_changed(), std::nullopt);
}

TEST(PortMappingStandby, EnabledClientStartsItsServiceWhichEndsWithTheLastCopy) {
  auto rt = base::async::testing::make_runtime(1);
  ServiceOptions none;  // no protocol: requests find nothing to map with
  std::optional<Client> client = create_client_with(rt->handle(), std::move(none));
  EXPECT_TRUE(client->enabled());
  EXPECT_EQ(rt->live_tasks(), 1u);
  auto watch = client->watch_external_address();
  client.reset();
  // The service ends and drops the external address's sender: the watch closes.
  auto until_closed = [](base::async::WatchReceiver<std::optional<pemu_base::SocketAddr>> w)
      -> asio::awaitable<bool> {
    auto r = co_await w.changed();
    while (r) r = co_await w.changed();
    co_return !r.has_value();
  };
  auto closed = rt->block_on(until_closed(watch));
  EXPECT_TRUE(closed);
}

struct RenewCase {
  base::async::Duration lease;
  base::async::Duration renew;
};

TEST(PortMappingRenewal, AtHalfTheLease) {
  const RenewCase cases[] = {
      {7200s, 3600s},
      {600s, 300s},
      {3s, 1500ms},
      {0s, std::chrono::seconds(kLeaseSeconds / 2)},  // permanent: half the lease asked for
      {1s, 1s},                                       // never sooner than a second
  };
  for (const auto& c : cases) {
    Mapping m;
    m.lease = c.lease;
    EXPECT_EQ(renew_after(m), c.renew) << "lease " << c.lease.count();
  }
}

}  // namespace
}  // namespace pemu::port_mapping
