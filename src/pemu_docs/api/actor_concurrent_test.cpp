// The documents request actor and the document handles on a real document store and a real blob store (each in
// a temporary directory): every request kind's main path and the edge cases of the interface, and the default
// author. Sharing, subscriptions, the actor's logging and many clients: actor_streams_concurrent_test.cpp.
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

// Runs a table of requests that must be refused, then checks that the document and the default
// author are as before.
TEST_F(DocsApiTest, FailuresComeBackWithTheirMessageAndNothingChanges) {
  const Doc w = create();
  const AuthorId me = default_author();
  // A document held with a read capability only.
  const NamespaceId read_only = testing::namespace_from_seed(40).id();
  ASSERT_TRUE(call(ImportRequest{Capability(read_only)}).has_value());
  // `create` leaves one open handle, so the single close below is enough to make the document "not
  // open" for the cases that use it.
  const NamespaceId closed = run(api().create()).value();
  ASSERT_TRUE(call(CloseRequest{closed}).has_value());
  // An id that is never imported into the store, for the case of an unknown default author.
  const AuthorId stranger = testing::author_from_seed(41).id();

  // The request is a function, so each one runs inside the loop under its own trace name and not
  // while the table is built.
  struct Case {
    const char* name;
    std::function<Result<void>()> request;
    std::string message;  // the failure's whole chain contains it
  };
  // Order matters for the last case, which opens one more handle on `w`. The two `SetHash` cases
  // show that the hash of empty content is refused even when the stated size is 5. An empty
  // `message` is found in any text, so that case checks just that the request fails.
  const std::vector<Case> cases = {
      {"Set with an empty value",
       [&] { return as_void(call(SetRequest{w.id(), me, Bytes::copy_from(vec("k")), Bytes()})); },
       "Attempted to insert an empty entry"},
      {"SetHash of size 0",
       [&] { return as_void(call(SetHashRequest{w.id(), me, Bytes::copy_from(vec("k")), Hash::empty(), 0})); },
       "Attempted to insert an empty entry"},
      {"SetHash of the empty content's hash",
       [&] { return as_void(call(SetHashRequest{w.id(), me, Bytes::copy_from(vec("k")), Hash::empty(), 5})); },
       "Attempted to insert an empty entry"},
      {"Set on a document held for reading",
       [&] { return as_void(call(SetRequest{read_only, me, Bytes::copy_from(vec("k")), Bytes::copy_from(vec("v"))})); },
       "Attempted to insert to read only replica"},
      {"Set on a closed document",
       [&] { return as_void(call(SetRequest{closed, me, Bytes::copy_from(vec("k")), Bytes::copy_from(vec("v"))})); },
       "replica not open"},
      {"Share for writing of a document held for reading",
       [&] { return as_void(call(ShareRequest{read_only, ShareMode::Write, AddrInfoOptions::Id})); },
       "Replica allows read access only."},
      {"AuthorSetDefault of an author not stored",
       [&] { return as_void(call(AuthorSetDefaultRequest{stranger})); }, "The author does not exist"},
      {"AuthorDelete of the default author", [&] { return as_void(call(AuthorDeleteRequest{me})); },
       "Deleting the default author is not supported"},
      {"Status of a closed document", [&] { return as_void(call(StatusRequest{closed})); }, "replica not open"},
      {"Open of a document never imported",
       [&] { return as_void(call(OpenRequest{testing::namespace_from_seed(42).id()})); }, ""},
      {"Drop of a document another handle holds open", [&] {
         // EXPECT and not ASSERT, because the lambda returns a value and a fatal assertion needs a
         // function returning void.
         EXPECT_TRUE(call(OpenRequest{w.id()}).has_value());
         return as_void(call(DropRequest{w.id()}));
       }, "replica is not closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> r = c.request();
    ASSERT_FALSE(r.has_value());
    // The whole chain is searched, since the expected text may sit in a cause below the outermost
    // message.
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << chain(r);
  }
  // Nothing was written, the default author stayed and is still stored.
  auto listed = run([](Doc d) -> asio::awaitable<std::vector<Result<Entry>>> {
    auto s = co_await d.get_many(store::Query::all());
    co_return co_await drain_entries(std::move(*s));
  }(w));
  // Several refused requests were aimed at `w`, so an entry written before its refusal would show
  // up here.
  EXPECT_TRUE(listed.empty());
  EXPECT_EQ(default_author(), me);
  auto exported = call(AuthorExportRequest{me});
  ASSERT_TRUE(exported.has_value());
  // The refused deletion must leave the default author exportable, not merely still named as the
  // default.
  EXPECT_TRUE(exported->author.has_value());
}

// Follows one value through the blob store and the document store, then adds an entry by hash and
// removes both by prefix.
TEST_F(DocsApiTest, SetStoresTheValueAsABlobAndGivesTheEntryAsStored) {
  const Doc doc = create();
  const AuthorId me = default_author();
  auto entry = run(doc.set_bytes(me, vec("record/1"), vec("sealed bytes")));
  ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
  EXPECT_EQ(entry->namespace_id(), doc.id());
  EXPECT_EQ(entry->author(), me);
  EXPECT_EQ(std::vector<uint8_t>(entry->key().begin(), entry->key().end()), vec("record/1"));
  // "sealed bytes" is 12 bytes long: 6, a space and 5.
  EXPECT_EQ(entry->content_len(), 12u);

  const blobs::api::Blobs blobs(node->blob_store->store());
  auto content = run(blobs.get_bytes(entry->content_hash()));
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(std::vector<uint8_t>(content->span().begin(), content->span().end()), vec("sealed bytes"));
  // The add's protection is released once the entry is stored.
  auto temp = run(blobs::api::Tags(node->blob_store->store()).list_temp_tags());
  ASSERT_TRUE(temp.has_value());
  // Other temporary tags may exist; what counts is that none protects this value any more, as the
  // handler drops its tag after the read back.
  for (const auto& t : *temp) EXPECT_NE(t.hash, entry->content_hash());

  auto exact = call(GetExactRequest{doc.id(), Bytes::copy_from(vec("record/1")), me, false});
  ASSERT_TRUE(exact.has_value());
  ASSERT_TRUE(exact->entry.has_value());
  EXPECT_EQ(*exact->entry, *entry);

  // SetHash stores an entry for a content the blob store need not hold; Del removes by prefix.
  const Hash other = Hash::from_bytes(std::array<uint8_t, 32>{7});
  ASSERT_TRUE(call(SetHashRequest{doc.id(), me, Bytes::copy_from(vec("record/2")), other, 99}).has_value());
  auto all = run([](Doc d) -> asio::awaitable<std::vector<Result<Entry>>> {
    auto s = co_await d.get_many(store::Query::all());
    co_return co_await drain_entries(std::move(*s));
  }(doc));
  ASSERT_EQ(all.size(), 2u);
  auto removed = call(DelRequest{doc.id(), me, Bytes::copy_from(vec("record/"))});
  ASSERT_TRUE(removed.has_value());
  // Both "record/1" and "record/2" start with the prefix, so the count is 2.
  EXPECT_EQ(removed->removed, 2u);
  auto gone = call(GetExactRequest{doc.id(), Bytes::copy_from(vec("record/1")), me, false});
  // The lookup of a removed entry succeeds and is empty, which is different from a failed request.
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->entry.has_value());
}

