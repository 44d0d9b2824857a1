// The thirty actions of the document store thread through its handle: preconditions, replies and effects on
// open and closed namespaces, and the edge cases of opening, closing, syncing, authors, secrets and streams.
#include <gtest/gtest.h>

#include "pemu_docs/actor/action.hpp"
#include "pemu_docs/testing/actor_harness.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"
#include "pemu_docs/testing/sync_peers.hpp"

namespace pemu::docs::actor {
namespace {

using testing::bytes;
using testing::hash_of;
using testing::ActorHarness;
using Aw = asio::awaitable<std::string>;

// Each test drives a real store thread through its handle and compares replies as short strings or
// error texts. The central one is a table: a row holds an operation and its expected outcome in
// three namespace states, and each pairing gets a fresh fixture so that no row sees another's
// effects. The remaining tests follow sequences a single call cannot show, such as handle
// counting, capability upgrades, repeated subscriptions and messages processed in steps. Fixtures
// import an author and a writable namespace but open nothing, so a test has to open the namespace
// before using actions that need it.
sync::TimeSource testing_drift() {
  return []() -> std::expected<uint64_t, ClockError> { return std::unexpected(ClockError::TimeDrift); };
}

// The success text is an argument, so it is built before the result is checked. That is why
// callers guard with `r && *r` before they look inside a result that may be an error.
template <class T>
std::string err_or(const Result<T>& r, std::string ok) {
  return r ? std::move(ok) : "err:" + r.error().to_string();
}

// Collects a stream to its end: "items:<n>" or "items:<n>,err:<first error>".
template <class T>
asio::awaitable<std::string> drain(base::async::Receiver<Result<T>> rx) {
  // Counting continues after an error item, and only the first error text is kept, so two good
  // items around one failure would read "items:2,err:...". The loop ends when the channel has no
  // sender left.
  size_t n = 0;
  std::string err;
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) break;
    if (*item) ++n;
    else if (err.empty()) err = ",err:" + item->error().to_string();
  }
  co_return "items:" + std::to_string(n) + err;
}

// A store with the author and a write capability of the namespace, neither opened.
struct Fx : ActorHarness {
  NamespaceSecret ns = testing::namespace_from_seed(1);
  Author author = testing::author_from_seed(1);
  sync::PeerId peer{3};
  // The author and the secret are rebuilt from their bytes for the import, so the fixture keeps
  // its own objects for later signing and comparison.
  Fx() {
    EXPECT_TRUE(run(handle().import_author(Author::from_bytes(author.to_bytes().bytes()))));
    EXPECT_TRUE(run(handle().import_namespace(Capability(NamespaceSecret::from_bytes(ns.to_bytes().bytes())))));
  }
  SyncHandle& h() { return handle(); }
  NamespaceId id() const { return ns.id(); }
  // Signed by a second author at the fixed timestamp 1000 with the content "r". Calling it twice
  // with one key therefore gives the same entry, which the duplicate test relies on.
  SignedEntry remote(std::string_view key) const {
    return testing::make_entry(ns, testing::author_from_seed(2), key, 1000, "r");
  }
};

// What an action needs before it runs: nothing, an open replica, or an open replica with sync
// enabled.
enum class Pre { None, Open, Sync };
enum class State { Closed, OpenSyncing, OpenNotSyncing };

struct Row {
  std::string name;
  Pre pre;
  // A plain function pointer, so the lambdas in the table capture nothing. Each one is a coroutine
  // that holds the fixture by reference, and the fixture must outlive the run.
  Aw (*op)(Fx&);
  // Outcome on a closed namespace, an open one taking part in sync, and an open one that does not.
  std::string closed, open_sync, open_no_sync;
};

// These texts must match the thread's error messages exactly, since the rows compare whole
// strings.
const std::string kNotOpen = "err:replica not open";
const std::string kNoSync = "err:sync is not enabled for replica";

