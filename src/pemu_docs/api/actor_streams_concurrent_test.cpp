// The documents request actor on a real document store and a real blob store (each in a temporary directory):
// sharing and joining, subscriptions and streams, the actor's end and logging (never a secret), and many clients
// at once.
#include "pemu_docs/api/actor.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/crypto/blake3.hpp"
#include "pemu_blobs/api/tags.hpp"
#include "pemu_docs/testing/docs_api_fixture.hpp"
#include "pemu_docs/testing/docs_node.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"
#include "pemu_docs/testing/store_fixture.hpp"
#include "pemu_docs/testing/wait.hpp"

namespace pemu::docs::api {
namespace {

namespace async = base::async;
using api_test::as_void;
using api_test::chain;
using api_test::create_doc;
using api_test::DocsApiTest;
using api_test::drain;
using api_test::drain_entries;
using api_test::vec;
using spdlog::level::level_enum;
using testing::bytes;

// Each case works on a document created inside the loop, so the sync flag checked at its end can
// only have been set by that case's own share call; start_sync is not called anywhere here.
TEST_F(DocsApiTest, ShareGivesOneFilteredAddressAndStartsSyncWithoutPeers) {
  struct Case {
    ShareMode mode;
    AddrInfoOptions options;
  };
  for (const Case c : {Case{ShareMode::Read, AddrInfoOptions::Id}, Case{ShareMode::Write, AddrInfoOptions::Addresses},
                       Case{ShareMode::Write, AddrInfoOptions::RelayAndAddresses}}) {
    SCOPED_TRACE(std::string(debug(c.mode)) + " " + std::string(c.options.debug()));
    const Doc doc = create();
    auto ticket = run(doc.share(c.mode, c.options));
    ASSERT_TRUE(ticket.has_value()) << ticket.error().to_string();
    EXPECT_EQ(ticket->capability.id(), doc.id());
    EXPECT_EQ(ticket->capability.is_write(), c.mode == ShareMode::Write);
    ASSERT_EQ(ticket->nodes.size(), 1u);
    // The expected value runs the same filter over the endpoint's own address. This proves that
    // share applies the chosen option, not that the filter itself is right. For Id the result is
    // an address with the node id and no addresses.
    EXPECT_EQ(ticket->nodes[0], c.options.apply(node->ep.addr()));
    auto status = call(StatusRequest{doc.id()});
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->status.sync);
  }
}

// The steps build on one subscription: Leave must switch sync off without touching it, and Drop
// must then end it. Subscribing after start_sync and before Leave is what lets the later write
// show that the stream survived.
TEST_F(DocsApiTest, LeaveKeepsSubscribersAndTheReplicaDropEndsThem) {
  const Doc doc = create();
  const AuthorId me = default_author();
  ASSERT_TRUE(run(doc.start_sync({})).has_value());
  auto events = run(doc.subscribe());
  ASSERT_TRUE(events.has_value());
  ASSERT_TRUE(call(LeaveRequest{doc.id()}).has_value());
  auto status = call(StatusRequest{doc.id()});
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->status.sync);
  // Still subscribed: a write arrives.
  auto written = run(doc.set_bytes(me, vec("after-leave"), vec("v")));
  ASSERT_TRUE(written.has_value());
  auto first = run(events->next());
  // next() has two layers: the outer optional is empty once the stream has ended, and the inner
  // Result may hold an error. Both must be checked before **first is read.
  ASSERT_TRUE(first.has_value() && first->has_value());
  ASSERT_TRUE(std::holds_alternative<engine::live_event::InsertLocal>(**first));
  EXPECT_EQ(std::get<engine::live_event::InsertLocal>(**first).entry, written->entry);

  // Created and opened: one handle goes first, as a replica others hold open is not dropped.
  ASSERT_TRUE(call(CloseRequest{doc.id()}).has_value());
  ASSERT_TRUE(call(DropRequest{doc.id()}).has_value());
  auto end = run(events->next());
  // An empty optional means the sending side was dropped. Had the drop been reported as a failure,
  // an item holding an error would have come first.
  EXPECT_FALSE(end.has_value());
  EXPECT_FALSE(call(OpenRequest{doc.id()}).has_value());  // the replica is gone
}

