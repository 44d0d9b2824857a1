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

#include <functional>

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

// The full state read inside `ns`, on the run time's worker (which the monitor moved there).
std::optional<State> read_in(ba::Runtime& rt) {
  return rt.block_on([]() -> asio::awaitable<std::optional<State>> {
    auto s = read_state();
    co_return s ? std::optional<State>(std::move(*s)) : std::nullopt;
  }());
}

// After each change, the state the monitor built from the kernel's notices becomes the state a full read gives,
// without a correction by the monitor's own full read: labelled and IPv6 addresses, a default route the kernel
// drops without a notice when its source address goes, a link down and up.
TEST(NetmonNamespace, NoticesBuildTheStateAFullReadGives) {
  if (auto why = netns::unavailable()) GTEST_SKIP() << *why;
  netns::Rig rig("dcnmin");
  const std::string a = rig.add_namespace("a"), b = rig.add_namespace("b");
  const std::string ia = rig.ifname("a"), ib = rig.ifname("b");
  rig.veth(a, ia, b, ib);
  rig.address(a, ia, "198.18.41.1/24");
  rig.address(b, ib, "198.18.41.2/24");
  rig.route(a, {"default", "via", "198.18.41.2"});
  ASSERT_TRUE(rig.failed().empty()) << rig.failed();
  const auto in_a = [&](std::vector<std::string> cmd) {
    cmd.insert(cmd.begin(), {"ip", "netns", "exec", a, "ip"});
    return netns::run(cmd);
  };
  // No IPv6 link-local address when the link comes up again: the kernel lists it before its notice comes (after
  // duplicate address detection), and a full read in between would rightly correct the state.
  ASSERT_EQ(in_a({"link", "set", ia, "addrgenmode", "none"}), 0);
  auto rt = ba::testing::make_runtime(1);
  auto m = monitor_in(*rt, a);
  ASSERT_TRUE(m);
  auto rx = m->watch();
  struct Step {
    std::vector<std::string> cmd;
    std::function<bool(const State&)> shows;  // the state once the change is seen
  };
  const auto v4 = [](std::uint8_t last) { return pemu_base::IpAddr::v4_of({198, 18, 41, last}); };
  const std::vector<Step> steps = {
      {{"addr", "add", "198.18.41.5/24", "dev", ia, "label", ia + ":x"},
       [&](const State& s) { return s.interfaces.contains(ia + ":x") && has_ip(s, v4(5)); }},
      {{"-6", "addr", "add", "2001:db8:41::1/64", "dev", ia, "nodad"}, [&](const State& s) { return s.have_v6; }},
      {{"addr", "del", "198.18.41.5/24", "dev", ia}, [&](const State& s) { return !s.interfaces.contains(ia + ":x"); }},
      {{"addr", "add", "198.18.41.9/24", "dev", ia}, [&](const State& s) { return has_ip(s, v4(9)); }},
      {{"route", "replace", "default", "via", "198.18.41.2", "src", "198.18.41.9"},
       [&](const State& s) { return s.default_route_interface == ia; }},
      // The kernel drops the route that names the address as its source; no notice says so.
      {{"addr", "del", "198.18.41.9/24", "dev", ia},
       [&](const State& s) { return !has_ip(s, v4(9)) && !s.default_route_interface; }},
      {{"link", "set", ia, "down"}, [&](const State& s) { return !s.interfaces.at(ia).up; }},
      {{"link", "set", ia, "up"}, [&](const State& s) { return s.interfaces.at(ia).up; }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.cmd[0] + " " + step.cmd[1] + " " + step.cmd[2]);
    ASSERT_EQ(in_a(step.cmd), 0);
    // Further notices may follow (an IPv6 link-local address after a link comes up): wait for the full read's
    // state, each wait bounded by next_state.
    bool seen = false;
    for (;;) {
      const State now = m->current();
      seen = seen || step.shows(now);
      auto full = read_in(*rt);
      ASSERT_TRUE(full);
      if (seen && now == *full) break;
      auto next = next_state(*rt, rx);
      ASSERT_TRUE(next) << "monitor: " << now.debug() << "\nfull read: " << full->debug();
    }
  }
  EXPECT_EQ(m->corrections(), 0u);
}

}  // namespace
}  // namespace pemu::socket::netmon
