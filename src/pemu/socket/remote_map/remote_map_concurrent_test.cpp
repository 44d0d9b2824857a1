// The remote map and its actors on a manual clock: one actor per remote, idle ends and restarts, a crashed actor
// restarted with what was left in its inbox, waiting sends, network-change offers, the datagram fan-out bounds,
// the connection check and resolve requests.
#include "pemu/socket/remote_map/remote_map.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/async/testing/async_test_util.hpp"
#include "base/testing/log_capture.hpp"

namespace pemu::socket::remote_map {
namespace {

using namespace std::chrono_literals;
namespace ba = base::async;
using pemu_base::FourTuple;
using pemu_base::SocketAddr;

pemu_base::EndpointId rm_id(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  b[0] = n;
  b[1] = 0x5a;
  return pemu_base::SecretKey::from_bytes(b).public_key();
}
SocketAddr rm_ip(std::uint8_t n) { return SocketAddr::v4_of({10, 1, 0, n}, 5000); }

struct RmConn final : RemoteConnection {
  ConnId id = 1;
  std::optional<FourTuple> path0;
  std::chrono::nanoseconds rtt{0};
  std::mutex mu;
  std::move_only_function<void(std::string, FinalPathStats)> closed;
  // Each hole-punching trigger on a client connection reads the peer's candidates first.
  mutable std::atomic<int> holepunches{0};
  ConnId stable_id() const override { return id; }
  bool client_side() const override { return true; }
  std::optional<FourTuple> initial_path() const override { return path0; }
  bool ping_path(PathId) override { return true; }
  void on_closed(std::move_only_function<void(std::string, FinalPathStats)> f) override {
    std::lock_guard l(mu);
    closed = std::move(f);
  }
  std::optional<PathStats> path_stats(PathId id) const override {
    if (id != 0) return std::nullopt;
    return PathStats{rtt, 0, 0};
  }
  std::expected<std::vector<SocketAddr>, NatTraversalError> remote_nat_candidates() const override {
    holepunches.fetch_add(1);
    return std::unexpected(NatTraversalError::NotNegotiated);
  }
};

// Records every send; a held sink never completes until released.
struct RmSink final : DatagramSink {
  std::atomic<int> sends{0};
  bool hold = false;
  ba::Notify release;
  asio::awaitable<std::expected<void, std::string>> send(FourTuple, std::shared_ptr<const OwnedTransmit>) override {
    sends.fetch_add(1);
    if (hold) {
      auto n = release.notified();
      co_await std::move(n);
    }
    co_return std::expected<void, std::string>{};
  }
};

struct RmLookup final : RemoteLookup {
  std::atomic<int> started{0};
  std::mutex mu;
  std::vector<ba::Sender<LookupEvent>> senders;
  ba::Receiver<LookupEvent> resolve(const pemu_base::EndpointId&) override {
    auto [tx, rx] = ba::channel<LookupEvent>(4);
    std::lock_guard l(mu);
    senders.push_back(std::move(tx));
    started.fetch_add(1);
    return std::move(rx);
  }
};

// A gate the actor's message hook can park on (a runtime worker blocks; the test's runtime has four).
struct RmGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  bool parked = false;
  std::size_t passes = 0;  // calls of pass() that went through
  void close() {
    std::lock_guard l(mu);
    open = false;
    parked = false;
  }
  void pass() {
    std::unique_lock l(mu);
    parked = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    ++passes;
  }
  std::size_t passed() {
    std::lock_guard l(mu);
    return passes;
  }
  void wait_parked() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return parked; });
  }
  void let_go() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

struct RmFixture : ::testing::Test {
  std::unique_ptr<ba::Runtime> rt = ba::testing::make_runtime();
  ba::ManualClock clock;
  std::pair<ba::WatchSender<DirectAddrs>, ba::WatchReceiver<DirectAddrs>> direct = ba::watch<DirectAddrs>({});
  std::shared_ptr<RmLookup> lookup = std::make_shared<RmLookup>();
  std::shared_ptr<PathMetrics> metrics = std::make_shared<PathMetrics>();
  ba::CancellationToken shutdown;
  std::mutex seen_mu;
  std::vector<std::string> seen;  // messages as the actors met them
  RmGate gate;
  std::function<void(const RemoteStateMessage&)> extra;
  // A test's log capture: it goes after the actors have stopped, since a logger's sinks must not change while an
  // actor logs through them.
  std::optional<base::testing::LogCapture> logs_;