TEST_F(DocsApiTest, SubscribeReturnsFirstAndASubscriberThatLeavesEndsItsForwarding) {
  const Doc doc = create();
  auto subscribed = run(doc.subscribe());
  ASSERT_TRUE(subscribed.has_value());
  // The optional lets the test destroy the receiver at a chosen moment with reset() while the
  // document and the rest of the test carry on.
  std::optional<LiveEventStream> events(std::move(*subscribed));
  auto status = call(StatusRequest{doc.id()});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->status.subscribers, 1u);
  // More events than the reply stream holds, nobody reading: writes go on.
  const AuthorId me = default_author();
  // 70 writes are six more than the reply stream's capacity of 64, so the last ones succeed only
  // if a write does not wait for a slow subscriber.
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(run(doc.set_bytes(me, vec("k" + std::to_string(i)), vec("v"))).has_value());
  events.reset();
  // The forwarding task ends and its replica subscription goes with the next event.
  int n = 0;
  EXPECT_TRUE(testing::eventually([&] {
    // Each attempt writes before it asks for the status, because the departed reader is noticed
    // only when there is an event to forward; polling the status alone would give it nothing to
    // notice. The growing n gives each attempt its own key.
    if (!run(doc.set_bytes(me, vec("tick" + std::to_string(n++)), vec("v"))).has_value()) return false;
    auto s = call(StatusRequest{doc.id()});
    return s.has_value() && s->status.subscribers == 0;
  }));
}

TEST_F(DocsApiTest, ASubscriberThatFellBehindIsToldHowManyEventsItMissed) {
  const Doc doc = create();
  auto events = run(doc.subscribe());
  ASSERT_TRUE(events.has_value());
  ASSERT_TRUE(call(StatusRequest{doc.id()}).has_value());  // the subscription is in place
  // Nobody reads: the reply stream (64), the forwarding task (1) and the replica's channel (256) fill up.
  const AuthorId me = default_author();
  // The three buffers hold 64 + 1 + 256 = 321 events, so 400 writes leave at least 79 that cannot
  // be kept for the reader. A smaller count, or larger buffers, could let all events fit, and then
  // no lag would be reported.
  constexpr int kWrites = 400;
  for (int i = 0; i < kWrites; ++i) ASSERT_TRUE(run(doc.set_bytes(me, vec("k" + std::to_string(i)), vec("v"))));
  auto seen = run([](LiveEventStream& s) -> asio::awaitable<std::pair<int, uint64_t>> {
    int inserts = 0;
    for (;;) {
      auto item = co_await s.next();
      // If the stream ended without a lag report, the missed count would be 0 and the first check
      // after the loop would fail.
      if (!item) break;
      if (!*item) {
        const std::string text = item->error().to_string();
        EXPECT_TRUE(text.starts_with("subscriber lagged: ")) << text;
        // The prefix "subscriber lagged: " is 19 characters long, so the number starts at offset
        // 19. Changing the message's wording means changing this offset too.
        co_return std::pair<int, uint64_t>(inserts, std::stoull(text.substr(19)));
      }
      ++inserts;
    }
    co_return std::pair<int, uint64_t>(inserts, 0);
  }(*events));
  // Every write is either seen or counted as missed: nothing is lost silently.
  EXPECT_GT(seen.second, 0u);
  // The sum holds because reading starts only after all writes are done and stops at the first lag
  // report. With 321 inserts seen, for example, the report would have to say 79.
  EXPECT_EQ(seen.first + static_cast<int>(seen.second), kWrites);
}

TEST_F(DocsApiTest, StreamsOfNothingEndAndAFailedSubscriptionGivesOneError) {
  const Doc doc = create();
  auto none = run([](Doc d) -> asio::awaitable<std::vector<Result<Entry>>> {
    auto s = co_await d.get_many(store::QueryBuilder().key_prefix(vec("nothing/")).build());
    co_return co_await drain_entries(std::move(*s));
  }(doc));
  EXPECT_TRUE(none.empty());

  // This handle is built directly from a client and an id that was never created or imported in
  // this test, so the request can be sent but the document cannot be found.
  const Doc never(api().client(), testing::namespace_from_seed(46).id());
  auto items = run([](Doc d) -> asio::awaitable<std::vector<Result<LiveEvent>>> {
    auto s = co_await d.subscribe();
    // subscribe itself fails only when the handle is closed or the request cannot be sent. The
    // refusal for an unknown document therefore arrives as the first item of the stream.
    EXPECT_TRUE(s.has_value());
    std::vector<Result<LiveEvent>> out;
    for (;;) {
      auto item = co_await s->next();
      if (!item) break;
      out.push_back(std::move(*item));
    }
    co_return out;
  }(never));
  // The loop above finishes only on the end of the stream, so a size of one proves both that the
  // error came and that the stream was closed after it.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].has_value());
}

