// Replica insertion on a three-entry fixture: the edge rows of the insert paths, events, subscribers that lag or
// leave, the closed flag, the clock before 1970, and the error texts.
#include "pemu_docs/sync/replica.hpp"

#include <gtest/gtest.h>

#include "pemu_docs/testing/ranger_sim.hpp"
#include "pemu_docs/testing/replica_store.hpp"

namespace pemu::docs::sync {
namespace {

using testing::hash_of;
using testing::make_entry;
using testing::make_marker;

// Drives Replica's insert paths against an in-memory store with a fixed clock, and looks at the
// returned count or error, the events a subscriber received and the rows left behind. Fx holds the
// keys, store, info and one subscriber, and its replica() hands out a Replica that refers to them.
// Single operations sit in a table run by one loop; the later tests build their own Fx for
// sequences, such as a channel that fills, drains and fills again. The clock reading is far above
// the fixture's timestamps of 100 to 120, so a local write is newer than those rows.
constexpr uint64_t kNow = 1'000'000;

// The span only points into the string, so a key built at run time has to stay in a named variable
// until the call returns.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Stored: a1 "a" @100, a1 "ab" @110, a2 "b" @120. The clock reads kNow.
struct Fx {
  NamespaceSecret ns = testing::namespace_from_seed(1);
  Author a1 = testing::author_from_seed(1);
  Author a2 = testing::author_from_seed(2);
  PeerId peer{7};
  // Members are initialized in declaration order, so ns has to stay above store and info, which
  // both read its id.
  testing::MemoryReplicaStore store{ns.id()};
  ReplicaInfo info{Capability(ns.id())};
  std::vector<Event> events;
  EventSender tx;
  base::async::Receiver<Event> rx;

