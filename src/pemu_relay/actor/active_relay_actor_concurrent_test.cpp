// The active relay actor on a manual clock against an in-process relay: the reconnect backoff, pings, the
// send and close limits, sends dropped while dialing, the inactivity exit (never for the home relay), how a
// failed connection is reported, and the reconnect after a connection that dropped soon after its first pong.
#include "pemu_relay/actor/active_relay_actor.hpp"

#include <gtest/gtest.h>

#include "base/async/testing/async_test_util.hpp"
#include "base/testing/log_capture.hpp"
#include "pemu_relay/testing/fake_relay.hpp"

namespace pemu::relay::actor {
namespace {

using namespace std::chrono_literals;
using relay::testing::FakeDials;
using relay::testing::FakeLink;
using relay::testing::RecordingClock;

pemu_base::RelayUrl ara_url(const char* text) { return pemu_base::RelayUrl::parse(text).value(); }

EndpointIdBytes ara_id(std::uint8_t b) {
  EndpointIdBytes id{};
  id.fill(b);
  return id;
}

// One actor on a recording clock; its jitter is fixed at the middle, so every delay is its base.
struct AraHarness {
  std::unique_ptr<base::async::Runtime> rt = base::async::testing::make_runtime(2);
  RecordingClock clock;
  FakeDials dials{clock};
  HomeRelayWatch home;
  std::shared_ptr<RelayMetrics> metrics = std::make_shared<RelayMetrics>();
  pemu_base::RelayUrl url = ara_url("https://relay-a.test/");
  ActiveRelayHandle handle;
  base::async::Receiver<RelayRecvDatagram> received;
  base::async::CancellationToken cancel;
  base::async::JoinHandle<void> task;

  explicit AraHarness(bool home_relay) : as_home(home_relay) {
    if (as_home) home.set_home(url, RelayConnectionState::connecting());
    auto [h, queues] = ActiveRelayHandle::make();
    handle = h;
    auto [rtx, rrx] = base::async::make_channel<RelayRecvDatagram>(kRelayRecvQueueCapacity);
    received = std::move(rrx);
    ActiveRelayActorOptions o{.url = url};
    o.dial = dials.dialer();
    o.clock = &clock;
    o.home_relay = home;
    o.metrics = metrics;
    o.relay_datagrams_recv = std::move(rtx);
    o.queues = std::move(queues);
    o.cancel = cancel;
    o.jitter = [] { return 0.5; };
    if (as_home) (void)handle.inbox_addr.try_send(SetHomeRelay{true});
    task = rt->spawn(run_active_relay(std::move(o)));
  }
  ~AraHarness() {
    cancel.cancel();
    rt->shutdown();
  }

