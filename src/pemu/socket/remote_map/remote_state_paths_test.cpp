// The remote-state actor's path operations on scripted connections and a manual clock: selection and how it is
// applied (statuses, surplus direct paths closed on the client), the five kinds of path event, opening with its
// retry queue, registration (metrics, watcher, relay idle limit, statuses) and the address lookup's results.
#include "pemu/socket/remote_map/remote_state_paths.hpp"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/async/testing/async_test_util.hpp"
#include "base/testing/log_capture.hpp"

namespace pemu::socket::remote_map {
namespace {

using namespace std::chrono_literals;
namespace ba = base::async;
using pemu_base::FourTuple;
using pemu_base::SocketAddr;

// The key bytes depend only on n, so one n gives the same id on every call. The fixture's remote
// is ap_id(1), and the lookup tests rely on ap_id(1) matching it while ap_id(2) does not.
pemu_base::EndpointId ap_id(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  b[0] = n;
  b[1] = 0xa7;
  return pemu_base::SecretKey::from_bytes(b).public_key();
}
SocketAddr ap_v4(std::uint8_t n) { return SocketAddr::v4_of({192, 0, 2, n}, 7000); }
SocketAddr ap_v6(std::uint8_t n) {
  return SocketAddr::v6_of({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, n}, 7000);
}
// Local, when given, is the last octet of a 10.0.0.x address; otherwise the tuple carries no local
// address. ap_ip(ap_v4(1), 1) and ap_ip(ap_v4(1), 2) share a remote but are two different paths,
// which the abandonment test needs.
FourTuple ap_ip(SocketAddr remote, std::optional<std::uint8_t> local = std::nullopt) {
  std::optional<pemu_base::IpAddr> l;
  if (local) l = pemu_base::IpAddr::v4_of({10, 0, 0, *local});
  return FourTuple::Ip{remote, l};
}
pemu_base::RelayUrl ap_url() { return *pemu_base::RelayUrl::parse("https://relay.test/"); }

// A connection whose paths the test sets and whose answers it scripts; it records what the actor asks of it.
struct ScriptConn final : RemoteConnection {
  ConnId id = 1;
  bool client = true;
  // This map alone answers path(), initial_path() and ping_path(). Neither open_path() nor
  // close_path() changes it, so a path appears only when a test puts it there, and a closed one
  // can still be looked up.
  std::map<PathId, FourTuple> paths;
  std::map<PathId, PathStats> stats;
  std::map<PathId, QuicPathStatus> statuses;  // a path without an entry has the status Available
  std::deque<OpenPathError> open_refusals;    // the next openings refused, in order
  // Unlike open_refusals, which lose one entry per opening, this refusal stays in force for every
  // close until the test resets it.
  std::optional<ClosePathError> close_refusal;
  // Granted ids start well above the small ids the tests put by hand, so the two do not collide.
  // The first granted opening gets 100, a number the log expectation for a new path names.
  PathId next_path = 100;

  struct Opening {
    FourTuple path;
    QuicPathStatus status;
  };
  // Holds the refused openings too, because open_path() records before it decides. Its size
  // therefore counts attempts, not successes.
  std::vector<Opening> opened;
  std::vector<PathId> closed;
  // Holds each call, even one that sets the status the path already has. This lets a test tell a
  // refreshed status from a path that was left alone.
  std::vector<std::pair<PathId, QuicPathStatus>> status_calls;
  std::vector<std::pair<PathId, std::optional<std::chrono::milliseconds>>> idle_calls;

  ConnId stable_id() const override { return id; }
  bool client_side() const override { return client; }
  // The path with id 0 counts as the first path. A test that puts nothing at 0 gets a connection
  // whose first path is not known yet.
  std::optional<FourTuple> initial_path() const override { return path(0); }
  std::optional<FourTuple> path(PathId p) const override {
    auto it = paths.find(p);
    if (it == paths.end()) return std::nullopt;
    return it->second;
  }
  bool ping_path(PathId p) override { return paths.contains(p); }
  // The callback is dropped, so this connection never reports its close. Tests play a closed
  // connection by letting go of the last shared pointer instead.
  void on_closed(std::move_only_function<void(std::string, FinalPathStats)>) override {}
  std::optional<PathStats> path_stats(PathId p) const override {
    auto it = stats.find(p);
    if (it == stats.end()) return std::nullopt;
    return it->second;
  }
  // Records the request, then takes a scripted refusal from the front, and only then hands out an
  // id. With two refusals queued, the first two calls fail and the third returns 100, since a
  // refusal uses up no id.
  std::expected<PathId, OpenPathError> open_path(const FourTuple& p, QuicPathStatus s) override {
    opened.push_back({p, s});
    if (!open_refusals.empty()) {
      auto e = open_refusals.front();
      open_refusals.pop_front();
      return std::unexpected(e);
    }
    return next_path++;
  }
  // The call is recorded before any refusal, so closed shows what was asked for even when the
  // answer is an error.
  std::expected<void, ClosePathError> close_path(PathId p) override {
    closed.push_back(p);
    if (close_refusal) return std::unexpected(*close_refusal);
    return {};
  }
  // Returns the status the path had before, as the caller compares the two to decide whether
  // anything changed. A path seen for the first time is entered as Available, so setting Backup on
  // it returns Available, and setting Available next returns Backup.
  std::expected<QuicPathStatus, std::string> set_path_status(PathId p, QuicPathStatus s) override {
    status_calls.emplace_back(p, s);
    auto [it, added] = statuses.try_emplace(p, QuicPathStatus::Available);
    return std::exchange(it->second, s);
  }
  std::expected<std::optional<std::chrono::milliseconds>, std::string> set_path_max_idle(
      PathId p, std::optional<std::chrono::milliseconds> idle) override {
    idle_calls.emplace_back(p, idle);
    return std::optional<std::chrono::milliseconds>{};
  }

  // Hole punching, when `punching` is set (otherwise the defaults: not negotiated).
  bool punching = false;
  // Each of these fails its own call for as long as it is set, and only while punching is on; with
  // punching off the base class answers before they are looked at.
  std::optional<NatTraversalError> remote_cands_error, local_cands_error, add_error, remove_error;
  std::vector<SocketAddr> remote_cands;                                                 // what the peer advertises
  std::vector<SocketAddr> local_cands;                                                  // what this side advertises
  std::deque<std::expected<std::vector<SocketAddr>, NatTraversalError>> round_results;  // else: remote_cands
  int rounds = 0;
  std::vector<std::string> cand_calls;  // "add 1.2.3.4:5", "remove ..", in order

  std::expected<std::vector<SocketAddr>, NatTraversalError> remote_nat_candidates() const override {
    if (!punching) return RemoteConnection::remote_nat_candidates();
    if (remote_cands_error) return std::unexpected(*remote_cands_error);
    return remote_cands;
  }
  std::expected<std::vector<SocketAddr>, NatTraversalError> local_nat_candidates() const override {
    if (!punching) return RemoteConnection::local_nat_candidates();
    if (local_cands_error) return std::unexpected(*local_cands_error);
    return local_cands;
  }
  // The call is noted before a scripted error is returned, so cand_calls also shows failed
  // attempts, while local_cands changes only on success. The removal below works the same way.
  std::expected<void, NatTraversalError> add_local_nat_candidate(const SocketAddr& a) override {
    if (!punching) return RemoteConnection::add_local_nat_candidate(a);
    cand_calls.push_back("add " + a.to_string());
    if (add_error) return std::unexpected(*add_error);
    local_cands.push_back(a);
    return {};
  }
  std::expected<void, NatTraversalError> remove_local_nat_candidate(const SocketAddr& a) override {
    if (!punching) return RemoteConnection::remove_local_nat_candidate(a);
    cand_calls.push_back("remove " + a.to_string());
    if (remove_error) return std::unexpected(*remove_error);
    std::erase(local_cands, a);
    return {};
  }
  // Counts a round before its result is known, so failed rounds are in rounds as well. Results are
  // taken from the front of round_results; once that is empty, a round succeeds with whatever
  // remote_cands holds at that moment.
  std::expected<std::vector<SocketAddr>, NatTraversalError> initiate_nat_traversal() override {
    if (!punching) return RemoteConnection::initiate_nat_traversal();
    ++rounds;
    if (round_results.empty()) return remote_cands;
    auto r = std::move(round_results.front());
    round_results.pop_front();
    return r;
  }

