// The remote's address record: status transitions, waiting resolve requests, pruning, the bound on entries and
// the choice of addresses for a datagram while no path is selected.
#include "pemu/socket/remote_map/path_state.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace pemu::socket::remote_map {
namespace {

using namespace std::chrono_literals;
using pemu_base::Addr;
using pemu_base::SocketAddr;
using pemu_base::TransportAddr;

// The key bytes are fixed, so each call gives the same id; the pruning test depends on that when
// it rebuilds a relay's Addr from URL and id.
pemu_base::EndpointId ps_remote_id() {
  std::array<std::uint8_t, 32> b{};
  b[0] = 7;
  return pemu_base::SecretKey::from_bytes(b).public_key();
}

SocketAddr ps_ip(int n) {
  return SocketAddr::v4_of({10, 0, static_cast<std::uint8_t>(n / 250), static_cast<std::uint8_t>(n % 250 + 1)}, 4000);
}
pemu_base::RelayUrl ps_relay(int n) { return *pemu_base::RelayUrl::parse("https://relay" + std::to_string(n) + ".test/"); }

struct PathStateFixture : ::testing::Test {
  base::async::ManualClock clock;
  std::shared_ptr<PathMetrics> metrics = std::make_shared<PathMetrics>();
  // Must stay below clock and metrics: members are initialised in declaration order and this one
  // is built from both.
  RemotePathState st{ps_remote_id(), clock, metrics};