// The document is held for reading, so the insert is refused after the value has already gone into
// the blob store. This covers the early return of the `SetRequest` handler, where the temporary
// tag goes with the coroutine's frame.
TEST_F(DocsApiTest, ASetThatFailsAfterTheAddLeavesTheBlobUnprotected) {
  const NamespaceId read_only = testing::namespace_from_seed(43).id();
  ASSERT_TRUE(call(ImportRequest{Capability(read_only)}).has_value());
  const std::vector<uint8_t> value = vec("orphaned value");
  // The value is copied into the request because its hash is computed from the original further
  // down.
  auto r = call(SetRequest{read_only, default_author(), Bytes::copy_from(vec("k")), Bytes::from_vector(value)});
  ASSERT_FALSE(r.has_value());
  const blobs::api::Blobs blobs(node->blob_store->store());
  // The failed reply carries no entry, so the blob's hash has to be worked out from the value
  // itself.
  const Hash hash(base::crypto::blake3::hash(value));
  auto has = run(blobs.has(hash));
  ASSERT_TRUE(has.has_value());
  // The blob is still there: the failure gives up its protection and does not delete it.
  EXPECT_TRUE(*has);
  auto temp = run(blobs::api::Tags(node->blob_store->store()).list_temp_tags());
  ASSERT_TRUE(temp.has_value());
  for (const auto& t : *temp) EXPECT_NE(t.hash, hash);
}