// The three strings at the end of a row are the outcomes for closed, open with sync, and open
// without sync, in that order.
std::vector<Row> rows() {
  return {
      // Store-wide: no precondition, the same everywhere.
      {"NewAuthor", Pre::None,
       [](Fx& f) -> Aw {
         auto a = testing::author_from_seed(7);
         auto r = co_await f.h().import_author(Author::from_bytes(a.to_bytes().bytes()));
         // Reading the author back shows that the import reached the store and was not merely
         // acknowledged.
         auto back = co_await f.h().export_author(a.id());
         co_return err_or(r, r && *r == a.id() && back && *back ? "ok:exportable" : "wrong");
       },
       "ok:exportable", "ok:exportable", "ok:exportable"},
      {"ExportAuthor", Pre::None,
       [](Fx& f) -> Aw {
         auto r = co_await f.h().export_author(f.author.id());
         co_return err_or(r, r && *r && (*r)->id() == f.author.id() ? "some" : "none");
       },
       "some", "some", "some"},
      {"DeleteAuthor", Pre::None,
       [](Fx& f) -> Aw {
         auto r = co_await f.h().delete_author(f.author.id());
         // The reply alone would not prove the deletion, so the author is looked up again: the
         // lookup must succeed and find nothing.
         auto back = co_await f.h().export_author(f.author.id());
         co_return err_or(r, back && !*back ? "ok:gone" : "wrong");
       },
       "ok:gone", "ok:gone", "ok:gone"},
      {"NewReplica", Pre::None,
       [](Fx& f) -> Aw {
         auto other = testing::namespace_from_seed(8);
         // Importing a bare id gives a capability without the secret; the reply is the namespace's
         // id either way.
         auto r = co_await f.h().import_namespace(Capability(other.id()));
         co_return err_or(r, r && *r == other.id() ? "ok:id" : "wrong");
       },
       "ok:id", "ok:id", "ok:id"},
      {"ListAuthors", Pre::None,
       [](Fx& f) -> Aw {
         auto [tx, rx] = base::async::channel<Result<AuthorListResponse>>(4);
         // The sender is moved into the action. A copy left here would keep the channel open, and
         // `drain` would wait for an end that never comes.
         auto q = co_await f.h().list_authors(std::move(tx));
         if (!q) co_return "err:" + q.error().to_string();
         co_return co_await drain(std::move(rx));
       },
       "items:1", "items:1", "items:1"},
      {"ListReplicas", Pre::None,
       [](Fx& f) -> Aw {
         auto [tx, rx] = base::async::channel<Result<ListResponse>>(4);
         auto q = co_await f.h().list_replicas(std::move(tx));
         if (!q) co_return "err:" + q.error().to_string();
         co_return co_await drain(std::move(rx));
       },
       "items:1", "items:1", "items:1"},
      {"ContentHashes", Pre::None,
       [](Fx& f) -> Aw {
         // The iterator itself comes back as the reply and is advanced by the caller. The fixture
         // has stored no entries, so the count is 0.
         auto r = co_await f.h().content_hashes();
         if (!r) co_return "err:" + r.error().to_string();
         size_t n = 0;
         while (auto h = r->next()) n += h->has_value();
         co_return "hashes:" + std::to_string(n);
       },
       "hashes:0", "hashes:0", "hashes:0"},
      {"FlushStore", Pre::None, [](Fx& f) -> Aw { co_return err_or(co_await f.h().flush_store(), "ok"); }, "ok", "ok",
       "ok"},
      // One replica.
      {"Open", Pre::None,
       [](Fx& f) -> Aw {
         // Opening an open namespace adds a handle instead of failing: the closed case ends with
         // one handle, and the two cases the test opened beforehand end with two.
         auto r = co_await f.h().open(f.id(), OpenOpts{});
         auto st = co_await f.h().get_state(f.id());
         co_return err_or(r, st ? "ok:handles=" + std::to_string(st->handles) : "wrong");
       },
       "ok:handles=1", "ok:handles=2", "ok:handles=2"},
      {"Close", Pre::None,
       [](Fx& f) -> Aw {
         // The answer tells whether this call closed the replica. A closed namespace gives false
         // and no error, and one handle going to zero gives true.
         auto r = co_await f.h().close(f.id());
         co_return err_or(r, r && *r ? "true" : "false");
       },
       "false", "true", "true"},
      {"GetState", Pre::Open,
       [](Fx& f) -> Aw {
         auto r = co_await f.h().get_state(f.id());
         // `std::to_string` turns the flag into 1 or 0, so a fresh open with sync reads
         // "sync=1,subs=0,handles=1".
         co_return err_or(r, r ? "sync=" + std::to_string(r->sync) + ",subs=" + std::to_string(r->subscribers) +
                                     ",handles=" + std::to_string(r->handles)
                               : "");
       },
       kNotOpen, "sync=1,subs=0,handles=1", "sync=0,subs=0,handles=1"},
      {"SetSync", Pre::Open,
       [](Fx& f) -> Aw {
         // This succeeds on a replica with sync off, because the action needs an open replica and
         // not a syncing one.
         auto r = co_await f.h().set_sync(f.id(), true);
         auto st = co_await f.h().get_state(f.id());
         co_return err_or(r, st && st->sync ? "ok:sync" : "wrong");
       },
       kNotOpen, "ok:sync", "ok:sync"},
      {"Subscribe", Pre::Open,
       [](Fx& f) -> Aw {
         auto [tx, rx] = base::async::channel<sync::Event>(4);
         // The sender is passed as a copy, so the channel stays connected on this side while the
         // subscriber count is read.
         auto r = co_await f.h().subscribe(f.id(), tx);
         auto st = co_await f.h().get_state(f.id());
         co_return err_or(r, st ? "ok:subs=" + std::to_string(st->subscribers) : "");
       },
       kNotOpen, "ok:subs=1", "ok:subs=1"},
      {"Unsubscribe", Pre::Open,
       [](Fx& f) -> Aw {
         auto [tx, rx] = base::async::channel<sync::Event>(4);
         // The channel was never subscribed. Removing it is still a success, so the action says
         // nothing about whether a subscription existed.
         co_return err_or(co_await f.h().unsubscribe(f.id(), tx), "ok");
       },
       kNotOpen, "ok", "ok"},
      {"InsertLocal", Pre::Open,
       [](Fx& f) -> Aw {
         auto r = co_await f.h().insert_local(f.id(), f.author.id(), bytes("k"), hash_of("v"), 1);
         // Reading the entry back by author and key separates a stored entry from a mere success
         // reply.
         auto got = co_await f.h().get_exact(f.id(), f.author.id(), bytes("k"), false);
         co_return err_or(r, got && *got ? "ok:stored" : "wrong");
       },
       kNotOpen, "ok:stored", "ok:stored"},
      {"DeletePrefix", Pre::Open,
       [](Fx& f) -> Aw {
         // Nothing has been written under the prefix, which is a success with a count of 0 and not
         // an error.
         auto r = co_await f.h().delete_prefix(f.id(), f.author.id(), bytes("k"));
         co_return err_or(r, r ? "removed:" + std::to_string(*r) : "");
       },
       kNotOpen, "removed:0", "removed:0"},
      {"InsertRemote", Pre::Sync,
       [](Fx& f) -> Aw {
         // The only row group with three different outcomes is the sync one: not open is reported
         // first, and an open replica with sync off has an error of its own.
         co_return err_or(co_await f.h().insert_remote(f.id(), f.remote("r"), f.peer, ContentStatus::Complete), "ok");
       },
       kNotOpen, "ok", kNoSync},
      {"SyncInitialMessage", Pre::Sync,
       [](Fx& f) -> Aw {
         // Even an empty document opens the exchange with one part, so the peer has something to
         // answer.
         auto r = co_await f.h().sync_initial_message(f.id());
         co_return err_or(r, r ? "parts:" + std::to_string(r->parts.size()) : "");
       },
       kNotOpen, "parts:1", kNoSync},
      {"SyncProcessMessage", Pre::Sync,
       [](Fx& f) -> Aw {
         ranger::Message m;
         auto all = RecordIdentifier::make(f.id(), AuthorId{}, {});
         // Both bounds are the same record, and such a range covers the whole document: the remote
         // entry lies at another key and is still taken. The closing `true` asks for nothing back,
         // which gives "received:1,answer:0".
         m.parts.emplace_back(ranger::RangeItem{ranger::Range{all, all}, {{f.remote("r"), ContentStatus::Complete}}, true});
         auto r = co_await f.h().sync_process_message(f.id(), std::move(m), f.peer, sync::SyncOutcome{});
         co_return err_or(r, r ? "received:" + std::to_string(r->second.entries_received) +
                                     ",answer:" + std::to_string(r->first.has_value())
                               : "");
       },
       kNotOpen, "received:1,answer:0", kNoSync},
      {"GetSyncPeers", Pre::Open,
       [](Fx& f) -> Aw {
         // The inner optional is empty until a peer has been registered for the namespace, so an
         // open replica answers "none".
         auto r = co_await f.h().get_sync_peers(f.id());
         co_return err_or(r, r && *r ? "some" : "none");
       },
       kNotOpen, "none", "none"},
      {"RegisterUsefulPeer", Pre::None,
       [](Fx& f) -> Aw {
         // Works on a closed namespace too, since the peer is recorded in the store and not in the
         // open replica.
         auto r = co_await f.h().register_useful_peer(f.id(), f.peer);
         co_return err_or(r, "ok");
       },
       "ok", "ok", "ok"},
      {"GetExact", Pre::Open,
       [](Fx& f) -> Aw {
         // The key was never written, so asking for empty entries as well does not turn the answer
         // into a hit.
         auto r = co_await f.h().get_exact(f.id(), f.author.id(), bytes("nothing"), true);
         co_return err_or(r, r && *r ? "some" : "none");
       },
       kNotOpen, "none", "none"},
      {"GetMany", Pre::Open,
       [](Fx& f) -> Aw {
         auto [tx, rx] = base::async::channel<Result<SignedEntry>>(4);
         // On a closed namespace the call itself succeeds and the failure arrives as the stream's
         // single item, hence "items:0,err:replica not open" where other rows have a bare error.
         auto q = co_await f.h().get_many(f.id(), store::Query::all(), std::move(tx));
         if (!q) co_return "err:" + q.error().to_string();
         co_return co_await drain(std::move(rx));
       },
       "items:0,err:replica not open", "items:0", "items:0"},
      {"DropReplica", Pre::None,
       [](Fx& f) -> Aw {
         auto r = co_await f.h().drop_replica(f.id());
         // Opening again must fail, because that is what tells a removed replica from one that was
         // only closed. In the open cases the test holds one handle, which the drop is allowed to
         // take.
         auto reopen = co_await f.h().open(f.id(), OpenOpts{});
         co_return err_or(r, reopen ? "wrong" : "ok:removed");
       },
       "ok:removed", "ok:removed", "ok:removed"},
      {"ExportSecretKey", Pre::Open,
       [](Fx& f) -> Aw {
         // The fixture imported the secret itself, so the open replica can give it out; the id
         // check shows that it is the right one.
         auto r = co_await f.h().export_secret_key(f.id());
         co_return err_or(r, r && r->id() == f.id() ? "secret" : "wrong");
       },
       kNotOpen, "secret", "secret"},
      {"HasNewsForUs", Pre::None,
       [](Fx& f) -> Aw {
         heads::AuthorHeads theirs;
         // Their head for our author is at 5 while we hold no entry by that author, so one author
         // has news and the answer is 1.
         theirs.insert(f.author.id(), 5);
         auto r = co_await f.h().has_news_for_us(f.id(), theirs);
         co_return err_or(r, r && *r ? "news:" + std::to_string(**r) : "none");
       },
       "news:1", "news:1", "news:1"},
      {"SetDownloadPolicy", Pre::None,
       [](Fx& f) -> Aw {
         auto r = co_await f.h().set_download_policy(f.id(), store::DownloadPolicy::nothing_except({}));
         // The policy is read back from a namespace that may be closed, so setting and getting
         // both bypass the open-replica table.
         auto back = co_await f.h().get_download_policy(f.id());
         co_return err_or(r, back && back->kind() == store::DownloadPolicy::Kind::NothingExcept ? "ok:set" : "wrong");
       },
       "ok:set", "ok:set", "ok:set"},
      {"GetDownloadPolicy", Pre::None,
       [](Fx& f) -> Aw {
         auto r = co_await f.h().get_download_policy(f.id());
         // A namespace with no policy set answers with the default-constructed one rather than
         // with an error or an empty value.
         co_return err_or(r, r && *r == store::DownloadPolicy() ? "default" : "wrong");
       },
       "default", "default", "default"},
  };
}

