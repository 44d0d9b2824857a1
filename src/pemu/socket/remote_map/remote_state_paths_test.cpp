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
  std::map<PathId, FourTuple> paths;
  std::map<PathId, PathStats> stats;
  std::map<PathId, QuicPathStatus> statuses;  // a path without an entry has the status Available
  std::deque<OpenPathError> open_refusals;    // the next openings refused, in order
  std::optional<ClosePathError> close_refusal;
  PathId next_path = 100;

  struct Opening {
    FourTuple path;
    QuicPathStatus status;
  };
  std::vector<Opening> opened;
  std::vector<PathId> closed;
  std::vector<std::pair<PathId, QuicPathStatus>> status_calls;
  std::vector<std::pair<PathId, std::optional<std::chrono::milliseconds>>> idle_calls;

  ConnId stable_id() const override { return id; }
  bool client_side() const override { return client; }
  std::optional<FourTuple> initial_path() const override { return path(0); }
  std::optional<FourTuple> path(PathId p) const override {
    auto it = paths.find(p);
    if (it == paths.end()) return std::nullopt;
    return it->second;
  }
  bool ping_path(PathId p) override { return paths.contains(p); }
  void on_closed(std::move_only_function<void(std::string)>) override {}
  std::optional<PathStats> path_stats(PathId p) const override {
    auto it = stats.find(p);
    if (it == stats.end()) return std::nullopt;
    return it->second;
  }
  std::expected<PathId, OpenPathError> open_path(const FourTuple& p, QuicPathStatus s) override {
    opened.push_back({p, s});
    if (!open_refusals.empty()) {
      auto e = open_refusals.front();
      open_refusals.pop_front();
      return std::unexpected(e);
    }
    return next_path++;
  }
  std::expected<void, ClosePathError> close_path(PathId p) override {
    closed.push_back(p);
    if (close_refusal) return std::unexpected(*close_refusal);
    return {};
  }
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

  // A path of the connection, with a round trip when given.
  void put(PathId p, FourTuple t, std::optional<std::chrono::nanoseconds> rtt = std::nullopt) {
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

const std::vector<std::string> kApTargets = {"pemu::socket::remote_map::remote_state", "pemu::_events::path::open",
                                             "pemu::_events::path::selected", "pemu::_events::path::abandoned",
                                             "pemu::_events::path::set_status"};

// Records of one target whose text contains `needle`.
std::size_t ap_count(const base::testing::LogCapture& logs, std::string_view target, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& r : logs.records()) n += r.target == target && r.text.find(needle) != std::string::npos;
  return n;
}

struct ApFixture : ::testing::Test {
  std::unique_ptr<ba::Runtime> rt = ba::testing::make_runtime(1);
  ba::ManualClock clock;
  std::shared_ptr<PathMetrics> metrics = std::make_shared<PathMetrics>();
  pemu_base::EndpointId remote = ap_id(1);
  ActorEnv env{.clock = &clock,
               .rt = rt->handle(),
               .metrics = metrics,
               .hooks = nullptr,
               .lookup = nullptr,
               .selector = std::make_shared<const pemu_base::BiasedRttPathSelector>(
                   pemu_base::BiasedRttPathSelector::make_default()),
               .published = nullptr,
               .local_direct_addrs = {},
               .mapped_addrs = {},
               .shutdown = {},
               .before_message = {}};
  RemotePathState remote_paths{remote, clock, metrics};
  ActorPaths book{remote, env, remote_paths};
  std::vector<PathStateReceiver> watchers;