  explicit Fx(bool writable = true, std::vector<SignedEntry> extra = {}) {
    // info starts out with the id alone, which is the read capability; only a writable fixture
    // swaps in one that holds the secret.
    if (writable) info.capability = Capability(NamespaceSecret::from_bytes(ns.to_bytes().bytes()));
    // These rows go straight into the store without passing through Replica, so they send no event
    // and drained() starts out empty.
    for (const auto& e : {make_entry(ns, a1, "a", 100, "x"), make_entry(ns, a1, "ab", 110, "y"),
                          make_entry(ns, a2, "b", 120, "z")})
      EXPECT_TRUE(store.rows.entry_put(e));
    for (const auto& e : extra) EXPECT_TRUE(store.rows.entry_put(e));
    // 64 slots are more than any test here leaves unread, so the fixture's own subscriber does not
    // lag.
    auto [t, r] = base::async::channel<Event>(64);
    tx = std::move(t);
    rx = std::move(r);
    // This is the one sender already counted by len() when a test adds its own.
    info.subscribers.subscribe(tx);
  }
  // The Replica keeps references to store and info, so it must not outlive the fixture. Passing
  // another clock is how the time drift case is made.
  Replica replica(TimeSource now = testing::fixed_time(kNow)) { return Replica(store, info, std::move(now)); }
  // Empties the channel, so a second call reports only what has arrived since the first.
  std::vector<std::string> drained() {
    std::vector<std::string> out;
    while (auto e = rx.try_recv()) out.push_back(debug(*e));
    return out;
  }
  // Compares whole entries, which tells an entry from a marker under the same key; keys() cannot
  // do that.
  bool stored(const SignedEntry& e) {
    for (const auto& s : store.rows.entries())
      if (s == e) return true;
    return false;
  }
  // Lists rows as author and key, for example "a1:ab". A deletion marker shows up like an ordinary
  // entry, so "a1:a" after a deletion is the marker. An author other than a1 is printed as a2.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& s : store.rows.entries())
      out.push_back(std::string(s.author() == a1.id() ? "a1:" : "a2:") +
                    std::string(reinterpret_cast<const char*>(s.key().data()), s.key().size()));
    // Sorted so that expected lists do not depend on the store's own order.
    std::ranges::sort(out);
    return out;
  }
};

struct Expect {
  // The number is the count of removed rows, not of stored ones: a write under a new key expects
  // 0.
  std::variant<size_t, InsertErrorKind> result;
  std::optional<ValidationFailure> failure = std::nullopt;
};

struct Row {
  std::string name;
  bool writable;
  // Both members are plain function pointers, so a row's lambda may not capture anything and
  // reaches keys and peer through Fx&.
  std::vector<SignedEntry> (*extra)(Fx&);
  std::expected<size_t, InsertError> (*op)(Fx&, Replica&);
  Expect expect;
  std::vector<std::string> events;
  std::vector<std::string> keys_after;
};

std::vector<SignedEntry> none(Fx&) { return {}; }

TEST(ReplicaInsert, EdgeRows) {
  // The fixture's three rows, which a refused operation has to leave as they were.
  const std::vector<std::string> untouched = {"a1:a", "a1:ab", "a2:b"};
  // Counts follow from the timestamps. A write to "a" at kNow is newer than "a" @100 and "ab"
  // @110, so it removes 2 and stores itself, while a2's "b" stays because another author wrote it.
  // The empty prefix covers both a1 keys in the same way. A marker at "nn" loses to "n" stored at
  // kNow + 5, since a newer entry under a shorter prefix wins. An equal ordinary entry is refused,
  // but an equal marker replaces itself and counts 1.
  const std::vector<Row> rows = {
      {"local length 0", true, none,
       [](Fx& f, Replica& r) { return r.insert_local(bytes("k"), f.a1, hash_of("x"), 0); },
       {InsertErrorKind::EntryIsEmpty}, {}, untouched},
      {"local empty hash", true, none,
       [](Fx& f, Replica& r) { return r.insert_local(bytes("k"), f.a1, Hash::empty(), 5); },
       {InsertErrorKind::EntryIsEmpty}, {}, untouched},
      {"local empty on read-only", false, none,
       [](Fx& f, Replica& r) { return r.insert_local(bytes("k"), f.a1, hash_of("x"), 0); },
       {InsertErrorKind::EntryIsEmpty}, {}, untouched},
      {"local on read-only", false, none,
       [](Fx& f, Replica& r) { return r.insert_local(bytes("k"), f.a1, hash_of("x"), 1); },
       {InsertErrorKind::ReadOnly}, {}, untouched},
      {"local new key", true, none,
       [](Fx& f, Replica& r) { return r.insert_local(bytes("c"), f.a1, hash_of("x"), 1); },
       {size_t{0}}, {"LocalInsert"}, {"a1:a", "a1:ab", "a1:c", "a2:b"}},
      {"local over a prefix removes the older extensions", true, none,
       [](Fx& f, Replica& r) { return r.insert_local(bytes("a"), f.a1, hash_of("w"), 1); },
       {size_t{2}}, {"LocalInsert"}, {"a1:a", "a2:b"}},
      {"delete prefix on read-only", false, none,
       [](Fx& f, Replica& r) { return r.delete_prefix(bytes("a"), f.a1); },
       {InsertErrorKind::ReadOnly}, {}, untouched},
      {"delete prefix", true, none, [](Fx& f, Replica& r) { return r.delete_prefix(bytes("a"), f.a1); },
       {size_t{2}}, {"LocalInsert"}, {"a1:a", "a2:b"}},
      {"delete the empty prefix: every key of the author", true, none,
       [](Fx& f, Replica& r) { return r.delete_prefix(bytes(""), f.a1); },
       {size_t{2}}, {"LocalInsert"}, {"a1:", "a2:b"}},
      {"delete prefix under a newer stored entry", true,
       [](Fx& f) { return std::vector{make_entry(f.ns, f.a1, "n", kNow + 5, "x")}; },
       [](Fx& f, Replica& r) { return r.delete_prefix(bytes("nn"), f.a1); },
       {InsertErrorKind::NewerEntryExists}, {}, {"a1:a", "a1:ab", "a1:n", "a2:b"}},
      {"remote deletion marker", true, none,
       [](Fx& f, Replica& r) { return r.insert_remote(make_marker(f.ns, f.a1, "a", 900), f.peer, ContentStatus::Missing); },
       {size_t{2}}, {"RemoteInsert"}, {"a1:a", "a2:b"}},
      {"remote length 0 with another hash", true, none,
       [](Fx& f, Replica& r) { return r.insert_remote(make_entry(f.ns, f.a1, "c", 900, "x", 0), f.peer, ContentStatus::Complete); },
       {InsertErrorKind::Validation, ValidationFailure::InvalidEmptyEntry}, {}, untouched},
      {"remote empty hash with length 5", true, none,
       [](Fx& f, Replica& r) { return r.insert_remote(make_entry(f.ns, f.a1, "c", 900, "", 5), f.peer, ContentStatus::Complete); },
       {InsertErrorKind::Validation, ValidationFailure::InvalidEmptyEntry}, {}, untouched},
      {"remote equal to the stored entry", true, none,
       [](Fx& f, Replica& r) { return r.insert_remote(make_entry(f.ns, f.a1, "a", 100, "x"), f.peer, ContentStatus::Complete); },
       {InsertErrorKind::NewerEntryExists}, {}, untouched},
      {"remote marker equal to a stored marker is written again", true,
       [](Fx& f) { return std::vector{make_marker(f.ns, f.a1, "m", 500)}; },
       [](Fx& f, Replica& r) { return r.insert_remote(make_marker(f.ns, f.a1, "m", 500), f.peer, ContentStatus::Missing); },
       {size_t{1}}, {"RemoteInsert"}, {"a1:a", "a1:ab", "a1:m", "a2:b"}},
      {"remote with a bad signature", true, none,
       [](Fx& f, Replica& r) {
         auto e = make_entry(f.ns, f.a1, "c", 900, "x");
         // The borrowed signature was made by the same author for key "d". It is well formed but
         // does not cover this entry, so the check itself has to reject it.
         e.signature.author_signature = make_entry(f.ns, f.a1, "d", 900, "x").signature.author_signature;
         return r.insert_remote(e, f.peer, ContentStatus::Complete);
       },
       {InsertErrorKind::Validation, ValidationFailure::BadSignature}, {}, untouched},
      {"remote of another namespace", true, none,
       [](Fx& f, Replica& r) {
         // Signed with the other namespace's own secret, so the entry is consistent in itself and
         // the mismatch with the replica's id is what gets refused.
         return r.insert_remote(make_entry(testing::namespace_from_seed(9), f.a1, "c", 900, "x"), f.peer, ContentStatus::Complete);
       },
       {InsertErrorKind::Validation, ValidationFailure::InvalidNamespace}, {}, untouched},
      {"remote too far in the future", true, none,
       [](Fx& f, Replica& r) {
         // One microsecond beyond the permitted shift, counted from the fixed clock.
         return r.insert_remote(make_entry(f.ns, f.a1, "c", kNow + kMaxTimestampFutureShiftUs + 1, "x"), f.peer, ContentStatus::Complete);
       },
       {InsertErrorKind::Validation, ValidationFailure::TooFarInTheFuture}, {}, untouched},
      {"remote on a read-only replica", false, none,
       [](Fx& f, Replica& r) { return r.insert_remote(make_entry(f.ns, f.a2, "c", 900, "x"), f.peer, ContentStatus::Complete); },
       {size_t{0}}, {"RemoteInsert"}, {"a1:a", "a1:ab", "a2:b", "a2:c"}},
      {"store failure", true, [](Fx& f) { f.store.guarded.fail = true; return std::vector<SignedEntry>{}; },
       [](Fx& f, Replica& r) { return r.insert_local(bytes("c"), f.a1, hash_of("x"), 1); },
       {InsertErrorKind::Store}, {}, untouched},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // extra() needs a fixture to sign with before the real one can be built, so a throwaway
    // supplies the keys. The seeds are fixed, hence entries signed with f0's keys belong to f's
    // namespace and authors too.
    Fx f0(row.writable);
    Fx f(row.writable, row.extra(f0));
    // A row can set the failure flag only on f0, so it is carried over here. Doing it after f is
    // built lets the fixture's own rows be stored first.
    if (f0.store.guarded.fail) f.store.guarded.fail = true;
    auto r = f.replica();
    auto got = row.op(f, r);
    if (const auto* n = std::get_if<size_t>(&row.expect.result)) {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << got.error().debug();
      EXPECT_EQ(*got, *n);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), std::get<InsertErrorKind>(row.expect.result)) << got.error().debug();
      // Compared for the other kinds too, where both sides have to be empty.
      EXPECT_EQ(got.error().failure, row.expect.failure);
    }
    EXPECT_EQ(f.drained(), row.events);
    // Switched off before the rows are read back, so the injected failure is confined to the
    // operation.
    f.store.guarded.fail = false;
    EXPECT_EQ(f.keys(), row.keys_after);
  }
}

