// The sync-state table: admissions, crossing dials, queued resyncs and the ready flag.
#include "pemu_docs/engine/state.hpp"

#include <gtest/gtest.h>

#include "vorn/testing/log_capture.hpp"

namespace pemu::docs::engine {
namespace {

using Time = WallClock::time_point;

// A clock that moves one second per reading, so every admission has its own start time.
Time state_test_tick() {
  // The counter is shared by all tests in the process: the first reading is 1000 s, the next 1001
  // s. Tests therefore compare start times with each other and not with fixed values.
  static std::atomic<int64_t> seconds{1'000};
  return Time(std::chrono::seconds(seconds.fetch_add(1)));
}

// Two valid keys whose bytes differ only in the last one: a key and its negation (the sign bit, 0x80, of byte 31).
// `low` has that bit clear, so `high` is the greater id when the bytes are taken unsigned.
std::pair<pemu_base::PublicKey, pemu_base::PublicKey> state_test_keys() {
  // Not every 32-byte string decodes to a key, so seeds are tried until both variants do.
  for (uint8_t seed = 1;; ++seed) {
    std::array<uint8_t, 32> s{};
    s.fill(seed);
    auto k = pemu_base::SecretKey::from_bytes(s).public_key().as_bytes();
    auto a = k, b = k;
    // With a last byte of 0x25, for example, `a` keeps 0x25 and `b` gets 0xa5. Compared as signed
    // bytes, 0xa5 would be negative and the order would flip, which is what makes this pair a test
    // of the unsigned comparison.
    a[31] &= 0x7f;
    b[31] |= 0x80;
    auto ka = pemu_base::PublicKey::from_bytes(a);
    auto kb = pemu_base::PublicKey::from_bytes(b);
    if (ka && kb && std::equal(a.begin(), a.end() - 1, b.begin())) return {*ka, *kb};
  }
}

const NamespaceId kDoc(std::array<uint8_t, 32>{7});

enum class Before { Idle, ConnectDirectJoin, ConnectNewNeighbor, Accept };
enum class Call { ConnectDirectJoin, ConnectNewNeighbor, ConnectSyncReport, ConnectResync, Accept, Finish };
// Unchanged covers the running sync's origin and start time; the resync flag is checked separately
// for each row through resync_after.
enum class After { Idle, Unchanged, ConnectWithReason, Accept };
// True and False belong to dials, Success and AlreadySyncing to incoming requests, StartTime and
// Nothing to finish. A row must pair its call with an answer of the same group, since each branch
// of the test looks only at its own.
enum class Answer { True, False, Success, AlreadySyncing, StartTime, Nothing };

// One transition: the state before, the call made, and the state and answer expected after it. The
// resync flag is given on both sides because it changes independently of the running sync.
struct Row {
  const char* name;
  Before before;
  bool resync_before;
  bool me_greater;  // own id greater than the peer's
  Call call;
  After after;
  bool resync_after;
  Answer answer;
};

// Accept and Finish would fall into the default as well, but the table test asks only for the four
// connect calls.
SyncReason reason_of(Call c) {
  switch (c) {
    case Call::ConnectDirectJoin: return SyncReason::DirectJoin;
    case Call::ConnectNewNeighbor: return SyncReason::NewNeighbor;
    case Call::ConnectSyncReport: return SyncReason::SyncReport;
    default: return SyncReason::Resync;
  }
}

// Each row gets a fresh table, is brought to its starting state, makes one call, and then has its
// answer, resync flag and running sync compared. A new rule for admissions or for the flag needs a
// row here.
TEST(NamespaceStates, TransitionTable) {
  const Row rows[] = {
      {"idle connect", Before::Idle, true, true, Call::ConnectDirectJoin, After::ConnectWithReason, false, Answer::True},
      {"idle connect resync", Before::Idle, false, false, Call::ConnectResync, After::ConnectWithReason, false,
       Answer::True},
      {"running connect, report queues", Before::ConnectDirectJoin, false, true, Call::ConnectSyncReport,
       After::Unchanged, true, Answer::False},
      {"running accept, report queues", Before::Accept, false, true, Call::ConnectSyncReport, After::Unchanged, true,
       Answer::False},
      {"running, neighbour keeps flag clear", Before::ConnectDirectJoin, false, true, Call::ConnectNewNeighbor,
       After::Unchanged, false, Answer::False},
      {"running, resync keeps flag set", Before::Accept, true, true, Call::ConnectResync, After::Unchanged, true,
       Answer::False},
      {"idle accept", Before::Idle, true, false, Call::Accept, After::Accept, false, Answer::Success},
      {"accept while accepted", Before::Accept, true, true, Call::Accept, After::Unchanged, true,
       Answer::AlreadySyncing},
      {"crossing, own id greater admits", Before::ConnectNewNeighbor, true, true, Call::Accept, After::Accept, false,
       Answer::Success},
      {"crossing, own id smaller refuses", Before::ConnectNewNeighbor, true, false, Call::Accept, After::Unchanged,
       true, Answer::AlreadySyncing},
      {"finish running, flag kept", Before::ConnectDirectJoin, true, true, Call::Finish, After::Idle, true,
       Answer::StartTime},
      {"finish accepted", Before::Accept, false, false, Call::Finish, After::Idle, false, Answer::StartTime},
      {"finish idle", Before::Idle, true, true, Call::Finish, After::Idle, true, Answer::Nothing},
  };
  const auto [low, high] = state_test_keys();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // me_greater matters only in the crossing rows, where the peer's request meets an own dial;
    // elsewhere the ids are not compared.
    const pemu_base::PublicKey me = row.me_greater ? high : low;
    const pemu_base::PublicKey peer = row.me_greater ? low : high;
    NamespaceStates states(&state_test_tick);
    states.insert(kDoc);
    // Reach the row's starting state through the interface itself.
    switch (row.before) {
      case Before::Idle:
        if (row.resync_before) {  // a finished sync leaves the flag set
          // A report queues only while a sync runs, so an idle peer gets its flag by way of a
          // whole cycle: dial, report, finish.
          ASSERT_TRUE(states.start_connect(kDoc, peer, SyncReason::DirectJoin));
          ASSERT_FALSE(states.start_connect(kDoc, peer, SyncReason::SyncReport));
          ASSERT_TRUE(states.finish(kDoc, peer, SyncOrigin::connect(SyncReason::DirectJoin)));
        }
        break;
      case Before::ConnectDirectJoin: ASSERT_TRUE(states.start_connect(kDoc, peer, SyncReason::DirectJoin)); break;
      case Before::ConnectNewNeighbor: ASSERT_TRUE(states.start_connect(kDoc, peer, SyncReason::NewNeighbor)); break;
      case Before::Accept: ASSERT_TRUE(states.accept_request(me, kDoc, peer)); break;
    }
    // Idle is excluded because a report to an idle peer would start a sync instead of queueing
    // one.
    if (row.before != Before::Idle && row.resync_before) {
      ASSERT_FALSE(states.start_connect(kDoc, peer, SyncReason::SyncReport));
    }
    // Null for an idle row without the flag: nothing has touched the peer yet, and a default
    // PeerState stands in for it.
    const PeerState* p = states.peer(kDoc, peer);
    // A copy, because the call under test changes the entry that `p` points to.
    const PeerState before = p ? *p : PeerState{};
    // Checks the setup itself, so that a row cannot pass from a wrong starting state.
    ASSERT_EQ(before.resync_requested, row.resync_before);

    // Filled only by the connect calls, so a row expecting ConnectWithReason must make one of
    // them; otherwise the dereference below has no value.
    std::optional<SyncOrigin> expected_origin;
    switch (row.call) {
      case Call::Accept: {
        auto r = states.accept_request(me, kDoc, peer);
        if (row.answer == Answer::Success) EXPECT_TRUE(r.has_value());
        else {
          ASSERT_FALSE(r.has_value());
          EXPECT_EQ(r.error(), net::codec::AbortReason::AlreadySyncing);
        }
        break;
      }
      case Call::Finish: {
        // The running sync's own origin avoids the mismatch warning. For an idle peer the choice
        // does not matter, since finish returns before comparing origins.
        const SyncOrigin origin = before.running ? before.running->origin : SyncOrigin::accept();
        auto r = states.finish(kDoc, peer, origin);
        if (row.answer == Answer::Nothing) EXPECT_FALSE(r.has_value());
        else {
          ASSERT_TRUE(r.has_value());
          EXPECT_EQ(r->first, before.running->start);
          // finish reports the flag without clearing it, so the answer and the state left behind
          // share one expected value.
          EXPECT_EQ(r->second, row.resync_after);
        }
        break;
      }
      default: {
        expected_origin = SyncOrigin::connect(reason_of(row.call));
        // Any answer other than True counts as a refusal here.
        EXPECT_EQ(states.start_connect(kDoc, peer, reason_of(row.call)), row.answer == Answer::True);
      }
    }
    const PeerState* after = states.peer(kDoc, peer);
    // Holds even for finishing an idle peer that was never seen: each of the three calls creates
    // the entry once the document is in the set.
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->resync_requested, row.resync_after);
    switch (row.after) {
      case After::Idle: EXPECT_FALSE(after->running.has_value()); break;
      case After::Unchanged:
        ASSERT_TRUE(after->running.has_value());
        EXPECT_EQ(after->running->origin, before.running->origin);
        // The clock moves on with each reading, so a refused call that restarted the sync would
        // show up as a later start.
        EXPECT_EQ(after->running->start, before.running->start);
        break;
      case After::ConnectWithReason:
        ASSERT_TRUE(after->running.has_value());
        EXPECT_EQ(after->running->origin, *expected_origin);
        break;
      case After::Accept:
        ASSERT_TRUE(after->running.has_value());
        EXPECT_EQ(after->running->origin, SyncOrigin::accept());
        if (before.running) {
          // Admitting the peer in a crossing stamps a new time: a dial stamped 1005 s is followed
          // by an admission at 1006 s.
          EXPECT_GT(after->running->start, before.running->start);
        }
        break;
    }
  }
}

TEST(NamespaceStates, CrossingDialsAgreeOnOneSync) {
  // Both endpoints dialled: exactly one of them admits the other's request.
  const auto [low, high] = state_test_keys();
  NamespaceStates at_low, at_high;
  at_low.insert(kDoc);
  at_high.insert(kDoc);
  ASSERT_TRUE(at_low.start_connect(kDoc, high, SyncReason::NewNeighbor));
  ASSERT_TRUE(at_high.start_connect(kDoc, low, SyncReason::NewNeighbor));
  // The smaller id refuses and keeps its own dial running.
  EXPECT_FALSE(at_low.accept_request(low, kDoc, high).has_value());
  // The greater id gives up its dial for the peer's, so the sync that low dialled is the one both
  // sides keep.
  EXPECT_TRUE(at_high.accept_request(high, kDoc, low).has_value());
}

TEST(NamespaceStates, MismatchedFinishWarnsAndStillEnds) {
  vorn::testing::LogCapture log("pemu_docs::engine::state");
  const auto [low, high] = state_test_keys();
  NamespaceStates states(&state_test_tick);
  states.insert(kDoc);
  ASSERT_TRUE(states.start_connect(kDoc, high, SyncReason::DirectJoin));
  // Taken by value before finish empties the running slot it is read from.
  const Time start = states.peer(kDoc, high)->running->start;
  auto first = states.finish(kDoc, high, SyncOrigin::accept());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->first, start);
  // `actual` is the origin handed to finish and `expected` the one recorded when the sync began.
  EXPECT_EQ(log.count(spdlog::level::warn,
                      "finished sync origin does not match state actual=Accept expected=Connect(DirectJoin)"),
            1u);
  EXPECT_FALSE(states.peer(kDoc, high)->running.has_value());
  // The first call already ended the sync despite the mismatch, so this one finds the peer idle
  // and logs the other warning, with no second mismatch.
  EXPECT_FALSE(states.finish(kDoc, high, SyncOrigin::connect(SyncReason::DirectJoin)).has_value());
  EXPECT_EQ(log.count(spdlog::level::warn, "sync state finish called but not in running state"), 1u);
}