TEST(ActorActions, ThirtyActionsOnOpenAndClosedNamespaces) {
  // The remaining two of the thirty: Replica is the envelope of every row from Open on, and Shutdown is shown
  // in the loop's tests.
  for (const auto& row : rows()) {
    // 28 rows in three states make 84 runs, and the trace names the row and the state when one of
    // them fails.
    for (State state : {State::Closed, State::OpenSyncing, State::OpenNotSyncing}) {
      SCOPED_TRACE(row.name + " on a " +
                   (state == State::Closed ? "closed" : state == State::OpenSyncing ? "syncing" : "non-syncing") +
                   " namespace");
      // A new store and thread for each run: some rows delete the author or drop the replica, and
      // the next run must not see that.
      Fx f;
      if (state != State::Closed) {
        ASSERT_TRUE(f.run(f.h().open(f.id(), OpenOpts{.sync = state == State::OpenSyncing})));
      }
      const std::string& want =
          state == State::Closed ? row.closed : state == State::OpenSyncing ? row.open_sync : row.open_no_sync;
      EXPECT_EQ(f.run(row.op(f)), want);
      // The precondition is what the outcomes show: a failed check changes nothing.
      if (row.pre != Pre::None && state == State::Closed) {
        // A refused action must not have opened the namespace on the way, so asking for its state
        // still has to fail.
        auto st = f.run(f.h().get_state(f.id()));
        EXPECT_FALSE(st);
      }
    }
  }
}

