// The interface monitor inside a network namespace the test makes: removing an address is a major change,
// replacing the default route is seen (a minor change when its interface stays). Needs root, `ip` and `nft`
// (the namespace rig); skips without them.
#include "pemu/socket/netmon/monitor.hpp"

#include "base/async/testing/async_test_util.hpp"
#include "base/async/timeout.hpp"
#include "pemu/testing/netns.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace pemu::socket::netmon {
namespace {

namespace ba = base::async;
namespace netns = pemu::testing::netns;

// Moves the calling thread into the namespace `ns` (the rig's full name); false when that fails.
bool enter_netns(const std::string& ns) {
  const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// The monitor made on the run time's one worker thread, moved into `ns` first: its reads and its netlink
// socket are the namespace's.
std::shared_ptr<Monitor> monitor_in(ba::Runtime& rt, const std::string& ns) {
  return rt.block_on([](ba::RuntimeHandle h, std::string name) -> asio::awaitable<std::shared_ptr<Monitor>> {
    if (!enter_netns(name)) co_return nullptr;
    auto m = Monitor::create(h);
    co_return m ? *m : nullptr;
  }(rt.handle(), ns));
}

// The next published state; nullopt when none comes within a minute (a bound on a lost notice, not a timing
// check) or the monitor went.
std::optional<State> next_state(ba::Runtime& rt, ba::WatchReceiver<State>& rx) {
  return rt.block_on([](ba::WatchReceiver<State>& w) -> asio::awaitable<std::optional<State>> {
    auto changed = w.changed();
    auto r = co_await ba::timeout(ba::steady_clock(), std::chrono::minutes(1), std::move(changed));
    if (!r || !*r) co_return std::nullopt;
    co_return *w.borrow_and_update();
  }(rx));
}

bool has_ip(const State& s, const pemu_base::IpAddr& ip) {
  return std::find(s.local_addresses.regular.begin(), s.local_addresses.regular.end(), ip) !=
         s.local_addresses.regular.end();
}

TEST(NetmonNamespace, AddressRemovalIsMajorAndADefaultRouteReplacementIsSeen) {
  if (auto why = netns::unavailable()) GTEST_SKIP() << *why;
  netns::Rig rig("dcnmon");
  const std::string a = rig.add_namespace("a"), b = rig.add_namespace("b");
  const std::string ia = rig.ifname("a"), ib = rig.ifname("b");
  rig.veth(a, ia, b, ib);
  rig.address(a, ia, "198.18.40.1/24");
  rig.address(a, ia, "198.18.40.3/24");
  rig.address(b, ib, "198.18.40.2/24");
  rig.address(b, ib, "198.18.40.4/24");
  rig.route(a, {"default", "via", "198.18.40.2"});
  ASSERT_TRUE(rig.failed().empty()) << rig.failed();
  auto rt = ba::testing::make_runtime(1);
  auto m = monitor_in(*rt, a);
  ASSERT_TRUE(m);
  const State first = m->current();
  EXPECT_EQ(first.default_route_interface, ia) << first.debug();
  EXPECT_TRUE(first.has_usable_network()) << first.debug();
  ASSERT_TRUE(has_ip(first, pemu_base::IpAddr::v4_of({198, 18, 40, 3}))) << first.debug();
  EXPECT_FALSE(first.interfaces.contains(ib)) << first.debug();  // the other namespace's

  auto rx = m->watch();
  ASSERT_EQ(netns::run({"ip", "netns", "exec", a, "ip", "addr", "del", "198.18.40.3/24", "dev", ia}), 0);
  // Several notices may come; the one that lacks the address is the change.
  std::optional<State> gone;
  while (auto s = next_state(*rt, rx)) {
    if (!has_ip(*s, pemu_base::IpAddr::v4_of({198, 18, 40, 3}))) {
      gone = s;
      break;
    }
  }
  ASSERT_TRUE(gone);
  EXPECT_TRUE(first.is_major_change(*gone));
  EXPECT_TRUE(has_ip(*gone, pemu_base::IpAddr::v4_of({198, 18, 40, 1})));

  const std::uint64_t before = m->notices();
  ASSERT_EQ(netns::run({"ip", "netns", "exec", a, "ip", "route", "replace", "default", "via", "198.18.40.4"}), 0);
  auto replaced = next_state(*rt, rx);
  ASSERT_TRUE(replaced);
  EXPECT_GT(m->notices(), before);
  EXPECT_EQ(replaced->default_route_interface, ia);
  EXPECT_FALSE(gone->is_major_change(*replaced)) << replaced->debug();
}

}  // namespace
}  // namespace pemu::socket::netmon