  // A path of the connection, with a round trip when given.
  void put(PathId p, FourTuple t, std::optional<std::chrono::nanoseconds> rtt = std::nullopt) {
    // Only the script changes here; the actor learns of the path from an event the test sends
    // afterwards. Without a round trip any statistics already stored for this id stay, so leaving
    // it out gives a path without statistics only for a fresh id.
    paths.insert_or_assign(p, std::move(t));
    if (rtt) stats.insert_or_assign(p, PathStats{*rtt, 0, 0});
  }
};

ConnPathEvent ap_established(PathId p) { return ConnPathEvent{ConnPathEvent::Kind::Established, p}; }
ConnPathEvent ap_abandoned(PathId p, std::string reason = "idle") {
  ConnPathEvent e{ConnPathEvent::Kind::Abandoned, p};
  e.reason = std::move(reason);
  return e;
}

// Several tests compare the total number of captured records, not just certain lines. Adding a
// target here can change those totals.
const std::vector<std::string> kApTargets = {"pemu::socket::remote_map::remote_state", "pemu::_events::path::open",
                                             "pemu::_events::path::selected", "pemu::_events::path::abandoned",
                                             "pemu::_events::path::set_status"};

// Records of one target whose text contains `needle`.
std::size_t ap_count(const base::testing::LogCapture& logs, std::string_view target, std::string_view needle) {
  // The target has to match in full while the needle may stand anywhere in the text. Each match
  // adds the bool as 1.
  std::size_t n = 0;
  for (const auto& r : logs.records()) n += r.target == target && r.text.find(needle) != std::string::npos;
  return n;
}

// Members are initialised in the order they are declared and destroyed in reverse. The environment
// needs the clock, runtime, metrics and watch channel, and the book needs the environment and the
// remote's record, so moving a member up can hand a later one something not yet constructed.
struct ApFixture : ::testing::Test {
  std::unique_ptr<ba::Runtime> rt = ba::testing::make_runtime(1);
  ba::ManualClock clock;
  std::shared_ptr<PathMetrics> metrics = std::make_shared<PathMetrics>();
  pemu_base::EndpointId remote = ap_id(1);
  // Tests change this endpoint's direct addresses through the sending half; the environment gets
  // the receiving half. A value sent before a connection is added is the one it starts with.
  std::pair<ba::WatchSender<DirectAddrs>, ba::WatchReceiver<DirectAddrs>> direct = ba::watch<DirectAddrs>({});
  // Some tests copy this and replace the metrics or the address channel, to count from zero. Such
  // a copy still points at the fixture's clock, so advancing the clock moves time for the copies
  // too.
  ActorEnv env{.clock = &clock,
               .rt = rt->handle(),
               .metrics = metrics,
               .lookup = nullptr,
               .selector = std::make_shared<const pemu_base::BiasedRttPathSelector>(
                   pemu_base::BiasedRttPathSelector::make_default()),
               .published = nullptr,
               .local_direct_addrs = direct.second,
               .mapped_addrs = pemu_base::MappedAddrs(),
               .shutdown = {},
               .before_message = {}};
  RemotePathState remote_paths{remote, clock, metrics};
  ActorPaths book{remote, env, remote_paths};
  // One receiver per call of add(), in that order, so the index for watched() is the order of
  // adding and not the connection id. Keeping them here also keeps the receiving side alive for
  // the whole test.
  std::vector<PathStateReceiver> watchers;