TEST_F(DocsApiTest, ImportAndSubscribeWithoutAddressesStillStartsSync) {
  const NamespaceSecret secret = testing::namespace_from_seed(47);
  // The ticket gets a second secret built from the same bytes, which leaves `secret` free for the
  // id checks below. Its node list is empty.
  DocTicket ticket{Capability(NamespaceSecret::from_bytes(secret.to_bytes().bytes())), {}};
  auto joined = run(api().import_and_subscribe(std::move(ticket)));
  ASSERT_TRUE(joined.has_value()) << joined.error().to_string();
  EXPECT_EQ(joined->first.id(), secret.id());
  auto status = call(StatusRequest{secret.id()});
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->status.sync);
  // The caller's subscription and the live engine's own, through which it hears of inserts.
  EXPECT_EQ(status->status.subscribers, 2u);
  // The empty peer list prints as [], so this exact text shows that StartSync was sent once, and
  // was sent even though there was nobody to contact.
  EXPECT_EQ(logged(level_enum::trace, "handle rpc request: StartSync(StartSyncRequest { doc_id: " +
                                          secret.id().debug() + ", peers: [] })"),
            1u);
}

TEST_F(DocsApiTest, CloseLogsItsTwoEventsAndAFailedCloseOnlyTheFirst) {
  const Doc doc = create();
  ASSERT_TRUE(call(CloseRequest{doc.id()}).has_value());
  EXPECT_EQ(logged(level_enum::debug, "close req received"), 1u);
  EXPECT_EQ(logged(level_enum::debug, "close req handled"), 1u);
  // With the document store's thread gone, Close fails.
  ASSERT_TRUE(run(node->engine()->sync().shutdown()).has_value());
  EXPECT_FALSE(call(CloseRequest{doc.id()}).has_value());
  // The counts add up over the whole test: the second Close raises "received" to 2, while
  // "handled" stays at the 1 left by the first.
  EXPECT_EQ(logged(level_enum::debug, "close req received"), 2u);
  EXPECT_EQ(logged(level_enum::debug, "close req handled"), 1u);
}

TEST_F(DocsApiTest, WithTheThreadGoneEachListingYieldsOneErrorAndEnds) {
  const Doc doc = create();
  ASSERT_TRUE(run(node->engine()->sync().shutdown()).has_value());
  auto lists = run([](DocsApi a) -> asio::awaitable<std::vector<Result<ListResponse>>> {
    // The request goes straight through server_streaming because DocsApi has no listing operation
    // of its own. The send succeeds, as the actor still listens, so the failure has to come
    // through the stream.
    auto rx = co_await server_streaming(a.client(), ListRequest{}, 4);
    co_return co_await drain(std::move(*rx));
  }(api()));
  auto gets = run([](DocsApi a, NamespaceId ns) -> asio::awaitable<std::vector<Result<SignedEntry>>> {
    auto rx = co_await server_streaming(a.client(), GetManyRequest{ns, store::Query::all()}, 4);
    co_return co_await drain(std::move(*rx));
  }(api(), doc.id()));
  auto authors = run([](DocsApi a) -> asio::awaitable<std::vector<Result<AuthorListResponse>>> {
    auto rx = co_await server_streaming(a.client(), AuthorListRequest{}, 4);
    co_return co_await drain(std::move(*rx));
  }(api()));
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(gets.size(), 1u);
  ASSERT_EQ(authors.size(), 1u);
  // actor::kSendFailed is the serving side's text, not the client's constant of the same name. The
  // client's would mean that the request never reached the actor. The size checks above must stay
  // fatal, since index 0 is read here.
  EXPECT_EQ(lists[0].error().message(), actor::kSendFailed);
  EXPECT_EQ(gets[0].error().message(), actor::kSendFailed);
  EXPECT_EQ(authors[0].error().message(), actor::kSendFailed);
}