  ~RmFixture() override {
    shutdown.cancel();
    gate.let_go();
    rt.reset();  // the actors stop before the clock they sleep on (and the log capture) goes
  }

  base::testing::LogCapture& capture(std::vector<std::string> targets) { return logs_.emplace(std::move(targets)); }

  ActorEnv env() {
    ActorEnv e{.clock = &clock,
               .rt = rt->handle(),
               .metrics = metrics,
               .lookup = lookup,
               .selector = std::make_shared<const pemu_base::BiasedRttPathSelector>(
                   pemu_base::BiasedRttPathSelector::make_default()),
               .local_direct_addrs = direct.second,
               .mapped_addrs = pemu_base::MappedAddrs(),
               .shutdown = shutdown.child_token(),
               .before_message = {}};
    e.before_message = [this](const RemoteStateMessage& m) {
      {
        std::lock_guard l(seen_mu);
        seen.push_back(debug_string(m));
      }
      gate.pass();
      if (extra) extra(m);
    };
    return e;
  }
  std::vector<std::string> seen_now() {
    std::lock_guard l(seen_mu);
    return seen;
  }
  static RemoteStateMessage add_conn(ConnId id, std::weak_ptr<RemoteConnection> c = {}) {
    auto [tx, rx] = ba::oneshot<PathStateReceiver>();
    return AddConnection{std::move(c), id, std::move(tx)};
  }
  static RemoteStateMessage resolve(std::vector<pemu_base::TransportAddr> addrs, ba::OneshotReceiver<ResolveResult>* rx) {
    auto [tx, r] = ba::oneshot<ResolveResult>();
    *rx = std::move(r);
    return ResolveRemote{std::move(addrs), std::move(tx)};
  }
  void send(RemoteMap& map, const pemu_base::EndpointId& id, RemoteStateMessage m) {
    rt->block_on(map.send_to_actor(id, std::move(m)));
  }
  template <class Pred>
  void spin_until(Pred p) {
    while (!p()) std::this_thread::yield();
  }
};

TEST_F(RmFixture, OneActorForTwoQuickMessagesAndRemovalAfterAnEmptyEnd) {
  RemoteMap map(env());
  ba::OneshotReceiver<ResolveResult> r1, r2;
  send(map, rm_id(1), resolve({rm_ip(1)}, &r1));
  send(map, rm_id(1), resolve({}, &r2));
  EXPECT_EQ(map.actor_count(), 1u);
  EXPECT_EQ(map.running_tasks(), 1u);
  EXPECT_TRUE(rt->block_on(r1.recv()).value().has_value());
  EXPECT_TRUE(rt->block_on(r2.recv()).value().has_value());  // addresses known: answered at once
  EXPECT_TRUE(map.mapped_addrs().endpoint_addrs.find(rm_id(1)).has_value());
  // Idle for 60 s: the actor ends with nothing left and is removed.
  clock.wait_for_sleepers(1);
  clock.advance(kIdleTimeout);
  ActorEnd end = rt->block_on(map.next_ended());
  EXPECT_EQ(end.id, rm_id(1));
  EXPECT_TRUE(end.leftovers.empty());
  EXPECT_FALSE(end.panicked);
  EXPECT_TRUE(map.remove_or_restart_actor(std::move(end)));
  EXPECT_EQ(map.actor_count(), 0u);
  EXPECT_FALSE(map.reader().get(rm_id(1)).has_value());
  send(map, rm_id(1), NetworkChange{false});  // a fresh actor
  EXPECT_EQ(map.actor_count(), 1u);
}

TEST_F(RmFixture, IdleEndAtSixtySecondsNeverWithAConnection) {
  RemoteMap map(env());
  send(map, rm_id(2), NetworkChange{false});
  auto conn = std::make_shared<RmConn>();
  send(map, rm_id(3), add_conn(9, conn));
  auto idle = *map.reader().get(rm_id(2));
  auto connected = *map.reader().get(rm_id(3));
  clock.wait_for_sleepers(2);
  clock.advance(kIdleTimeout - 1ns);
  clock.wait_for_sleepers(2);
  EXPECT_FALSE(idle.is_closed());
  clock.advance(1ns);
  ActorEnd end = rt->block_on(map.next_ended());
  EXPECT_EQ(end.id, rm_id(2));
  EXPECT_TRUE(idle.is_closed());
  clock.advance(10 * kIdleTimeout);
  clock.wait_for_sleepers(1);
  EXPECT_FALSE(connected.is_closed());  // a connection keeps it
}