TEST(NamespaceStates, DocumentsOutsideTheSyncSet) {
  const auto [low, high] = state_test_keys();
  NamespaceStates states;
  EXPECT_FALSE(states.start_connect(kDoc, high, SyncReason::DirectJoin));
  // NotFound, and not AlreadySyncing, tells the peer that the document is not synced here.
  EXPECT_EQ(states.accept_request(low, kDoc, high).error(), net::codec::AbortReason::NotFound);
  EXPECT_FALSE(states.finish(kDoc, high, SyncOrigin::accept()).has_value());
  EXPECT_FALSE(states.may_emit_ready(kDoc).has_value());
  EXPECT_FALSE(states.set_may_emit_ready(kDoc, true));
  EXPECT_FALSE(states.is_syncing(kDoc));
  EXPECT_EQ(states.peer(kDoc, high), nullptr);
  // Leaving drops the peers: a later finish answers nothing.
  states.insert(kDoc);
  ASSERT_TRUE(states.start_connect(kDoc, high, SyncReason::DirectJoin));
  EXPECT_TRUE(states.remove(kDoc));
  EXPECT_FALSE(states.remove(kDoc));
  // The matching origin does not help: the lookup stops at the missing document, before any peer
  // entry is consulted or created.
  EXPECT_FALSE(states.finish(kDoc, high, SyncOrigin::connect(SyncReason::DirectJoin)).has_value());
}

