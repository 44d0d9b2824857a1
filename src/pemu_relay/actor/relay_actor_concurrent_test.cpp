// The relay actor: the home relay from network reports, routing batches to the relay on which their endpoint is
// present, the bounded per-actor send queue, batches for an ended actor until it is reaped, and the restart of
// the home relay's actor.
#include "pemu_relay/actor/relay_actor.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/async/testing/async_test_util.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/log_capture.hpp"
#include "pemu_relay/testing/fake_relay.hpp"

namespace pemu::relay::actor {
namespace {

using namespace std::chrono_literals;
using relay::testing::FakeDials;
using relay::testing::FakeLink;
using relay::testing::RecordingClock;

pemu_base::RelayUrl ra_url(const char* text) { return pemu_base::RelayUrl::parse(text).value(); }

EndpointIdBytes ra_id(std::uint8_t b) {
  EndpointIdBytes id{};
  id.fill(b);
  return id;
}

// With the default `seg` of 0 the batch counts as one datagram; a nonzero `seg` splits `len` into
// segments, so 4200 bytes at 1200 make four, the last of 600 bytes.
RelaySendItem ra_item(const pemu_base::RelayUrl& url, std::uint8_t dst, std::size_t len, std::uint16_t seg = 0) {
  return RelaySendItem{ra_id(dst), url, Datagrams{SharedBytes(std::vector<std::uint8_t>(len, 3)), seg, Ecn::None}};
}

// The runtime, clock and dials are declared before the actor, so they are destroyed after it.
// Tests call the actor's methods directly through `rt`, without a transport around it; only the
// restart test runs its loop.
struct RaHarness {
  base::testing::LogCapture logs{{"pemu_relay::actor", "pemu::_events::relay::home_changed"}};
  std::unique_ptr<base::async::Runtime> rt = base::async::testing::make_runtime(2);
  RecordingClock clock;
  std::mutex mu;
  std::map<std::string, std::unique_ptr<FakeDials>> dials;  // guarded by mu
  RelayActorConfig config;
  base::async::Receiver<RelayRecvDatagram> received;
  base::async::CancellationToken cancel;
  std::unique_ptr<RelayActor> actor;
  const pemu_base::RelayUrl a = ra_url("https://a.test/");
  const pemu_base::RelayUrl b = ra_url("https://b.test/");
  const pemu_base::RelayUrl c = ra_url("https://c.test/");