  // What the actor does with a new connection, without the subscriptions: books it, then selects.
  ConnectionState& add(const std::shared_ptr<ScriptConn>& c) {
    // The sending half moves into the book, which publishes the connection's paths through it; the
    // receiving half stays with the fixture. Tests that build their own ActorPaths repeat these
    // steps by hand because this helper works on the shared book only.
    auto [tx, rx] = PathStateSender::make();
    watchers.push_back(rx);
    auto& st = book.add_connection(c->id, c, std::move(tx));
    book.select_path();
    return st;
  }
  PathSnapshot watched(std::size_t i) const { return watchers.at(i).snapshot(); }
  static std::shared_ptr<ScriptConn> conn(ConnId id, bool client) {
    auto c = std::make_shared<ScriptConn>();
    c->id = id;
    c->client = client;
    return c;
  }
};

// ---- selection and path events ----

TEST_F(ApFixture, FirstEstablishedPathIsSelectedWithPrevNoneItsStatusSetAndTheWatcherTold) {
  base::testing::LogCapture logs(kApTargets);
  auto c = conn(1, true);
  add(c);  // no first path known yet
  EXPECT_FALSE(book.selected_path.has_value());
  // The path has to be on the connection before the event is handled: the event carries only an
  // id, and the book asks the connection which addresses belong to it.
  c->put(1, ap_ip(ap_v4(1)), 20ms);
  book.handle_path_event(1, ap_established(1));
  ASSERT_TRUE(book.selected_path.has_value());
  EXPECT_EQ(*book.selected_path, ap_ip(ap_v4(1)));
  EXPECT_EQ(logs.count("prev_network_path=None", spdlog::level::debug), 1u);
  // Opened, status backup, selected, status available.
  EXPECT_EQ(logs.count("network_path=Ip(192.0.2.1:7000)", spdlog::level::debug), 4u);
  EXPECT_EQ(c->statuses.at(1), QuicPathStatus::Available);
  EXPECT_EQ(watched(0).selected, std::optional<PathId>(1));
  ASSERT_EQ(watched(0).paths.size(), 1u);
  // Registered as backup first (nothing was selected), then made available by the selection.
  EXPECT_EQ(c->status_calls, (std::vector<std::pair<PathId, QuicPathStatus>>{{1, QuicPathStatus::Backup},
                                                                             {1, QuicPathStatus::Available}}));
}

// The old path has a round trip of 20 ms. At 15 ms the new one is 5 ms better and takes over; at
// 16 ms it is only 4 ms better and the old one stays. Either way the client closes the direct path
// that lost, while the server keeps both and only marks the loser as backup.
TEST_F(ApFixture, SecondDirectPathClosesTheSurplusOnTheClientOnlyAndStatusesFollowTheSelection) {
  struct Case {
    std::string name;
    bool client;
    std::chrono::nanoseconds second_rtt;
    PathId want_selected;
    std::vector<PathId> want_closed;
    // Lists both paths even where one is closed; the check below skips the closed one, so its
    // entry in the table has no effect.
    std::map<PathId, QuicPathStatus> want_status;
  };
  const auto A = QuicPathStatus::Available;
  const auto B = QuicPathStatus::Backup;
  const Case cases[] = {
      {"client, 5 ms better: switch, old closed", true, 15ms, 1, {0}, {{0, A}, {1, A}}},
      {"server, 5 ms better: switch, both kept", false, 15ms, 1, {}, {{0, B}, {1, A}}},
      {"client, 4 ms better: kept, the new one closed", true, 16ms, 0, {1}, {{0, A}, {1, B}}},
      {"server, 4 ms better: kept, both kept", false, 16ms, 0, {}, {{0, A}, {1, B}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case gets a new book and so starts without connections or a selection, which is why
    // connection id 1 can be used again. The remote's record is shared, so later cases start with
    // addresses the earlier ones registered; the checks therefore look at closes and statuses, not
    // at openings.
    ActorPaths b{remote, env, remote_paths};
    auto c = conn(1, k.client);
    c->put(0, ap_ip(ap_v4(1)), 20ms);
    auto [tx, rx] = PathStateSender::make();
    b.add_connection(1, c, std::move(tx));
    b.select_path();
    ASSERT_EQ(b.selected_path, std::optional(ap_ip(ap_v4(1))));
    // Cleared so that the comparison below covers only the closes caused by the second path.
    c->closed.clear();
    c->put(1, ap_ip(ap_v4(2)), k.second_rtt);
    b.handle_path_event(1, ap_established(1));
    EXPECT_EQ(*b.selected_path, *c->path(k.want_selected));
    EXPECT_EQ(c->closed, k.want_closed);
    // A closed path keeps its status: the close stands for it.
    for (const auto& [p, s] : k.want_status)
      if (std::ranges::find(k.want_closed, p) == k.want_closed.end()) {
        EXPECT_EQ(c->statuses.at(p), s) << p;
      }
    EXPECT_EQ(rx.snapshot().selected, std::optional<PathId>(k.want_selected));
  }
}

// The direct path cannot win without a round trip to compare by, yet the client must not close it
// as surplus while a relay is selected. Closing it would take away the connection's only direct
// path before it could be measured. It waits as backup instead.
TEST_F(ApFixture, DirectPathWithoutStatisticsBesideASelectedRelayIsNotClosed) {
  auto c = conn(1, true);
  c->put(0, FourTuple::Relay{ap_url(), remote}, 50ms);
  add(c);
  ASSERT_EQ(book.selected_path, std::optional<FourTuple>(FourTuple::Relay{ap_url(), remote}));
  c->put(1, ap_ip(ap_v4(1)));  // no statistics yet
  book.handle_path_event(1, ap_established(1));
  EXPECT_EQ(book.selected_path, std::optional<FourTuple>(FourTuple::Relay{ap_url(), remote}));
  EXPECT_TRUE(c->closed.empty());
  EXPECT_EQ(c->statuses.at(1), QuicPathStatus::Backup);
  EXPECT_EQ(c->statuses.at(0), QuicPathStatus::Available);
}

TEST_F(ApFixture, AbandonedPathTellsTheRemotesRecordOnlyWhenNoOtherPathUsesItsRemote) {
  struct Case {
    std::string name;
    FourTuple second;
    PathStatusKind want_kind;
    std::uint64_t want_removed;
  };
  const Case cases[] = {
      {"same remote from another local address", ap_ip(ap_v4(1), 2), PathStatusKind::Open, 0},
      {"a remote of its own", ap_ip(ap_v4(2), 2), PathStatusKind::Inactive, 1},
  };
  // Gives each case its own connection id, 10 and then 11.
  std::uint8_t n = 10;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    base::testing::LogCapture logs(kApTargets);
    // The remote's record and the book both write to metrics, so both are given the same new
    // object. Sharing the fixture's would carry the removal counts of one case into the next.
    auto m = std::make_shared<PathMetrics>();
    RemotePathState rp{remote, clock, m};
    ActorEnv e = env;
    e.metrics = m;
    ActorPaths b{remote, e, rp};
    auto c = conn(n++, false);  // the server: nothing is closed
    c->put(0, ap_ip(ap_v4(1), 1), 10ms);
    c->put(1, k.second, 30ms);
    auto [tx, rx] = PathStateSender::make();
    b.add_connection(c->id, c, std::move(tx));
    b.handle_path_event(c->id, ap_established(1));
    ASSERT_EQ(b.connections.at(c->id).path_id_map.size(), 2u);
    // Establishing a path also runs a selection, which may log this same line. The count is taken
    // here so that the check below sees only the selection caused by the abandonment.
    const auto keeping = logs.count("keeping current path");
    b.handle_path_event(c->id, ap_abandoned(1, "closed"));
    EXPECT_EQ(b.connections.at(c->id).path_id_map.size(), 1u);
    EXPECT_EQ(rp.paths().at(k.second.remote()).status.kind, k.want_kind);
    EXPECT_EQ(m->transport_ip_paths_removed.load(), k.want_removed);
    EXPECT_EQ(logs.count("keeping current path"), keeping + 1);  // selected again
    EXPECT_EQ(logs.count("reason=\"closed\"", spdlog::level::debug), 1u);
    EXPECT_EQ(rx.snapshot().paths.size(), 1u);
    // A second abandonment of the same id is no path of the books.
    b.handle_path_event(c->id, ap_abandoned(1));
    // The first event already took id 1 out of the map, so the repeat ends at a debug line. It
    // must not run another selection or count a second removal, which is why the number of
    // "keeping current path" lines stays the same.
    EXPECT_EQ(logs.count("path not in path_id_map id=1", spdlog::level::debug), 1u);
    EXPECT_EQ(logs.count("keeping current path"), keeping + 1);
  }
}

TEST_F(ApFixture, DiscardedStatusAndObservedAddressEventsChangeNothing) {
  base::testing::LogCapture logs(kApTargets);
  auto c = conn(1, true);
  c->put(0, ap_ip(ap_v4(1)), 20ms);
  add(c);
  c->put(1, ap_ip(ap_v6(1)), 40ms);  // on the connection but not established: nothing may register it
  const auto selected = book.selected_path;
  const auto calls = c->status_calls.size();
  // The baselines are taken after the setup, whose registration and selection log and set statuses
  // too. What differs afterwards comes from the three events alone.
  const auto records = logs.records().size();
  ConnPathEvent discarded{ConnPathEvent::Kind::Discarded, 0};
  discarded.stats = PathStats{20ms, 10, 1};
  ConnPathEvent status{ConnPathEvent::Kind::RemoteStatus, 0};
  status.status = QuicPathStatus::Backup;
  ConnPathEvent observed{ConnPathEvent::Kind::ObservedAddress, 1};
  observed.observed = ap_v4(9);
  for (const auto& e : {discarded, status, observed}) book.handle_path_event(1, e);
  EXPECT_EQ(book.selected_path, selected);
  EXPECT_EQ(c->status_calls.size(), calls);
  EXPECT_TRUE(c->closed.empty());
  EXPECT_EQ(book.connections.at(1).path_id_map.size(), 1u);
  EXPECT_EQ(logs.records().size(), records + 4);  // three "path event" lines and the discard
  EXPECT_EQ(logs.count("path discarded id=0 path_stats=PathStats { rtt: 20000000ns"), 1u);
  // A selection that changes nothing would still log this line, so a count of zero shows that none
  // of the three events ran one at all. Comparing selected_path alone would not show that.
  EXPECT_EQ(logs.count("keeping current path"), 0u);
}

TEST_F(ApFixture, EventsForARemovedOrClosedConnectionOnlyLogATraceLine) {
  base::testing::LogCapture logs(kApTargets);
  auto c = conn(1, true);
  c->put(0, ap_ip(ap_v4(1)), 20ms);
  add(c);
  const auto before = logs.records().size();
  // Connection 7 was never added, which for the book is the same as one already removed. Neither
  // kind of event may create a record for it.
  book.handle_path_event(7, ap_established(0));
  book.handle_path_event(7, ap_abandoned(0));
  EXPECT_EQ(logs.count("event for removed connection", spdlog::level::trace), 2u);
  // This works only because the book does not own the connection: a strong reference held there
  // would keep it alive, and the event would be handled as an ordinary abandonment. The path map
  // must stay as it is, since clearing up belongs to the handling of the close.
  c.reset();  // the connection is gone; its record stays until its close is handled
  book.handle_path_event(1, ap_abandoned(0));
  EXPECT_EQ(logs.count("event for closed connection", spdlog::level::trace), 1u);
  EXPECT_EQ(logs.records().size(), before + 3);
  EXPECT_EQ(book.connections.at(1).path_id_map.size(), 1u);
}

TEST_F(ApFixture, KeepingTheCurrentPathStillOpensItWhereMissingAndRefreshesStatuses) {
  auto a = conn(1, true);
  a->put(0, ap_ip(ap_v4(1)), 10ms);
  add(a);
  auto b = conn(2, true);
  b->put(0, ap_ip(ap_v4(2)), 30ms);
  add(b);
  ASSERT_EQ(book.selected_path, std::optional(ap_ip(ap_v4(1))));
  // Adding the second connection already opened paths and set statuses. Clearing the records
  // leaves only what the explicit select_path() below does.
  b->opened.clear();
  a->status_calls.clear();
  b->status_calls.clear();
  // The scripted connection returns this value as the previous status of the next call, so setting
  // Available now counts as a change and logs an event.
  a->statuses[0] = QuicPathStatus::Backup;  // as if the peer's view had drifted
  base::testing::LogCapture logs(kApTargets);
  book.select_path();
  EXPECT_EQ(logs.count("keeping current path current_path=Ip { remote: 192.0.2.1:7000", spdlog::level::trace), 1u);
  ASSERT_EQ(b->opened.size(), 1u);  // the selected path, on the connection that lacks it, as available
  EXPECT_EQ(b->opened[0].path, ap_ip(ap_v4(1)));
  EXPECT_EQ(b->opened[0].status, QuicPathStatus::Available);
  EXPECT_EQ(a->status_calls, (std::vector<std::pair<PathId, QuicPathStatus>>{{0, QuicPathStatus::Available}}));
  EXPECT_EQ(b->status_calls, (std::vector<std::pair<PathId, QuicPathStatus>>{{0, QuicPathStatus::Backup}}));
  // One event for two status calls: path 0 of the first connection goes from Backup to Available,
  // while the second connection's path was Backup already and is set again without an event.
  EXPECT_EQ(logs.count("prev_status=Backup", spdlog::level::debug), 1u);
}

// Path 1 is 10 ms better, so it is selected and path 0 becomes the surplus to close. The close is
// asked for once whatever the answer, and a refusal must not bring the old path back. Two kinds of
// refusal are logged as errors; Other is passed over without one.
TEST_F(ApFixture, CloseRefusalsAreLoggedAndTheSelectionStands) {
  struct Case {
    std::optional<ClosePathError> refusal;
    std::string want;  // an error line, or none
  };
  const Case cases[] = {{ClosePathError::MultipathNotNegotiated, "multipath not negotiated"},
                        {ClosePathError::LastOpenPath, "could not close last open path"},
                        {ClosePathError::Other, ""},
                        {std::nullopt, ""}};
  for (const auto& k : cases) {
    base::testing::LogCapture logs(kApTargets);
    ActorPaths b{remote, env, remote_paths};
    auto c = conn(1, true);
    c->close_refusal = k.refusal;
    c->put(0, ap_ip(ap_v4(1)), 20ms);
    c->put(1, ap_ip(ap_v4(2)), 10ms);
    auto [tx, rx] = PathStateSender::make();
    b.add_connection(1, c, std::move(tx));
    b.handle_path_event(1, ap_established(1));
    EXPECT_EQ(b.selected_path, std::optional(ap_ip(ap_v4(2))));
    EXPECT_EQ(c->closed, std::vector<PathId>{0});
    EXPECT_EQ(logs.count("closing direct path path_fourtuple=Ip(192.0.2.1:7000) conn_id=1 path_id=0"), 1u);
    // The empty text matches any error line, so this also catches an error with unexpected
    // wording. The check after it then pins the wording itself.
    EXPECT_EQ(logs.count("", spdlog::level::err), k.want.empty() ? 0u : 1u);
    if (!k.want.empty()) {
      EXPECT_EQ(logs.count(k.want, spdlog::level::err), 1u);
    }
  }
}

// The notice has no connection or path to act on, so one warning has to be the whole effect; the
// count of all records makes sure of that.
TEST_F(ApFixture, LagNoticeOnlyWarns) {
  base::testing::LogCapture logs(kApTargets);
  book.handle_path_events_lagged();
  EXPECT_EQ(logs.count("missed a PathEvent, RemoteStateActor lagging", spdlog::level::warn), 1u);
  EXPECT_EQ(logs.records().size(), 1u);
}

// ---- opening and registering ----

TEST_F(ApFixture, TheServerSideOpensNothingAndLogsNothing) {
  auto c = conn(1, false);
  c->put(0, ap_ip(ap_v4(1)), 20ms);
  auto& st = add(c);
  // The capture starts after the connection is added, because registering and selecting its first
  // path write log lines even on the server side. From here on, both ways of opening a path have
  // to stay silent.
  base::testing::LogCapture logs(kApTargets);
  book.open_path_on_conn(1, st, *c, ap_ip(ap_v4(2)));
  book.open_path_on_all_conns(FourTuple::Relay{ap_url(), remote});
  EXPECT_TRUE(c->opened.empty());
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(ApFixture, ARegisteredFourTupleIsNotOpenedAgainAnOtherIsWithItsStatus) {
  auto c = conn(1, true);
  c->put(0, ap_ip(ap_v4(1)), 20ms);
  auto& st = add(c);
  base::testing::LogCapture logs(kApTargets);
  book.open_path_on_conn(1, st, *c, ap_ip(ap_v4(1)));
  EXPECT_TRUE(c->opened.empty());
  book.open_path_on_conn(1, st, *c, ap_ip(ap_v4(2)));
  ASSERT_EQ(c->opened.size(), 1u);
  EXPECT_EQ(c->opened[0].path, ap_ip(ap_v4(2)));
  EXPECT_EQ(c->opened[0].status, QuicPathStatus::Backup);
  EXPECT_EQ(logs.count("opening new path conn_id=1 path_id=100 path_status=Backup", spdlog::level::trace), 1u);
  // A relay path is asked for as itself: the socket beneath the connection opens real paths.
  book.open_path_on_conn(1, st, *c, FourTuple::Relay{ap_url(), remote});
  ASSERT_EQ(c->opened.size(), 2u);
  EXPECT_EQ(c->opened[1].path, FourTuple(FourTuple::Relay{ap_url(), remote}));
}

// A lack of path ids or connection ids can pass, so those refusals put the path in a queue for
// another try. The others are warned about each time and dropped. A path refused twice stands in
// the queue once, but the second refusal moves the deadline.
TEST_F(ApFixture, CapacityRefusalsQueueThePathOnceUntil333MsAfterTheLatest) {
  struct Case {
    OpenPathError refusal;
    bool queued;
  };
  const Case cases[] = {{OpenPathError::MaxPathIdReached, true},
                        {OpenPathError::RemoteCidsExhausted, true},
                        {OpenPathError::ValidationFailed, false},
                        {OpenPathError::InvalidRemoteAddress, false},
                        {OpenPathError::MultipathNotNegotiated, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(to_string(k.refusal)));
    base::testing::LogCapture logs(kApTargets);
    ActorPaths b{remote, env, remote_paths};
    auto c = conn(1, true);
    c->put(0, ap_ip(ap_v4(1)), 20ms);
    auto [tx, rx] = PathStateSender::make();
    auto& st = b.add_connection(1, c, std::move(tx));
    // Exactly two refusals: they meet the two direct openings below, and the third one, made from
    // the queue, is granted.
    c->open_refusals = {k.refusal, k.refusal};
    b.open_path_on_conn(1, st, *c, ap_ip(ap_v4(2)));
    clock.advance(100ms);
    const auto second = clock.now();
    b.open_path_on_conn(1, st, *c, ap_ip(ap_v4(2)));
    EXPECT_EQ(c->opened.size(), 2u);
    if (!k.queued) {
      EXPECT_TRUE(b.pending_open_paths.empty());
      EXPECT_FALSE(b.scheduled_open_path.has_value());
      EXPECT_EQ(logs.count("Opening path failed ret=" + std::string(to_string(k.refusal)), spdlog::level::warn), 2u);
      continue;
    }
    ASSERT_EQ(b.pending_open_paths.size(), 1u);
    EXPECT_EQ(b.pending_open_paths.front(), ap_ip(ap_v4(2)));
    // The wait runs from the latest refusal. With the first at 0 ms and the second at 100 ms, the
    // retry is due at 433 ms, not at 333 ms.
    EXPECT_EQ(b.scheduled_open_path, std::optional(second + 333ms));
    EXPECT_EQ(logs.count("scheduling open_path open_4tuple=Ip(192.0.2.2:7000) ret=" + std::string(to_string(k.refusal)),
                         spdlog::level::trace),
              2u);
    // When the time comes, the queue is opened once on every connection and emptied.
    b.run_scheduled_open_paths();
    // The clock was not moved to the deadline, yet the queue was opened:
    // run_scheduled_open_paths() acts whenever it is called, and waiting for the time is up to its
    // caller. The schedule has to be cleared with the queue, or a deadline with nothing to open
    // would remain.
    EXPECT_EQ(c->opened.size(), 3u);
    EXPECT_TRUE(b.pending_open_paths.empty());
    EXPECT_FALSE(b.scheduled_open_path.has_value());
    EXPECT_EQ(logs.count("triggering scheduled path_open"), 1u);
  }
}

// Path counters go up once per registered path, while the direct connection counter goes up only
// with the first IP path of a connection. Two IP paths therefore count as 2 and 1, and a relay
// with a custom path leaves the connection counter at 0.
TEST_F(ApFixture, RegistrationCountsPathsByKindAndADirectConnectionOnce) {
  struct Case {
    std::string name;
    std::vector<FourTuple> paths;
    std::uint64_t direct, relay, custom, conns_direct;
  };
  pemu_base::CustomAddr custom{42, pemu_base::CustomAddrBytes::copy_from_slice(std::array<std::uint8_t, 2>{1, 2})};
  const Case cases[] = {
      {"one IP path", {ap_ip(ap_v4(1))}, 1, 0, 0, 1},
      {"two IP paths", {ap_ip(ap_v4(1)), ap_ip(ap_v6(1))}, 2, 0, 0, 1},
      {"relay then IP", {FourTuple::Relay{ap_url(), remote}, ap_ip(ap_v4(1))}, 1, 1, 0, 1},
      {"relay and custom", {FourTuple::Relay{ap_url(), remote}, FourTuple::Custom{custom, std::nullopt}}, 0, 1, 1, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    base::testing::LogCapture logs(kApTargets);
    auto m = std::make_shared<PathMetrics>();
    RemotePathState rp{remote, clock, m};
    ActorEnv e = env;
    e.metrics = m;
    ActorPaths b{remote, e, rp};
    auto c = conn(3, false);
    auto [tx, rx] = PathStateSender::make();
    // The connection is added while it has no path, so nothing is registered yet and the counts
    // below come from the loop's own calls alone.
    auto& st = b.add_connection(3, c, std::move(tx));
    for (PathId p = 0; p < k.paths.size(); ++p) {
      c->put(p, k.paths[p], 10ms);
      auto got = b.register_and_configure_path(3, st, *c, p);
      ASSERT_EQ(got, std::optional(k.paths[p]));
      EXPECT_EQ(st.path_id_map.at(p), k.paths[p]);
      EXPECT_EQ(rp.paths().at(k.paths[p].remote()).status.kind, PathStatusKind::Open);
    }
    EXPECT_EQ(m->paths_direct.load(), k.direct);
    EXPECT_EQ(m->paths_relay.load(), k.relay);
    EXPECT_EQ(m->paths_custom.load(), k.custom);
    EXPECT_EQ(m->num_conns_direct.load(), k.conns_direct);
    EXPECT_EQ(rx.snapshot().paths.size(), k.paths.size());
    EXPECT_EQ(ap_count(logs, "pemu::_events::path::open", "conn_id=3 path_id=0 network_path=" + k.paths[0].to_string()),
              1u);
    // A path the connection does not know is not registered and counts nothing.
    EXPECT_FALSE(b.register_and_configure_path(3, st, *c, 77).has_value());
    // The sum still equals the number of real paths, so the attempt with id 77 touched no counter.
    EXPECT_EQ(m->paths_direct.load() + m->paths_relay.load() + m->paths_custom.load(), k.paths.size());
  }
}

// The direct path takes 80 ms and the relay 10 ms, and still the direct one stays selected: a
// relay does not win on its round trip alone. It becomes the selected path only in the second
// case, where there is no other.
TEST_F(ApFixture, ARelayPathGetsItsThirtySecondIdleLimitAndIsBackupUnlessSelected) {
  struct Case {
    std::string name;
    bool with_direct;  // a direct path with statistics is selected over the relay
    QuicPathStatus want;
  };
  const Case cases[] = {{"beside a direct path", true, QuicPathStatus::Backup},
                        {"alone, so selected", false, QuicPathStatus::Available}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ActorPaths b{remote, env, remote_paths};
    auto c = conn(1, true);
    if (k.with_direct) c->put(0, ap_ip(ap_v4(1)), 80ms);
    auto [tx, rx] = PathStateSender::make();
    b.add_connection(1, c, std::move(tx));
    b.select_path();
    c->put(1, FourTuple::Relay{ap_url(), remote}, 10ms);
    b.handle_path_event(1, ap_established(1));
    // One call in both cases: in the first, path 0 is a direct path and gets no limit, so the only
    // call belongs to the relay path.
    ASSERT_EQ(c->idle_calls.size(), 1u);
    EXPECT_EQ(c->idle_calls[0].first, 1u);
    EXPECT_EQ(c->idle_calls[0].second, std::optional<std::chrono::milliseconds>(30s));
    EXPECT_EQ(c->statuses.at(1), k.want);
    // Being backup does not make the relay path surplus. Only direct paths are closed for that
    // reason, so the connection keeps its relay to fall back on.
    EXPECT_TRUE(c->closed.empty());
  }
  // IP paths keep the transport's own idle limit.
  auto c = conn(2, true);
  c->put(0, ap_ip(ap_v4(1)), 10ms);
  add(c);
  EXPECT_TRUE(c->idle_calls.empty());
}

// The wanted status is worked out from the selection: the tuple passed in is the selected one, so
// the book sets Available. The connection reports what it had before, and an event is logged only
// if that differs. After add() it is Available already, hence no record.
TEST_F(ApFixture, SettingTheStatusAPathAlreadyHasLogsNoEventAFailureWarns) {
  auto c = conn(1, true);
  c->put(0, ap_ip(ap_v4(1)), 10ms);
  add(c);
  base::testing::LogCapture logs(kApTargets);
  book.set_path_status(1, *c, 0, ap_ip(ap_v4(1)));
  EXPECT_TRUE(logs.records().empty());
  c->statuses[0] = QuicPathStatus::Backup;
  book.set_path_status(1, *c, 0, ap_ip(ap_v4(1)));
  EXPECT_EQ(logs.count("status=Available prev_status=Backup", spdlog::level::debug), 1u);
  // A connection that cannot set statuses (its default) is warned about.
  struct OnePath final : RemoteConnection {
    ConnId stable_id() const override { return 9; }
    bool client_side() const override { return true; }
    std::optional<FourTuple> initial_path() const override { return std::nullopt; }
    bool ping_path(PathId) override { return false; }
    void on_closed(std::move_only_function<void(std::string, FinalPathStats)>) override {}
    std::optional<PathStats> path_stats(PathId) const override { return std::nullopt; }
  } one;
  // This class leaves set_path_status() at the base class's version, which answers with an error.
  // The status in the warning is Available because the tuple is still the selected one in the
  // fixture's book, although connection 9 was never added to it.
  book.set_path_status(9, one, 0, ap_ip(ap_v4(1)));
  EXPECT_EQ(
      logs.count("set_status failed error=multipath not negotiated network_path=Ip(192.0.2.1:7000) status=Available",
                 spdlog::level::warn),
      1u);
}

// A new client connection opens paths to the known addresses, but lookup answers are unauthenticated: at most 8
// openings, the addresses the application gave first.
TEST_F(ApFixture, ANewClientConnectionOpensAtMostEightPathsApplicationAddressesFirst) {
  // Fifteen addresses are known in the end: twelve from the lookup and three from the application.
  // One of the three is the first path's own, so eight openings are the two others plus six of the
  // twelve.
  std::vector<pemu_base::TransportAddr> looked_up, given;
  for (std::uint8_t i = 0; i < 12; ++i) looked_up.push_back(ap_v4(100 + i));
  given.push_back(ap_v4(1));  // the first path's own remote
  given.push_back(ap_v4(2));
  given.push_back(ap_v6(3));
  remote_paths.insert_multiple(looked_up, SourceAddressLookup{"dns"});
  clock.advance(1s);
  remote_paths.insert_multiple(given, SourceApp{});
  auto c = conn(1, true);
  c->put(0, ap_ip(ap_v4(1), 1), 10ms);
  add(c);
  ASSERT_EQ(c->opened.size(), 8u);
  // A set, because the test fixes only that the application's two addresses come before the
  // others, not which of them is first.
  std::set<SocketAddr> first_two;
  for (std::size_t i = 0; i < 2; ++i) first_two.insert(*c->opened[i].path.remote().ip());
  EXPECT_EQ(first_two, (std::set<SocketAddr>{ap_v4(2), ap_v6(3)}));
  for (const auto& o : c->opened) EXPECT_NE(*o.path.remote().ip(), ap_v4(1));  // the first path is not reopened
  // The server side, or a first path through a relay, opens none.
  for (auto [client, relay_first] : {std::pair{false, false}, std::pair{true, true}}) {
    // The remote's record still knows the addresses from above, so an empty list here comes from
    // the connection's side or its relay first path and not from a lack of candidates.
    auto d = conn(2, client);
    if (relay_first)
      d->put(0, FourTuple::Relay{ap_url(), remote}, 10ms);
    else
      d->put(0, ap_ip(ap_v4(1), 1), 10ms);
    auto [tx, rx] = PathStateSender::make();
    book.add_connection(2, d, std::move(tx));
    EXPECT_TRUE(d->opened.empty());
  }
}

// ---- address lookup results ----

TEST_F(ApFixture, LookupResultsAnswerWaitingResolvesAndDropTheStream) {
  using Failed = address_lookup::AddressLookupFailed;
  struct Case {
    std::string name;
    // What the lookup stream yields, in order: addresses, an error, or nullopt for its end. Each
    // list finishes with an error or the end, since both have to finish the lookup.
    std::vector<std::optional<LookupEvent>> items;
    std::optional<Failed::Kind> want_error;  // none: success
    std::string want_log;
    // How many addresses the remote's record holds afterwards. An item that names another endpoint
    // must add none: with ap_id(2) it is logged and dropped, so the end that follows counts as an
    // end without results.
    std::size_t want_known;
  };
  const Case cases[] = {
      {"end without items", {std::nullopt}, Failed::Kind::NoResults, "", 0},
      {"an item, then the end", {LookupAddrs{{ap_v4(5)}, "dns", ap_id(1)}, std::nullopt}, std::nullopt, "", 1},
      {"an item for another remote, then the end",
       {LookupAddrs{{ap_v4(5)}, "dns", ap_id(2)}, std::nullopt},
       Failed::Kind::NoResults,
       "Address Lookup emitted item for wrong remote endpoint item=Item { endpoint_id: ",
       0},
      {"no service configured",
       {Failed::no_service_configured()},
       Failed::Kind::NoServiceConfigured,
       "Address Lookup not configured",
       0},
      {"every service failed",
       {Failed::no_results({})},
       Failed::Kind::NoResults,
       "Address Lookup failed: All address lookup services failed or produced no results",
       0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    base::testing::LogCapture logs(kApTargets);
    RemotePathState rp{remote, clock, metrics};
    ActorPaths b{remote, env, rp};
    auto [tx, rx] = ba::oneshot<ResolveResult>();
    // The record of this case is new and knows no address, so the request has to wait and is
    // answered by the items below. Set up after them, it would miss the answer.
    rp.resolve_remote(std::move(tx));
    // Set by hand because no lookup is started here; the items are fed straight to the handler.
    // This makes the check that it is false afterwards mean something.
    b.lookup_running = true;
    for (const auto& item : k.items) b.handle_address_lookup_item(item);
    EXPECT_FALSE(b.lookup_running);
    EXPECT_FALSE(static_cast<bool>(b.address_lookup_stream));
    EXPECT_EQ(rp.paths().size(), k.want_known);
    auto got = rx.try_recv();
    // The result has two layers: the outer one says whether the request was answered at all, the
    // inner one whether with success or with an error.
    ASSERT_TRUE(got.has_value());
    if (k.want_error) {
      ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error().kind(), *k.want_error);
    } else {
      EXPECT_TRUE(got->has_value());
    }
    if (!k.want_log.empty()) {
      EXPECT_EQ(logs.count(k.want_log), 1u);
    }
  }
}

// A known address answers the request at once, so nobody is waiting when the error arrives. The
// error must still end the lookup, or lookup_running would stay set with no stream behind it.
TEST_F(ApFixture, ALookupErrorWhileAddressesAreKnownAnswersNobodyWithItAndEndsTheLookup) {
  remote_paths.insert_multiple(std::vector<pemu_base::TransportAddr>{ap_v4(1)}, SourceApp{});
  auto [tx, rx] = ba::oneshot<ResolveResult>();
  remote_paths.resolve_remote(std::move(tx));
  ASSERT_TRUE(rx.try_recv().value().has_value());  // answered at once
  book.lookup_running = true;
  book.handle_address_lookup_item(address_lookup::AddressLookupFailed::no_results({}));
  EXPECT_FALSE(book.lookup_running);
  EXPECT_FALSE(remote_paths.has_pending_resolve_requests());
}

// ---- hole punching ----

std::set<SocketAddr> ap_set(std::initializer_list<SocketAddr> l) { return std::set<SocketAddr>(l); }

// One trigger against a given last round: whether a round starts, on which connection, what is logged and what is
// scheduled.
TEST_F(ApFixture, HolepunchTriggerTable) {
  const SocketAddr L1 = ap_v4(11), L2 = ap_v4(12), R1 = ap_v4(21), R2 = ap_v4(22);
  struct ConnSpec {
    ConnId id;
    bool client;
  };
  struct Case {
    std::string name;
    std::vector<ConnSpec> conns;
    // A round without new addresses has to wait until 5 s after the last one. At 2000 ms the rest
    // is 3000 ms, at 4999 ms it is 1 ms, and at exactly 5000 ms a round starts. An address missing
    // from the last round starts one at once, whereas a set that only lost addresses does not
    // count as new.
    std::optional<std::chrono::milliseconds> last_ago;  // a last round this long ago, with last_local/last_remote
    std::set<SocketAddr> last_local, last_remote;
    DirectAddrs local;
    std::vector<SocketAddr> remote;
    std::optional<NatTraversalError> round_error;
    std::optional<NatTraversalError> read_error;
    // The connection asked to start a round, even if that round then fails. Only client
    // connections qualify and the smallest id wins: of 9, 4 and 7 as clients and 2 as server, it
    // is 4.
    std::optional<ConnId> want_round_on;
    std::string want_log;
    // Set when the trigger waits for the window or when a failure is worth a retry. Refusals such
    // as NotNegotiated or TooManyAddresses leave it empty, so nothing is tried again by the clock.
    std::optional<std::chrono::milliseconds> want_scheduled_in;  // from now
  };
  // clang-format off
  const Case cases[] = {
      {"first trigger starts a round", {{1, true}}, {}, {}, {}, {L1}, {R1}, {}, {}, 1, "", {}},
      {"same candidates 2 s later", {{1, true}}, 2000ms, {L1}, {R1}, {L1}, {R1}, {}, {}, {},
       "not holepunching: no new addresses scheduled_in=3s", 3000ms},
      {"new remote candidate", {{1, true}}, 2000ms, {L1}, {R1}, {L1}, {R1, R2}, {}, {}, 1, "", {}},
      {"new local candidate", {{1, true}}, 2000ms, {L1}, {R1}, {L1, L2}, {R1}, {}, {}, 1, "", {}},
      {"candidates only shrank", {{1, true}}, 4999ms, {L1, L2}, {R1, R2}, {L1}, {}, {}, {}, {},
       "not holepunching: no new addresses scheduled_in=1ms", 1ms},
      {"exactly 5 s later", {{1, true}}, 5000ms, {L1}, {R1}, {L1}, {R1}, {}, {}, 1, "", {}},
      {"no connections", {}, {}, {}, {}, {L1}, {R1}, {}, {}, {}, "not holepunching: no connections", {}},
      {"server side only", {{1, false}, {2, false}}, {}, {}, {}, {L1}, {R1}, {}, {}, {},
       "not holepunching: no client connection", {}},
      {"smallest client id", {{9, true}, {2, false}, {4, true}, {7, true}}, {}, {}, {}, {L1}, {R1}, {}, {}, 4, "",
       {}},
      {"peer candidates unreadable", {{1, true}}, {}, {}, {}, {L1}, {R1}, {}, NatTraversalError::ConnectionClosed, {},
       "failed to get nat candidate addresses: connection closed", {}},
      {"not negotiated", {{1, true}}, {}, {}, {}, {L1}, {R1}, NatTraversalError::NotNegotiated, {}, 1,
       "failed to initiate NAT traversal: NAT traversal not negotiated", {}},
      {"too many addresses", {{1, true}}, {}, {}, {}, {L1}, {R1}, NatTraversalError::TooManyAddresses, {}, 1,
       "failed to initiate NAT traversal: too many addresses", {}},
      {"not enough addresses", {{1, true}}, {}, {}, {}, {L1}, {}, NatTraversalError::NotEnoughAddresses, {}, 1,
       "holepunching retry scheduled_in=100ms", 100ms},
      {"failed to establish paths", {{1, true}}, {}, {}, {}, {L1}, {R1}, NatTraversalError::FailedToEstablishPaths,
       {}, 1, "holepunching retry scheduled_in=100ms", 100ms},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture logs(kApTargets);
    // A capture of its own for the round events, so that the checks can ask for none of them
    // without the other log lines getting in the way.
    base::testing::LogCapture events({"pemu::_events::qnt::init"});
    auto m = std::make_shared<PathMetrics>();
    ActorEnv e = env;
    e.metrics = m;
    auto w = ba::watch<DirectAddrs>(c.local);
    e.local_direct_addrs = w.second;
    RemotePathState rp{remote, clock, m};
    ActorPaths b{remote, e, rp};
    std::map<ConnId, std::shared_ptr<ScriptConn>> conns;
    for (const auto& cs : c.conns) {
      auto sc = conn(cs.id, cs.client);
      // Set before the connection is added, because adding it already compares its local
      // candidates with the direct addresses.
      sc->punching = true;
      sc->remote_cands = c.remote;
      sc->remote_cands_error = c.read_error;
      if (c.round_error) sc->round_results.push_back(std::unexpected(*c.round_error));
      auto [tx, rx] = PathStateSender::make();
      b.add_connection(cs.id, sc, std::move(tx));
      conns[cs.id] = sc;
    }
    std::optional<HolepunchAttempt> before;
    if (c.last_ago) before = HolepunchAttempt{clock.now() - *c.last_ago, c.last_local, c.last_remote};
    // Put in place after the connections are added and just before the trigger, so the trigger is
    // judged against exactly this round.
    b.last_holepunch = before;
    b.trigger_holepunching();

    for (const auto& [id, sc] : conns) {
      // An empty want_round_on equals no id, so in those cases each connection is expected to have
      // started no round.
      EXPECT_EQ(sc->rounds, c.want_round_on == id ? 1 : 0) << "conn " << id;
    }
    // Counts the attempt as soon as a round is asked for, so a failed one counts too. A trigger
    // that ends earlier, for instance on unreadable candidates, counts nothing.
    EXPECT_EQ(m->holepunch_attempts.load(), c.want_round_on ? 1u : 0u);
    if (!c.want_log.empty()) {
      EXPECT_EQ(logs.count(c.want_log), 1u);
    }
    if (c.want_scheduled_in) {
      ASSERT_TRUE(b.scheduled_holepunch.has_value());
      EXPECT_EQ(*b.scheduled_holepunch - clock.now(), *c.want_scheduled_in);
    } else {
      EXPECT_FALSE(b.scheduled_holepunch.has_value());
    }
    const bool succeeded = c.want_round_on && !c.round_error;
    // A successful round replaces the record of the last one and a failed round leaves it alone.
    // Overwriting it on failure would make the failed addresses look probed and hold back the
    // retry.
    ASSERT_EQ(b.last_holepunch.has_value(), succeeded || before.has_value());
    if (succeeded) {
      EXPECT_EQ(b.last_holepunch->when, clock.now());
      EXPECT_EQ(b.last_holepunch->local_candidates, c.local);
      EXPECT_EQ(b.last_holepunch->remote_candidates, std::set<SocketAddr>(c.remote.begin(), c.remote.end()));
      EXPECT_EQ(events.count("local_candidates={", spdlog::level::debug), 1u);
    } else {
      if (before) {
        EXPECT_EQ(b.last_holepunch->when, before->when);  // a failed round changes nothing
      }
      EXPECT_EQ(events.records().size(), 0u);
    }
  }
}

// The round's own remote addresses become the attempt's: an advertised address the round did not probe counts as
// new at the next trigger.
TEST_F(ApFixture, TheAttemptKeepsTheAddressesTheRoundProbed) {
  base::testing::LogCapture events({"pemu::_events::qnt::init"});
  auto c = conn(1, true);
  c->punching = true;
  c->remote_cands = {ap_v4(21), ap_v4(22)};
  // Only the first round is scripted. The second finds the queue empty and returns both advertised
  // addresses.
  c->round_results.push_back(std::vector<SocketAddr>{ap_v4(21)});
  direct.first.send_replace(DirectAddrs{ap_v4(11)});
  add(c);
  book.trigger_holepunching();
  ASSERT_TRUE(book.last_holepunch.has_value());
  EXPECT_EQ(book.last_holepunch->remote_candidates, ap_set({ap_v4(21)}));
  EXPECT_EQ(events.count("local_candidates={192.0.2.11:7000} remote_candidates={192.0.2.21:7000}"), 1u);
  EXPECT_EQ(debug_string(*book.last_holepunch).find("HolepunchAttempt { when: "), 0u);
  clock.advance(1s);
  book.trigger_holepunching();
  EXPECT_EQ(c->rounds, 2);
}

// Retryable failures: the first retry after 100 ms, then doubling up to the 5 s window; each retry is judged against
// the last round that started; a round that starts resets the wait.
TEST_F(ApFixture, RetryableFailuresBackOffFromOneHundredMillisecondsToTheWindow) {
  base::testing::LogCapture logs(kApTargets);
  auto c = conn(1, true);
  c->punching = true;
  c->remote_cands = {};  // the peer advertises nothing (only a relay)
  // One failure for each of the eight expected waits, so the next round after the loop is the
  // first to succeed.
  for (int i = 0; i < 8; ++i) c->round_results.push_back(std::unexpected(NatTraversalError::NotEnoughAddresses));
  add(c);
  // Each wait doubles the one before: 100 ms grows to 3200 ms, and the next step of 6400 ms is cut
  // to 5000 ms and stays there.
  const std::chrono::milliseconds want[] = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 5000ms, 5000ms};
  for (auto delay : want) {
    SCOPED_TRACE(delay.count());
    book.trigger_holepunching();
    ASSERT_TRUE(book.scheduled_holepunch.has_value());
    EXPECT_EQ(*book.scheduled_holepunch - clock.now(), delay);
    clock.advance(delay);
    book.scheduled_holepunch.reset();  // what the run loop does when the time comes
  }
  EXPECT_EQ(c->rounds, 8);
  EXPECT_EQ(logs.count("holepunching retry scheduled_in=5s"), 2u);
  // With no round on record there is nothing to compare the candidates with, which is why each
  // trigger in the loop could start a round although the addresses stayed the same.
  EXPECT_FALSE(book.last_holepunch.has_value());

  // A new candidate: the round starts at once and succeeds; the next failure waits 100 ms again.
  c->remote_cands = {ap_v4(21)};
  book.trigger_holepunching();
  EXPECT_EQ(c->rounds, 9);
  ASSERT_TRUE(book.last_holepunch.has_value());
  const auto first_ok = book.last_holepunch->when;
  clock.advance(1s);
  c->remote_cands = {ap_v4(21), ap_v4(22)};  // new: a round at once, which fails
  c->round_results.push_back(std::unexpected(NatTraversalError::FailedToEstablishPaths));
  book.trigger_holepunching();
  EXPECT_EQ(c->rounds, 10);
  ASSERT_TRUE(book.scheduled_holepunch.has_value());
  // Without the success in between, the wait would still be 5 s. That it is 100 ms shows that a
  // round that starts resets the doubling.
  EXPECT_EQ(*book.scheduled_holepunch - clock.now(), 100ms);
  EXPECT_EQ(book.last_holepunch->when, first_ok);
  // By the retry the new address is gone again: judged against the last round, nothing is new, so the schedule
  // only moves to the end of that round's window.
  clock.advance(100ms);
  book.scheduled_holepunch.reset();
  c->remote_cands = {ap_v4(21)};
  book.trigger_holepunching();
  EXPECT_EQ(c->rounds, 10);
  ASSERT_TRUE(book.scheduled_holepunch.has_value());
  // The trigger comes 1.1 s after the last successful round, so the new time lies 3.9 s ahead. The
  // failed round in between does not move the window.
  EXPECT_EQ(*book.scheduled_holepunch, first_ok + kHolepunchWindow);
}

// Only differences are sent: for {A, B} against an advertised {B, C}, A is added, C is removed and
// B is not touched. With additions first, a complete change of addresses does not leave the
// connection advertising nothing in between, as long as the additions succeed.
TEST_F(ApFixture, LocalCandidatesAreAddedBeforeRemovalsAndFailuresGoOn) {
  const SocketAddr A = ap_v4(1), B = ap_v4(2), C = ap_v4(3), D = ap_v4(4);
  struct Case {
    std::string name;
    DirectAddrs direct;
    std::vector<SocketAddr> advertised;
    // The read error stops the update before any call, since without the current list no
    // difference can be formed. An error from adding or removing concerns one address only, and
    // the remaining ones are still tried.
    std::optional<NatTraversalError> read_error, add_error, remove_error;
    std::vector<std::string> want_calls;
    std::vector<std::string> want_warns;
  };
  // clang-format off
  const Case cases[] = {
      {"{A, B} against {B, C}", {A, B}, {B, C}, {}, {}, {}, {"add " + A.to_string(), "remove " + C.to_string()}, {}},
      {"ascending, additions first", {B, A}, {D, C}, {}, {}, {},
       {"add " + A.to_string(), "add " + B.to_string(), "remove " + C.to_string(), "remove " + D.to_string()}, {}},
      {"unchanged", {A}, {A}, {}, {}, {}, {}, {}},
      {"unreadable", {A}, {C}, NatTraversalError::ConnectionClosed, {}, {}, {},
       {"failed to get local nat candidates: connection closed"}},
      {"failed additions and removals go on", {A, B}, {C, D}, {}, NatTraversalError::ConnectionClosed,
       NatTraversalError::ConnectionClosed,
       {"add " + A.to_string(), "add " + B.to_string(), "remove " + C.to_string(), "remove " + D.to_string()},
       {"failed adding local addr: connection closed", "failed adding local addr: connection closed",
        "failed removing local addr: connection closed", "failed removing local addr: connection closed"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture logs(kApTargets);
    ScriptConn sc;
    sc.punching = true;
    sc.local_cands = c.advertised;
    sc.local_cands_error = c.read_error;
    sc.add_error = c.add_error;
    sc.remove_error = c.remove_error;
    update_qnt_candidates(sc, c.direct);
    // Compared as an ordered list, so it checks that additions precede removals and that both go
    // in ascending order, whatever order the case wrote them in.
    EXPECT_EQ(sc.cand_calls, c.want_calls);
    std::vector<std::string> warns;
    for (const auto& r : logs.records())
      if (r.level == spdlog::level::warn) warns.push_back(r.text);
    ASSERT_EQ(warns.size(), c.want_warns.size());
    for (std::size_t i = 0; i < warns.size(); ++i) EXPECT_NE(warns[i].find(c.want_warns[i]), std::string::npos);
  }
}

// A connection that does not punch (switched off in its settings) is no fault: reading its candidates, on arrival and
// at a trigger, is refused as not negotiated, which is said at debug level only; no round, nothing scheduled. A
// refusal of any other kind is still a warning.
TEST_F(ApFixture, AConnectionThatDoesNotPunchWarnsNothing) {
  struct Case {
    std::string name;
    std::optional<NatTraversalError> refusal;  // nullopt: the connection does not punch at all
    spdlog::level::level_enum want_level;
  };
  const Case cases[] = {{"punching off", std::nullopt, spdlog::level::debug},
                        {"connection closed", NatTraversalError::ConnectionClosed, spdlog::level::warn}};
  // The book is shared between the cases, so each connection gets its own id.
  ConnId next_id = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    base::testing::LogCapture logs(kApTargets);
    direct.first.send_replace(DirectAddrs{ap_v4(11)});
    auto c = conn(next_id++, true);
    c->put(0, ap_ip(ap_v4(50)), 20ms);
    if (k.refusal) {
      c->punching = true;
      c->local_cands_error = k.refusal;
      c->remote_cands_error = k.refusal;
    }
    // Adding the connection reads its local candidates and causes the first of the two lines; the
    // trigger after it reads the peer's candidates and causes the second.
    add(c);
    book.trigger_holepunching();
    const std::string why(to_string(k.refusal.value_or(NatTraversalError::NotNegotiated)));
    EXPECT_EQ(logs.count("failed to get local nat candidates: " + why, k.want_level), 1u);
    EXPECT_EQ(logs.count("failed to get nat candidate addresses: " + why, k.want_level), 1u);
    std::size_t warns = 0;
    for (const auto& r : logs.records()) warns += r.level >= spdlog::level::warn;
    EXPECT_EQ(warns, k.want_level == spdlog::level::warn ? 2u : 0u);
    EXPECT_EQ(c->rounds, 0);
    EXPECT_FALSE(book.scheduled_holepunch.has_value());
    EXPECT_FALSE(book.last_holepunch.has_value());
    // The trigger picks the client with the smallest id, so a record of connection 1 left here
    // would stand before connection 2 in the next case.
    book.connections.clear();
  }
}

// A new connection advertises this endpoint's direct addresses before its first path is taken in; a change of
// the addresses taken by a trigger reaches every live connection.
TEST_F(ApFixture, ConnectionsAdvertiseTheDirectAddressesFromTheStartAndOnEveryChange) {
  direct.first.send_replace(DirectAddrs{ap_v4(11)});
  auto c1 = conn(1, true);
  c1->punching = true;
  c1->put(0, ap_ip(ap_v4(50)), 20ms);
  add(c1);
  // This check comes before any trigger, so the address can only have been advertised while the
  // connection was being added.
  EXPECT_EQ(c1->local_cands, std::vector<SocketAddr>{ap_v4(11)});
  auto c2 = conn(2, false);
  c2->punching = true;
  add(c2);
  direct.first.send_replace(DirectAddrs{ap_v4(12)});
  // Sending a new value does not reach the connections by itself; the trigger picks it up and
  // updates them. The server side connection is updated as well, although only the client can
  // start the round that follows.
  book.trigger_holepunching();  // takes the new addresses
  for (const auto& c : {c1, c2}) EXPECT_EQ(c->local_cands, std::vector<SocketAddr>{ap_v4(12)});
  // The round uses the addresses taken in by this same trigger, so they have to be read before the
  // candidates are compared and recorded.
  EXPECT_EQ(book.last_holepunch->local_candidates, ap_set({ap_v4(12)}));
}

}  // namespace
}  // namespace pemu::socket::remote_map