// A deletion keeps out what it deleted: an older entry under the prefix, arriving from a peer that had not seen
// the deletion yet, stays out; a newer one comes in.
TEST(ReplicaInsert, DeletionMarkerKeepsOutOlderArrivals) {
  Fx f;
  auto r = f.replica();
  // The marker carries the clock's reading, 1,000,000, which is what the arrivals below are
  // measured against. It replaces "a" and "ab", hence 2.
  ASSERT_EQ(r.delete_prefix(bytes("a"), f.a1), 2u);
  const auto keys_after_delete = f.keys();
  // Older than the marker, under a longer key or under the prefix itself: refused, the marker stays.
  for (const auto& older : {make_entry(f.ns, f.a1, "abc", 500, "x"), make_entry(f.ns, f.a1, "a", 400, "x")}) {
    auto in = r.insert_remote(older, f.peer, ContentStatus::Complete);
    ASSERT_FALSE(in.has_value());
    EXPECT_EQ(in.error().kind(), InsertErrorKind::NewerEntryExists);
    // The key list alone could not show this for the second entry, because the marker is listed
    // under "a" as well.
    EXPECT_FALSE(f.stored(older));
  }
  EXPECT_EQ(f.keys(), keys_after_delete);
  // Newer than the marker, under a longer key: stored beside it.
  const auto newer = make_entry(f.ns, f.a1, "abc", kNow + 5, "x");
  // Nothing is removed: the marker's key "a" is shorter than "abc", so it does not lie under the
  // new entry.
  EXPECT_EQ(r.insert_remote(newer, f.peer, ContentStatus::Complete), 0u);
  EXPECT_TRUE(f.stored(newer));
  EXPECT_EQ(f.keys(), (std::vector<std::string>{"a1:a", "a1:abc", "a2:b"}));
}