TEST_F(DocsApiTest, AReplyNobodyWaitsForIsLoggedAndTheNextRequestIsServed) {
  const Doc doc = create();
  auto ends = async::oneshot<ReplyItem<OpenRequest>>();
  // Assigning an empty receiver destroys the real one, so the sender placed in the message below
  // has nobody at its other end. The message is built by hand because rpc would hold on to its
  // receiver until the answer came.
  ends.second = {};  // the requester has gone before the answer
  DocsMessage m{Message<OpenRequest>{OpenRequest{doc.id()}, std::move(ends.first), {}}};
  ASSERT_TRUE(run([](async::Sender<DocsMessage> tx, DocsMessage m) -> asio::awaitable<bool> {
    auto sending = tx.send(std::move(m));
    co_return (co_await std::move(sending)).has_value();
  }(api().client().tx, std::move(m))));
  // One request at a time: once the next one is answered, the lost one has been handled.
  EXPECT_TRUE(call(AuthorGetDefaultRequest{}).has_value());
  EXPECT_EQ(logged(level_enum::err, "Failed to send Open response: channel closed"), 1u);
}

TEST_F(DocsApiTest, AClosedHandleRefusesWithoutSending) {
  const Doc doc = create();
  // The copy is taken before the close and shares its closed flag with the original, so closing
  // one must make the other refuse as well.
  const Doc copy = doc;
  ASSERT_TRUE(run(doc.close()).has_value());
  // The baseline is taken after close() has returned, so the Close request is not part of the
  // difference checked at the end.
  const size_t before = logged(level_enum::trace, "handle rpc request");
  // All four operations run while the list is being built, before the loop body starts. as_void
  // brings their different result types to one type so that they fit in a single list.
  for (auto r : {as_void(run(copy.set_bytes(default_author(), vec("k"), vec("v")))), run(copy.start_sync({})),
                 as_void(run(copy.subscribe())), as_void(run(copy.share(ShareMode::Read, AddrInfoOptions::Id)))}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), kDocClosed);
  }
  EXPECT_EQ(logged(level_enum::trace, "handle rpc request"), before + 1);  // only default_author() above
}

TEST(DocsApiGone, EveryOperationFailsAtTheSendStep) {
  auto made = async::Runtime::multi_thread(async::RuntimeOptions{.name = "gone", .worker_threads = 1});
  ASSERT_TRUE(made.has_value());
  auto [tx, rx] = async::channel<DocsMessage>(kRequestCapacity);
  // Dropping the receiver while the sender lives stands in for an actor that has ended: a send
  // finds the channel closed at once and no reply is waited for. No fixture is needed, so the test
  // brings its own small runtime.
  rx.reset();
  const DocsApi api(std::move(tx));
  const Doc doc(api.client(), testing::namespace_from_seed(48).id());
  auto& rt = **made;
  auto author = rt.block_on(api.default_author_id());
  ASSERT_FALSE(author.has_value());
  EXPECT_EQ(author.error().message(), kSendFailed);
  auto events = rt.block_on(doc.subscribe());
  ASSERT_FALSE(events.has_value());
  EXPECT_EQ(events.error().message(), kSendFailed);
  auto entries = rt.block_on(doc.get_many(store::Query::all()));
  ASSERT_FALSE(entries.has_value());
}

TEST_F(DocsApiTest, TheLoopServesWhatWasQueuedBeforeTheLastClientWentThenEnds) {
  auto engine = node->engine();
  // The count is compared with a baseline rather than a fixed number, since the fixture and the
  // local copy above hold handles of their own.
  const long before = engine.use_count();
  std::vector<async::OneshotReceiver<ReplyItem<AuthorGetDefaultRequest>>> replies;
  {
    // A second actor is started over the same engine. `own` keeps its request channel open, and
    // leaving the block destroys it and so closes the channel, possibly with requests still
    // queued.
    DocsApi own = RpcActor::spawn(node->rt->handle(), engine);
    for (int i = 0; i < 10; ++i) {
      auto ends = async::oneshot<ReplyItem<AuthorGetDefaultRequest>>();
      // The receivers are kept outside the block so that the answers can be read after the client
      // is gone.
      replies.push_back(std::move(ends.second));
      DocsMessage m{Message<AuthorGetDefaultRequest>{{}, std::move(ends.first), {}}};
      ASSERT_TRUE(run([](async::Sender<DocsMessage> tx, DocsMessage m) -> asio::awaitable<bool> {
        auto sending = tx.send(std::move(m));
        co_return (co_await std::move(sending)).has_value();
      }(own.client().tx, std::move(m))));
    }
  }
  for (auto& r : replies) {
    auto got = run(r.recv());
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->author_id, default_author());
  }
  // The actor has released its engine handle.
  EXPECT_TRUE(testing::eventually([&] { return engine.use_count() == before; }));
}