// A crash inside an actor stays inside it: logged, the actor restarted with what its inbox still held, in order,
// and a message that came meanwhile handled after them.
TEST_F(RmFixture, CrashedActorRestartsWithItsLeftoversThenTheNewMessage) {
  auto& logs = capture({"pemu::socket::remote_map::remote_state", "pemu::socket::remote_map"});
  extra = [](const RemoteStateMessage& m) {
    if (auto* a = std::get_if<AddConnection>(&m); a && a->id == 100) throw std::runtime_error("boom");
  };
  RemoteMap map(env());
  gate.close();
  send(map, rm_id(4), add_conn(100));
  gate.wait_parked();
  auto inbox = *map.reader().get(rm_id(4));
  for (ConnId i = 1; i <= 3; ++i) ASSERT_TRUE(inbox.try_send(add_conn(i)).has_value());
  gate.let_go();
  spin_until([&] { return inbox.is_closed(); });
  send(map, rm_id(4), add_conn(4));  // finds the actor ending: waits for it and restarts it
  EXPECT_EQ(logs.count("RemoteStateActor panicked.", spdlog::level::err), 1u);
  EXPECT_EQ(logs.count("restarting terminated RemoteStateActor"), 1u);
  spin_until([&] { return seen_now().size() == 5; });
  EXPECT_EQ(seen_now(), (std::vector<std::string>{"AddConnection(100)", "AddConnection(1)", "AddConnection(2)",
                                                  "AddConnection(3)", "AddConnection(4)"}));
  EXPECT_EQ(map.actor_count(), 1u);
  EXPECT_FALSE(map.reader().get(rm_id(4))->is_closed());
}

TEST_F(RmFixture, SixteenQueuedMessagesHoldSendToActorAndNetworkChangesSkipOnlyAFullInbox) {
  // Two actors park their worker threads at the gate below, and a task placed on one of those workers would not
  // run until the gate opens: with eight workers, the tasks this test waits for go to idle ones (a new task goes
  // to a worker with the fewest live tasks).
  rt = ba::testing::make_runtime(8);
  RemoteMap map(env());
  send(map, rm_id(6), NetworkChange{false});  // an actor that is not blocked
  // Through the gate before it closes: an actor still on its way through would park there, and the offer below
  // would wait behind it.
  spin_until([&] { return gate.passed() == 1; });
  gate.close();
  send(map, rm_id(5), NetworkChange{true});
  gate.wait_parked();
  auto inbox = *map.reader().get(rm_id(5));
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(inbox.try_send(NetworkChange{false}).has_value());
  map.on_network_change(true);  // full for 5, delivered to 6
  EXPECT_EQ(inbox.size(), 16u);
  spin_until([&] { return seen_now().size() == 3; });  // 6 took the offer while 5 is held
  EXPECT_EQ(seen_now()[2], "NetworkChange { is_major: true }");
  std::atomic<bool> held_started{false};
  auto held_send = [&]() -> asio::awaitable<void> {  // outlives its coroutine
    held_started.store(true);
    co_await map.send_to_actor(rm_id(5), NetworkChange{true});
  };
  auto held = rt->spawn(held_send());
  spin_until([&] { return held_started.load(); });
  rt->block_on(ba::testing::yield_now());
  EXPECT_FALSE(held.is_finished());
  gate.let_go();
  rt->block_on(held.join());
  spin_until([&] { return seen_now().size() == 20; });  // 6's two, 5's first, 16 queued, the held one
  const auto s = seen_now();
  EXPECT_EQ(std::count(s.begin(), s.end(), "NetworkChange { is_major: true }"), 3);
  EXPECT_EQ(s.back(), "NetworkChange { is_major: true }");  // the held message came after the 16
}

