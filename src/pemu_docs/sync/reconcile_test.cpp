// The reconciliation step of a replica on a three-entry fixture: counts, heads, storage and events per received
// entry, with the mended rows (an inconsistent empty entry refused; a forged entry counted but absent from the
// heads), and the failures that end a step without stopping anything else.
#include "pemu_docs/sync/replica.hpp"

#include <gtest/gtest.h>

#include "pemu_docs/testing/ranger_sim.hpp"
#include "pemu_docs/testing/replica_store.hpp"

namespace pemu::docs::sync {
namespace {

using testing::make_entry;
using testing::make_marker;
using testing::run;

// Drives Replica::sync_process_message with hand-built messages against an in-memory store and
// checks what each step leaves behind. A ReconcileFx holds the keys, store, replica info and event
// receiver; a test builds a Replica over it, runs one or more messages, then compares the answer,
// the SyncOutcome, the stored rows and the drained events. The clock is fixed, so timestamp limits
// are exact.
constexpr uint64_t kReconcileNow = 1'000'000;

// One bit each, so that a row can combine them. The fixture's constructor acts on all but
// kReplyItem, which the row test reads itself when it builds the message and judges the answer.
enum Setup : unsigned {
  kReadOnly = 1,
  kNoSubscriber = 2,
  kStatusCallback = 4,
  kPolicyFails = 8,
  kPolicyNothing = 16,
  kReplyItem = 32,
};

// Stored: a1 "a" @100, a1 "ab" @110, a2 "b" @120; the clock reads kReconcileNow.
struct ReconcileFx {
  // Must stay ahead of store and info, whose initialisers call ns.id(); members are initialised in
  // declaration order.
  NamespaceSecret ns = testing::namespace_from_seed(1);
  Author a1 = testing::author_from_seed(1);
  Author a2 = testing::author_from_seed(2);
  PeerId peer{9};
  testing::MemoryReplicaStore store{ns.id()};
  ReplicaInfo info{Capability(ns.id())};
  base::async::Receiver<Event> rx;

