// The engine stand-in between two devices in this process over loopback, driven through the documents
// interface: joining through a ticket syncs the document and reports the exchange to both sides' subscribers; a
// document the other side does not sync is refused; shutting the engine down ends its subscriptions.
#include "pemu_docs/engine/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "pemu_docs/testing/docs_node.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"
#include "pemu_docs/testing/store_fixture.hpp"

namespace pemu::docs::engine {
namespace {

using api::Doc;
using api::LiveEventStream;
using testing::bytes;

// The next SyncFinished of the stream, skipping other events; nullopt when the stream ends first.
asio::awaitable<std::optional<SyncEvent>> next_sync(LiveEventStream& events) {
  for (;;) {
    auto item = co_await events.next();
    if (!item) co_return std::nullopt;
    // Error items, such as a report of lagging, are skipped like other events, so a test waiting
    // here sees only the end or a finished sync.
    if (!*item) continue;
    if (auto* f = std::get_if<live_event::SyncFinished>(&**item)) co_return f->event;
  }
}

class TwoDevices : public ::testing::Test {
 protected:
  // Declared before the nodes on purpose: members are destroyed in reverse order, so both nodes
  // are gone before the directories they use.
  testing::TempDir dir_a, dir_b;
  testing::DocsNode a{dir_a.path(), {.seed = 1}};
  testing::DocsNode b{dir_b.path(), {.seed = 2}};
};

TEST_F(TwoDevices, AJoinerThroughATicketSyncsTheDocumentAndBothSidesHearOfIt) {
  // The lambda captures nothing and takes the interface by value. The parameter is copied into the
  // coroutine, which therefore stays valid after the temporary lambda is gone.
  auto doc = a.run([](api::DocsApi api) -> asio::awaitable<std::optional<Doc>> {
    auto id = co_await api.create();
    auto opened = co_await api.open(*id);
    co_return std::move(**opened);
  }(a.api()));
  ASSERT_TRUE(doc.has_value());
  const AuthorId author = a.run(a.api().default_author_id()).value();
  // Writes k0, k1 and k2 before the ticket is shared; these are the 3 entries that both sides'
  // counts are checked against below.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(a.run(doc->set_bytes(author, bytes("k" + std::to_string(i)), bytes("v" + std::to_string(i)))));
  // Subscribed before the other device joins, so the accepting side's report cannot be missed. It
  // waits in the subscription until it is read near the end of the test.
  auto a_events = a.run(doc->subscribe());
  ASSERT_TRUE(a_events.has_value());
  auto ticket = a.run(doc->share(api::ShareMode::Write, api::AddrInfoOptions::Addresses));
  ASSERT_TRUE(ticket.has_value());

  auto joined = b.run(b.api().import_and_subscribe(*ticket));
  ASSERT_TRUE(joined.has_value()) << joined.error().to_string();
  // Bound by reference, so `b_doc` and `b_events` live inside `joined` and are not copies.
  auto& [b_doc, b_events] = *joined;
  auto finished = b.run(next_sync(b_events));
  ASSERT_TRUE(finished.has_value());
  // Printing the error in the message is fine here because it is only evaluated when the
  // expectation fails, that is, when there is an error.
  EXPECT_TRUE(finished->result.has_value()) << finished->result.error();
  EXPECT_EQ(finished->peer, a.ep.id());
  EXPECT_EQ(finished->origin, SyncOrigin::connect(SyncReason::DirectJoin));
  EXPECT_EQ(finished->result->entries_received, 3u);
  // Equal times are allowed, as a loopback exchange may finish within one tick of the clock.
  EXPECT_LE(finished->started, finished->finished);

  // The counts alone would not show that the right entries arrived, so the full lists of both
  // devices are compared as well.
  const auto here = a.run(testing::all_entries(*doc));
  const auto there = b.run(testing::all_entries(b_doc));
  ASSERT_EQ(there.size(), 3u);
  EXPECT_EQ(there, here);

  auto served = a.run(next_sync(*a_events));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->peer, b.ep.id());
  // The same exchange has a different origin on each side: the joiner reports a connect with the
  // reason DirectJoin, the serving side an accept.
  EXPECT_EQ(served->origin, SyncOrigin::accept());
  EXPECT_EQ(served->result.value().entries_sent, 3u);
}

TEST_F(TwoDevices, AnExchangeForADocumentThePeerDoesNotSyncIsRefused) {
  // The first device never creates or imports this document; the ticket merely names its address,
  // so the dial succeeds and the refusal comes from the exchange.
  const NamespaceSecret secret = testing::namespace_from_seed(60);
  DocTicket ticket{Capability(NamespaceSecret::from_bytes(secret.to_bytes().bytes())), {a.ep.addr()}};
  auto joined = b.run(b.api().import_and_subscribe(std::move(ticket)));
  // Joining itself succeeds. The refusal arrives later, as a SyncFinished event whose result holds
  // an error text.
  ASSERT_TRUE(joined.has_value());
  auto finished = b.run(next_sync(joined->second));
  ASSERT_TRUE(finished.has_value());
  ASSERT_FALSE(finished->result.has_value());
  EXPECT_NE(finished->result.error().find("NotFound"), std::string::npos) << finished->result.error();
  // Nothing of it reached the other side's store.
  auto listed = a.run([](api::DocsApi api) -> asio::awaitable<size_t> {
    // Counts every document the first device lists. It has created none in this test, so a single
    // item would mean that the refused exchange left something behind.
    auto rx = co_await api::server_streaming(api.client(), api::ListRequest{}, 4);
    size_t n = 0;
    while (auto item = co_await rx->recv()) n += 1;
    co_return n;
  }(a.api()));
  EXPECT_EQ(listed, 0u);
}

TEST_F(TwoDevices, ShuttingTheEngineDownEndsItsSubscriptionsAndRefusesLaterCalls) {
  auto id = a.run(a.api().create());
  ASSERT_TRUE(id.has_value());
  // The handle is built straight from the client and the id, without an open request.
  const Doc doc(a.api().client(), *id);
  auto events = a.run(doc.subscribe());
  ASSERT_TRUE(events.has_value());
  // Requests are served in order: once this one is answered, the subscription is in place.
  ASSERT_TRUE(a.run(api::rpc(a.api().client(), api::StatusRequest{*id})).has_value());
  auto engine = a.engine();
  ASSERT_TRUE(a.run(engine->shutdown()).has_value());
  auto end = a.run(events->next());
  // An empty optional is the end of the stream; an error item would still have a value and fail
  // this check.
  EXPECT_FALSE(end.has_value());
  // Every later call fails at once with the same answer.
  auto later = a.run(engine->start_sync(*id, {}));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().to_string(), "engine stopped");
  auto left = a.run(engine->leave(*id, false));
  ASSERT_FALSE(left.has_value());
  EXPECT_EQ(left.error().to_string(), "engine stopped");
  // The three calls reach the same text by different ways: start_sync and leave through the live
  // actor that is gone, the second shutdown through the flag set by the first.
  auto again = a.run(engine->shutdown());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "engine stopped");
}