TEST_F(RmFixture, SeventeenthDatagramDroppedAndHungSendAbandonedAtThreeSeconds) {
  auto& logs = capture({"pemu::socket::remote_map::remote_state"});
  RemoteMap map(env());
  auto sink = std::make_shared<RmSink>();
  sink->hold = true;
  // No address yet: dropped with the warning, and no lookup is started by sending.
  send(map, rm_id(7), SendDatagram{sink, {}});
  ba::OneshotReceiver<ResolveResult> r;
  send(map, rm_id(7), resolve({rm_ip(1)}, &r));
  for (int i = 0; i < 17; ++i) send(map, rm_id(7), SendDatagram{sink, {{1, 2, 3}, std::nullopt}});
  clock.wait_for_sleepers(1 + 16);  // the actor and 16 send deadlines
  spin_until([&] { return seen_now().size() == 19; });
  spin_until([&] { return logs.count("dropping datagram: send task limit reached") == 1; });
  EXPECT_EQ(logs.count("Cannot send datagrams: No paths to remote endpoint known", spdlog::level::warn), 1u);
  spin_until([&] { return sink->sends.load() == 16; });
  clock.advance(kSendTimeout - 1ns);
  EXPECT_EQ(logs.count("Datagram send timed out"), 0u);
  clock.advance(1ns);
  spin_until([&] { return logs.count("Datagram send timed out") == 16; });
  EXPECT_EQ(lookup->started.load(), 1);  // from the resolve, not from sending
}

TEST_F(RmFixture, ResolveAnsweredByLookupEndWithNoResultsAndNoSecondLookup) {
  RemoteMap map(env());
  ba::OneshotReceiver<ResolveResult> r1, r2;
  send(map, rm_id(8), resolve({}, &r1));
  send(map, rm_id(8), resolve({}, &r2));
  spin_until([&] { return seen_now().size() == 2; });
  EXPECT_EQ(lookup->started.load(), 1);
  {
    std::lock_guard l(lookup->mu);
    lookup->senders.clear();  // the lookup ends having found nothing
  }
  for (auto* r : {&r1, &r2}) {
    auto got = rt->block_on(r->recv());
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().kind(), address_lookup::AddressLookupFailed::Kind::NoResults);
  }
  // A lookup that finds something answers with success.
  ba::OneshotReceiver<ResolveResult> r3;
  send(map, rm_id(8), resolve({}, &r3));
  spin_until([&] { return lookup->started.load() == 2; });
  {
    std::lock_guard l(lookup->mu);
    ASSERT_TRUE(lookup->senders.back().try_send(LookupAddrs{{rm_ip(9)}, "dns", rm_id(8)}).has_value());
  }
  EXPECT_TRUE(rt->block_on(r3.recv()).value().has_value());
}

TEST_F(RmFixture, ConnectionCheckAtTenMillisecondsIsGoodAboveIsNot) {
  struct Case {
    std::string name;
    std::optional<FourTuple> path0;
    std::chrono::nanoseconds rtt;
    std::size_t want_complaints;
  };
  const Case cases[] = {
      {"exactly 10 ms", FourTuple::Ip{rm_ip(1), std::nullopt}, 10ms, 0},
      {"10.000001 ms", FourTuple::Ip{rm_ip(1), std::nullopt}, 10ms + 1ns, 1},
      {"only a relay path", FourTuple::Relay{*pemu_base::RelayUrl::parse("https://r.test/"), rm_id(1)}, 1ms, 1},
  };
  std::uint8_t n = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture logs({"pemu::socket::remote_map::remote_state"});
    ba::JoinSet<ActorEnd> tasks(rt->handle());
    auto conn = std::make_shared<RmConn>();
    conn->path0 = c.path0;
    conn->rtt = c.rtt;
    std::vector<RemoteStateMessage> initial;
    initial.push_back(add_conn(1, conn));
    auto inbox = start_remote_state_actor(rm_id(n), std::move(initial), tasks, env());
    clock.wait_for_sleepers(1);  // the connection added, the first check done at once, asleep
    EXPECT_EQ(logs.count("connections are not good enough, triggering holepunching"), c.want_complaints);
    EXPECT_EQ(conn->holepunches.load(), 1 + static_cast<int>(c.want_complaints));
    clock.advance(kCheckPeriod - 1ns);
    clock.wait_for_sleepers(1);
    EXPECT_EQ(logs.count("connections are not good enough"), c.want_complaints);
    clock.advance(1ns);
    spin_until([&] { return logs.count("connections are not good enough") == 2 * c.want_complaints; });
    inbox.reset();
    rt->block_on(tasks.join_next());
    ++n;
  }
}

