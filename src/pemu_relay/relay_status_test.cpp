// Relay actor value types: error texts, the home relay watch's update rule, failure identity, actor queues.
#include "pemu_relay/home_relay_watch.hpp"

#include <gtest/gtest.h>

#include "pemu_relay/relay_actor_messages.hpp"

namespace pemu::relay {
namespace {

using namespace std::chrono_literals;

// Checks exact error and duration texts, drives a HomeRelayWatch through set_home, set_status and
// clear while a subscriber reports whether it was woken, compares failure states by object
// identity, and fills the queues of an ActiveRelayHandle to capacity. The steps of a watch test
// depend on their order: each starts from the home relay and state left by the one before, and
// mark_unchanged resets the subscriber so that the next has_changed covers only the steps since.
// This helper dereferences the parse result unchecked, so it must be given valid URLs.
pemu_base::RelayUrl relay_url(std::string_view text) { return *pemu_base::RelayUrl::parse(text); }

TEST(RelayErrors, MessagesAndChains) {
  const base::AnyError io("connection refused");
  struct Case {
    base::AnyError error;
    std::string line;
  };
  // The last three cases wrap one error in another: the outer text comes first, then ": " and the
  // inner error's own text, so a change to the PingTimeout text alters two lines of this table.
  const Case cases[] = {
      {DialError::connect(io), "unable to connect: connection refused"},
      {DialError::timeout(1500ms), "timeout (>1.5s) trying to establish a connection"},
      {RunError(RunError::SendTimeout), "Send timeout"},
      {RunError(RunError::PingTimeout), "Ping timeout"},
      {RunError(RunError::LocalIpInvalid), "Local IP no longer valid"},
      {RunError(RunError::LocalAddrMissing), "No local address"},
      {RunError(RunError::StreamClosedServer), "Stream closed by server."},
      {RunError(RunError::ClientStreamRead, io), "Client stream read failed: connection refused"},
      {RunError(RunError::ClientStreamWrite, io), "Client stream write failed: connection refused"},
      {RelayConnectionError::dial(DialError::timeout(10s)),
       "Failed to connect to relay server: timeout (>10s) trying to establish a connection"},
      {RelayConnectionError::handshake(RunError(RunError::StreamClosedServer)),
       "Failed to handshake with relay server: Stream closed by server."},
      {RelayConnectionError::established(RunError(RunError::PingTimeout)),
       "Lost connection to relay server: Ping timeout"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.line);

  // The check of meta.line expects __LINE__ - 1, so this construction must stay on the line
  // directly above it; even a comment put between the two breaks the test.
  const RunError here(RunError::SendTimeout);
  EXPECT_EQ(here.meta.line, static_cast<std::uint32_t>(__LINE__ - 1));  // the place it was made
  EXPECT_EQ(DialError::timeout(3s).limit, 3s);
}

TEST(RelayErrors, DurationDebugForms) {
  // The unit is the largest one that fits: 999ns stays in nanoseconds while 1500ns becomes 1.5µs.
  // Trailing zeros of the fraction are dropped, yet 16s + 5ns keeps all nine digits.
  const std::pair<std::chrono::nanoseconds, std::string_view> cases[] = {
      {0ns, "0ns"},         {999ns, "999ns"},    {1500ns, "1.5µs"}, {10ms, "10ms"},
      {1'250'000ns, "1.25ms"}, {1s, "1s"},      {1500ms, "1.5s"},  {16s + 5ns, "16.000000005s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(duration_debug(d), text);
}

TEST(HomeRelayWatch, OnlyTheHomeRelaysReportsReachTheWatch) {
  HomeRelayWatch watch;
  auto rx = watch.subscribe();
  EXPECT_FALSE(watch.get().has_value());

  EXPECT_FALSE(watch.set_status(relay_url("https://a.example/"), RelayConnectionState::connected()));  // empty stays
  EXPECT_FALSE(watch.get().has_value());
  EXPECT_EQ(rx.has_changed(), false);

  EXPECT_TRUE(watch.set_home(relay_url("https://b.example/"), RelayConnectionState::connecting()));
  EXPECT_EQ(rx.has_changed(), true);
  rx.mark_unchanged();
  EXPECT_FALSE(watch.set_status(relay_url("https://a.example/"), RelayConnectionState::connected()));  // not home
  EXPECT_EQ(watch.get()->state, RelayConnectionState::connecting());
  EXPECT_TRUE(watch.set_status(relay_url("https://b.example/"), RelayConnectionState::connected()));
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(watch.get(), (RelayStatus{relay_url("https://b.example/"), RelayConnectionState::connected()}));
  EXPECT_EQ(rx.has_changed(), true);
  rx.mark_unchanged();

  // Writing what is already there wakes nobody.
  EXPECT_FALSE(watch.set_home(relay_url("https://b.example/"), RelayConnectionState::connected()));
  // Home relay and state both match what the call above found in place, so this too must report no
  // change and leave rx unwoken.
  EXPECT_FALSE(watch.set_status(relay_url("https://b.example/"), RelayConnectionState::connected()));
  EXPECT_EQ(rx.has_changed(), false);

  // The subscriber was made through the original, so clearing through the copy and then seeing rx
  // wake shows that both refer to the same state.
  HomeRelayWatch copy = watch;  // one watch
  EXPECT_TRUE(copy.clear());
  EXPECT_FALSE(watch.get().has_value());
  EXPECT_EQ(rx.has_changed(), true);
}

TEST(HomeRelayWatch, DisconnectedStatesAreEqualOnlyWithTheSameFailureObject) {
  const auto error = RelayConnectionError::established(RunError(RunError::PingTimeout));
  const auto f1 = RelayConnectionFailure::make(error, FailureKind::Other);
  const auto f2 = RelayConnectionFailure::make(error, FailureKind::Other);  // same message, another object
  EXPECT_EQ(f1->error.to_string(), f2->error.to_string());
  EXPECT_NE(RelayConnectionState::disconnected(f1), RelayConnectionState::disconnected(f2));
  EXPECT_EQ(RelayConnectionState::disconnected(f1), RelayConnectionState::disconnected(f1));
  EXPECT_EQ(RelayConnectionState::disconnected(), RelayConnectionState::disconnected());
  EXPECT_NE(RelayConnectionState::disconnected(), RelayConnectionState::disconnected(f1));

  HomeRelayWatch watch;
  watch.set_home(relay_url("https://a.example/"), RelayConnectionState::disconnected(f1));
  // Subscribed after set_home, so the change seen below can only come from set_status.
  auto rx = watch.subscribe();
  // f2 reads the same as f1 but is another object, so the states differ and the watch takes the
  // write; a repeated failure with the same text therefore still wakes subscribers.
  EXPECT_TRUE(watch.set_status(relay_url("https://a.example/"), RelayConnectionState::disconnected(f2)));
  EXPECT_EQ(rx.has_changed(), true);
  EXPECT_EQ(watch.get()->state.last_failure(), f2);
  EXPECT_EQ(watch.get()->state.debug(),
            "Disconnected { last_failure: Some(Lost connection to relay server: Ping timeout) }");

  const auto denied = RelayConnectionFailure::make(error, FailureKind::AuthDenied, "not on the list");
  EXPECT_EQ(denied->kind, FailureKind::AuthDenied);
  EXPECT_EQ(denied->reason, "not on the list");
  // The concrete error type can still be got back out of the type-erased AnyError.
  EXPECT_NE(denied->error.as<RelayConnectionError>(), nullptr);
}

TEST(ActiveRelayHandle, QueuesHaveTheirCapacitiesAndTheInboxTellsLiveness) {
  auto [handle, queues] = ActiveRelayHandle::make();
  ActiveRelayHandle copy = handle;
  EXPECT_TRUE(copy.is_alive());
  // Nothing reads the queue in this test, so exactly the capacity goes in and the next send must
  // fail with Full.
  for (std::size_t i = 0; i < kActiveRelayInboxCapacity; ++i)
    ASSERT_TRUE(copy.inbox_addr.try_send(SetHomeRelay{i % 2 == 0}).has_value());
  auto full = handle.inbox_addr.try_send(CheckConnection{});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().error.kind(), base::async::ChannelErrorKind::Full);
  // The priority inbox has its own room: it still takes its full capacity although the other inbox
  // is already full. Each answer half is dropped at the end of its pass, as only queue space is
  // tested here.
  for (std::size_t i = 0; i < kActiveRelayPrioInboxCapacity; ++i) {
    auto [reply, answer] = base::async::oneshot<bool>();
    ASSERT_TRUE(handle.prio_inbox_addr.try_send(HasEndpointRoute{{}, std::move(reply)}).has_value());
  }
  EXPECT_FALSE(handle.prio_inbox_addr.try_send(HasEndpointRoute{}).has_value());

  // Overwriting the queues drops the actor's side of them. Both handles must then report dead,
  // even though the messages sent above were never read.
  queues = ActiveRelayQueues{};  // the actor ended
  EXPECT_FALSE(handle.is_alive());
  EXPECT_FALSE(copy.is_alive());
}

}  // namespace
}  // namespace pemu::relay
