// The path watcher: snapshot, events in order, selection, lag, close with and without final statistics.
#include "pemu/socket/remote_map/path_watcher.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "base/testing/log_capture.hpp"

namespace pemu::socket::remote_map {
namespace {

using namespace std::chrono_literals;
using pemu_base::FourTuple;
using pemu_base::SocketAddr;

// Leaves the local side unset, so the paths made here differ only in the last octet of the remote
// address.
FourTuple pw_ip(int n) {
  return FourTuple::Ip{SocketAddr::v4_of({192, 0, 2, static_cast<std::uint8_t>(n)}, 7000), std::nullopt};
}
// Carries an endpoint id besides the URL so that the tests can show that watchers get the URL
// alone.
FourTuple pw_relay() {
  std::array<std::uint8_t, 32> b{};
  b[0] = 3;
  return FourTuple::Relay{*pemu_base::RelayUrl::parse("https://relay.test/"),
                          pemu_base::SecretKey::from_bytes(b).public_key()};
}

// Answers from the map and gives nothing for an id that is not in it, like a connection that has
// already let the path go.
struct FakeConn final : PathStatsSource {
  std::map<PathId, PathStats> stats;
  std::optional<PathStats> path_stats(PathId id) const override {
    auto it = stats.find(id);
    if (it == stats.end()) return std::nullopt;
    return it->second;
  }
};

// "O1", "A1", "S2", "lag3": the events a subscriber holds, in order.
std::vector<std::string> pw_drain(base::async::BroadcastReceiver<PathEvent>& rx) {
  std::vector<std::string> out;
  for (;;) {
    auto e = rx.try_recv();
    if (!e) {
      // Lag is a gap and not the end: the number of missed events is noted and reading goes on
      // with the oldest one still held. Any other error ends the drain, so an empty and a closed
      // channel give the same result.
      if (e.error().lagged()) {
        out.push_back("lag" + std::to_string(e.error().missed()));
        continue;
      }
      return out;
    }
    std::visit(
        [&](const auto& ev) {
          using T = std::decay_t<decltype(ev)>;
          // The last branch stands for PathSelected, the one remaining alternative of PathEvent; a
          // new event type would be tagged "S" too unless it is added here.
          const char* tag = std::is_same_v<T, PathOpened> ? "O" : std::is_same_v<T, PathAbandoned> ? "A" : "S";
          out.push_back(tag + std::to_string(ev.id));
        },
        *e);
  }
}

TEST(PathWatcher, OpenTwoAbandonFirst) {
  auto [tx, rx] = PathStateSender::make();
  // Has to come before the first record call, since a subscriber gets only events sent after it
  // subscribed.
  auto sub = rx.subscribe();
  FakeConn conn;
  // Only path 1 is abandoned in this test, so only it needs statistics.
  conn.stats[1] = PathStats{12ms, 10, 1};
  tx.record_opened(1, pw_ip(1));
  tx.record_opened(2, pw_relay());
  tx.record_abandoned(1, conn);
  auto snap = rx.snapshot();
  ASSERT_EQ(snap.paths.size(), 1u);
  EXPECT_EQ(snap.paths[0].id, 2u);
  EXPECT_EQ(*snap.paths[0].remote.relay(), std::get<FourTuple::Relay>(pw_relay().value()).url);  // id dropped
  EXPECT_TRUE(std::holds_alternative<pemu_base::LocalRelay>(snap.paths[0].local));
  // Two openings and one abandonment, each counted once.
  EXPECT_EQ(snap.changes, 3u);
  EXPECT_FALSE(snap.closed);
  auto first = sub.try_recv();
  auto second = sub.try_recv();
  auto third = sub.try_recv();
  ASSERT_TRUE(first && second && third);
  EXPECT_TRUE(std::holds_alternative<PathOpened>(*first));
  EXPECT_TRUE(std::holds_alternative<PathOpened>(*second));
  ASSERT_TRUE(std::holds_alternative<PathAbandoned>(*third));
  EXPECT_EQ(std::get<PathAbandoned>(*third).stats, conn.stats[1]);
  EXPECT_EQ(std::get<PathAbandoned>(*third).remote, pemu_base::TransportAddr(SocketAddr::v4_of({192, 0, 2, 1}, 7000)));
}

// A path the connection has already let go: the statistics that came with its abandonment are the ones the event
// carries, and nothing is logged as an error; only without either is the connection's missing answer an error.
TEST(PathWatcher, AnAbandonmentCarryingItsStatsNeedsNothingOfTheConnection) {
  // The name has to equal the logger name in path_watcher.cpp; with another one the counts below
  // would miss its messages.
  base::testing::LogCapture logs({"pemu::socket::remote_map::remote_state::path_watcher"});
  auto [tx, rx] = PathStateSender::make();
  auto sub = rx.subscribe();
  FakeConn conn;  // has no statistics for any path
  tx.record_opened(1, pw_ip(1));
  tx.record_opened(2, pw_ip(2));
  // Clears the two opening events, so that the next try_recv returns the abandonment.
  pw_drain(sub);
  const PathStats final_stats{7ms, 4, 1};
  // The connection has no answer for path 1, so the event can only have got these numbers from the
  // argument.
  tx.record_abandoned(1, conn, final_stats);
  auto first = sub.try_recv();
  ASSERT_TRUE(first && std::holds_alternative<PathAbandoned>(*first));
  EXPECT_EQ(std::get<PathAbandoned>(*first).stats, final_stats);
  EXPECT_EQ(logs.count("Wrong Connection reference", spdlog::level::err), 0u);
  // Without the argument the connection is asked and has nothing: the event is still sent, with
  // empty stats, and exactly one error is logged.
  tx.record_abandoned(2, conn);
  auto second = sub.try_recv();
  ASSERT_TRUE(second && std::holds_alternative<PathAbandoned>(*second));
  EXPECT_FALSE(std::get<PathAbandoned>(*second).stats.has_value());
  EXPECT_EQ(logs.count("Wrong Connection reference", spdlog::level::err), 1u);
}

TEST(PathWatcher, SelectionTable) {
  struct Step {
    std::string what;
    std::function<void(PathStateSender&, FakeConn&)> act;
    std::optional<PathId> selected;
    std::uint64_t changes;
    std::vector<std::string> events;
  };
  // Each row continues from the state the row before left. changes is the running total, while
  // events holds only what the row itself sent, because the drain empties the subscriber each
  // time. A row that repeats the previous total therefore proves that no waiter was woken.
  // Re-opening path 1 at another address keeps it selected, as the selection is stored by id.
  const Step steps[] = {
      {"open 1 and 2", [](auto& tx, auto&) { tx.record_opened(1, pw_ip(1)), tx.record_opened(2, pw_ip(2)); }, {}, 2,
       {"O1", "O2"}},
      {"select 2", [](auto& tx, auto&) { tx.record_selected(pw_ip(2)); }, 2, 3, {"S2"}},
      {"select 2 again: nothing", [](auto& tx, auto&) { tx.record_selected(pw_ip(2)); }, 2, 3, {}},
      {"select an unlisted path: cleared, woken, no event", [](auto& tx, auto&) { tx.record_selected(pw_ip(9)); }, {},
       4, {}},
      {"select unlisted again: nothing", [](auto& tx, auto&) { tx.record_selected(pw_ip(9)); }, {}, 4, {}},
      {"select 1", [](auto& tx, auto&) { tx.record_selected(pw_ip(1)); }, 1, 5, {"S1"}},
      {"re-open 1 in place", [](auto& tx, auto&) { tx.record_opened(1, pw_ip(3)); }, 1, 6, {"O1"}},
      {"abandon the selected path: cleared", [](auto& tx, auto& c) { tx.record_abandoned(1, c); }, {}, 7, {"A1"}},
      {"abandon an unlisted path: no wake, no event", [](auto& tx, auto& c) { tx.record_abandoned(5, c); }, {}, 7, {}},
  };
  auto [tx, rx] = PathStateSender::make();
  auto sub = rx.subscribe();
  FakeConn conn;
  // Path 1 is the only listed path that the table abandons, so it is the only one whose statistics
  // are asked for.
  conn.stats[1] = PathStats{1ms, 1, 0};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(tx, conn);
    auto snap = rx.snapshot();
    EXPECT_EQ(snap.selected, s.selected);
    EXPECT_EQ(snap.changes, s.changes);
    EXPECT_EQ(pw_drain(sub), s.events);
  }
}

TEST(PathWatcher, CloseSendsFinalStatsAndWarnsForMissingPath) {
  base::testing::LogCapture logs({"pemu::socket::remote_map::remote_state::path_watcher"});
  auto [tx, rx] = PathStateSender::make();
  auto sub = rx.subscribe();
  tx.record_opened(1, pw_ip(1));
  tx.record_opened(2, pw_ip(2));
  tx.record_opened(3, pw_ip(3));
  pw_drain(sub);
  // Path 3 stands before path 1 and path 2 is left out. The expected A1, A3 thus shows that events
  // follow the order of opening, and that a path missing from the report gets a warning in place
  // of an event.
  const std::pair<PathId, PathStats> report[] = {{3, PathStats{5ms, 1, 0}}, {1, PathStats{4ms, 2, 0}}};
  // close() can only be called on an rvalue, which marks at the call that the sender is used up.
  std::move(tx).close(report);
  EXPECT_EQ(pw_drain(sub), (std::vector<std::string>{"A1", "A3"}));
  EXPECT_EQ(logs.count("Connection close event is missing path stats for path 2", spdlog::level::warn), 1u);
  // No level is given here, so a message about path 1 at any level would count.
  EXPECT_EQ(logs.count("missing path stats for path 1"), 0u);
  auto snap = rx.snapshot();
  EXPECT_TRUE(snap.closed);
  EXPECT_EQ(snap.paths.size(), 3u);  // a reader after close still sees the last paths
  // Three openings and the close make 4; a second count from the destructor would make it 5.
  EXPECT_EQ(snap.changes, 4u);       // the drop after close found it closed
  // The receiver keeps the channel open after the sender is gone.
  auto late = rx.subscribe();
  EXPECT_EQ(late.try_recv().error().kind(), base::async::BroadcastErrorKind::Empty);
}

TEST(PathWatcher, DropWithoutCloseMarksClosedWithoutEvents) {
  auto [tx, rx] = PathStateSender::make();
  auto sub = rx.subscribe();
  tx.record_opened(1, pw_ip(1));
  pw_drain(sub);
  { PathStateSender gone = std::move(tx); }
  // The move left tx without a state, so only the destructor of gone marks the watcher closed: one
  // opening plus that mark gives 2.
  auto snap = rx.snapshot();
  EXPECT_TRUE(snap.closed);
  EXPECT_EQ(snap.changes, 2u);
  // The drop has no final statistics to report, so the open path gets no abandonment event,
  // although the snapshot says closed.
  EXPECT_TRUE(pw_drain(sub).empty());
}

TEST(PathWatcher, LateAndLaggingSubscribers) {
  auto [tx, rx] = PathStateSender::make();
  auto slow = rx.subscribe();
  for (PathId i = 1; i <= 3; ++i) tx.record_opened(i, pw_ip(static_cast<int>(i)));
  // Joins after event 3, so it has seven events to hold, fewer than the capacity of 8, and sees no
  // lag.
  auto late = rx.subscribe();
  for (PathId i = 4; i <= 10; ++i) tx.record_opened(i, pw_ip(static_cast<int>(i)));
  // 10 events through a channel of 8: the slow one lost the first two.
  EXPECT_EQ(pw_drain(slow), (std::vector<std::string>{"lag2", "O3", "O4", "O5", "O6", "O7", "O8", "O9", "O10"}));
  EXPECT_EQ(pw_drain(late), (std::vector<std::string>{"O4", "O5", "O6", "O7", "O8", "O9", "O10"}));
  // Lag loses events but not state: the snapshot still lists all ten paths, so a slow reader can
  // catch up from it.
  EXPECT_EQ(rx.snapshot().paths.size(), 10u);
}

}  // namespace
}  // namespace pemu::socket::remote_map