TEST(ReplicaInsert, EventsCarryTheEntryAndTheDownloadDecision) {
  struct Case {
    std::string name;
    std::optional<store::DownloadPolicy> policy;  // nullopt: the policy cannot be read
    bool download;
  };
  // The incoming key is "c", so the filter on prefix "z" leaves it out and the exact filter lets
  // it in. The unreadable policy must give the same answer as the default one.
  const std::vector<Case> cases = {
      {"default policy", store::DownloadPolicy(), true},
      {"nothing except another prefix", store::DownloadPolicy::nothing_except({store::FilterKind::prefix({'z'})}), false},
      {"nothing except this key", store::DownloadPolicy::nothing_except({store::FilterKind::exact({'c'})}), true},
      {"unreadable policy", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fx f;
    // Two separate switches on the store: one replaces the policy it returns, the other makes
    // reading it fail.
    if (c.policy) f.store.policy = *c.policy;
    else f.store.policy_fails = true;
    auto r = f.replica();
    const auto e = make_entry(f.ns, f.a2, "c", 900, "x");
    // Succeeds in the unreadable case too, since the policy is consulted only after the entry is
    // stored. Incomplete is passed so that the event can be seen to carry the peer's status
    // unchanged.
    ASSERT_TRUE(r.insert_remote(e, f.peer, ContentStatus::Incomplete));
    auto ev = f.rx.try_recv();
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, Event(RemoteInsert{f.ns.id(), e, f.peer, c.download, ContentStatus::Incomplete}));
  }
  // A fresh fixture, so the channel holds just the local event.
  Fx f;
  auto r = f.replica();
  ASSERT_TRUE(r.insert_local(bytes("c"), f.a1, hash_of("q"), 1));
  auto ev = f.rx.try_recv();
  ASSERT_TRUE(ev);
  // std::get throws if the event is of another kind, which fails the test.
  const auto& local = std::get<LocalInsert>(*ev);
  EXPECT_EQ(local.namespace_id, f.ns.id());
  EXPECT_EQ(local.entry.timestamp(), kNow);
  EXPECT_EQ(local.entry.content_hash(), hash_of("q"));
  // The event has to carry the signed entry exactly as stored, not merely one with the same key.
  EXPECT_TRUE(f.stored(local.entry));
}