TEST(ActorActions, OpenOpenCloseKeepsOneHandle) {
  Fx f;
  ASSERT_TRUE(f.run(f.h().open(f.id(), OpenOpts{})));
  ASSERT_TRUE(f.run(f.h().open(f.id(), OpenOpts{})));
  // Two opens made two handles. This close takes the count from 2 to 1 and answers false, because
  // the replica stays open; the next takes it from 1 to 0 and answers true.
  EXPECT_EQ(f.run(f.h().close(f.id())), false);
  EXPECT_EQ(f.run(f.h().get_state(f.id()))->handles, 1u);
  EXPECT_EQ(f.run(f.h().close(f.id())), true);
  EXPECT_EQ(f.run(f.h().get_state(f.id())).error().to_string(), "replica not open");
  // A close of what is not open: false and the warn event.
  EXPECT_EQ(f.run(f.h().close(f.id())), false);
  f.run(f.h().flush_store());
  // False is the answer both when handles remain and when nothing was open. The log tells them
  // apart: exactly one warning, although two closes answered false.
  EXPECT_EQ(f.sink->count(spdlog::level::warn, "received close request for closed replica namespace=" + f.id().fmt_short()), 1u);
}

TEST(ActorActions, OpenRaisesSyncAndSetSyncLowersIt) {
  Fx f;
  ASSERT_TRUE(f.run(f.h().open(f.id(), OpenOpts{.sync = true})));
  // A later open that does not ask for sync leaves it on; only `set_sync` can turn it off.
  ASSERT_TRUE(f.run(f.h().open(f.id(), OpenOpts{.sync = false})));
  EXPECT_TRUE(f.run(f.h().get_state(f.id()))->sync);
  ASSERT_TRUE(f.run(f.h().set_sync(f.id(), false)));
  // The replica is still open here, so the refusal comes from the lowered flag and not from a
  // missing handle.
  auto r = f.run(f.h().insert_remote(f.id(), f.remote("r"), f.peer, ContentStatus::Complete));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "sync is not enabled for replica");
}