TEST(NamespaceStates, MayEmitReadyOnceAndInsertKeepsState) {
  const auto [low, high] = state_test_keys();
  NamespaceStates states;
  states.insert(kDoc);
  // false and nullopt differ: the document is in the set, but its flag starts clear.
  EXPECT_EQ(states.may_emit_ready(kDoc), std::optional<bool>(false));
  EXPECT_TRUE(states.set_may_emit_ready(kDoc, true));
  ASSERT_TRUE(states.start_connect(kDoc, high, SyncReason::DirectJoin));
  states.insert(kDoc);  // already synced: peers and flag stay
  EXPECT_TRUE(states.peer(kDoc, high)->running.has_value());
  EXPECT_EQ(states.may_emit_ready(kDoc), std::optional<bool>(true));
  // The read above cleared the flag, so one set allows a single announcement.
  EXPECT_EQ(states.may_emit_ready(kDoc), std::optional<bool>(false));
}

TEST(SyncOrigin, EqualityAndDebug) {
  EXPECT_EQ(SyncOrigin::accept(), SyncOrigin::accept());
  EXPECT_EQ(SyncOrigin::connect(SyncReason::Resync), SyncOrigin::connect(SyncReason::Resync));
  EXPECT_NE(SyncOrigin::connect(SyncReason::Resync), SyncOrigin::connect(SyncReason::SyncReport));
  // accept() stores DirectJoin as a placeholder reason, so these two differ only in which side
  // started. This pair would wrongly match if only the reasons were compared.
  EXPECT_NE(SyncOrigin::connect(SyncReason::DirectJoin), SyncOrigin::accept());
  EXPECT_EQ(SyncOrigin::connect(SyncReason::NewNeighbor).debug(), "Connect(NewNeighbor)");
  EXPECT_EQ(SyncOrigin::accept().debug(), "Accept");
}

}  // namespace
}  // namespace pemu::docs::engine