TEST(ReplicaSubscribers, TwiceSubscribedGetsTwoCopiesAndOneUnsubscribeRemovesBoth) {
  Fx f;
  // The fixture subscribed this same sender already, so the list now holds it twice.
  f.info.subscribers.subscribe(f.tx);
  EXPECT_EQ(f.info.subscribers.len(), 2u);
  auto r = f.replica();
  ASSERT_TRUE(r.insert_local(bytes("c"), f.a1, hash_of("x"), 1));
  // One insertion, two copies, both arriving on the one channel.
  EXPECT_EQ(f.drained(), (std::vector<std::string>{"LocalInsert", "LocalInsert"}));
  f.info.subscribers.unsubscribe(f.tx);
  EXPECT_EQ(f.info.subscribers.len(), 0u);
  // An insertion still succeeds when nobody is subscribed.
  ASSERT_TRUE(r.insert_local(bytes("d"), f.a1, hash_of("x"), 1));
  EXPECT_TRUE(f.drained().empty());
}

TEST(ReplicaSubscribers, DroppedReceiverLeavesAtTheNextEvent) {
  Fx f;
  auto [tx2, rx2] = base::async::channel<Event>(4);
  f.info.subscribers.subscribe(tx2);
  rx2.reset();
  // Dropping the receiver does not touch the list by itself; the sender is found dead only when an
  // event is offered to it.
  EXPECT_EQ(f.info.subscribers.len(), 2u);
  auto r = f.replica();
  ASSERT_TRUE(r.insert_local(bytes("c"), f.a1, hash_of("x"), 1));
  EXPECT_EQ(f.info.subscribers.len(), 1u);
  EXPECT_EQ(f.drained(), (std::vector<std::string>{"LocalInsert"}));
}

// A subscriber that does not read never holds up an insertion: it is marked lagged, and once it has room it is
// told how many events it missed, ahead of the events that follow.
TEST(ReplicaSubscribers, FullChannelLagsInsteadOfWaiting) {
  Fx f;
  // Two slots against five insertions: k0 and k1 are queued, and k2, k3 and k4 are missed.
  auto [slow_tx, slow_rx] = base::async::channel<Event>(2);
  f.info.subscribers.subscribe(slow_tx);
  auto r = f.replica();
  for (int i = 0; i < 5; ++i) {
    // The keys have equal length and differ, so none is a prefix of another and no insertion
    // removes or blocks an earlier one.
    const std::string key = "k" + std::to_string(i);
    ASSERT_TRUE(r.insert_local(bytes(key), f.a1, hash_of("x"), 1));
  }
  EXPECT_EQ(f.info.subscribers.lagging(), 1u);
  EXPECT_EQ(f.drained().size(), 5u);  // the fast subscriber has everything
  // Still no room: the retry keeps counting nothing new and delivers nothing.
  f.info.subscribers.retry_lagged(f.ns.id());
  // Still k0 and k1 alone; a notice would have needed a slot of its own.
  EXPECT_EQ(slow_rx.size(), 2u);
  // Both slots are freed, which is just enough for the notice and the event that follows it.
  ASSERT_TRUE(slow_rx.try_recv());
  ASSERT_TRUE(slow_rx.try_recv());
  // The next event finds room: the notice goes first, then the event.
  ASSERT_TRUE(r.insert_local(bytes("k5"), f.a1, hash_of("x"), 1));
  auto first = slow_rx.try_recv();
  ASSERT_TRUE(first);
  // Three, for k2 to k4: the failed retry in between added nothing to the count.
  EXPECT_EQ(*first, Event(Lagged{f.ns.id(), 3}));
  auto second = slow_rx.try_recv();
  ASSERT_TRUE(second);
  const auto& e = std::get<LocalInsert>(*second);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.entry.key().data()), e.entry.key().size()), "k5");
  EXPECT_EQ(f.info.subscribers.lagging(), 0u);

  // Lagged again (k6, k7 queued, k8 missed); with room but no new event, the retry alone delivers the notice.
  for (int i = 6; i < 9; ++i) {
    const std::string key = "k" + std::to_string(i);
    ASSERT_TRUE(r.insert_local(bytes(key), f.a1, hash_of("x"), 1));
  }
  // Takes k6 and so frees a single slot, while k7 stays queued ahead of the notice.
  ASSERT_TRUE(slow_rx.try_recv());
  f.info.subscribers.retry_lagged(f.ns.id());
  ASSERT_TRUE(slow_rx.try_recv());  // k7
  auto notice = slow_rx.try_recv();
  ASSERT_TRUE(notice);
  // The count began again after the first notice, so only k8 is in it.
  EXPECT_EQ(*notice, Event(Lagged{f.ns.id(), 1}));
  EXPECT_EQ(f.info.subscribers.len(), 2u);
  // A lagged subscriber whose receiver goes leaves at the retry.
  slow_rx.reset();
  f.info.subscribers.retry_lagged(f.ns.id());
  EXPECT_EQ(f.info.subscribers.len(), 2u);  // it was no longer lagged: it leaves at the next event
  // The insertion offers an event to the dropped receiver, and that is what removes it, leaving
  // the fixture's subscriber.
  ASSERT_TRUE(r.insert_local(bytes("k9"), f.a1, hash_of("x"), 1));
  EXPECT_EQ(f.info.subscribers.len(), 1u);
}