TEST(ActorActions, AuthorNotFoundComesBeforeReplicaNotOpen) {
  Fx f;
  // The namespace is closed and the author unknown, so both checks would fail. The text that comes
  // back shows which of them runs first.
  const auto stranger = testing::author_from_seed(9).id();
  auto ins = f.run(f.h().insert_local(f.id(), stranger, bytes("k"), hash_of("v"), 1));
  auto del = f.run(f.h().delete_prefix(f.id(), stranger, bytes("k")));
  ASSERT_FALSE(ins);
  ASSERT_FALSE(del);
  EXPECT_EQ(ins.error().to_string(), "author not found");
  EXPECT_EQ(del.error().to_string(), "author not found");
}

TEST(ActorActions, ExportSecretKeyAfterAnUpgradeWhileOpen) {
  Fx f;
  auto other = testing::namespace_from_seed(4);
  // Only the id is imported, which grants reading. The replica is then opened with that
  // capability, and the table holds it while the store is upgraded below.
  ASSERT_TRUE(f.run(f.h().import_namespace(Capability(other.id()))));
  ASSERT_TRUE(f.run(f.h().open(other.id(), OpenOpts{})));
  auto before = f.run(f.h().export_secret_key(other.id()));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().to_string(), "Replica allows read access only.");
  // A local insert on the read-only replica is refused by the replica.
  auto ro = f.run(f.h().insert_local(other.id(), f.author.id(), bytes("k"), hash_of("v"), 1));
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().to_string(), "Attempted to insert to read only replica");
  // Importing the secret upgrades the stored capability, and the thread merges it into the open
  // replica. Without that merge the export and the insert below would keep failing until the
  // namespace was reopened.
  ASSERT_TRUE(f.run(f.h().import_namespace(Capability(NamespaceSecret::from_bytes(other.to_bytes().bytes())))));
  auto after = f.run(f.h().export_secret_key(other.id()));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->id(), other.id());
  EXPECT_TRUE(f.run(f.h().insert_local(other.id(), f.author.id(), bytes("k"), hash_of("v"), 1)));
}

TEST(ActorActions, UnsubscribeOfATwiceSubscribedChannelRemovesBoth) {
  Fx f;
  auto [tx, rx] = base::async::channel<sync::Event>(8);
  // One channel is subscribed twice, once through the open options and once by its own action.
  // Subscriptions are not merged, so the count is 2.
  ASSERT_TRUE(f.run(f.h().open(f.id(), OpenOpts{}.with_subscribe(tx))));
  ASSERT_TRUE(f.run(f.h().subscribe(f.id(), tx)));
  EXPECT_EQ(f.run(f.h().get_state(f.id()))->subscribers, 2u);
  ASSERT_TRUE(f.run(f.h().insert_local(f.id(), f.author.id(), bytes("a"), hash_of("v"), 1)));
  // A single insert is delivered once for each subscription, which puts two events into the one
  // channel.
  EXPECT_EQ(rx.size(), 2u);
  ASSERT_TRUE(f.run(f.h().unsubscribe(f.id(), tx)));
  EXPECT_EQ(f.run(f.h().get_state(f.id()))->subscribers, 0u);
  ASSERT_TRUE(f.run(f.h().insert_local(f.id(), f.author.id(), bytes("b"), hash_of("v"), 1)));
  // Neither event has been read, so a size that stays at 2 means the second insert sent nothing.
  EXPECT_EQ(rx.size(), 2u);
}