// A connection whose second path the test brings up; it notes when the actor first looks that path up.
struct OrderConn final : RemoteConnection {
  std::function<void(std::string)> note;
  mutable std::atomic<bool> looked_up{false};
  std::mutex mu;
  std::move_only_function<void(ConnPathEvent)> event;
  ConnId stable_id() const override { return 3; }
  bool client_side() const override { return true; }
  std::optional<FourTuple> initial_path() const override { return FourTuple::Ip{rm_ip(1), std::nullopt}; }
  std::optional<FourTuple> path(PathId id) const override {
    if (id == 0) return initial_path();
    if (!looked_up.exchange(true)) note("path event");
    return FourTuple::Ip{rm_ip(2), std::nullopt};
  }
  bool ping_path(PathId) override { return true; }
  void on_closed(std::move_only_function<void(std::string, FinalPathStats)>) override {}
  void on_path_event(std::move_only_function<void(ConnPathEvent)> e) override {
    std::lock_guard l(mu);
    event = std::move(e);
  }
  // Hole punching starts by reading the peer's candidates: the timer's work.
  std::expected<std::vector<SocketAddr>, NatTraversalError> remote_nat_candidates() const override {
    note("timer");
    return std::unexpected(NatTraversalError::NotNegotiated);
  }
  bool subscribed() {
    std::lock_guard l(mu);
    return static_cast<bool>(event);
  }
  void bring_up(PathId id) {
    std::lock_guard l(mu);
    event(ConnPathEvent{ConnPathEvent::Kind::Established, id, {}});
  }
  std::optional<PathStats> path_stats(PathId) const override { return PathStats{20ms, 0, 0}; }  // never good
};

TEST_F(RmFixture, InboxBeforePathEventsBeforeTimers) {
  std::mutex mu;
  std::vector<std::string> order;
  bool noting = false;
  auto note = [&](std::string what) {
    std::lock_guard l(mu);
    if (noting) order.push_back(std::move(what));
  };
  auto conn = std::make_shared<OrderConn>();
  conn->note = note;
  extra = [&](const RemoteStateMessage&) { note("inbox"); };
  RemoteMap map(env());
  send(map, rm_id(7), add_conn(3, conn));
  spin_until([&] { return conn->subscribed(); });
  clock.wait_for_sleepers(1);  // the connection added, the first check done, asleep until the next
  {
    std::lock_guard l(mu);
    noting = true;
  }
  // The actor parks in its next message; meanwhile a path comes up, a second message waits and the check is due.
  gate.close();
  send(map, rm_id(7), NetworkChange{false});
  gate.wait_parked();
  conn->bring_up(1);
  send(map, rm_id(7), NetworkChange{false});
  clock.advance(kCheckPeriod);
  gate.let_go();
  spin_until([&] {
    std::lock_guard l(mu);
    return order.size() >= 4;
  });
  std::lock_guard l(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"inbox", "inbox", "path event", "timer"}));
}

}  // namespace
}  // namespace pemu::socket::remote_map

namespace pemu::socket::remote_map {
namespace {

TEST_F(RmFixture, AThousandIdleRemotesAreFreedAfterSixtySeconds) {
  RemoteMap map(env());
  constexpr int kRemotes = 1000;
  std::vector<pemu_base::EndpointId> ids;
  for (int i = 0; i < kRemotes; ++i) {
    std::array<std::uint8_t, 32> b{};
    b[0] = static_cast<std::uint8_t>(i);
    b[1] = static_cast<std::uint8_t>(i >> 8);
    b[2] = 0xee;
    ids.push_back(pemu_base::SecretKey::from_bytes(b).public_key());
    send(map, ids.back(), NetworkChange{false});
  }
  EXPECT_EQ(map.actor_count(), static_cast<std::size_t>(kRemotes));
  clock.wait_for_sleepers(kRemotes);
  clock.advance(kIdleTimeout);
  for (int i = 0; i < kRemotes; ++i) EXPECT_TRUE(map.remove_or_restart_actor(rt->block_on(map.next_ended())));
  EXPECT_EQ(map.actor_count(), 0u);
  EXPECT_EQ(map.running_tasks(), 0u);
  for (const auto& id : ids) EXPECT_FALSE(map.reader().get(id).has_value());
}

}  // namespace
}  // namespace pemu::socket::remote_map