TEST(ReplicaInsert, ClosedReplicaAndClockBefore1970RefuseWithoutStoring) {
  struct Case {
    std::string name;
    bool closed;
    InsertErrorKind want;
  };
  for (const auto& c : {Case{"closed", true, InsertErrorKind::Closed}, Case{"time drift", false, InsertErrorKind::TimeDrift}}) {
    SCOPED_TRACE(c.name);
    Fx f;
    f.info.closed = c.closed;
    // The closed case keeps a working clock and the drift case an open replica, so a row has one
    // reason for refusal and does not depend on which check runs first.
    auto r = c.closed ? f.replica() : f.replica(testing::drifted_time());
    std::vector<std::expected<size_t, InsertError>> got;
    got.push_back(r.insert_local(bytes("c"), f.a1, hash_of("x"), 1));
    got.push_back(r.delete_prefix(bytes("a"), f.a1));
    // The entry is well formed, so it passes the empty rule and the refusal comes from
    // insert_entry, unlike the two local calls, which stop earlier.
    got.push_back(r.insert_remote(make_entry(f.ns, f.a2, "c", 900, "x"), f.peer, ContentStatus::Complete));
    for (const auto& g : got) {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().kind(), c.want);
    }
    // "a" and "ab" are still present, so the refused deletion removed nothing, and no "c" was
    // added by either author.
    EXPECT_EQ(f.keys(), (std::vector<std::string>{"a1:a", "a1:ab", "a2:b"}));
    EXPECT_TRUE(f.drained().empty());
  }
}

TEST(ReplicaInsert, SecretOfWriteAndReadCapabilities) {
  Fx w(true);
  auto rw = w.replica();
  ASSERT_TRUE(rw.secret());
  // Comparing ids shows that the secret returned belongs to the fixture's namespace.
  EXPECT_EQ(rw.secret()->get().id(), w.ns.id());
  Fx ro(false);
  auto rr = ro.replica();
  ASSERT_FALSE(rr.secret());
  EXPECT_EQ(rr.secret().error().message(), "Replica allows read access only.");
}

TEST(ReplicaErrors, DisplayTexts) {
  // The first two places matter, because the debug checks below pick them by index.
  const std::vector<std::pair<InsertError, std::string>> cases = {
      {InsertError::store(ranger::Error("disk is gone")), "storage error"},
      {InsertError::validation(ValidationFailure::BadSignature), "validation failure"},
      {InsertError(InsertErrorKind::NewerEntryExists),
       "A newer entry exists for either this entry's key or a prefix of the key."},
      {InsertError(InsertErrorKind::EntryIsEmpty), "Attempted to insert an empty entry"},
      {InsertError(InsertErrorKind::ReadOnly), "Attempted to insert to read only replica"},
      {InsertError(InsertErrorKind::Closed), "replica is closed"},
      {InsertError(InsertErrorKind::TimeDrift), "time drift"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(err.message(), text);
  EXPECT_EQ(cases[0].first.debug(), "Store(disk is gone)");
  EXPECT_EQ(cases[1].first.debug(), "Validation(BadSignature)");
  // The outer text names only the kind of error; the specific reason is found in the cause.
  EXPECT_EQ(cases[1].first.cause()->message(), "Entry signature is invalid");
  // Read-only, so the capability prints as Read with the id. The single sender is the fixture's
  // own, and the callback prints as a fixed name although none is set here.
  Fx f(false);
  EXPECT_EQ(f.info.debug(), "ReplicaInfo { capability: Read(NamespaceId(" + f.ns.id().to_string() +
                                ")), subscribers: Subscribers([1 senders]), content_status_cb: ContentStatusCallback }");
}

}  // namespace
}  // namespace pemu::docs::sync