// Dropping a replica that others hold open is refused, and it does not take one of their handles.
TEST(ActorActions, DropReplicaWithOtherHandlesLeavesTheCount) {
  Fx f;
  ASSERT_TRUE(f.run(f.h().open(f.id(), OpenOpts{})));
  ASSERT_TRUE(f.run(f.h().open(f.id(), OpenOpts{})));
  // Two handles are open, so the drop is refused. The count read afterwards must still be 2; had
  // the refusal gone through a close first, it would be 1.
  auto r = f.run(f.h().drop_replica(f.id()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "replica is not closed");
  EXPECT_EQ(f.run(f.h().get_state(f.id()))->handles, 2u);
  // With one handle left it closes and removes.
  ASSERT_EQ(f.run(f.h().close(f.id())), false);
  // One handle is left, which counts as the caller's own: the drop closes it and removes the
  // replica in one action.
  ASSERT_TRUE(f.run(f.h().drop_replica(f.id())));
  EXPECT_FALSE(f.run(f.h().get_state(f.id())));
  // Opening fails because the stored replica is gone, not merely because no handle is left.
  EXPECT_FALSE(f.run(f.h().open(f.id(), OpenOpts{})));
}

TEST(ActorActions, InsertCountersAndEvents) {
  Fx f;
  auto [tx, rx] = base::async::channel<sync::Event>(8);
  // Subscribing as part of the open puts the channel in place before the first insert, so no event
  // is missed.
  ASSERT_TRUE(f.run(f.h().open(f.id(), OpenOpts{.sync = true}.with_subscribe(tx))));
  ASSERT_TRUE(f.run(f.h().insert_local(f.id(), f.author.id(), bytes("a"), hash_of("v"), 7)));
  ASSERT_TRUE(f.run(f.h().insert_remote(f.id(), f.remote("b"), f.peer, ContentStatus::Incomplete)));
  // The same entry with the same timestamp does not count as newer than the stored one, so the
  // second insert is refused.
  auto dup = f.run(f.h().insert_remote(f.id(), f.remote("b"), f.peer, ContentStatus::Incomplete));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().to_string(), "A newer entry exists for either this entry's key or a prefix of the key.");
  const auto& m = *f.h().metrics();
  EXPECT_EQ(Metrics::get(m.new_entries_local), 1u);
  // The counter adds the length the caller gave, 7, and not the size of the text that was hashed.
  EXPECT_EQ(Metrics::get(m.new_entries_local_size), 7u);
  // The refused duplicate must add nothing: one entry and one byte, the length of "r", remain from
  // the first remote insert.
  EXPECT_EQ(Metrics::get(m.new_entries_remote), 1u);
  EXPECT_EQ(Metrics::get(m.new_entries_remote_size), 1u);
  // The events arrive in the order of the inserts, and the duplicate produced none.
  auto first = rx.try_recv();
  auto second = rx.try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::holds_alternative<sync::LocalInsert>(*first));
  const auto& remote = std::get<sync::RemoteInsert>(*second);
  EXPECT_EQ(remote.from, f.peer);
  // No policy has been set, and the default one asks for the content of a remote entry to be
  // downloaded.
  EXPECT_TRUE(remote.download_content);
  EXPECT_EQ(remote.remote_content_status, ContentStatus::Incomplete);
}