  explicit ReconcileFx(unsigned setup = 0) {
    // info starts with a capability made from the id alone, which is what kReadOnly leaves in
    // place; otherwise one made from the secret replaces it.
    if (!(setup & kReadOnly)) info.capability = Capability(NamespaceSecret::from_bytes(ns.to_bytes().bytes()));
    for (const auto& e : local()) EXPECT_TRUE(store.rows.entry_put(e));
    // Room for 64 events, far more than the subscribed tests produce. An overflow would put a
    // Lagged event in the channel, which drained cannot take.
    auto [tx, r] = base::async::channel<Event>(64);
    rx = std::move(r);
    // With kNoSubscriber the sender is never handed over and dies with this constructor, so rx has
    // nothing to yield.
    if (!(setup & kNoSubscriber)) info.subscribers.subscribe(std::move(tx));
    if (setup & kStatusCallback)
      info.content_status_cb = std::make_shared<const std::function<asio::awaitable<ContentStatus>(const Hash&)>>(
          [](const Hash&) -> asio::awaitable<ContentStatus> { co_return ContentStatus::Complete; });
    store.policy_fails = setup & kPolicyFails;
    // With no exceptions listed this policy matches no entry, so events carry download=0. An
    // unreadable policy has the opposite effect: the replica falls back to the default, which
    // wants everything.
    if (setup & kPolicyNothing) store.policy = store::DownloadPolicy::nothing_except({});
  }
  std::vector<SignedEntry> local() const {
    return {make_entry(ns, a1, "a", 100, "x"), make_entry(ns, a1, "ab", 110, "y"), make_entry(ns, a2, "b", 120, "z")};
  }
  // Start and end are the same key, and such a range takes in every entry: the tests below get all
  // three stored entries back for it.
  ranger::Range all() const {
    auto k = RecordIdentifier::make(ns.id(), AuthorId{}, {});
    return ranger::Range{k, k};
  }
  // An item that is not a reply asks for an answer with what the sender lacks; a reply item gets
  // none, which the tests use to keep entries_sent at 0.
  ranger::Message item(std::vector<SignedEntry> entries, bool is_reply) const {
    ranger::RangeItem it{all(), {}, is_reply};
    for (auto& e : entries) it.entries.emplace_back(std::move(e), ContentStatus::Incomplete);
    ranger::Message m;
    m.parts.emplace_back(std::move(it));
    return m;
  }
  // Compares whole signed entries, signatures included, so another entry under the same key does
  // not count as this one.
  bool stored(const SignedEntry& e) const {
    for (const auto& s : store.rows.entries())
      if (s == e) return true;
    return false;
  }
};

// The namespace signature is a genuine one by the right key, but made over key "d" instead of "c".
// The author signature still fits, so verification fails on the namespace signature alone.
SignedEntry forged(const ReconcileFx& f) {
  auto e = make_entry(f.ns, f.a2, "c", 900, "x");
  e.signature.namespace_signature = make_entry(f.ns, f.a2, "d", 900, "x").signature.namespace_signature;
  return e;
}

// stored and in_heads are separate because a valid entry may lose to a newer stored one: it then
// counts for its author's head without being written.
struct ReconcileRow {
  std::string name;
  unsigned setup;
  SignedEntry (*incoming)(const ReconcileFx&);
  bool stored;
  std::vector<std::string> events;  // "RemoteInsert download=<0|1>"
  bool in_heads;
};

// Empties the receiver, so a second call sees only later events. std::get throws on anything but a
// RemoteInsert, which fails the test.
std::vector<std::string> drained(ReconcileFx& f) {
  std::vector<std::string> out;
  while (auto e = f.rx.try_recv()) {
    const auto& ri = std::get<RemoteInsert>(*e);
    out.push_back("RemoteInsert download=" + std::to_string(ri.download_content));
  }
  return out;
}

TEST(ReplicaReconcile, EdgeRowsPerReceivedEntry) {
  auto valid = [](const ReconcileFx& f) { return make_entry(f.ns, f.a2, "c", 900, "x"); };
  const std::vector<ReconcileRow> rows = {
      {"valid entry", 0, valid, true, {"RemoteInsert download=1"}, true},
      {"bad signature: counted, not stored, not in the heads", 0, forged, false, {}, false},
      {"length 0 with another hash: refused like a single remote insert", 0,
       [](const ReconcileFx& f) { return make_entry(f.ns, f.a2, "c", 900, "x", 0); }, false, {}, false},
      {"empty hash with length 5: refused", 0, [](const ReconcileFx& f) { return make_entry(f.ns, f.a2, "c", 900, "", 5); },
       false, {}, false},
      {"deletion marker", 0, [](const ReconcileFx& f) { return make_marker(f.ns, f.a2, "c", 900); }, true,
       {"RemoteInsert download=1"}, true},
      {"another namespace", 0, [](const ReconcileFx& f) { return make_entry(testing::namespace_from_seed(5), f.a2, "c", 900, "x"); },
       false, {}, false},
      {"too far in the future", 0,
       [](const ReconcileFx& f) { return make_entry(f.ns, f.a2, "c", kReconcileNow + kMaxTimestampFutureShiftUs + 1, "x"); }, false, {},
       false},
      {"older than the stored entry: valid, in the heads, not stored", 0,
       [](const ReconcileFx& f) { return make_entry(f.ns, f.a2, "b", 50, "old"); }, false, {}, true},
      {"no subscriber: stored without an event", kNoSubscriber, valid, true, {}, true},
      {"read capability stores received entries", kReadOnly, valid, true, {"RemoteInsert download=1"}, true},
      {"unreadable policy: download", kPolicyFails, valid, true, {"RemoteInsert download=1"}, true},
      {"nothing-except policy: no download", kPolicyNothing, valid, true, {"RemoteInsert download=0"}, true},
      {"in a reply item", kReplyItem, valid, true, {"RemoteInsert download=1"}, true},
  };
  // Each row gets a fresh fixture, so no stored entry or event carries over to the next.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ReconcileFx f(row.setup);
    const SignedEntry in = row.incoming(f);
    Replica r(f.store, f.info, testing::fixed_time(kReconcileNow));
    SyncOutcome outcome;
    auto answer = run(r.sync_process_message(f.item({in}, row.setup & kReplyItem), f.peer, outcome));
    // Holds for the refused rows too: a bad entry is left out, but the step itself succeeds.
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(outcome.entries_received, 1u);
    EXPECT_EQ(f.stored(in), row.stored);
    EXPECT_EQ(drained(f), row.events);
    // The head is the received entry's own timestamp, not the newest one stored: the older "b" row
    // expects 50 for a2 although the store holds 120.
    EXPECT_EQ(outcome.author_heads.get(in.author()),
              row.in_heads ? std::optional<uint64_t>(in.timestamp()) : std::nullopt);
    EXPECT_EQ(outcome.author_heads.size(), row.in_heads ? 1u : 0u);
    if (row.setup & kReplyItem) {
      EXPECT_FALSE(answer->has_value());
      EXPECT_EQ(outcome.entries_sent, 0u);
    } else {
      // The answer to an item that is not a reply holds what we have that it lacked, counted as sent.
      ASSERT_TRUE(answer->has_value());
      // No received entry supersedes a local one here: all three go back.
      EXPECT_EQ((*answer)->entry_count(), 3u);
      EXPECT_EQ(outcome.entries_sent, 3u);
    }
  }
}

// Only entries inside range items count as received, so a message of fingerprints leaves the count
// and the heads untouched whatever the answer holds.
TEST(ReplicaReconcile, FingerprintsOnlyLeaveCountsAndHeads) {
  struct Case {
    std::string name;
    bool same_fingerprint;
    uint64_t sent;
  };
  for (const auto& c : {Case{"equal fingerprint", true, 0}, Case{"empty fingerprint", false, 3}}) {
    SCOPED_TRACE(c.name);
    ReconcileFx f;
    ranger::Fingerprint fp;
    // Combining the fingerprints of all local entries with XOR gives the one the replica computes
    // for the range, so there is nothing to send. Left at its default, the fingerprint differs and
    // all three entries go out.
    if (c.same_fingerprint)
      for (const auto& e : f.local()) fp ^= ranger::Fingerprint::of(e);
    ranger::Message m;
    m.parts.emplace_back(ranger::RangeFingerprint{f.all(), fp});
    Replica r(f.store, f.info, testing::fixed_time(kReconcileNow));
    SyncOutcome outcome;
    auto answer = run(r.sync_process_message(std::move(m), f.peer, outcome));
    ASSERT_TRUE(answer);
    EXPECT_EQ(outcome.entries_received, 0u);
    EXPECT_TRUE(outcome.author_heads.empty());
    EXPECT_EQ(outcome.entries_sent, c.sent);
    EXPECT_EQ(answer->has_value(), c.sent > 0);
  }
}

TEST(ReplicaReconcile, OutgoingStatusesComeFromTheCallbackOrAreMissing) {
  for (const auto& [setup, want] : {std::pair{0u, ContentStatus::Missing}, std::pair{unsigned{kStatusCallback}, ContentStatus::Complete}}) {
    ReconcileFx f(setup);
    Replica r(f.store, f.info, testing::fixed_time(kReconcileNow));
    SyncOutcome outcome;
    // An empty item that is not a reply makes the replica send everything it holds, which puts one
    // status per stored entry in the answer.
    auto answer = run(r.sync_process_message(f.item({}, false), f.peer, outcome));
    ASSERT_TRUE(answer && answer->has_value());
    const auto& item = std::get<ranger::RangeItem>((*answer)->parts.at(0));
    EXPECT_TRUE(item.is_reply);
    ASSERT_EQ(item.entries.size(), 3u);
    for (const auto& [e, status] : item.entries) EXPECT_EQ(status, want);
  }
}

// One outcome is passed to both steps, since the replica adds to the counts instead of resetting
// them. The forged entry is among the four received, and a2's head moves from 900 to 950.
TEST(ReplicaReconcile, CountsAccumulateOverAnExchange) {
  ReconcileFx f;
  Replica r(f.store, f.info, testing::fixed_time(kReconcileNow));
  SyncOutcome outcome;
  ASSERT_TRUE(run(r.sync_process_message(f.item({make_entry(f.ns, f.a2, "c", 900, "x"), forged(f)}, true), f.peer, outcome)));
  ASSERT_TRUE(run(r.sync_process_message(f.item({make_entry(f.ns, f.a2, "d", 950, "x"), make_entry(f.ns, f.a1, "e", 400, "x")}, true), f.peer, outcome)));
  EXPECT_EQ(outcome.entries_received, 4u);
  EXPECT_EQ(outcome.entries_sent, 0u);
  EXPECT_EQ(outcome.author_heads.get(f.a2.id()), 950u);
  EXPECT_EQ(outcome.author_heads.get(f.a1.id()), 400u);
}

TEST(ReplicaReconcile, ALargeMessageStoresExactlyItsValidEntries) {
  // Large enough for its signatures to be checked on worker threads while the first entries are stored.
  ReconcileFx f(kNoSubscriber);
  std::vector<SignedEntry> in;
  std::vector<bool> valid;
  for (size_t i = 0; i < 1'000; ++i) {
    const std::string key = "m/" + std::to_string(i);
    SignedEntry e = make_entry(f.ns, f.a2, key, 1'000 + i, "x");
    // Hits 11 indices (5, 102, ... 975); the next line hits 12 others (7, 96, ... 986). With the
    // forged last entry that makes 24 refused and 976 stored.
    if (i % 97 == 5) e.signature.namespace_signature = forged(f).signature.namespace_signature;
    if (i % 89 == 7) e = make_entry(f.ns, f.a2, key, 1'000 + i, "x", 0);  // breaks the empty-entry rule
    valid.push_back(i % 97 != 5 && i % 89 != 7);
    in.push_back(std::move(e));
  }
  // The newest entry is forged: the heads must not claim it.
  in.back().signature.author_signature = forged(f).signature.author_signature;
  valid.back() = false;
  Replica r(f.store, f.info, testing::fixed_time(kReconcileNow));
  SyncOutcome outcome;
  ASSERT_TRUE(run(r.sync_process_message(f.item(in, true), f.peer, outcome)));
  EXPECT_EQ(outcome.entries_received, in.size());
  size_t stored = 0;
  uint64_t newest_valid = 0;
  // Timestamps rise with the index, so the last valid entry seen is the newest: index 998,
  // timestamp 1,998. The forged one at 1,999 must not appear in the heads.
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(f.stored(in[i]), valid[i]) << i;
    if (valid[i]) {
      ++stored;
      newest_valid = in[i].timestamp();
    }
  }
  EXPECT_EQ(f.store.rows.size(), 3 + stored);
  EXPECT_EQ(outcome.author_heads.get(f.a2.id()), newest_valid);
}

// Each case must return an error, emit no event and leave the three local rows as they were.
TEST(ReplicaReconcile, FailuresEndTheStepOnly) {
  struct Case {
    std::string name;
    // Left empty where only the failure matters; the text is then not compared.
    std::string error;
    uint64_t received;  // counted before the failure
  };
  const std::vector<Case> cases = {
      {"clock before 1970", "time drift", 0},
      {"range of another namespace", "", 1},
      {"store failure", "disk is gone", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReconcileFx f;
    auto msg = f.item({make_entry(f.ns, f.a2, "c", 900, "x")}, false);
    TimeSource now = testing::fixed_time(kReconcileNow);
    // The clock is read before entries are counted, hence 0 received here, while the other two
    // cases fail later, with the entry already counted.
    if (c.name == "clock before 1970") now = testing::drifted_time();
    if (c.name == "store failure") f.store.guarded.fail = true;
    // Only the start of the range is moved to the other namespace; the entry inside stays valid,
    // so the failure comes from the range.
    if (c.name == "range of another namespace") {
      auto other = testing::namespace_from_seed(5).id();
      std::get<ranger::RangeItem>(msg.parts[0]).range =
          ranger::Range{RecordIdentifier::make(other, AuthorId{}, {}), RecordIdentifier::make(f.ns.id(), AuthorId{}, {})};
    }
    Replica r(f.store, f.info, std::move(now));
    SyncOutcome outcome;
    auto answer = run(r.sync_process_message(std::move(msg), f.peer, outcome));
    ASSERT_FALSE(answer);
    if (!c.error.empty()) {
      EXPECT_EQ(answer.error().to_string(), c.error);
    }
    EXPECT_EQ(outcome.entries_received, c.received);
    EXPECT_TRUE(drained(f).empty());
    f.store.guarded.fail = false;
    EXPECT_EQ(f.store.rows.size(), 3u);
  }
}

}  // namespace
}  // namespace pemu::docs::sync
