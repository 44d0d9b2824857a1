// The interface monitor: the host's state read at creation, the scripted monitor's states and close as watchers
// see them, and the task gone with the monitor.
#include "pemu/socket/netmon/monitor.hpp"

#include "base/async/select.hpp"
#include "base/async/testing/async_test_util.hpp"

#include <gtest/gtest.h>

namespace pemu::socket::netmon {
namespace {

namespace ba = base::async;

TEST(NetmonMonitor, TheHostStateHasItsLoopback) {
  auto rt = ba::testing::make_runtime(1);
  auto m = Monitor::create(rt->handle());
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // create() has already done a full read before it returns, so the state can be checked without
  // waiting for a kernel notice.
  const State s = (*m)->current();
  ASSERT_TRUE(s.interfaces.contains("lo")) << s.debug();
  EXPECT_TRUE(s.interfaces.at("lo").loopback);
  EXPECT_NE(std::find(s.local_addresses.loopback.begin(), s.local_addresses.loopback.end(),
                      pemu_base::IpAddr::v4_of({127, 0, 0, 1})),
            s.local_addresses.loopback.end())
      << s.debug();
  // The watcher ends with the monitor.
  auto w = (*m)->watch();
  // Resets the shared_ptr inside the expected, not the expected itself. That drops the last
  // reference to the monitor, whose abort-on-drop handle then aborts the kernel task. The task
  // holds the feed too, so the sender goes only once both have let go.
  m->reset();
  auto end = rt->block_on([](ba::WatchReceiver<State> rx) -> asio::awaitable<bool> {
    auto r = co_await rx.changed();
    co_return r.has_value();
  }(std::move(w)));
  EXPECT_FALSE(end);
}

TEST(NetmonMonitor, ScriptedStatesReachWatchersEvenWhenEqualAndCloseEndsThem) {
  auto rt = ba::testing::make_runtime(1);
  State first;
  first.interfaces["lo"] = Interface{"lo", 1, true, true, {{pemu_base::IpAddr::v4_of({127, 0, 0, 1}), 8}}};
  auto m = Monitor::scripted(first);
  auto w = m->watch();
  EXPECT_EQ(m->current().local_addresses.loopback.size(), 1u);  // derived
  State same = m->current();
  m->set(same);
  // The watcher is passed by reference so that what borrow_and_update() marks as seen still counts
  // in the second wait, which must then report the close, not this state again.
  auto got = rt->block_on([](ba::WatchReceiver<State>& rx) -> asio::awaitable<std::optional<State>> {
    auto r = co_await rx.changed();
    if (!r) co_return std::nullopt;
    co_return *rx.borrow_and_update();
  }(w));
  ASSERT_TRUE(got);
  EXPECT_FALSE(m->current().is_major_change(*got));
  m->close();
  auto closed = rt->block_on([](ba::WatchReceiver<State>& rx) -> asio::awaitable<bool> {
    auto r = co_await rx.changed();
    co_return !r.has_value();
  }(w));
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace pemu::socket::netmon