// A clock before 1970, a range into another document and a failing content-status lookup each fail their own
// action; the thread answers the next one.
TEST(ActorActions, FailuresOfOneActionLeaveTheThreadServing) {
  // The clock is injected through the harness options, so this test builds its harness itself
  // instead of using the common fixture.
  ActorHarness h(testing::HarnessOptions{.now = testing_drift()});
  const NamespaceSecret ns = testing::namespace_from_seed(1);
  const Author author = testing::author_from_seed(1);
  ASSERT_TRUE(h.run(h.handle().import_author(Author::from_bytes(author.to_bytes().bytes()))));
  ASSERT_TRUE(h.run(h.handle().import_namespace(Capability(NamespaceSecret::from_bytes(ns.to_bytes().bytes())))));
  ASSERT_TRUE(h.run(h.handle().open(ns.id(), OpenOpts{.sync = true})));
  // A local insert takes its timestamp from the injected clock, so the clock's failure becomes the
  // action's error.
  auto ins = h.run(h.handle().insert_local(ns.id(), author.id(), bytes("k"), hash_of("v"), 1));
  ASSERT_FALSE(ins);
  EXPECT_EQ(ins.error().to_string(), "time drift");
  auto all = RecordIdentifier::make(ns.id(), AuthorId{}, {});
  ranger::Message m;
  m.parts.emplace_back(ranger::RangeItem{ranger::Range{all, all}, {}, false});
  // Processing a message consults the clock as well, so even one that brings no entries fails with
  // the same text.
  auto step = h.run(h.handle().sync_process_message(ns.id(), m, {}, {}));
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().to_string(), "time drift");
  // The state reply shows that two failed actions left the thread running and the replica open.
  EXPECT_TRUE(h.run(h.handle().get_state(ns.id())));
}

TEST(ActorActions, ForeignRangesAndFailingLookupsFailTheirStepOnly) {
  auto throwing = std::make_shared<const std::function<asio::awaitable<ContentStatus>(const Hash&)>>(
      [](const Hash&) -> asio::awaitable<ContentStatus> {
        throw std::runtime_error("blob store gone");
        // Never reached, but it makes the lambda a coroutine. The exception is then raised when
        // the lookup is awaited, inside the thread's processing of the message.
        co_return ContentStatus::Missing;
      });
  ActorHarness h(testing::HarnessOptions{.content_status = throwing});
  const NamespaceSecret ns = testing::namespace_from_seed(1);
  const Author author = testing::author_from_seed(1);
  ASSERT_TRUE(h.run(h.handle().import_author(Author::from_bytes(author.to_bytes().bytes()))));
  ASSERT_TRUE(h.run(h.handle().import_namespace(Capability(NamespaceSecret::from_bytes(ns.to_bytes().bytes())))));
  ASSERT_TRUE(h.run(h.handle().open(ns.id(), OpenOpts{.sync = true})));
  // The local insert succeeds although the lookup throws, so the failure below belongs to the
  // processing step alone.
  ASSERT_TRUE(h.run(h.handle().insert_local(ns.id(), author.id(), bytes("k"), hash_of("v"), 1)));
  auto all = RecordIdentifier::make(ns.id(), AuthorId{}, {});
  // Answering this item needs the status of our entry: the lookup throws.
  ranger::Message m;
  // The closing `false` asks for our entries in the range. The one stored above has to be sent
  // with its content status, and that calls the throwing lookup.
  m.parts.emplace_back(ranger::RangeItem{ranger::Range{all, all}, {}, false});
  auto step = h.run(h.handle().sync_process_message(ns.id(), m, {}, {}));
  ASSERT_FALSE(step);
  // The text joins an error and its cause with a colon: the step's own message comes first, then
  // the text of the thrown exception.
  EXPECT_EQ(step.error().to_string(), "content status lookup failed: blob store gone");
  // A range whose bounds lie in another document.
  auto other = RecordIdentifier::make(testing::namespace_from_seed(2).id(), AuthorId{}, {});
  ranger::Message foreign;
  // The first bound belongs to another namespace and the second to ours, so the range is refused
  // although one end is valid.
  foreign.parts.emplace_back(ranger::RangeFingerprint{ranger::Range{other, all}, ranger::Fingerprint()});
  auto refused = h.run(h.handle().sync_process_message(ns.id(), foreign, {}, {}));
  EXPECT_FALSE(refused);
  // After both failures the entry is still readable, so neither the store nor the open replica was
  // damaged.
  auto got = h.run(h.handle().get_exact(ns.id(), author.id(), bytes("k"), false));
  ASSERT_TRUE(got && *got);
}