namespace pemu::socket::remote_map {
namespace {

// The datagram path reads the inbox map and offers to the inboxes from many threads while the owner starts,
// reaps and restarts actors.
TEST_F(RmFixture, ManySendersReadTheInboxMapWhileActorsComeAndGo) {
  RemoteMap map(env());
  constexpr int kIds = 40;
  std::vector<pemu_base::EndpointId> ids;
  for (int i = 0; i < kIds; ++i) ids.push_back(rm_id(static_cast<std::uint8_t>(100 + i)));
  auto reader = map.reader();
  std::atomic<bool> done{false}, offer{true};
  std::atomic<std::uint64_t> offered{0}, looked{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (std::size_t i = static_cast<std::size_t>(t); !done.load(); ++i) {
        auto inbox = reader.get(ids[i % ids.size()]);
        looked.fetch_add(1);
        if (inbox && offer.load() && inbox->try_send(NetworkChange{false})) offered.fetch_add(1);
      }
    });
  for (int round = 0; round < 3; ++round) {
    offer.store(true);
    for (const auto& id : ids) send(map, id, NetworkChange{true});
    spin_until([&] { return offered.load() > static_cast<std::uint64_t>(round + 1) * 50; });
    offer.store(false);  // from here on the senders only look, while actors end and are removed
    while (map.actor_count() > 0) {
      auto reap = [&]() -> asio::awaitable<ActorEnd> { co_return co_await map.next_ended(); };
      auto h = rt->spawn(reap());
      while (!h.is_finished()) {
        clock.advance(kIdleTimeout);
        std::this_thread::yield();
      }
      map.remove_or_restart_actor(std::move(*rt->block_on(h.join())));
    }
  }
  done.store(true);
  for (auto& s : senders) s.join();
  EXPECT_GT(looked.load(), 0u);
  EXPECT_EQ(map.actor_count(), 0u);
  for (const auto& id : ids) EXPECT_FALSE(reader.get(id).has_value());
}

}  // namespace
}  // namespace pemu::socket::remote_map

namespace pemu::socket::remote_map {
namespace {

// A client connection whose openings are refused for lack of room until the test makes room.
struct RoomConn final : RemoteConnection {
  std::mutex mu;
  std::vector<FourTuple> asked;
  bool full = true;
  ConnId stable_id() const override { return 5; }
  bool client_side() const override { return true; }
  std::optional<FourTuple> initial_path() const override { return FourTuple::Ip{rm_ip(1), std::nullopt}; }
  bool ping_path(PathId) override { return true; }
  void on_closed(std::move_only_function<void(std::string, FinalPathStats)>) override {}
  std::optional<PathStats> path_stats(PathId) const override { return PathStats{5ms, 0, 0}; }
  std::expected<PathId, OpenPathError> open_path(const FourTuple& p, QuicPathStatus) override {
    std::lock_guard l(mu);
    asked.push_back(p);
    if (full) return std::unexpected(OpenPathError::MaxPathIdReached);
    return static_cast<PathId>(asked.size());
  }
  std::size_t asks() {
    std::lock_guard l(mu);
    return asked.size();
  }
};

// The run loop retries the refused opening once, 333 ms after the refusal, and not before.
TEST_F(RmFixture, RefusedOpeningOnANewConnectionIsRetriedByTheRunLoopAfter333Ms) {
  auto& logs = capture({"pemu::socket::remote_map::remote_state"});
  RemoteMap map(env());
  ba::OneshotReceiver<ResolveResult> r;
  send(map, rm_id(30), resolve({rm_ip(1), rm_ip(2)}, &r));
  auto conn = std::make_shared<RoomConn>();
  send(map, rm_id(30), add_conn(5, conn));
  spin_until([&] { return conn->asks() == 1; });  // rm_ip(2): refused and queued
  clock.wait_for_sleepers(1);
  EXPECT_EQ(logs.count("scheduling open_path open_4tuple=Ip(10.1.0.2:5000) ret=MaxPathIdReached"), 1u);
  {
    std::lock_guard l(conn->mu);
    conn->full = false;
  }
  clock.advance(332ms);
  clock.wait_for_sleepers(1);
  EXPECT_EQ(conn->asks(), 1u);
  clock.advance(1ms);
  spin_until([&] { return conn->asks() == 2; });
  spin_until([&] { return logs.count("opening new path conn_id=5 path_id=2") == 1; });
  EXPECT_EQ(logs.count("triggering scheduled path_open"), 1u);
  std::lock_guard l(conn->mu);
  EXPECT_EQ(conn->asked[1], FourTuple(FourTuple::Ip{rm_ip(2), std::nullopt}));
}

}  // namespace
}  // namespace pemu::socket::remote_map