  // The time since the clock's start.
  base::async::Duration elapsed() const { return clock.now() - clock.start(); }
  // Waits for a deadline `after` from now to be armed.
  bool armed_in(base::async::Duration after) { return clock.wait_for_deadline(clock.now() + after); }
  // The home relay status's one-line form, once it becomes `kind`.
  std::string wait_state(RelayConnectionState::Kind kind) {
    for (int i = 0; i < 20000; ++i) {
      auto v = home.get();
      if (v && v->state.kind() == kind) {
        auto f = v->state.last_failure();
        return f ? f->error.to_string() : v->state.debug();
      }
      std::this_thread::sleep_for(1ms);
    }
    return "<never>";
  }
  bool wait_ended() {
    for (int i = 0; i < 20000; ++i) {
      if (!handle.is_alive()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  bool route(const EndpointIdBytes& id) {
    auto [tx, rx] = base::async::oneshot<bool>();
    (void)handle.prio_inbox_addr.try_send(HasEndpointRoute{id, std::move(tx)});
    auto r = rt->block_on(rx.recv());
    return r && *r;
  }
  // Dials, answers with a link, and waits for the ping sent at once; answers it when `pong`.
  std::shared_ptr<FakeLink> connect_and_ping(bool pong = true) {
    auto link = dials.connect();
    auto ping = link->next_ping();
    EXPECT_TRUE(ping.has_value());
    if (pong && ping) {
      link->push(Pong{*ping});
      sync(*link);
    }
    return link;
  }
  // Returns once the actor has handled everything the relay sent so far: the relay pings and waits for the pong.
  void sync(FakeLink& link) {
    const std::array<std::uint8_t, 8> payload = {9, 8, 7, 6, 5, 4, 3, ++sync_count_};
    link.push(Ping{payload});
    for (;;) {
      auto s = link.next_sent();
      ASSERT_TRUE(s);
      if (s->size() == 1)
        if (auto* p = std::get_if<Pong>(&s->front()); p && p->payload == payload) break;
    }
    settle();
  }
  std::uint8_t sync_count_ = 0;
  // Returns once the actor is back in its connected loop: only that loop (not a sending step) takes inbox
  // messages. A home actor answers a repeated SetHomeRelay there by reporting itself connected again; any other
  // flips its home flag there and back, which logs two events. (A home actor is never flipped: briefly not home
  // past the inactivity deadline, it would rightly exit.)
  void settle() {
    if (as_home) {
      home.set_status(url, RelayConnectionState::connecting());
      (void)handle.inbox_addr.try_send(SetHomeRelay{true});
      ASSERT_EQ(wait_state(RelayConnectionState::Kind::Connected), "Connected");
      return;
    }
    const auto before = events.count("home relay changed");
    (void)handle.inbox_addr.try_send(SetHomeRelay{!as_home});
    (void)handle.inbox_addr.try_send(SetHomeRelay{as_home});
    for (int i = 0; i < 20000 && events.count("home relay changed") < before + 2; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(events.count("home relay changed"), before + 2);
  }
  base::testing::LogCapture events{{"pemu::_events::relay::home_changed"}};
  bool as_home = false;
};

TEST(ActiveRelayActor, FailedDialsBackOffOnTheGrowingSchedule) {
  AraHarness h(true);
  const std::vector<base::async::Duration> expected = {10ms, 20ms, 40ms, 80ms, 160ms};
  ASSERT_TRUE(h.dials.wait_for_attempt(1));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    h.dials.answer(std::unexpected(client::ConnectError::no_common_version(ProtocolVersion::V1)));
    ASSERT_TRUE(h.armed_in(expected[i])) << "delay " << i;
    h.clock.advance(expected[i]);
    auto at = h.dials.wait_for_attempt(i + 2);
    ASSERT_TRUE(at);
  }
  EXPECT_EQ(h.metrics->relay_conns_failed.load(), expected.size());
  EXPECT_EQ(h.elapsed(), 310ms);
  // Between the failures the home status showed the failure with its kind.
  auto status = h.home.get();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state.kind(), RelayConnectionState::Kind::Connecting);
}

TEST(ActiveRelayActor, DialTimesOutAfterTenSecondsAsOther) {
  AraHarness h(true);
  ASSERT_TRUE(h.dials.wait_for_attempt(1));
  ASSERT_TRUE(h.clock.wait_for_offset(10s));
  h.clock.advance(10s);
  EXPECT_EQ(h.wait_state(RelayConnectionState::Kind::Disconnected),
            "Failed to connect to relay server: timeout (>10s) trying to establish a connection");
  EXPECT_EQ(h.home.get()->state.last_failure()->kind, FailureKind::Other);
}

TEST(ActiveRelayActor, FirstPingAtOnceThenFifteenSecondsAfterTheLastReceivedMessage) {
  AraHarness h(true);
  auto link = h.connect_and_ping();
  EXPECT_EQ(h.elapsed(), 0s);
  EXPECT_EQ(h.metrics->relay_conns_success.load(), 1u);
  EXPECT_EQ(h.wait_state(RelayConnectionState::Kind::Connected), "Connected");
  ASSERT_TRUE(h.clock.wait_for_offset(15s));
  // A message from the relay at 10 s moves the next ping to 25 s.
  h.clock.advance(10s);
  link->push(Status::from_code(0));
  ASSERT_TRUE(h.clock.wait_for_offset(25s));
  h.clock.advance(15s);
  ASSERT_TRUE(link->next_ping());
  EXPECT_EQ(h.elapsed(), 25s);
}

TEST(ActiveRelayActor, MissingPongEndsAsHandshakeThenAsEstablishedAfterAPong) {
  base::testing::LogCapture logs({"pemu_relay::actor"});
  AraHarness h(true);
  auto first = h.connect_and_ping(false);
  ASSERT_TRUE(h.armed_in(5s));
  h.clock.advance(5s);
  EXPECT_EQ(h.wait_state(RelayConnectionState::Kind::Disconnected),
            "Failed to handshake with relay server: Ping timeout");
  ASSERT_TRUE(h.armed_in(10ms));
  h.clock.advance(10ms);
  ASSERT_TRUE(h.dials.wait_for_attempt(2));
  auto second = h.dials.connect();
  auto ping = second->next_ping();
  ASSERT_TRUE(ping);
  second->push(Pong{*ping});
  h.sync(*second);
  // The pong restarts the ping interval: the next ping 15 s later, which goes unanswered.
  ASSERT_TRUE(h.armed_in(15s));
  h.clock.advance(15s);
  ASSERT_TRUE(second->next_ping());
  // With a round trip measured (none on a manual clock) the tracker waits three of them, at least 500 ms.
  ASSERT_TRUE(h.armed_in(500ms));
  h.clock.advance(500ms);
  // That connection lived over 10 s: the actor dials again at once.
  ASSERT_TRUE(h.dials.wait_for_attempt(3));
  EXPECT_EQ(logs.count("Lost connection to relay server: Ping timeout"), 1u);
}

TEST(ActiveRelayActor, SendLimitIsFifteenSeconds) {
  base::testing::LogCapture logs({"pemu_relay::actor"});
  AraHarness h(true);
  auto link = h.connect_and_ping();
  link->hang_sends = true;
  h.clock.advance(1s);  // the send limit apart from the ping interval's tick
  (void)h.handle.datagrams_send_queue.try_send(
      RelaySendItem{ara_id(7), h.url, Datagrams{SharedBytes(std::vector<std::uint8_t>(100, 1)), 0, Ecn::None}});
  ASSERT_TRUE(h.clock.wait_live_at_least(h.clock.now() + 15s, 1));  // the send limit
  EXPECT_EQ(h.metrics->send_relay.load(), 100u);
  h.clock.advance(14s);  // the ping interval's tick comes meanwhile; a sending step does not serve it
  EXPECT_EQ(logs.count("Send timeout"), 0u);
  h.clock.advance(1s);
  ASSERT_TRUE(h.dials.wait_for_attempt(2));  // it lived 16 s: the actor dials again at once
  EXPECT_EQ(logs.count("Lost connection to relay server: Send timeout"), 1u);
}

TEST(ActiveRelayActor, SendsQueuedWhileDialingAreDroppedEveryThreeSecondsWithOneLine) {
  base::testing::LogCapture logs({"pemu_relay::actor"});
  AraHarness h(false);
  ASSERT_TRUE(h.dials.wait_for_attempt(1));
  ASSERT_TRUE(h.clock.wait_for_offset(3s));
  h.clock.advance(1s);
  for (int i = 0; i < 3; ++i)
    (void)h.handle.datagrams_send_queue.try_send(
        RelaySendItem{ara_id(7), h.url, Datagrams{SharedBytes(std::vector<std::uint8_t>(10, 1)), 0, Ecn::None}});
  h.clock.advance(2s);
  // The tick re-arms the next one 3 s on and the inactivity exit 60 s on.
  ASSERT_TRUE(h.clock.wait_for_offset(6s));
  ASSERT_TRUE(h.clock.wait_for_offset(63s));
  EXPECT_EQ(h.handle.datagrams_send_queue.size(), 0u);
  h.clock.advance(3s);  // a tick with an empty queue logs nothing
  ASSERT_TRUE(h.clock.wait_for_offset(9s));
  EXPECT_EQ(logs.count("Dropping datagrams to send."), 1u);
  // A route query while dialing is answered false.
  EXPECT_FALSE(h.route(ara_id(7)));
}

TEST(ActiveRelayActor, ClosesWithinOneSecond) {
  base::testing::LogCapture logs({"pemu_relay::actor"});
  AraHarness h(true);
  auto link = h.connect_and_ping();
  link->hang_close = true;
  h.cancel.cancel();
  ASSERT_TRUE(h.armed_in(1s));
  h.clock.advance(1s);
  ASSERT_TRUE(h.wait_ended());
  EXPECT_EQ(link->closes.load(), 1);
  EXPECT_EQ(logs.count("Relay server did not close within 1s."), 1u);
}

TEST(ActiveRelayActor, InactiveAfterSixtySecondsUnlessHome) {
  for (bool as_home : {false, true}) {
    SCOPED_TRACE(as_home ? "home" : "not home");
    base::testing::LogCapture logs({"pemu_relay::actor"});
    AraHarness h(as_home);
    auto link = h.connect_and_ping();
    ASSERT_TRUE(h.clock.wait_for_offset(60s));  // armed when the actor was made
    h.clock.advance(61s);
    auto ping = link->next_ping();
    ASSERT_TRUE(ping);
    link->push(Pong{*ping});
    if (!as_home) {
      ASSERT_TRUE(h.wait_ended());
      EXPECT_GE(logs.count("Inactive"), 1u);
      EXPECT_EQ(link->closes.load(), 1);
    } else {
      // Messages received restart the ping interval; the next ping follows 15 s on, and the actor is still there.
      h.sync(*link);
      ASSERT_TRUE(h.armed_in(15s));
      h.clock.advance(15s);
      ASSERT_TRUE(link->next_ping());
      EXPECT_TRUE(h.handle.is_alive());
      EXPECT_EQ(logs.count("Inactive"), 0u);
    }
  }
}

TEST(ActiveRelayActor, ShortLivedConnectionsAreRetriedOnTheBackoffNotAtOnce) {
  AraHarness h(true);
  // A relay that answers one ping and drops: the reconnect waits for the backoff's delays.
  for (auto delay : {10ms, 20ms}) {
    auto link = h.connect_and_ping();  // the pong marks the connection established
    link->end();
    EXPECT_EQ(h.wait_state(RelayConnectionState::Kind::Disconnected),
              "Lost connection to relay server: Stream closed by server.");
    ASSERT_TRUE(h.armed_in(delay));
    const auto before = h.dials.attempts();
    h.clock.advance(delay);
    ASSERT_TRUE(h.dials.wait_for_attempt(before + 1));
  }
  // A connection that lived 10 s starts the backoff afresh and reconnects at once.
  auto link = h.connect_and_ping();
  h.clock.advance(10s);
  const auto before = h.dials.attempts();
  link->end();
  auto at = h.dials.wait_for_attempt(before + 1);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, h.clock.now());
}

TEST(ActiveRelayActor, CheckConnectionPingsOrDropsTheConnection) {
  AraHarness h(true);
  auto link = h.connect_and_ping(false);
  (void)h.handle.inbox_addr.try_send(CheckConnection{{pemu_base::IpAddr::v4_of({127, 0, 0, 1})}});
  ASSERT_TRUE(link->next_ping());
  (void)h.handle.inbox_addr.try_send(CheckConnection{{pemu_base::IpAddr::v4_of({10, 0, 0, 9})}});
  EXPECT_EQ(h.wait_state(RelayConnectionState::Kind::Disconnected),
            "Failed to handshake with relay server: Local IP no longer valid");
}

TEST(ActiveRelayActor, ReceivedBatchesReachTheTransportAndAnswerRouteQueries) {
  AraHarness h(true);
  auto link = h.connect_and_ping();
  link->push(RelayDatagrams{ara_id(5), Datagrams{SharedBytes(std::vector<std::uint8_t>(30, 2)), 0, Ecn::None}});
  auto got = h.rt->block_on(h.received.recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->src, ara_id(5));
  EXPECT_EQ(got->url, h.url);
  EXPECT_EQ(got->datagrams.contents.size(), 30u);
  EXPECT_TRUE(h.route(ara_id(5)));
  EXPECT_FALSE(h.route(ara_id(6)));
  // 45 items queued at once go out as runs of 20, 20 and 5.
  std::vector<RelaySendItem> items;
  for (int i = 0; i < 45; ++i)
    items.push_back(RelaySendItem{ara_id(5), h.url, Datagrams{SharedBytes(std::vector<std::uint8_t>(10, 1)), 0, Ecn::None}});
  ASSERT_EQ(h.handle.datagrams_send_queue.try_send_many(std::span<RelaySendItem>(items)).value_or(0), 45u);
  std::vector<std::size_t> runs;
  std::size_t total = 0;
  while (total < 45) {
    auto s = link->next_sent();
    ASSERT_TRUE(s);
    if (s->size() == 1 && !std::holds_alternative<ClientDatagrams>(s->front())) continue;
    runs.push_back(s->size());
    total += s->size();
  }
  EXPECT_EQ(runs, (std::vector<std::size_t>{20, 20, 5}));
  EXPECT_EQ(h.metrics->send_relay.load(), 450u);
}

}  // namespace
}  // namespace pemu::relay::actor