TEST(DefaultAuthorFile, AFileThatNamesNoStoredAuthorFailsTheStart) {
  testing::TempDir dir;
  testing::DocsNode node(dir.path());
  struct Case {
    const char* name;
    std::string content;
    std::string message;
  };
  // Each case fails at a different step of loading. The first text does not parse as an id; the
  // second parses, but the new in-memory store holds no authors, so the export finds nothing.
  const std::vector<Case> cases = {
      {"not an id", "not hex at all", "Failed to parse the default author from `"},
      {"an author the store does not hold", testing::author_from_seed(9).id().to_string(),
       "The default author is missing from the docs store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file of its own, rewritten for each case, so the node's own default author is not
    // involved.
    const auto file = dir.path() / "other-author";
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << c.content;
    }
    auto spawned = node.run(Engine::spawn(node.rt->handle(), node.ep, node.gossip->api(),
                                          blobs::api::Blobs(node.blob_store->store()),
                                          store::fs::Store::memory(), DefaultAuthorStorage::persistent(file)));
    ASSERT_FALSE(spawned.has_value());
    EXPECT_NE(spawned.error().to_string().find(c.message), std::string::npos) << spawned.error().to_string();
  }
}

}  // namespace
}  // namespace pemu::docs::engine

namespace pemu::docs::engine {
namespace {

// Starts an engine on the node's endpoint over the document database `db` with the default author in `file`.
Result<std::shared_ptr<Engine>> spawn_with_author(testing::DocsNode& node, const std::filesystem::path& db,
                                                  const std::filesystem::path& file) {
  auto store = store::fs::Store::open(db, testing::at_rest_key(7));
  // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded here
  // and the next line returns an error to the caller.
  EXPECT_TRUE(store.has_value());
  if (!store) return std::unexpected(Error("store"));
  return node.run(Engine::spawn(node.rt->handle(), node.ep, node.gossip->api(),
                                blobs::api::Blobs(node.blob_store->store()), std::move(*store),
                                DefaultAuthorStorage::persistent(file)));
}

// Reads the bytes as they are, so a stray newline at the end of the file would show up in the
// comparison.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

TEST(DefaultAuthorFile, TheFirstStartWritesTheIdAndLaterStartsReadItInEitherCaseAndNothingElse) {
  testing::TempDir dir;
  testing::DocsNode node(dir.path());
  const auto db = dir.path() / "authors.vorn";
  const auto file = dir.path() / "author-file";
  AuthorId first;
  {
    auto engine = spawn_with_author(node, db, file);
    ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
    first = (*engine)->default_author().get();
    const std::string text = read_file(file);
    // Equality with the id's text also proves that nothing else was written; the next two checks
    // pin the form itself, 64 characters in lower case.
    EXPECT_EQ(text, first.to_string());
    ASSERT_EQ(text.size(), 64u);
    EXPECT_TRUE(std::ranges::all_of(text, [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));
    // The engine is shut down and its handle dropped before the cases begin, because each of them
    // opens the same database again.
    ASSERT_TRUE(node.run((*engine)->shutdown()).has_value());
  }
  // Only the letters a to f change; toupper leaves digits alone. The text names the same author
  // but differs from what the engine wrote.
  std::string upper = first.to_string();
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* name;
    std::string content;
    std::string message;  // empty: the start succeeds with the first author
  };
  // The order matters: the failing cases come first, so the two successful starts after them also
  // show that the failed ones released the database. In "not UTF-8" two bytes replace two digits,
  // so the length stays 64 and the failure comes from reading, not from parsing.
  const std::vector<Case> cases = {
      {"with a newline", first.to_string() + "\n", "Failed to parse the default author from `"},
      {"63 digits", first.to_string().substr(0, 63), "Failed to parse the default author from `"},
      {"65 digits", first.to_string() + "0", "Failed to parse the default author from `"},
      {"not UTF-8", std::string("\xff\xfe") + first.to_string().substr(2), "Failed to read the default author file at `"},
      // Each failure above stopped its engine and document store: the database opens again.
      {"upper case", upper, ""},
      {"lower case again", first.to_string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.content);
    auto engine = spawn_with_author(node, db, file);
    if (c.message.empty()) {
      ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
      // A start that had made a new author instead of reading the file would also succeed, so the
      // id is compared with the one from the first start.
      EXPECT_EQ((*engine)->default_author().get(), first);
      // Releases the database for the next case, which opens the same path.
      ASSERT_TRUE(node.run((*engine)->shutdown()).has_value());
      // After the end, requests fail at once.
      EXPECT_FALSE(node.run((*engine)->start_sync(testing::namespace_from_seed(3).id(), {})));
      EXPECT_FALSE(node.run((*engine)->leave(testing::namespace_from_seed(3).id(), true)));
      EXPECT_FALSE(node.run((*engine)->shutdown()));
      continue;
    }
    ASSERT_FALSE(engine.has_value());
    EXPECT_NE(engine.error().to_string().find(c.message), std::string::npos) << engine.error().to_string();
  }
}

}  // namespace
}  // namespace pemu::docs::engine