namespace pemu::socket::remote_map {
namespace {

// A client connection on two direct paths whose events the test raises; it records the paths the actor closes.
struct TwoPathConn final : RemoteConnection {
  mutable std::mutex mu;
  std::move_only_function<void(ConnPathEvent)> event;
  std::map<PathId, std::chrono::nanoseconds> rtts{{0, 20ms}};
  std::vector<PathId> closed;
  std::move_only_function<void(std::string, FinalPathStats)> on_close;
  ConnId stable_id() const override { return 8; }
  bool client_side() const override { return true; }
  std::optional<FourTuple> initial_path() const override { return FourTuple::Ip{rm_ip(1), std::nullopt}; }
  std::optional<FourTuple> path(PathId id) const override {
    if (id == 0) return initial_path();
    if (id == 1) return FourTuple::Ip{rm_ip(2), std::nullopt};
    return std::nullopt;
  }
  bool ping_path(PathId) override { return true; }
  void on_closed(std::move_only_function<void(std::string, FinalPathStats)> f) override {
    std::lock_guard l(mu);
    on_close = std::move(f);
  }
  void on_path_event(std::move_only_function<void(ConnPathEvent)> e) override {
    std::lock_guard l(mu);
    event = std::move(e);
  }
  std::optional<PathStats> path_stats(PathId id) const override {
    std::lock_guard l(mu);
    auto it = rtts.find(id);
    if (it == rtts.end()) return std::nullopt;
    return PathStats{it->second, 0, 0};
  }
  std::expected<void, ClosePathError> close_path(PathId id) override {
    std::lock_guard l(mu);
    closed.push_back(id);
    return {};
  }
  std::expected<QuicPathStatus, std::string> set_path_status(PathId, QuicPathStatus s) override { return s; }
  void raise(ConnPathEvent e) {
    std::lock_guard l(mu);
    event(std::move(e));
  }
  bool subscribed() {
    std::lock_guard l(mu);
    return static_cast<bool>(event);
  }
};

// Through the run loop: a second path 5 ms better is selected, the watcher handed to the registrant sees it, and
// the old direct path is closed; a flood of events beyond the queue is reported as missed.
TEST_F(RmFixture, PathEventsReachTheSelectionAndTheRegistrantsWatcherAndAFloodIsReported) {
  auto& logs = capture({"pemu::socket::remote_map::remote_state", "pemu::_events::path::selected"});
  RemoteMap map(env());
  auto conn = std::make_shared<TwoPathConn>();
  auto [tx, rx] = ba::oneshot<PathStateReceiver>();
  send(map, rm_id(40), AddConnection{conn, 8, std::move(tx)});
  auto watcher = rt->block_on(rx.recv());
  ASSERT_TRUE(watcher.has_value());
  EXPECT_EQ(watcher->snapshot().selected, std::optional<PathId>(0));
  {
    std::lock_guard l(conn->mu);
    conn->rtts[1] = 15ms;
  }
  conn->raise(ConnPathEvent{ConnPathEvent::Kind::Established, 1});
  spin_until([&] { return watcher->snapshot().selected == std::optional<PathId>(1); });
  spin_until([&] {
    std::lock_guard l(conn->mu);
    return conn->closed == std::vector<PathId>{0};
  });
  EXPECT_EQ(logs.count("network_path=Ip(10.1.0.2:5000) prev_network_path=Ip(10.1.0.1:5000)"), 1u);

  // The actor parks in a message while more events come than its queue holds.
  gate.close();
  send(map, rm_id(40), NetworkChange{false});
  gate.wait_parked();
  for (std::size_t i = 0; i <= kPathEventQueue; ++i) conn->raise(ConnPathEvent{ConnPathEvent::Kind::Discarded, 5});
  gate.let_go();
  spin_until([&] { return logs.count("path discarded id=5") == kPathEventQueue; });
  EXPECT_EQ(logs.count("missed a PathEvent, RemoteStateActor lagging", spdlog::level::warn), 1u);
  EXPECT_EQ(watcher->snapshot().selected, std::optional<PathId>(1));  // discarded events change nothing

  // The connection closes, its own statistics already gone: the watcher takes the close's, and is closed.
  std::move_only_function<void(std::string, FinalPathStats)> close;
  {
    std::lock_guard l(conn->mu);
    conn->rtts.clear();
    close = std::move(conn->on_close);
  }
  ASSERT_TRUE(close);
  close("gone", FinalPathStats{{0, PathStats{20ms, 1, 0}}, {1, PathStats{15ms, 2, 0}}});
  spin_until([&] { return watcher->snapshot().closed; });
  EXPECT_EQ(logs.count("missing path stats"), 0u);
}

}  // namespace
}  // namespace pemu::socket::remote_map

