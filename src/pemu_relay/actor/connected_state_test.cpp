// Handling of the relay's messages on one connection: who counts as present (with the gone endpoint that sends
// again, and the bound on how many the relay may claim), forwarding, rate limiting counted once, pings and
// pongs; and how a failed connection is classified for the home relay status.
#include "pemu_relay/actor/connected_state.hpp"

#include <gtest/gtest.h>

#include "base/async/clock.hpp"
#include "base/testing/log_capture.hpp"
#include "pemu_relay/client/errors.hpp"
#include "pemu_relay/handshake.hpp"
#include "pemu_relay/relay_errors.hpp"

namespace pemu::relay::actor {
namespace {

// Feeds single messages through handle_relay_msg and checks the resulting presence, queue,
// counters and flags, then checks classify_failure on hand-built errors. Most tests go through
// CsFixture, which owns everything a RelayMsgContext points to, so state and counters build up
// across the calls of one test. cs_id writes the number into the first four bytes, lowest byte
// first, so different numbers give different ids and a failed expectation can be traced to its
// sender.
EndpointIdBytes cs_id(std::uint32_t n) {
  EndpointIdBytes id{};
  for (int i = 0; i < 4; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
  id[31] = 0xee;
  return id;
}

// The clock is declared before the state because members are initialised in declaration order and
// the state is built from the clock.
struct CsFixture {
  base::async::ManualClock clock;
  ConnectedRelayState state{clock};
  pemu_base::RelayUrl url = pemu_base::RelayUrl::parse("https://relay.test/").value();
  // Holds four batches, and nothing drains it unless a test reads from the receiver, so a fifth
  // batch finds it full.
  std::pair<base::async::Sender<RelayRecvDatagram>, base::async::Receiver<RelayRecvDatagram>> q =
      base::async::make_channel<RelayRecvDatagram>(4);
  RelayMetrics metrics;

  // The context is rebuilt for each message, but its pointers lead to the same queue and metrics,
  // so counts carry over between calls.
  void handle(RelayToClientMsg m) { handle_relay_msg(std::move(m), state, RelayMsgContext{&url, &q.first, &metrics}); }
  void batch_from(std::uint32_t n) {
    handle(RelayDatagrams{cs_id(n), Datagrams{SharedBytes(std::vector<std::uint8_t>(3, 1)), 0, Ecn::None}});
  }
  void gone(std::uint32_t n) { handle(EndpointGone{cs_id(n)}); }
  // Gives one digit per id in the order asked: "01" for {1, 2} means that 1 is absent and 2 is
  // present.
  std::string present(std::initializer_list<std::uint32_t> ids) const {
    std::string out;
    for (auto n : ids) out += state.endpoints_present.contains(cs_id(n)) ? "1" : "0";
    return out;
  }
};

// The scripts cover the shortcut that skips touch for a repeated sender. In the last one, E's
// second batch would be taken for a continued run, and E would stay absent, if the gone report had
// left last_packet_src set.
TEST(ConnectedRelayState, EndpointsPresentFollowSendersAndGoneReports) {
  // E = 1, F = 2. Each script ends with the presence of E and F.
  struct Case {
    const char* what;
    std::vector<std::pair<char, std::uint32_t>> script;  // 'b': batch from, 'g': gone
    std::string present;
  };
  const std::vector<Case> cases = {
      {"E, E, F", {{'b', 1}, {'b', 1}, {'b', 2}}, "11"},
      {"gone E", {{'b', 1}, {'b', 1}, {'b', 2}, {'g', 1}}, "01"},
      {"gone E, F sends", {{'b', 1}, {'b', 2}, {'g', 1}, {'b', 2}}, "01"},
      {"gone E, F, E sends", {{'b', 1}, {'b', 2}, {'g', 1}, {'b', 2}, {'b', 1}}, "11"},
      // The gone endpoint was the last sender: its next batch marks it present again.
      {"E, gone E, E sends", {{'b', 1}, {'g', 1}, {'b', 1}}, "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fixture per script keeps presence and the last sender from leaking into the next
    // case.
    CsFixture f;
    for (auto [op, n] : c.script) {
      if (op == 'b') {
        f.batch_from(n);
      } else {
        f.gone(n);
      }
    }
    EXPECT_EQ(f.present({1, 2}), c.present);
  }
}

TEST(ConnectedRelayState, EndpointsPresentAreBoundedLeastRecentlySeenFirstOut) {
  CsFixture f;
  // Presence is updated before a batch is offered to the channel, so what becomes of the batch
  // there has no bearing on this test.
  auto big = base::async::make_channel<RelayRecvDatagram>(0);
  const RelayMsgContext cx{&f.url, &big.first, &f.metrics};
  // Each sender differs from the one before, so none is skipped as a repeat: ids 0 to 4095 get
  // stamps 1 to 4096 and fill the set exactly.
  for (std::uint32_t n = 0; n < EndpointsPresent::kCapacity; ++n)
    handle_relay_msg(RelayDatagrams{cs_id(n), Datagrams{SharedBytes(std::vector<std::uint8_t>(1, 1)), 0, Ecn::None}},
                     f.state, cx);
  EXPECT_EQ(f.state.endpoints_present.size(), EndpointsPresent::kCapacity);
  // Endpoint 0 sends again (seen recently); one more new sender evicts the least recently seen, endpoint 1.
  handle_relay_msg(RelayDatagrams{cs_id(0), Datagrams{SharedBytes(std::vector<std::uint8_t>(1, 1)), 0, Ecn::None}},
                   f.state, cx);
  // Endpoint 0 has moved from stamp 1 to 4097, which leaves endpoint 1 at stamp 2 as the oldest.
  // The size stays at capacity because one entry leaves for the one that enters.
  handle_relay_msg(RelayDatagrams{cs_id(999999), Datagrams{SharedBytes(std::vector<std::uint8_t>(1, 1)), 0, Ecn::None}},
                   f.state, cx);
  EXPECT_EQ(f.state.endpoints_present.size(), EndpointsPresent::kCapacity);
  EXPECT_TRUE(f.state.endpoints_present.contains(cs_id(0)));
  EXPECT_FALSE(f.state.endpoints_present.contains(cs_id(1)));
  EXPECT_TRUE(f.state.endpoints_present.contains(cs_id(999999)));
}

TEST(ConnectedRelayState, ForwardsBatchesAndDropsThemWhenTheTransportIsFull) {
  base::testing::LogCapture logs({"pemu_relay::actor"});
  CsFixture f;
  // Five batches meet four slots, so four are queued and the last one gives the single warning
  // counted below.
  for (int i = 0; i < 5; ++i) f.batch_from(7);
  EXPECT_EQ(f.q.first.size(), 4u);
  EXPECT_EQ(logs.count("Dropping received relay packet"), 1u);
  auto first = f.q.second.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->src, cs_id(7));
  EXPECT_EQ(first->url, f.url);
  // The next message is still handled.
  f.handle(Ping{{1, 2, 3, 4, 5, 6, 7, 8}});
  // The second ping arrives before any pong is taken, and its payload replaces the first.
  f.handle(Ping{{9, 9, 9, 9, 9, 9, 9, 9}});
  EXPECT_EQ(f.state.pong_pending, (std::array<std::uint8_t, 8>{9, 9, 9, 9, 9, 9, 9, 9}));
}

TEST(ConnectedRelayState, RateLimitedCountsOncePerConnectionAndPongsEstablish) {
  CsFixture f;
  const auto rate_limited = Status::from_code(2);
  // An assertion rather than an expectation, since the counts below mean nothing if the code maps
  // to another kind.
  ASSERT_EQ(rate_limited.kind(), Status::Kind::RateLimited);
  f.handle(rate_limited);
  f.handle(rate_limited);
  EXPECT_EQ(f.metrics.relay_conns_ratelimited.load(), 1u);
  // The new state starts with rate_limited false but shares the metrics, so the same report counts
  // again and the total becomes 2.
  ConnectedRelayState next(f.clock);  // a reconnect
  handle_relay_msg(rate_limited, next, RelayMsgContext{&f.url, &f.q.first, &f.metrics});
  EXPECT_EQ(f.metrics.relay_conns_ratelimited.load(), 2u);
  EXPECT_FALSE(f.state.established);
  f.handle(Pong{{0, 0, 0, 0, 0, 0, 0, 1}});  // matches no ping: still establishes
  EXPECT_TRUE(f.state.established);
}

TEST(ConnectedRelayState, FailuresAreClassifiedForTheHomeStatus) {
  struct Case {
    const char* what;
    RelayConnectionError err;
    FailureKind kind;
    std::string reason;
  };
  // The first two errors are nested as deep as classify_failure looks. The timeout is a dial error
  // of another kind than Connect, and the established error is not a dial error, so both end in
  // Other with an empty reason.
  const std::vector<Case> cases = {
      {"denied",
       RelayConnectionError::dial(DialError::connect(base::AnyError(client::ConnectError(
           client::ConnectError::Handshake, base::AnyError(handshake::Error::denied("not on the list")))))),
       FailureKind::AuthDenied, "not on the list"},
      {"no common version",
       RelayConnectionError::dial(
           DialError::connect(base::AnyError(client::ConnectError::no_common_version(ProtocolVersion::V1)))),
       FailureKind::NoCommonProtocolVersion, ""},
      {"timeout", RelayConnectionError::dial(DialError::timeout(std::chrono::seconds(10))), FailureKind::Other, ""},
      {"established", RelayConnectionError::established(RunError(RunError::PingTimeout)), FailureKind::Other, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = classify_failure(c.err);
    EXPECT_EQ(f->kind, c.kind);
    EXPECT_EQ(f->reason, c.reason);
    // The failure must keep the whole original error, not just the kind and reason taken from it.
    EXPECT_EQ(f->error.to_string(), c.err.to_string());
  }
}

}  // namespace
}  // namespace pemu::relay::actor