  // What the actor does with a new connection, without the subscriptions: books it, then selects.
  ConnectionState& add(const std::shared_ptr<ScriptConn>& c) {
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

TEST_F(ApFixture, SecondDirectPathClosesTheSurplusOnTheClientOnlyAndStatusesFollowTheSelection) {
  struct Case {
    std::string name;
    bool client;
    std::chrono::nanoseconds second_rtt;
    PathId want_selected;
    std::vector<PathId> want_closed;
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
    ActorPaths b{remote, env, remote_paths};
    auto c = conn(1, k.client);
    c->put(0, ap_ip(ap_v4(1)), 20ms);
    auto [tx, rx] = PathStateSender::make();
    b.add_connection(1, c, std::move(tx));
    b.select_path();
    ASSERT_EQ(b.selected_path, std::optional(ap_ip(ap_v4(1))));
    c->closed.clear();
    c->put(1, ap_ip(ap_v4(2)), k.second_rtt);
    b.handle_path_event(1, ap_established(1));
    EXPECT_EQ(*b.selected_path, *c->path(k.want_selected));
    EXPECT_EQ(c->closed, k.want_closed);
    // A closed path keeps its status: the close stands for it.
    for (const auto& [p, s] : k.want_status)
      if (std::ranges::find(k.want_closed, p) == k.want_closed.end()) EXPECT_EQ(c->statuses.at(p), s) << p;
    EXPECT_EQ(rx.snapshot().selected, std::optional<PathId>(k.want_selected));
  }
}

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
  std::uint8_t n = 10;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    base::testing::LogCapture logs(kApTargets);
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
  EXPECT_EQ(logs.count("keeping current path"), 0u);
}

TEST_F(ApFixture, EventsForARemovedOrClosedConnectionOnlyLogATraceLine) {
  base::testing::LogCapture logs(kApTargets);
  auto c = conn(1, true);
  c->put(0, ap_ip(ap_v4(1)), 20ms);
  add(c);
  const auto before = logs.records().size();
  book.handle_path_event(7, ap_established(0));
  book.handle_path_event(7, ap_abandoned(0));
  EXPECT_EQ(logs.count("event for removed connection", spdlog::level::trace), 2u);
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
  b->opened.clear();
  a->status_calls.clear();
  b->status_calls.clear();
  a->statuses[0] = QuicPathStatus::Backup;  // as if the peer's view had drifted
  base::testing::LogCapture logs(kApTargets);
  book.select_path();
  EXPECT_EQ(logs.count("keeping current path current_path=Ip { remote: 192.0.2.1:7000", spdlog::level::trace), 1u);
  ASSERT_EQ(b->opened.size(), 1u);  // the selected path, on the connection that lacks it, as available
  EXPECT_EQ(b->opened[0].path, ap_ip(ap_v4(1)));
  EXPECT_EQ(b->opened[0].status, QuicPathStatus::Available);
  EXPECT_EQ(a->status_calls, (std::vector<std::pair<PathId, QuicPathStatus>>{{0, QuicPathStatus::Available}}));
  EXPECT_EQ(b->status_calls, (std::vector<std::pair<PathId, QuicPathStatus>>{{0, QuicPathStatus::Backup}}));
  EXPECT_EQ(logs.count("prev_status=Backup", spdlog::level::debug), 1u);
}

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
    EXPECT_EQ(logs.count("", spdlog::level::err), k.want.empty() ? 0u : 1u);
    if (!k.want.empty()) EXPECT_EQ(logs.count(k.want, spdlog::level::err), 1u);
  }
}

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
    EXPECT_EQ(b.scheduled_open_path, std::optional(second + 333ms));
    EXPECT_EQ(logs.count("scheduling open_path open_4tuple=Ip(192.0.2.2:7000) ret=" + std::string(to_string(k.refusal)),
                         spdlog::level::trace),
              2u);
    // When the time comes, the queue is opened once on every connection and emptied.
    b.run_scheduled_open_paths();
    EXPECT_EQ(c->opened.size(), 3u);
    EXPECT_TRUE(b.pending_open_paths.empty());
    EXPECT_FALSE(b.scheduled_open_path.has_value());
    EXPECT_EQ(logs.count("triggering scheduled path_open"), 1u);
  }
}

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
    EXPECT_EQ(m->paths_direct.load() + m->paths_relay.load() + m->paths_custom.load(), k.paths.size());
  }
}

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
    ASSERT_EQ(c->idle_calls.size(), 1u);
    EXPECT_EQ(c->idle_calls[0].first, 1u);
    EXPECT_EQ(c->idle_calls[0].second, std::optional<std::chrono::milliseconds>(30s));
    EXPECT_EQ(c->statuses.at(1), k.want);
    EXPECT_TRUE(c->closed.empty());
  }
  // IP paths keep the transport's own idle limit.
  auto c = conn(2, true);
  c->put(0, ap_ip(ap_v4(1)), 10ms);
  add(c);
  EXPECT_TRUE(c->idle_calls.empty());
}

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
    void on_closed(std::move_only_function<void(std::string)>) override {}
    std::optional<PathStats> path_stats(PathId) const override { return std::nullopt; }
  } one;
  book.set_path_status(9, one, 0, ap_ip(ap_v4(1)));
  EXPECT_EQ(
      logs.count("set_status failed error=multipath not negotiated network_path=Ip(192.0.2.1:7000) status=Available",
                 spdlog::level::warn),
      1u);
}

// A new client connection opens paths to the known addresses, but lookup answers are unauthenticated: at most 8
// openings, the addresses the application gave first.
TEST_F(ApFixture, ANewClientConnectionOpensAtMostEightPathsApplicationAddressesFirst) {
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
  std::set<SocketAddr> first_two;
  for (std::size_t i = 0; i < 2; ++i) first_two.insert(*c->opened[i].path.remote().ip());
  EXPECT_EQ(first_two, (std::set<SocketAddr>{ap_v4(2), ap_v6(3)}));
  for (const auto& o : c->opened) EXPECT_NE(*o.path.remote().ip(), ap_v4(1));  // the first path is not reopened
  // The server side, or a first path through a relay, opens none.
  for (auto [client, relay_first] : {std::pair{false, false}, std::pair{true, true}}) {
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
    std::vector<std::optional<LookupEvent>> items;
    std::optional<Failed::Kind> want_error;  // none: success
    std::string want_log;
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
    rp.resolve_remote(std::move(tx));
    b.lookup_running = true;
    for (const auto& item : k.items) b.handle_address_lookup_item(item);
    EXPECT_FALSE(b.lookup_running);
    EXPECT_FALSE(static_cast<bool>(b.address_lookup_stream));
    EXPECT_EQ(rp.paths().size(), k.want_known);
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    if (k.want_error) {
      ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error().kind(), *k.want_error);
    } else {
      EXPECT_TRUE(got->has_value());
    }
    if (!k.want_log.empty()) EXPECT_EQ(logs.count(k.want_log), 1u);
  }
}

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

}  // namespace
}  // namespace pemu::socket::remote_map