TEST_F(DocsApiTest, RequestLogsNeverCarryASecret) {
  const Author author = testing::author_from_seed(50);
  const NamespaceSecret imported = testing::namespace_from_seed(51);
  ASSERT_TRUE(call(AuthorImportRequest{Author::from_bytes(author.to_bytes().bytes())}).has_value());
  ASSERT_TRUE(call(ImportRequest{Capability(NamespaceSecret::from_bytes(imported.to_bytes().bytes()))}).has_value());
  ASSERT_TRUE(call(AuthorExportRequest{author.id()}).has_value());
  const Doc doc = create();
  auto ticket = run(doc.share(ShareMode::Write, AddrInfoOptions::Addresses));
  ASSERT_TRUE(ticket.has_value());
  ASSERT_TRUE(ticket->capability.secret() != nullptr);
  const std::string doc_secret = ticket->capability.secret()->secret_hex();
  const std::string ticket_text = ticket->to_string();
  // Joining through the write ticket logs its capability and its addresses.
  const NamespaceSecret joined = testing::namespace_from_seed(52);
  DocTicket join{Capability(NamespaceSecret::from_bytes(joined.to_bytes().bytes())), {}};
  const std::string join_text = DocTicket{Capability(NamespaceSecret::from_bytes(joined.to_bytes().bytes())),
                                          {node->ep.addr()}}.to_string();
  ASSERT_TRUE(run(api().import_and_subscribe(std::move(join))).has_value());

  const auto records = node->sink->records();
  // This check and the next prove that requests carrying secrets were logged, with only a short id
  // shown. Without them the search below would also pass on an empty log.
  EXPECT_GE(logged(level_enum::trace, "handle rpc request: AuthorImport(AuthorImportRequest { author: Author(" +
                                          author.id().fmt_short() + ") })"),
            1u);
  EXPECT_GE(logged(level_enum::trace, "Import(ImportRequest { capability: Write(NamespaceSecret(" +
                                          joined.id().fmt_short() + ")) })"),
            1u);
  // The last item is a 40-character slice from inside the ticket text, so a record that holds only
  // that part of the ticket is caught too.
  const std::vector<std::string> secrets = {author.secret_hex(), imported.secret_hex(), doc_secret, joined.secret_hex(),
                                            ticket_text, join_text.substr(3, 40)};
  size_t lines = 0;
  for (const auto& r : records) {
    ++lines;
    for (const auto& s : secrets) EXPECT_EQ(r.text.find(s), std::string::npos) << r.text;
  }
  EXPECT_GT(lines, 10u);
}

TEST_F(DocsApiTest, ManyClientsAtOnceAreEachAnswered) {
  const Doc doc = create();
  const AuthorId me = default_author();
  constexpr int kTasks = 8, kEach = 25;
  // The counter is shared by ownership because a failed assertion below returns from the test
  // early, while tasks may still be running and counting.
  auto stored = std::make_shared<std::atomic<int>>(0);
  std::vector<async::JoinHandle<>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    // Everything the task needs is passed as a parameter, which the coroutine keeps for itself.
    // The lambda object dies at the end of this statement, so captures would dangle while the task
    // runs. kEach is a constant and needs no capture.
    tasks.push_back(node->rt->spawn([](Doc d, AuthorId me, int t, std::shared_ptr<std::atomic<int>> stored)
                                        -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        auto key = vec("t" + std::to_string(t) + "/" + std::to_string(i));
        auto op = d.set_bytes(me, key, vec("value " + std::to_string(i)));
        auto r = co_await std::move(op);
        // Comparing the key shows that the reply belongs to this very request. An answer delivered
        // to the wrong client would not be counted.
        if (r && std::vector<uint8_t>(r->key().begin(), r->key().end()) == key) stored->fetch_add(1);
      }
    }(doc, me, t, stored)));
  }
  for (auto& t : tasks) ASSERT_TRUE(run(t.join()).has_value());
  EXPECT_EQ(stored->load(), kTasks * kEach);
  auto all = run([](Doc d) -> asio::awaitable<std::vector<Result<Entry>>> {
    auto s = co_await d.get_many(store::Query::all());
    co_return co_await drain_entries(std::move(*s));
  }(doc));
  // The keys "t<task>/<i>" are all different, so 8 tasks with 25 writes each must leave 200
  // entries; fewer would mean that a write was lost or overwritten.
  EXPECT_EQ(all.size(), static_cast<size_t>(kTasks * kEach));
}

}  // namespace
}  // namespace pemu::docs::api