namespace pemu::socket::remote_map {
namespace {

// A client connection that punches: the test sets the peer's candidates and raises candidate updates; rounds fail
// with "not enough addresses" while the peer advertises nothing.
struct PunchConn final : RemoteConnection {
  mutable std::mutex mu;
  std::vector<SocketAddr> remote;
  std::vector<SocketAddr> local;
  int rounds = 0;
  std::move_only_function<void()> update;
  ConnId stable_id() const override { return 6; }
  bool client_side() const override { return true; }
  std::optional<FourTuple> initial_path() const override { return FourTuple::Ip{rm_ip(1), std::nullopt}; }
  bool ping_path(PathId) override { return true; }
  void on_closed(std::move_only_function<void(std::string, FinalPathStats)>) override {}
  std::optional<PathStats> path_stats(PathId) const override { return PathStats{1ms, 0, 0}; }  // good: no checks
  std::expected<std::vector<SocketAddr>, NatTraversalError> remote_nat_candidates() const override {
    std::lock_guard l(mu);
    return remote;
  }
  std::expected<std::vector<SocketAddr>, NatTraversalError> local_nat_candidates() const override {
    std::lock_guard l(mu);
    return local;
  }
  std::expected<void, NatTraversalError> add_local_nat_candidate(const SocketAddr& a) override {
    std::lock_guard l(mu);
    local.push_back(a);
    return {};
  }
  std::expected<void, NatTraversalError> remove_local_nat_candidate(const SocketAddr& a) override {
    std::lock_guard l(mu);
    std::erase(local, a);
    return {};
  }
  std::expected<std::vector<SocketAddr>, NatTraversalError> initiate_nat_traversal() override {
    std::lock_guard l(mu);
    ++rounds;
    if (remote.empty()) return std::unexpected(NatTraversalError::NotEnoughAddresses);
    return remote;
  }
  void on_nat_traversal_update(std::move_only_function<void()> u) override {
    std::lock_guard l(mu);
    update = std::move(u);
  }
  int rounds_now() const {
    std::lock_guard l(mu);
    return rounds;
  }
  bool subscribed() const {
    std::lock_guard l(mu);
    return static_cast<bool>(update);
  }
  void advertise(std::vector<SocketAddr> addrs) {
    std::lock_guard l(mu);
    remote = std::move(addrs);
    update();
  }
  std::vector<SocketAddr> local_now() const {
    std::lock_guard l(mu);
    return local;
  }
};

// Through the run loop: a failed round is retried by the schedule (100 ms, then 200 ms), a candidate update from
// the peer and a change of the direct addresses each start a round at once.
TEST_F(RmFixture, RunLoopRetriesRoundsOnScheduleAndPunchesOnNewCandidates) {
  auto& logs = capture({"pemu::socket::remote_map::remote_state"});
  RemoteMap map(env());
  auto conn = std::make_shared<PunchConn>();
  send(map, rm_id(50), add_conn(6, conn));
  spin_until([&] { return conn->rounds_now() == 1; });
  clock.wait_for_sleepers(1);
  clock.advance(99ms);
  clock.wait_for_sleepers(1);
  EXPECT_EQ(conn->rounds_now(), 1);
  clock.advance(1ms);
  spin_until([&] { return conn->rounds_now() == 2; });
  clock.wait_for_sleepers(1);
  clock.advance(199ms);
  clock.wait_for_sleepers(1);
  EXPECT_EQ(conn->rounds_now(), 2);
  clock.advance(1ms);
  spin_until([&] { return conn->rounds_now() == 3; });
  EXPECT_EQ(logs.count("triggering scheduled holepunching"), 2u);

  ASSERT_TRUE(conn->subscribed());
  conn->advertise({rm_ip(9)});
  spin_until([&] { return conn->rounds_now() == 4; });
  EXPECT_EQ(logs.count("remote addrs updated, triggering holepunching"), 1u);

  direct.first.send_replace(DirectAddrs{rm_ip(7)});
  spin_until([&] { return conn->rounds_now() == 5; });
  EXPECT_EQ(conn->local_now(), std::vector<SocketAddr>{rm_ip(7)});
  EXPECT_EQ(metrics->holepunch_attempts.load(), 5u);
}

}  // namespace
}  // namespace pemu::socket::remote_map
