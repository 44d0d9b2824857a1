// The socket actor's environment branches, on a manual clock with a scripted interface monitor and a host that
// records what it is asked: the re-probe timer, local addresses, reports, finished runs, the port mapper and link
// changes, the debounced network-change notice; closed sources disabled for good; the report lock released
// before a run says it is done.
#include "pemu/socket/socket_actor.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/async/testing/async_test_util.hpp"
#include "pemu/testing/log_capture.hpp"

namespace pemu::socket {
namespace {

using namespace std::chrono_literals;
namespace ba = base::async;
namespace rm = remote_map;

// Waits (bounded: a lost event ends the test instead of hanging it) until `pred` holds under `mu`.
template <class Pred>
bool br_eventually(std::mutex& mu, std::condition_variable& cv, Pred pred) {
  std::unique_lock l(mu);
  return cv.wait_for(l, 60s, pred);
}

template <class Pred>
bool br_poll_until(Pred pred) {
  for (int i = 0; i < 60000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

struct RecordingHost final : ActorHost {
  mutable std::mutex mu;
  std::condition_variable cv;
  int rebinds = 0, link_changes = 0, dns_resets = 0, publishes = 0, direct_sets = 0;
  std::vector<std::optional<pemu_base::RelayUrl>> relay_changes;
  std::vector<Hint> hints;
  std::vector<std::size_t> prepared_after;  // for each preparation of a rebind: how many notices had gone
  std::vector<DirectAddr> direct;
  std::optional<bool> ipv6_reported;
  bool empty_map = false;
  std::optional<pemu_base::RelayUrl> home;
  std::set<pemu_base::RelayUrl> relays;

  void bump() { cv.notify_all(); }
  std::expected<void, std::string> rebind() override {
    std::lock_guard g(mu);
    ++rebinds;
    bump();
    return {};
  }
  void prepare_rebind() override {
    std::lock_guard g(mu);
    prepared_after.push_back(hints.size());
    bump();
  }
  void relay_link_change() override {
    std::lock_guard g(mu);
    ++link_changes;
    bump();
  }
  void relay_network_change(std::optional<pemu_base::RelayUrl> preferred) override {
    std::lock_guard g(mu);
    relay_changes.push_back(std::move(preferred));
    bump();
  }
  void reset_dns() override {
    std::lock_guard g(mu);
    ++dns_resets;
    bump();
  }
  void paths_network_change(const Hint& hint) override {
    std::lock_guard g(mu);
    hints.push_back(hint);
    bump();
  }
  bool relay_map_empty() const override {
    std::lock_guard g(mu);
    return empty_map;
  }
  bool relay_map_contains(const pemu_base::RelayUrl& url) const override {
    std::lock_guard g(mu);
    return relays.contains(url);
  }
  std::optional<pemu_base::RelayUrl> my_relay() const override {
    std::lock_guard g(mu);
    return home;
  }
  void set_ipv6_reported(bool v6) override {
    std::lock_guard g(mu);
    ipv6_reported = v6;
    bump();
  }
  DirectAddrInputs direct_addr_inputs() const override {
    DirectAddrInputs in;
    in.ip_bind_addrs = {pemu_base::SocketAddr::v4_of({0, 0, 0, 0}, 5000)};
    in.transports = {{pemu_base::SocketAddr::v4_of({0, 0, 0, 0}, 0), pemu_base::SocketAddr::v4_of({0, 0, 0, 0}, 5000)}};
    return in;
  }
  bool set_direct_addrs(std::vector<DirectAddr> addrs) override {
    std::lock_guard g(mu);
    ++direct_sets;
    bump();
    if (addrs == direct) return false;
    direct = std::move(addrs);
    return true;
  }
  void publish_my_addr() override {
    std::lock_guard g(mu);
    ++publishes;
    bump();
  }
};

// Report runs the test answers one by one.
struct ScriptedReports {
  std::mutex mu;
  std::condition_variable cv;
  struct Call {
    bool v4, v6, full;
  };
  std::vector<Call> calls;
  std::pair<ba::Sender<std::optional<net_report::Report>>, ba::Receiver<std::optional<net_report::Report>>> answers =
      ba::unbounded_channel<std::optional<net_report::Report>>();
};

asio::awaitable<std::optional<net_report::Report>> br_scripted_run(std::shared_ptr<ScriptedReports> s, bool v4,
                                                                   bool v6, bool full) {
  {
    std::lock_guard g(s->mu);
    s->calls.push_back({v4, v6, full});
  }
  s->cv.notify_all();
  auto answer = s->answers.second.recv();
  auto got = co_await std::move(answer);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

netmon::State br_state(bool with_eth, bool default_route) {
  netmon::State s;
  s.interfaces["lo"] = netmon::Interface{"lo", 1, true, true, {{pemu_base::IpAddr::v4_of({127, 0, 0, 1}), 8}}};
  if (with_eth)
    s.interfaces["eth0"] = netmon::Interface{"eth0", 2, true, false, {{pemu_base::IpAddr::v4_of({198, 18, 0, 2}), 24}}};
  if (default_route) s.default_route_interface = "eth0";
  netmon::derive(s);
  return s;
}

pemu_base::RelayUrl br_relay(const char* host) { return *pemu_base::RelayUrl::parse(std::string("https://") + host); }

struct ActorRig {
  std::unique_ptr<ba::Runtime> rt = ba::testing::make_runtime(2);
  ba::ManualClock clock;
  std::pair<ba::WatchSender<rm::DirectAddrs>, ba::WatchReceiver<rm::DirectAddrs>> direct = ba::watch<rm::DirectAddrs>({});
  ba::CancellationToken stop;
  ba::CancellationToken closing;
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<netmon::Monitor> monitor = netmon::Monitor::scripted(br_state(true, true));
  std::pair<ba::WatchSender<std::optional<pemu_base::SocketAddr>>, ba::WatchReceiver<std::optional<pemu_base::SocketAddr>>>
      portmap = ba::watch<std::optional<pemu_base::SocketAddr>>(std::nullopt);
  std::pair<ba::WatchSender<std::vector<pemu_base::Addr>>, ba::WatchReceiver<std::vector<pemu_base::Addr>>> local =
      ba::watch<std::vector<pemu_base::Addr>>({});
  std::shared_ptr<ScriptedReports> reports = std::make_shared<ScriptedReports>();
  std::shared_ptr<SocketActorMetrics> metrics = std::make_shared<SocketActorMetrics>();
  std::atomic<int> procured{0}, deactivated{0};
  std::optional<SocketActorHandle> actor;

  ActorRig() {
    host->relays = {br_relay("relay-a.test"), br_relay("relay-b.test")};
    host->home = br_relay("relay-b.test");
  }
  ~ActorRig() {
    stop.cancel();
    if (actor) (void)rt->block_on(actor->task.join());
    // The tasks the actor started and does not wait for (a report run's bounded wait, the remote-state actors)
    // may still hold the manual clock: every task ends before the members go.
    rt->shutdown();
  }

  void start() {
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
    SocketActorConfig c;
    c.clock = &clock;
    c.host = host;
    c.monitor = monitor;
    c.port_mapper = PortMappingView{{}, [this] { ++procured; }, [this] { ++deactivated; }, portmap.second};
    c.report = [r = reports](bool v4, bool v6, bool full, ba::CancellationToken) {
      return br_scripted_run(r, v4, v6, full);
    };
    c.local_addrs = local.second;
    c.closing = closing;
    c.metrics = metrics;
    c.re_stun_period = [] { return ba::Duration(20s); };
    actor.emplace(spawn_socket_actor(env, std::move(c)));
  }

  std::size_t report_calls() {
    std::lock_guard g(reports->mu);
    return reports->calls.size();
  }
  bool wait_report_calls(std::size_t n) {
    std::unique_lock l(reports->mu);
    return reports->cv.wait_for(l, 60s, [&] { return reports->calls.size() >= n; });
  }
  ScriptedReports::Call call(std::size_t i) {
    std::lock_guard g(reports->mu);
    return reports->calls.at(i);
  }
  void answer(std::optional<net_report::Report> r) { ASSERT_TRUE(reports->answers.first.try_send(std::move(r))); }
  template <class Pred>
  bool host_until(Pred pred) {
    return br_eventually(host->mu, host->cv, [&] { return pred(*host); });
  }
  std::int64_t now_ns(ba::Duration plus = {}) const {
    return std::chrono::nanoseconds((clock.now() + plus).time_since_epoch()).count();
  }
};

net_report::Report br_report(std::uint8_t last) {
  net_report::Report r;
  r.udp_v6 = true;
  r.global_v4 = pemu_base::SocketAddr::v4_of({203, 0, 113, last}, 41000);
  r.preferred_relay = br_relay("relay-a.test");
  return r;
}

TEST(SocketActorBranches, StartReportsAndTheTimerRestartedByEachReport) {
  ActorRig r;
  r.start();
  // Started: the direct addresses once and a publication; the first re-probe at once (a periodic one).
  ASSERT_TRUE(r.wait_report_calls(1));
  EXPECT_FALSE(r.call(0).full);
  EXPECT_TRUE(r.call(0).v4);
  EXPECT_FALSE(r.call(0).v6);  // the scripted host has no IPv6
  EXPECT_EQ(r.metrics->actor_tick_re_stun.load(), 1u);
  EXPECT_EQ(r.metrics->portmap_attempts.load(), 1u);
  EXPECT_EQ(r.procured.load(), 1);
  // The report: stored, handed to the relay actors with its preferred relay, the direct addresses follow, and
  // the next periodic re-probe is one period after it (not after the tick, a second earlier).
  r.clock.advance(1s);
  r.answer(br_report(7));
  ASSERT_TRUE(r.host_until([](RecordingHost& h) { return !h.relay_changes.empty() && h.direct.size() == 2; }));
  {
    std::lock_guard g(r.host->mu);
    EXPECT_EQ(r.host->relay_changes.back(), br_relay("relay-a.test"));
    EXPECT_EQ(r.host->ipv6_reported, std::optional<bool>(true));
    EXPECT_EQ(debug(r.host->direct), debug({{pemu_base::SocketAddr::v4_of({198, 18, 0, 2}, 5000), DirectAddrKind::Local},
                                            {pemu_base::SocketAddr::v4_of({203, 0, 113, 7}, 41000), DirectAddrKind::Qad}}));
  }
  ASSERT_TRUE(br_poll_until([&] { return r.metrics->next_re_stun_ns.load() == r.now_ns(20s); }));
  EXPECT_EQ(r.actor->net_report.borrow()->reason, UpdateReason::Periodic);

  // Later, a port-mapping change with an address: counted, re-probed; its report restarts the timer from then.
  r.clock.advance(5s);
  r.portmap.first.send_replace(pemu_base::SocketAddr::v4_of({203, 0, 113, 9}, 6000));
  ASSERT_TRUE(r.wait_report_calls(2));
  EXPECT_EQ(r.metrics->portmap_external_address_updated.load(), 1u);
  // A preferred relay outside the map is replaced by the home relay.
  net_report::Report stray = br_report(7);
  stray.preferred_relay = br_relay("elsewhere.test");
  r.answer(stray);
  ASSERT_TRUE(br_poll_until([&] { return r.metrics->next_re_stun_ns.load() == r.now_ns(20s); }));
  {
    std::lock_guard g(r.host->mu);
    EXPECT_EQ(r.host->relay_changes.back(), br_relay("relay-b.test"));
    // The mapped address joins the set first of all.
    ASSERT_FALSE(r.host->direct.empty());
    EXPECT_EQ(r.host->direct.back().typ, DirectAddrKind::Portmapped);
  }
  EXPECT_EQ(r.actor->net_report.borrow()->reason, UpdateReason::PortmapUpdated);

  // The periodic tick comes exactly one period after the last report.
  r.clock.advance(20s - 1ns);
  r.clock.advance(1ns);
  ASSERT_TRUE(r.wait_report_calls(3));
  EXPECT_EQ(r.metrics->actor_tick_re_stun.load(), 2u);

  // A port-mapping change without an address re-probes without the counter (the run is already going: it is
  // wanted, and starts when the running one is done).
  r.portmap.first.send_replace(std::nullopt);
  ASSERT_TRUE(br_poll_until([&] { return r.metrics->actor_tick_portmap_changed.load() == 2; }));
  EXPECT_EQ(r.metrics->portmap_external_address_updated.load(), 1u);
  r.answer(std::nullopt);  // the periodic run gives nothing: the stored report stays
  ASSERT_TRUE(r.wait_report_calls(4));
  EXPECT_EQ(r.actor->net_report.borrow()->reason, UpdateReason::PortmapUpdated);
  r.answer(br_report(8));
  ASSERT_TRUE(br_poll_until([&] { return r.actor->net_report.borrow()->report == br_report(8); }));
}

TEST(SocketActorBranches, TwoReProbesDuringARunKeepTheSecondReasonAndStartAtOnce) {
  ActorRig r;
  r.start();
  ASSERT_TRUE(r.wait_report_calls(1));  // the first periodic run holds the lock
  r.portmap.first.send_replace(pemu_base::SocketAddr::v4_of({203, 0, 113, 9}, 6000));
  ASSERT_TRUE(br_poll_until([&] { return r.metrics->actor_tick_portmap_changed.load() == 1; }));
  netmon::State moved = br_state(true, true);
  moved.interfaces["eth0"].addrs = {{pemu_base::IpAddr::v4_of({198, 18, 0, 5}), 24}};
  r.monitor->set(moved);
  ASSERT_TRUE(r.host_until([](RecordingHost& h) { return h.rebinds == 1 && !h.hints.empty(); }));
  EXPECT_EQ(r.report_calls(), 1u);
  r.answer(br_report(7));
  // The wanted run starts as soon as the first is done (the clock does not move): a full one, for the major
  // change that came second.
  ASSERT_TRUE(r.wait_report_calls(2));
  EXPECT_TRUE(r.call(1).full);
  r.answer(br_report(8));
  ASSERT_TRUE(br_poll_until([&] { return r.actor->net_report.borrow()->reason == UpdateReason::LinkChangeMajor; }));
  EXPECT_EQ(r.report_calls(), 2u);
}

// The sockets for the next rebind are made at the start and after each major change, once its notice is out;
// a minor change rebinds nothing and prepares nothing.
TEST(SocketActorBranches, TheNextRebindIsPreparedAfterEachMajorChangesNotice) {
  ActorRig r;
  r.start();
  ASSERT_TRUE(r.host_until([](RecordingHost& h) { return h.prepared_after.size() == 1; }));
  r.monitor->set(r.monitor->current());  // minor
  ASSERT_TRUE(r.host_until([](RecordingHost& h) { return h.hints.size() == 1; }));
  netmon::State moved = br_state(true, true);
  moved.interfaces["eth0"].addrs = {{pemu_base::IpAddr::v4_of({198, 18, 0, 5}), 24}};
  r.monitor->set(moved);  // major
  ASSERT_TRUE(r.host_until([](RecordingHost& h) { return h.prepared_after.size() == 2; }));
  std::lock_guard g(r.host->mu);
  EXPECT_EQ(r.host->rebinds, 1);
  EXPECT_EQ(r.host->prepared_after, (std::vector<std::size_t>{0, 2}));
}

TEST(SocketActorBranches, LinkChangesMajorAndMinorAndTheDebouncedNotice) {
  pemu::testing::LogCapture logs({"pemu::socket::actor", "pemu::_events::link_change"});
  ActorRig r;
  {
    std::lock_guard g(r.host->mu);
    r.host->empty_map = true;  // re-probes need no report: each one updates the addresses at once
  }
  r.start();
  ASSERT_TRUE(r.host_until([](RecordingHost& h) { return h.relay_changes.size() == 1; }));  // the first re-probe
  // A minor change (an equal state) with a usable network: no rebind, a notice at once.
  EXPECT_EQ(r.metrics->last_network_change_notice_ns.load(), 0);
  r.monitor->set(r.monitor->current());
  ASSERT_TRUE(r.host_until([](RecordingHost& h) { return h.hints.size() == 1; }));
  ASSERT_TRUE(br_poll_until([&] { return r.metrics->network_change_notices.load() == 1; }));
  EXPECT_EQ(r.metrics->last_network_change_notice_ns.load(), r.now_ns());
  {
    std::lock_guard g(r.host->mu);
    EXPECT_EQ(r.host->rebinds, 0);
    EXPECT_EQ(r.host->dns_resets, 0);
    EXPECT_EQ(r.host->relay_changes.size(), 2u);  // re-probed (an empty report to the relay actor)
    EXPECT_EQ(r.host->hints[0].debug(), "Hint { local_addrs: {127.0.0.1, 198.18.0.2} }");
  }
  // The default route goes (major): rebind, relay actors told, resolver reset; no notice while unusable.
  const auto t0 = r.clock.now();
  r.monitor->set(br_state(true, false));
  ASSERT_TRUE(r.host_until([](RecordingHost& h) { return h.rebinds == 1 && h.link_changes == 1 && h.dns_resets == 1; }));
  EXPECT_EQ(r.metrics->actor_link_change.load(), 2u);
  // Another change while pending (minor: same state) is merged; the deadline stays.
  r.monitor->set(br_state(true, false));
  ASSERT_TRUE(br_poll_until([&] { return r.metrics->actor_link_change.load() == 3; }));
  // The attempts: 100, 300, 700, 1500, 2500, 3500, 4500 ms without a usable network, then 5500 ms delivers.
  const std::chrono::milliseconds attempts[] = {100ms, 300ms, 700ms, 1500ms, 2500ms, 3500ms, 4500ms};
  for (std::size_t i = 0; i < std::size(attempts); ++i) {
    const auto at = attempts[i];
    r.clock.advance(t0 + at - r.clock.now());
    const std::size_t retries = i + 1;
    ASSERT_TRUE(br_poll_until([&] { return logs.count("no default route yet, retrying") == retries; })) << at.count();
    std::lock_guard g(r.host->mu);
    EXPECT_EQ(r.host->hints.size(), 1u) << at.count();
  }
  r.clock.advance(t0 + 5500ms - r.clock.now());
  ASSERT_TRUE(r.host_until([](RecordingHost& h) { return h.hints.size() == 2; }));
  // The notice's time is when it went to the remote map, not when the change came.
  ASSERT_TRUE(br_poll_until([&] { return r.metrics->network_change_notices.load() == 2; }));
  EXPECT_EQ(r.metrics->last_network_change_notice_ns.load(),
            std::chrono::nanoseconds((t0 + 5500ms).time_since_epoch()).count());
  EXPECT_EQ(logs.count("no default route yet, retrying"), 7u);
  EXPECT_EQ(logs.count("is_major=true", spdlog::level::debug), 2u);  // the event and "link change detected"

  // A pending major notice is discarded by a change seen with a usable network: that change's notice goes at
  // once.
  // (The actor parks with two timers, the re-probe and the notice, once a notice is pending.)
  r.monitor->set(br_state(false, false));
  ASSERT_TRUE(r.host_until([](RecordingHost& h) { return h.rebinds == 2; }));
  r.clock.wait_for_sleepers(2);
  r.monitor->set(br_state(false, true));  // an interface missing still: major, but no IPv4 -> not usable
  ASSERT_TRUE(r.host_until([](RecordingHost& h) { return h.rebinds == 3; }));
  r.clock.wait_for_sleepers(2);
  netmon::State usable = br_state(true, true);
  r.monitor->set(usable);
  ASSERT_TRUE(r.host_until([](RecordingHost& h) { return h.hints.size() >= 3; }))
      << r.host->hints.size() << " hints, " << r.host->rebinds << " rebinds";
  {
    std::lock_guard g(r.host->mu);
    EXPECT_EQ(r.host->hints.size(), 3u);
    EXPECT_EQ(r.host->rebinds, 4);
  }
  r.clock.advance(10s);
  // Nothing more comes from the discarded notice: a local-address change round-trips first.
  const int before = [&] {
    std::lock_guard g(r.host->mu);
    return r.host->publishes;
  }();
  r.local.first.send_replace({pemu_base::SocketAddr::v4_of({198, 18, 0, 2}, 5000)});
  ASSERT_TRUE(r.host_until([&](RecordingHost& h) { return h.publishes == before + 1; }));
  EXPECT_EQ(r.metrics->network_change_notices.load(), 3u);
  std::lock_guard g(r.host->mu);
  EXPECT_EQ(r.host->hints.size(), 3u);
}

TEST(SocketActorBranches, ClosedSourcesAreDisabledAndCostNoPasses) {
  ActorRig r;
  {
    std::lock_guard g(r.host->mu);
    r.host->empty_map = true;
  }
  r.start();
  ASSERT_TRUE(r.host_until([](RecordingHost& h) { return h.relay_changes.size() == 1; }));
  // An empty local-address list publishes nothing; a non-empty one publishes once.
  const int published = [&] {
    std::lock_guard g(r.host->mu);
    return r.host->publishes;
  }();
  r.local.first.send_replace({});
  r.local.first.send_replace({pemu_base::SocketAddr::v4_of({198, 18, 0, 2}, 5000)});
  ASSERT_TRUE(r.host_until([&](RecordingHost& h) { return h.publishes == published + 1; }));
  // The monitor, the port mapper and the local addresses go away.
  r.monitor->close();
  r.portmap.first.reset();
  r.local.first.reset();
  ASSERT_TRUE(br_poll_until([&] { return r.metrics->actor_tick_other.load() == 3; }));
  // One message costs one pass: a closed source that stayed enabled would complete on every pass.
  const auto passes = r.metrics->actor_tick_main.load();
  auto [tx, rx] = ba::oneshot<rm::ResolveResult>();
  std::array<std::uint8_t, 32> key{};
  key[0] = 9;
  ASSERT_TRUE(r.rt->block_on(r.actor->inbox.send(
                                  ResolveRemoteMsg{pemu_base::SecretKey::from_bytes(key).public_key(),
                                                   {pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, 9)}, std::move(tx)}))
                  .has_value());
  EXPECT_TRUE(r.rt->block_on(rx.recv()).has_value());
  ASSERT_TRUE(br_poll_until([&] { return r.metrics->actor_tick_main.load() >= passes + 1; }));
  EXPECT_LE(r.metrics->actor_tick_main.load(), passes + 2);  // the message, and the ended remote actor at most
  EXPECT_EQ(r.metrics->actor_tick_other.load(), 3u);
}

TEST(SocketActorReportRun, TheLockIsFreeBeforeTheRunSaysItIsDone) {
  auto rt = ba::testing::make_runtime(1);
  ba::ManualClock clock;
  auto lock = std::make_shared<detail::ReportLock>();
  ASSERT_TRUE(lock->try_lock());
  auto [cell_tx, cell_rx] = ba::watch(NetReportValue{});
  auto cell = std::make_shared<ba::WatchSender<NetReportValue>>(std::move(cell_tx));
  // The actor is busy: its update-done queue is full, so the run waits to say it is done.
  auto [done_tx, done_rx] = ba::channel<std::monostate>(1);
  ASSERT_TRUE(done_tx.try_send(std::monostate{}));
  ReportRunner runner = [](bool, bool, bool, ba::CancellationToken) -> asio::awaitable<std::optional<net_report::Report>> {
    return [](net_report::Report r) -> asio::awaitable<std::optional<net_report::Report>> { co_return r; }(br_report(3));
  };
  auto task = rt->handle().spawn(detail::report_task(runner, &clock, ba::CancellationToken(), lock, cell, done_tx,
                                                     UpdateReason::LinkChangeMajor, true, false));
  ASSERT_TRUE(br_poll_until([&] { return cell_rx.borrow()->report.has_value(); }));
  EXPECT_EQ(cell_rx.borrow()->reason, UpdateReason::LinkChangeMajor);
  // A try_run now must find the lock free, although the done notice is still on its way.
  EXPECT_TRUE(br_poll_until([&] { return !lock->held.load(); }));
  EXPECT_TRUE(done_rx.try_recv().has_value());
  (void)rt->block_on(task.join());
  EXPECT_TRUE(done_rx.try_recv().has_value());
}

}  // namespace
}  // namespace pemu::socket