  RaHarness() {
    config.clock = &clock;
    // A constant jitter keeps whatever is derived from it the same from run to run.
    config.jitter = [] { return 0.5; };
    config.local_ips = [] { return std::vector<pemu_base::IpAddr>{pemu_base::IpAddr::v4_of({127, 0, 0, 1})}; };
    // The callback holds `this`, so the harness must stay in place while actors can still dial. It
    // looks the dials up by URL, which lets a test tell which relay was dialed.
    config.make_dialer = [this](const pemu_base::RelayUrl& url) { return dials_for(url).dialer(); };
    auto [tx, rx] = base::async::make_channel<RelayRecvDatagram>(kRelayRecvQueueCapacity);
    received = std::move(rx);
    actor = std::make_unique<RelayActor>(config, std::move(tx), cancel, rt->handle());
  }
  ~RaHarness() {
    // Cancelling and shutting down come first in the destructor body, while the clock, the dials
    // and the mutex that the actors' tasks use still exist.
    cancel.cancel();
    rt->shutdown();
  }
  // The entry is made on first use, whether the actor dials first or the test asks first. Entries
  // are never removed and each object has its own allocation, so the reference stays good after
  // the lock is released.
  FakeDials& dials_for(const pemu_base::RelayUrl& url) {
    std::lock_guard l(mu);
    auto& d = dials[url.to_string()];
    if (!d) d = std::make_unique<FakeDials>(clock);
    return *d;
  }
  // Blocks until the message has been handled, so metrics and the home relay can be checked right
  // after it. What the relay's own actor does in response happens on its task and has to be waited
  // for.
  void report(std::optional<pemu_base::RelayUrl> preferred) {
    rt->block_on(actor->handle_msg(NetworkChange{std::move(preferred)}));
  }
  void send(RelaySendItem item) { rt->block_on(actor->try_send_datagram(std::move(item))); }
  std::size_t events(const std::string& needle) { return logs.count(needle); }
  // The count covers the whole life of the harness, so waiting for a second occurrence means
  // passing 2, not 1.
  bool wait_events(const std::string& needle, std::size_t n) {
    return base::testing::eventually([&] { return logs.count(needle) >= n; });
  }
  std::string home_text() {
    auto v = config.home_relay.get();
    return v ? v->debug() : "None";
  }
};

TEST(RelayActor, HomeRelayFollowsTheReports) {
  RaHarness h;
  h.report(h.a);
  EXPECT_EQ(h.config.metrics->relay_home_change.load(), 1u);
  EXPECT_EQ(h.events("home is now relay https://a.test/, was None"), 1u);
  // The test never accepts the dial, so the state is still Connecting.
  EXPECT_EQ(h.home_text(), "RelayStatus { url: RelayUrl(\"https://a.test/\"), state: Connecting }");
  ASSERT_TRUE(h.actor->handle_of(h.a));
  // This line is logged on the actor's own task, hence the wait; the "home is now" line above is
  // already there when `report` returns.
  ASSERT_TRUE(h.wait_events("url=https://a.test/ home_relay=true", 1));

  h.report(h.a);  // the same relay again changes nothing
  EXPECT_EQ(h.config.metrics->relay_home_change.load(), 1u);

  h.report(h.b);
  EXPECT_EQ(h.config.metrics->relay_home_change.load(), 2u);
  EXPECT_EQ(h.events("home is now relay https://b.test/, was Some(https://a.test/)"), 1u);
  EXPECT_EQ(h.home_text(), "RelayStatus { url: RelayUrl(\"https://b.test/\"), state: Connecting }");
  ASSERT_TRUE(h.wait_events("url=https://a.test/ home_relay=false", 1));
  ASSERT_TRUE(h.wait_events("url=https://b.test/ home_relay=true", 1));
  // Losing the home role only changes what A's actor is told; the actor itself keeps running.
  EXPECT_TRUE(h.actor->handle_of(h.a)->is_alive());

  h.report(std::nullopt);
  EXPECT_EQ(h.home_text(), "None");
  // Clearing the home relay does not count as a change: the counter stays at 2, from None to A and
  // from A to B.
  EXPECT_EQ(h.config.metrics->relay_home_change.load(), 2u);
  ASSERT_TRUE(h.wait_events("url=https://b.test/ home_relay=false", 1));
  EXPECT_EQ(h.actor->active_relay_sorted(), (std::vector<pemu_base::RelayUrl>{h.a, h.b}));
}

TEST(RelayActor, BatchGoesToTheRelayWhereItsEndpointIsPresent) {
  RaHarness h;
  h.send(ra_item(h.a, 5, 10));  // starts A's actor
  auto link = h.dials_for(h.a).connect();
  // The ping shows that A's actor is running on its new connection before the test pushes anything
  // through it.
  ASSERT_TRUE(link->next_ping());
  // A datagram coming from endpoint 5 through A is what makes 5 known as present there.
  link->push(RelayDatagrams{ra_id(5), Datagrams{SharedBytes(std::vector<std::uint8_t>(4, 1)), 0, Ecn::None}});
  // Waiting for the datagram to come out of the receive queue shows that the actor has handled it.
  // Without this wait the next batch could be routed before 5 is known on A.
  ASSERT_TRUE(h.rt->block_on(h.received.recv()));
  // A batch for endpoint 5 by way of C goes to A, and no actor for C starts.
  h.send(ra_item(h.c, 5, 20));
  // Pings and the 10-byte batch may come first, so the loop passes over everything until it sees
  // datagrams of another size, which must be the 20-byte batch.
  for (;;) {
    auto s = link->next_sent();
    ASSERT_TRUE(s);
    auto* d = std::get_if<ClientDatagrams>(&s->front());
    if (d && d->datagrams.contents.size() != 10) {  // the first batch may go out once A's relay is connected
      EXPECT_EQ(d->dst_endpoint_id, ra_id(5));
      EXPECT_EQ(d->datagrams.contents.size(), 20u);
      break;
    }
  }
  EXPECT_FALSE(h.actor->handle_of(h.c));
  // An endpoint no relay in use knows starts C's actor.
  h.send(ra_item(h.c, 6, 20));
  EXPECT_TRUE(h.actor->handle_of(h.c));
}

TEST(RelayActor, SixtyFifthBatchIsDroppedAndCountedByDatagrams) {
  RaHarness h;
  for (int i = 0; i < 64; ++i) h.send(ra_item(h.a, 5, 100));  // the actor is dialing and takes none
  // All 64 batches are still in the queue, which is now exactly full, and nothing has been counted
  // as dropped.
  EXPECT_EQ(h.actor->handle_of(h.a)->datagrams_send_queue.size(), 64u);
  EXPECT_EQ(h.config.metrics->send_relay_queue_full.load(), 0u);
  h.send(ra_item(h.a, 5, 100));
  EXPECT_EQ(h.config.metrics->send_relay_queue_full.load(), 1u);
  // 4200 bytes at 1200 per segment are four datagrams, so the counter goes from 1 to 5, while the
  // log gets one line per dropped batch and ends at 2.
  h.send(ra_item(h.a, 5, 4200, 1200));
  EXPECT_EQ(h.config.metrics->send_relay_queue_full.load(), 5u);
  EXPECT_EQ(h.events("Dropped datagram(s): ActiveRelayActor send queue full. url=https://a.test/"), 2u);
}

TEST(RelayActor, EndedActorsBatchesAreDroppedUntilReaped) {
  RaHarness h;
  h.send(ra_item(h.a, 5, 10));
  auto link = h.dials_for(h.a).connect();
  ASSERT_TRUE(link->next_ping());
  // The flag has to be set before the link change is sent, since that message is what triggers the
  // check that throws.
  link->throw_on_local_ip = true;
  h.rt->block_on(h.actor->handle_msg(LinkChange{}));  // the check fails inside the actor, which ends
  // This is a copy of the handle, so it can still be asked after the actor's entry has been
  // reaped.
  auto handle = *h.actor->handle_of(h.a);
  // The actor ends on its own task; sending before that could still put the batch in a live queue
  // instead of having it dropped as closed.
  ASSERT_TRUE(base::testing::eventually([&] { return !handle.is_alive(); }));
  h.send(ra_item(h.a, 5, 10));
  EXPECT_EQ(h.events("Dropped datagram(s): ActiveRelayActor closed. url=https://a.test/"), 1u);
  // Reaping removes the ended actor's entry. Until then its URL still leads to the closed queue,
  // and only afterwards does a batch start a new actor.
  h.actor->reap_active_relays();
  EXPECT_FALSE(h.actor->handle_of(h.a));
  EXPECT_EQ(h.events("0 active relay conns"), 1u);
  h.send(ra_item(h.a, 5, 10));  // a new actor
  ASSERT_TRUE(h.actor->handle_of(h.a));
  // The dials are kept per URL, so the first actor's attempt counts too and the new actor's dial
  // is the second.
  EXPECT_TRUE(h.dials_for(h.a).wait_for_attempt(2));
}

TEST(RelayActor, HomeRelaysActorIsRestartedWhenItEnds) {
  RaHarness h;
  auto [send_tx, send_rx] = make_send_queue();
  auto [control_tx, control_rx] = base::async::make_channel<RelayActorMessage>(kRelayControlQueueCapacity);
  auto loop = h.rt->spawn(h.actor->run(std::move(send_rx), std::move(control_rx)));
  (void)control_tx.try_send(NetworkChange{h.a});
  auto link = h.dials_for(h.a).connect();
  ASSERT_TRUE(link->next_ping());
  link->throw_on_local_ip = true;
  (void)control_tx.try_send(LinkChange{});
  ASSERT_TRUE(h.wait_events("ActiveRelayActor task panicked", 1));
  // No second network change was sent, so a second dial can only come from the loop restarting the
  // actor by itself.
  ASSERT_TRUE(h.dials_for(h.a).wait_for_attempt(2));
  ASSERT_TRUE(h.wait_events("url=https://a.test/ home_relay=true", 2));  // the new actor was told it is home
  // `send_tx` is still open and `cancel` has not been triggered, so it is the end of the control
  // queue alone that stops the loop.
  control_tx.reset();  // the loop ends and closes every actor
  (void)h.rt->block_on(loop.join());
  EXPECT_EQ(h.events("Inbox dropped, shutting down."), 1u);
  // Every active relay actor was closed and awaited within the limit.
  EXPECT_TRUE(h.actor->active_relay_tasks().empty());
  // The entry outlasts the shutdown: the handle can still be looked up, but its actor has ended.
  EXPECT_FALSE(h.actor->handle_of(h.a)->is_alive());
  EXPECT_EQ(h.events("Failed to shut down all ActiveRelayActors"), 0u);
}

}  // namespace
}  // namespace pemu::relay::actor