  void add(std::initializer_list<int> ips, const Source& src = SourceApp{}) {
    std::vector<TransportAddr> v;
    for (int n : ips) v.emplace_back(ps_ip(n));
    st.insert_multiple(v, src);
  }
  void add_range(int from, int to, const Source& src) {
    std::vector<TransportAddr> v;
    for (int n = from; n < to; ++n) v.emplace_back(ps_ip(n));
    st.insert_multiple(v, src);
  }
  // at() throws for an address that is not listed, so a lost entry fails the test instead of
  // reading as some default status.
  PathStatusKind status(int n) const { return st.paths().at(Addr(ps_ip(n))).status.kind; }
  std::size_t size() const { return st.paths().size(); }
};

TEST_F(PathStateFixture, StatusTransitions) {
  struct Step {
    std::string what;
    void (*act)(PathStateFixture&);
    PathStatusKind want;
    std::uint64_t ip_removed;
  };
  // The rows run in order on one fixture, each starting from the status the row before left.
  // ip_removed is the running total and not the row's own share, which is why the last row still
  // expects 1.
  const Step steps[] = {
      {"reported: untried", [](PathStateFixture& f) { f.add({1}); }, PathStatusKind::Untried, 0},
      {"abandoned while untried: unusable", [](PathStateFixture& f) { f.st.abandoned_path(Addr(ps_ip(1))); },
       PathStatusKind::Unusable, 0},
      {"reported again: status kept", [](PathStateFixture& f) { f.add({1}, SourceAddressLookup{"dns"}); },
       PathStatusKind::Unusable, 0},
      {"registered on a connection: open",
       [](PathStateFixture& f) { f.st.insert_open_path(Addr(ps_ip(1)), SourceConnection{}); }, PathStatusKind::Open, 0},
      {"re-reported while open: stays open", [](PathStateFixture& f) { f.add({1}, SourceAddressLookup{"packet"}); },
       PathStatusKind::Open, 0},
      {"abandoned while open: inactive, one removal",
       [](PathStateFixture& f) { f.st.abandoned_path(Addr(ps_ip(1))); }, PathStatusKind::Inactive, 1},
      {"abandoned again: refreshed, no count",
       [](PathStateFixture& f) {
         // Moves time between the two abandonments, so that the check of since after the loop can
         // tell a refreshed timestamp from the one the first abandonment set.
         f.clock.advance(5s);
         f.st.abandoned_path(Addr(ps_ip(1)));
       },
       PathStatusKind::Inactive, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(*this);
    EXPECT_EQ(status(1), s.want);
    EXPECT_EQ(metrics->transport_ip_paths_removed.load(), s.ip_removed);
  }
  const auto& e = st.paths().at(Addr(ps_ip(1)));
  EXPECT_EQ(e.status.since, clock.now());
  EXPECT_EQ(e.sources.size(), 4u);  // app, dns, connection, packet
  // The address was reported four times, but only the first report made an entry; the others added
  // a source to it.
  EXPECT_EQ(metrics->transport_ip_paths_added.load(), 1u);
  st.abandoned_path(Addr(ps_ip(99)));  // unknown: nothing happens
  EXPECT_EQ(size(), 1u);
}

TEST_F(PathStateFixture, ResolveRequestsWaitForTheFirstAddress) {
  auto [tx1, rx1] = base::async::oneshot<ResolveResult>();
  st.resolve_remote(std::move(tx1));
  // Empty, not closed: the state still holds the sending half, so the request is parked and not
  // dropped.
  EXPECT_EQ(rx1.try_recv().error().kind(), base::async::ChannelErrorKind::Empty);
  EXPECT_TRUE(st.has_pending_resolve_requests());
  // Inserting the first address answers the parked request by itself; no separate call to emit it
  // is needed.
  add({1});
  auto r1 = rx1.try_recv();
  ASSERT_TRUE(r1.has_value());
  EXPECT_TRUE(r1->has_value());
  // With an address already known the answer is sent within resolve_remote, so it can be read at
  // once without any further insertion.
  auto [tx2, rx2] = base::async::oneshot<ResolveResult>();
  st.resolve_remote(std::move(tx2));
  auto r2 = rx2.try_recv();
  ASSERT_TRUE(r2.has_value());
  EXPECT_TRUE(r2->has_value());
}

TEST_F(PathStateFixture, LookupEndWithNothingAnswersNoResults) {
  auto [tx, rx] = base::async::oneshot<ResolveResult>();
  auto [gone_tx, gone_rx] = base::async::oneshot<ResolveResult>();
  st.resolve_remote(std::move(tx));
  st.resolve_remote(std::move(gone_tx));
  gone_rx.reset();  // a caller that went away is not an error
  st.emit_pending_resolve_requests({});
  auto r = rx.try_recv();
  // Two layers are checked: the outer value says that an answer arrived on the channel, the inner
  // one says whether resolving succeeded.
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind(), address_lookup::AddressLookupFailed::Kind::NoResults);
  EXPECT_TRUE(r->error().errors().empty());
  EXPECT_FALSE(st.has_pending_resolve_requests());
}

// Statuses are made first (abandoning does not prune), then one pruning runs.
TEST(RemotePathStatePruning, Table) {
  // The first three counts split the non-relay numbers into consecutive bands: unusable from 0,
  // then inactive, then untried. want_after includes the relays.
  struct Case {
    std::string name;
    int unusable, inactive, untried, relays;
    std::size_t want_after;
  };
  // Pruning starts at 30 non-relay entries. In the second row 5 + 12 + 13 reaches 30, so the 5
  // unusable and 10 of the 12 inactive go, leaving 13 untried and 2 inactive, 15 in all. With 3
  // relays on top, 33 entries shrink by the same 15 to 18.
  const Case cases[] = {
      {"29 non-relay: nothing pruned", 5, 12, 12, 0, 29},
      {"30 non-relay: the unusable and the 10 oldest inactive go", 5, 12, 13, 0, 15},
      {"35 all unusable: 30 stay", 35, 0, 0, 0, 30},
      {"relays never counted: 29 non-relay and 5 relays", 5, 12, 12, 5, 34},
      {"relays never removed: 30 non-relay and 3 relays", 5, 12, 13, 3, 18},
      {"30 non-relay, 3 inactive, no unusable: all 3 inactive go", 0, 3, 27, 0, 27},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::async::ManualClock clk;
    // The state also works with null metrics; only the entries matter here.
    RemotePathState s(ps_remote_id(), clk, nullptr);
    std::vector<TransportAddr> all;
    for (int i = 0; i < c.relays; ++i) all.emplace_back(ps_relay(i));
    const int non_relay = c.unusable + c.inactive + c.untried;
    for (int n = 0; n < non_relay; ++n) all.emplace_back(ps_ip(n));
    s.insert_multiple(all, SourceApp{});
    // Only the middle band is opened, because the status before an abandonment decides the one
    // after it: open becomes inactive, while untried becomes unusable.
    for (int n = c.unusable; n < c.unusable + c.inactive; ++n) s.insert_open_path(Addr(ps_ip(n)), SourceConnection{});
    for (int n = 0; n < c.unusable; ++n) s.abandoned_path(Addr(ps_ip(n)));
    for (int n = c.unusable; n < c.unusable + c.inactive; ++n) {
      clk.advance(1s);  // later ones are more recently active
      s.abandoned_path(Addr(ps_ip(n)));
    }
    // Shows that the set-up itself removed nothing, so whatever is missing below was taken by the
    // one prune_paths call.
    ASSERT_EQ(s.paths().size(), static_cast<std::size_t>(c.relays + non_relay));
    s.prune_paths();
    EXPECT_EQ(s.paths().size(), c.want_after);
    for (int i = 0; i < c.relays; ++i) EXPECT_TRUE(s.paths().contains(Addr(ps_relay(i), ps_remote_id())));
    // Skipped for rows where nothing is pruned or nothing was inactive, since the rule for kept
    // entries has no meaning there.
    if (c.want_after < static_cast<std::size_t>(c.relays + non_relay) && c.inactive > 0) {
      // The most recently abandoned inactive entries stay when more than 10 were inactive.
      const int kept = std::max(0, c.inactive - 10);
      // With 12 inactive, kept is 2, so only k = 10 and 11 may remain, which are addresses 15 and
      // 16 after the 5 unusable ones. With 3 inactive, kept is 0 and no k passes.
      for (int k = 0; k < c.inactive; ++k) {
        const int n = c.unusable + k;
        EXPECT_EQ(s.paths().contains(Addr(ps_ip(n))), k >= c.inactive - kept) << n;
      }
    }
    // Untried addresses that the application supplied survive in each row, even when the total
    // reaches the threshold.
    for (int n = c.unusable + c.inactive; n < non_relay; ++n) EXPECT_TRUE(s.paths().contains(Addr(ps_ip(n))));
  }
}

// Address lookups answer unauthenticated: their untried answers are bounded and age out, and a datagram never
// fans out to more than a handful of addresses.
TEST_F(PathStateFixture, LookupFloodIsBoundedAt64) {
  // Numbers from 1000 up cannot collide with the flood below, which uses 0 to 499.
  add({1000, 1001}, SourceApp{});
  st.insert_open_path(Addr(ps_ip(1002)), SourceConnection{});
  for (int round = 0; round < 10; ++round) {
    // Gives each batch a later time, so that age decides which answers are dropped. The ten
    // seconds in total stay far below the ten-minute expiry, so the removals come from the bound
    // alone.
    clock.advance(1s);
    add_range(round * 50, round * 50 + 50, SourceAddressLookup{"dns"});
  }
  std::size_t non_relay = 0;
  // No prune_paths call comes before this count: inserting the addresses has to enforce the bound
  // by itself.
  for (const auto& [a, s] : st.paths()) non_relay += a.relay() ? 0 : 1;
  EXPECT_EQ(non_relay, kMaxNonRelayPaths);
  // The application's and the connection's addresses stay; the newest lookup answers stay, the oldest went.
  EXPECT_TRUE(st.paths().contains(Addr(ps_ip(1000))));
  EXPECT_TRUE(st.paths().contains(Addr(ps_ip(1001))));
  EXPECT_EQ(status(1002), PathStatusKind::Open);
  // 499 belongs to the last batch and 0 to the first, the two ends of the age order.
  EXPECT_TRUE(st.paths().contains(Addr(ps_ip(499))));
  EXPECT_FALSE(st.paths().contains(Addr(ps_ip(0))));
}

TEST_F(PathStateFixture, UntriedLookupAnswersAgeOutAfterTenMinutes) {
  add({1}, SourceAddressLookup{"dns"});
  add({2}, SourceApp{});
  add({3}, SourceAddressLookup{"dns"});
  // Address 3 has the same lookup source and age as address 1, so only its connection can save it
  // from expiry.
  st.insert_open_path(Addr(ps_ip(3)), SourceConnection{});
  // Probes both sides of the limit: one nanosecond short of the lifetime the entry stays, and at
  // exactly the lifetime it goes.
  clock.advance(kUntriedLookupTtl - 1ns);
  st.prune_paths();
  EXPECT_TRUE(st.paths().contains(Addr(ps_ip(1))));
  clock.advance(1ns);
  st.prune_paths();
  EXPECT_FALSE(st.paths().contains(Addr(ps_ip(1))));  // only a lookup vouched for it, never tried
  EXPECT_TRUE(st.paths().contains(Addr(ps_ip(2))));   // the application's
  EXPECT_TRUE(st.paths().contains(Addr(ps_ip(3))));   // open
}

TEST_F(PathStateFixture, UnselectedTargetsAreFewAndTrustedFirst) {
  add_range(0, 20, SourceAddressLookup{"packet_relay"});
  clock.advance(1s);
  add({100, 101}, SourceApp{});
  st.insert_open_path(Addr(ps_ip(102)), SourceConnection{});
  auto t = st.unselected_targets();
  // 23 addresses are known, yet the result stops at the limit.
  ASSERT_EQ(t.size(), kMaxUnselectedTargets);
  EXPECT_EQ(t[0], Addr(ps_ip(102)));  // open first
  // The two application addresses rank equally here, so either order is accepted.
  EXPECT_TRUE(t[1] == Addr(ps_ip(100)) || t[1] == Addr(ps_ip(101)));
  EXPECT_TRUE(t[2] == Addr(ps_ip(100)) || t[2] == Addr(ps_ip(101)));
  // Lookup answers only fill the places left after the open and the application's addresses.
  for (std::size_t i = 3; i < t.size(); ++i)
    EXPECT_TRUE(st.paths().at(t[i]).sources.contains(SourceAddressLookup{"packet_relay"})) << t[i].debug();
}

}  // namespace
}  // namespace pemu::socket::remote_map