TEST_F(DocsApiTest, StatusListsAuthorsAndPoliciesAnswerFromTheStore) {
  const Doc doc = create();
  auto status = call(StatusRequest{doc.id()});
  ASSERT_TRUE(status.has_value());
  // In order: sync off, no subscribers, two handles. The handlers open with default options, which
  // is why the first two stay at their defaults.
  EXPECT_EQ(status->status, (actor::OpenState{false, 0, 2}));  // created, then opened

  auto created = call(AuthorCreateRequest{});
  ASSERT_TRUE(created.has_value());
  auto imported = call(AuthorImportRequest{testing::author_from_seed(44)});
  ASSERT_TRUE(imported.has_value());
  EXPECT_EQ(imported->author_id, testing::author_from_seed(44).id());
  auto authors = run([](DocsApi a) -> asio::awaitable<std::vector<Result<AuthorListResponse>>> {
    auto rx = co_await server_streaming(a.client(), AuthorListRequest{}, 8);
    co_return co_await drain(std::move(*rx));
  }(api()));
  // A set, so the order in which the store lists authors does not matter. `value()` throws on an
  // error item, so a failed item cannot pass unnoticed.
  std::set<AuthorId> ids;
  for (auto& a : authors) ids.insert(a.value().author_id);
  // The default author is stored like any other and is listed beside the created and the imported
  // one.
  EXPECT_EQ(ids, (std::set<AuthorId>{default_author(), created->author_id, imported->author_id}));
  ASSERT_TRUE(call(AuthorDeleteRequest{created->author_id}).has_value());
  auto exported = call(AuthorExportRequest{created->author_id});
  ASSERT_TRUE(exported.has_value());
  // Exporting a deleted author succeeds with an empty value; this is how the test sees that the
  // deletion took effect.
  EXPECT_FALSE(exported->author.has_value());

  auto docs = run([](DocsApi a) -> asio::awaitable<std::vector<Result<ListResponse>>> {
    auto rx = co_await server_streaming(a.client(), ListRequest{}, 8);
    co_return co_await drain(std::move(*rx));
  }(api()));
  ASSERT_EQ(docs.size(), 1u);
  // The kind is `Write` because a created document is imported with its namespace secret.
  EXPECT_EQ(docs[0].value(), (ListResponse{doc.id(), CapabilityKind::Write}));

  auto policy = call(GetDownloadPolicyRequest{doc.id()});
  ASSERT_TRUE(policy.has_value());
  // Writes back the policy just read, so this checks that the request is accepted and not that a
  // changed policy is kept.
  ASSERT_TRUE(call(SetDownloadPolicyRequest{doc.id(), policy->policy}).has_value());
  auto peers = call(GetSyncPeersRequest{doc.id()});
  ASSERT_TRUE(peers.has_value());
  // No sync has run for this document, so there are no recorded peers and the optional is empty.
  EXPECT_FALSE(peers->peers.has_value());
}

// The same fixture with the default author kept in a file of the node's directory instead of in
// memory.
class PersistentAuthor : public DocsApiTest {
 protected:
  testing::DocsNodeOptions options() override { return {.persistent_author = true}; }
};

TEST_F(PersistentAuthor, SetDefaultWritesExactlyTheIdAndARefusedOneChangesNothing) {
  const auto file = dir.path() / "default-author";
  // Opens the file anew at each call, so it shows the present content; a file that cannot be
  // opened reads as an empty string.
  auto read = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const AuthorId first = default_author();
  EXPECT_EQ(read(), first.to_string());

  auto created = call(AuthorCreateRequest{});
  ASSERT_TRUE(created.has_value());
  ASSERT_TRUE(call(AuthorSetDefaultRequest{created->author_id}).has_value());
  EXPECT_EQ(read(), created->author_id.to_string());
  // Exactly 64 characters, so no line end or other byte follows the id.
  EXPECT_EQ(read().size(), 64u);
  EXPECT_EQ(default_author(), created->author_id);
  // The temporary name used while writing must not be left behind after a successful change.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "default-author.tmp"));

  // This author was never imported. The refusal must leave both the file and the default in use at
  // the author set before.
  auto refused = call(AuthorSetDefaultRequest{testing::author_from_seed(45).id()});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "The author does not exist");
  EXPECT_EQ(read(), created->author_id.to_string());
  EXPECT_EQ(default_author(), created->author_id);

  // The next start reads it back.
  node.reset();
  // The old node is gone before a new one opens the same directory, so the default can only come
  // from what was written to disk.
  node.emplace(dir.path(), options());
  EXPECT_EQ(default_author(), created->author_id);
}

// Makes the write itself fail, unlike an unknown author, and checks that the default in use does
// not run ahead of the file.
TEST_F(PersistentAuthor, AnUnwritableFileFailsTheSetWithItsPathAndKeepsTheDefault) {
  const AuthorId first = default_author();
  auto created = call(AuthorCreateRequest{});
  ASSERT_TRUE(created.has_value());
  // A directory in the way of the new file's name makes the write fail.
  std::filesystem::create_directory(dir.path() / "default-author.tmp");
  auto r = call(AuthorSetDefaultRequest{created->author_id});
  ASSERT_FALSE(r.has_value());
  // `message()` is the outermost text alone. It names the final file, not the temporary one that
  // was blocked; the underlying failure is in the cause checked next.
  EXPECT_EQ(r.error().message(), "Failed to write the default author to `" + (dir.path() / "default-author").string() + "`");
  EXPECT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(default_author(), first);
}

// The counterpart with the fixture's default options: the change takes effect for the running
// node, and no file appears in its directory.
TEST_F(DocsApiTest, SetDefaultInMemoryWritesNoFileAndChangesTheDefault) {
  auto created = call(AuthorCreateRequest{});
  ASSERT_TRUE(created.has_value());
  ASSERT_TRUE(call(AuthorSetDefaultRequest{created->author_id}).has_value());
  EXPECT_EQ(default_author(), created->author_id);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "default-author"));
}

}  // namespace
}  // namespace pemu::docs::api