// A received message of 200 parts reaches the thread in four steps of at most 64 parts (its 50 items first),
// so actions queued meanwhile are served between them; the answer is the one the message gives in one go, and
// a message whose ranges share keys is refused before the thread sees it.
TEST(ActorActions, ALargeMessageIsProcessedInStepsWithTheAnswerOfOne) {
  Fx f;
  ASSERT_TRUE(f.run(f.h().open(f.id(), OpenOpts{.sync = true})));
  auto key = [&](int i) {
    // Adding 1000 keeps the numbers at four digits, so the byte order of the keys matches their
    // numeric order. With plain numbers "k10" would sort before "k9" and the ranges would cover
    // the wrong entries.
    const std::string k = "k" + std::to_string(1000 + i);
    return RecordIdentifier::make(f.id(), f.author.id(), bytes(k));
  };
  // The 400 entries go from "k1000" to "k1399". The last range ends at "k1400", which is no entry
  // and serves only as the upper bound.
  for (int i = 0; i < 400; ++i) {
    const std::string k = "k" + std::to_string(1000 + i);
    ASSERT_TRUE(f.run(f.h().insert_local(f.id(), f.author.id(), bytes(k), hash_of(k), k.size())));
  }
  // Fingerprints over the first 300 entries, two a range, that differ from ours; empty items over the rest.
  ranger::Message m;
  std::array<uint8_t, 32> other{};
  // A constant fill that matches none of our fingerprints, so each of the 150 ranges has to be
  // answered with entries.
  other.fill(7);
  for (int i = 0; i < 150; ++i)
    m.parts.emplace_back(ranger::RangeFingerprint{ranger::Range{key(2 * i), key(2 * i + 2)}, ranger::Fingerprint(other)});
  // These 50 ranges cover entries 300 to 399 and carry no entries of their own; the closing
  // `false` asks for ours.
  for (int i = 150; i < 200; ++i) m.parts.emplace_back(ranger::RangeItem{ranger::Range{key(2 * i), key(2 * i + 2)}, {}, false});

  // The reference answer comes from an in-memory copy of the same entries that processes the
  // message in one go, without the thread.
  ranger::MemoryStore mirror(f.id());
  for (const auto& e : f.run(testing::all_entries(f.h(), f.id()))) ASSERT_TRUE(mirror.entry_put(e));
  ASSERT_EQ(mirror.size(), 400u);
  auto expected = testing::run(ranger::process_message(mirror, ranger::Settings{}, m, ranger::Callbacks{}));
  ASSERT_TRUE(expected && *expected);
  ASSERT_EQ((*expected)->parts.size(), 350u);  // 50 replies, then two items for each fingerprint

  auto metrics = f.h().metrics();
  // The tick counter rises once for each action the thread takes, so the difference across the
  // call is the number of steps.
  const uint64_t ticks = Metrics::get(metrics->actor_tick_main);
  auto step = f.run(f.h().sync_process_message(f.id(), m, f.peer, {}));
  ASSERT_TRUE(step) << step.error().to_string();
  // 200 parts at no more than 64 a step need at least four steps, as three would hold only 192.
  EXPECT_EQ(Metrics::get(metrics->actor_tick_main) - ticks, 4u);
  ASSERT_TRUE(step->first);
  // Comparing whole messages also checks the order of the parts, so the split must not rearrange
  // the answer.
  EXPECT_EQ(*step->first, **expected);
  // The ranges together cover each of the 400 entries once: 300 through the differing fingerprints
  // and 100 through the empty items. The totals have to add up across the steps.
  EXPECT_EQ(step->second.entries_sent, 400u);
  EXPECT_EQ(step->second.entries_received, 0u);

  // The same message with one range twice is refused whole, before any step.
  m.parts.push_back(m.parts.front());
  const uint64_t before = Metrics::get(metrics->actor_tick_main);
  auto refused = f.run(f.h().sync_process_message(f.id(), m, f.peer, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "received message repeats a range");
  // The tick counter has not moved, so the check ran on the caller's side and no part of the
  // message was applied.
  EXPECT_EQ(Metrics::get(metrics->actor_tick_main), before);
}

TEST(ActorActions, DisplayForms) {
  Fx f;
  auto [tx, rx] = base::async::channel<Result<SignedEntry>>(1);
  const std::vector<std::pair<Action, std::string>> cases = [&] {
    std::vector<std::pair<Action, std::string>> v;
    v.emplace_back(Action(action::FlushStore{}), "FlushStore");
    v.emplace_back(Action(action::Shutdown{}), "Shutdown");
    v.emplace_back(Action(action::ListAuthors{}), "ListAuthors");
    // The short form shows the first five bytes as ten hex digits, so the sixth byte, 0xab, must
    // not appear.
    v.emplace_back(Action(action::Replica{NamespaceId(std::array<uint8_t, 32>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab}),
                                          ReplicaAction(replica_action::GetMany{store::Query::all(), tx})}),
                   "Replica(0123456789, GetMany)");
    v.emplace_back(Action(action::Replica{f.id(), ReplicaAction(replica_action::GetDownloadPolicy{})}),
                   "Replica(" + f.id().fmt_short() + ", GetDownloadPolicy)");
    return v;
  }();
  // Most of these actions have empty reply channels, which shows that the display form depends
  // only on the kind of action and the namespace.
  for (const auto& [a, text] : cases) EXPECT_EQ(display(a), text);
}

}  // namespace
}  // namespace pemu::docs::actor
