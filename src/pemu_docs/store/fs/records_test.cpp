// The store's records: authors, namespace capabilities and their merge, replica loading and removal, content
// hashes, author heads, useful peers and download policies.
#include <gtest/gtest.h>

#include "pemu_docs/store/fs/query.hpp"
#include "pemu_docs/store/fs/store.hpp"
#include "pemu_docs/store/fs/store_instance.hpp"
#include "pemu_docs/store/fs/tables.hpp"
#include "pemu_docs/testing/store_fixture.hpp"
#include "vorn/testing/fault_backend.hpp"
#include "vorn/tree_store/page_store/file_backend/optimized.hpp"

namespace pemu::docs::store::fs {
namespace {

using testing::bytes;
using testing::make_entry_bytes;

// The wall clock handed to the store captures `this`, so a fixture has to stay where it was built.
// Each reading moves `now` on by one second before returning it, which gives successive calls
// strictly increasing times without any sleeping.
struct RecordsFixture {
  NamespaceSecret ns = testing::namespace_from_seed(21);
  NamespaceSecret other = testing::namespace_from_seed(22);
  Author author = testing::author_from_seed(21);
  std::chrono::system_clock::time_point now{std::chrono::seconds(1'700'000'000)};
  std::unique_ptr<Store> store = Store::memory(StoreOptions{nullptr, [this] { return now += std::chrono::seconds(1); }});
  // Writes through a StoreInstance without importing a capability first, so a test can have
  // entries in a namespace that has no stored capability. A refused put is recorded as a test
  // failure, but the entry is still returned.
  SignedEntry put(const NamespaceSecret& space, std::string_view key, uint64_t ts, std::string_view content = "c") {
    auto e = make_entry_bytes(space, author, bytes(key), ts, content);
    EXPECT_TRUE(StoreInstance(space.id(), *store).entry_put(e));
    return e;
  }
};

TEST(DocsRecords, AuthorsImportDeleteList) {
  RecordsFixture f;
  // The outer result must hold a value and the inner optional must be empty: an unknown author is
  // an answer, not an error.
  EXPECT_EQ(*f.store->get_author(f.author.id()), std::nullopt);
  ASSERT_TRUE(f.store->import_author(f.author));
  // Importing the same author again must succeed and must not add a row, which the list size of 1
  // below confirms.
  ASSERT_TRUE(f.store->import_author(f.author));
  auto listed = f.store->list_authors();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(*(*listed)[0], f.author);
  ASSERT_TRUE(f.store->delete_author(f.author.id()));
  EXPECT_EQ(*f.store->get_author(f.author.id()), std::nullopt);
  ASSERT_TRUE(f.store->delete_author(f.author.id()));  // absent: still fine
}

// The stored capability may only grow. A read import followed by a write import reports Upgraded
// and ends as Write, while write followed by read reports NoChange and stays Write.
TEST(DocsRecords, NamespaceImportsMergeCapabilities) {
  struct Case {
    bool first_write, second_write;
    ImportNamespaceOutcome second;
    CapabilityKind kept;
  };
  for (const auto& c : std::vector<Case>{{false, false, ImportNamespaceOutcome::NoChange, CapabilityKind::Read},
                                         {false, true, ImportNamespaceOutcome::Upgraded, CapabilityKind::Write},
                                         {true, false, ImportNamespaceOutcome::NoChange, CapabilityKind::Write},
                                         {true, true, ImportNamespaceOutcome::NoChange, CapabilityKind::Write}}) {
    // A fresh store for each case makes the first import Inserted every time; with a shared one,
    // later cases would start from the capability an earlier case left.
    RecordsFixture f;
    auto cap = [&](bool write) { return write ? Capability(f.ns) : Capability(f.ns.id()); };
    EXPECT_EQ(*f.store->import_namespace(cap(c.first_write)), ImportNamespaceOutcome::Inserted);
    EXPECT_EQ(*f.store->import_namespace(cap(c.second_write)), c.second);
    auto info = f.store->load_replica_info(f.ns.id());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->capability.kind(), c.kept);
    if (c.kept == CapabilityKind::Write) {
      // The kind alone would not show a lost secret, so the write cases also compare the secret
      // itself. In the write-then-read case it must survive the second import.
      EXPECT_EQ(*info->capability.secret(), f.ns);
    }
    auto listed = f.store->list_namespaces();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(*(*listed)[0], std::pair(f.ns.id(), c.kept));
  }
}

TEST(DocsRecords, LoadingAndRemovingReplicas) {
  RecordsFixture f;
  auto missing = f.store->load_replica_info(f.ns.id());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), OpenError::NotFound);
  EXPECT_EQ(missing.error().message(), "Replica not found");
  EXPECT_FALSE(f.store->is_open(f.ns.id()));
  // Removing a namespace that was never stored succeeds, just as deleting an absent author does.
  ASSERT_TRUE(f.store->remove_replica(f.ns.id()));  // no rows at all

  ASSERT_TRUE(f.store->import_namespace(Capability(f.ns)));
  ASSERT_TRUE(f.store->import_namespace(Capability(f.other.id())));
  f.put(f.ns, "a", 1), f.put(f.ns, "b", 2);
  // Uses the same key "a" and the same author as an entry of `ns`, so a removal that reached
  // beyond its own namespace would lose this record.
  const auto kept = f.put(f.other, "a", 3);
  ASSERT_TRUE(f.store->register_useful_peer(f.ns.id(), std::array<uint8_t, 32>{1}));
  ASSERT_TRUE(f.store->set_download_policy(f.ns.id(), DownloadPolicy::nothing_except({})));
  // Loading marks the namespace open, and that mark alone is what makes the next removal fail.
  // Without this line the refusal could not be observed.
  ASSERT_TRUE(f.store->load_replica_info(f.ns.id()));
  auto refused = f.store->remove_replica(f.ns.id());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "replica is not closed");
  // Only takes the id out of the store's open set; no row changes until the removal that follows.
  f.store->close_replica(f.ns.id());
  ASSERT_TRUE(f.store->remove_replica(f.ns.id()));

  EXPECT_TRUE(testing::stored_entries(*f.store, f.ns.id()).empty());
  EXPECT_EQ(testing::stored_entries(*f.store, f.other.id()), std::vector{kept});
  EXPECT_EQ(f.store->load_replica_info(f.ns.id()).error().kind(), OpenError::NotFound);
  EXPECT_EQ(*f.store->get_sync_peers(f.ns.id()), std::nullopt);
  EXPECT_EQ(*f.store->get_download_policy(f.ns.id()), DownloadPolicy());
  // The table pointer is valid only until the store's next operation, so both row counts are read
  // before the import below.
  auto t = f.store->tables();
  ASSERT_TRUE(t);
  // Three records were put, two in `ns` and one in `other`, so one is left. The latest-by-author
  // table still has two rows, for one author in two namespaces.
  EXPECT_EQ((*t)->records_by_key.len(), 1u);
  // The latest-by-author rows stay.
  EXPECT_EQ((*t)->latest_by_author.len(), 2u);
  // A replica created again starts with the default policy.
  ASSERT_TRUE(f.store->import_namespace(Capability(f.ns)));
  EXPECT_EQ(*f.store->get_download_policy(f.ns.id()), DownloadPolicy());
}

TEST(DocsRecords, FailedRemovalIsAbortedAndKeepsWhatWasPending) {
  testing::TempDir dir;
  const auto path = dir.file("docs.vorn");
  RecordsFixture f;
  {
    // Nothing here flushes explicitly. The store's destructor at the end of the block commits the
    // 400 entries and lets go of the file, which the next block opens again.
    auto store = Store::open(path, testing::at_rest_key(1));
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->import_namespace(Capability(f.ns)));
    StoreInstance inst(f.ns.id(), **store);
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(inst.entry_put(make_entry_bytes(f.ns, f.author, bytes("k" + std::to_string(i)), 1, "c")));
  }
  // The store takes sole ownership of its backend, yet the test has to reach the faulty one while
  // the store is running. This wrapper is what the store owns, and it forwards to a backend held
  // by shared_ptr.
  struct Shared final : vorn::StorageBackend {
    std::shared_ptr<vorn::StorageBackend> d;
    explicit Shared(std::shared_ptr<vorn::StorageBackend> x) : d(std::move(x)) {}
    std::string debug() const override { return "Shared"; }
    vorn::IoResult<uint64_t> len() const override { return d->len(); }
    vorn::IoResult<void> read(uint64_t o, std::span<uint8_t> out) const override { return d->read(o, out); }
    vorn::IoResult<void> set_len(uint64_t l) override { return d->set_len(l); }
    vorn::IoResult<void> sync_data() override { return d->sync_data(); }
    vorn::IoResult<void> write(uint64_t o, std::span<const uint8_t> data) override { return d->write(o, data); }
    // Closing is not passed on, so the shared backend does not hear of it and ends with its last
    // shared_ptr when the block is left.
    vorn::IoResult<void> close() override { return {}; }
    vorn::LockResult<bool> try_lock_range(const vorn::LockRange& r) override { return d->try_lock_range(r); }
    vorn::LockResult<void> unlock_range(const vorn::LockRange& r) override { return d->unlock_range(r); }
  };
  {
    auto inner = std::shared_ptr<vorn::StorageBackend>(*vorn::tree_store::page_store::FileBackend::open(path.string()));
    auto faulty = std::make_shared<vorn::testing::FaultyBackend>(inner);
    auto store = Store::open_backend(std::make_unique<Shared>(faulty), testing::at_rest_key(1));
    ASSERT_TRUE(store) << store.error().to_string();
    // Stays uncommitted in the open write transaction. The final check on the author proves that a
    // failing removal does not take this earlier change down with it.
    ASSERT_TRUE((*store)->import_author(f.author));  // pending
    // Armed only now, so opening the store and importing the author run undisturbed and the fault
    // strikes during the removal.
    faulty->fail_nth(vorn::testing::FaultOp::Read, 1, true);
    auto removed = (*store)->remove_replica(f.ns.id());
    EXPECT_FALSE(removed);
    // Must come before the block ends, because the store's destructor flushes and would otherwise
    // run into the same fault.
    faulty->heal();
  }
  // Opens the file afresh, so the checks see what reached the disk and not state held by the
  // previous store. All 400 entries must be there; a partly committed removal would give a smaller
  // count.
  auto store = Store::open(path, testing::at_rest_key(1));
  ASSERT_TRUE(store) << store.error().to_string();
  EXPECT_EQ(testing::stored_entries(**store, f.ns.id()).size(), 400u);
  EXPECT_TRUE((*store)->load_replica_info(f.ns.id()));
  auto author = (*store)->get_author(f.author.id());
  // The first operand checks that the lookup worked, the second that an author was found.
  ASSERT_TRUE(author && *author);
}

TEST(DocsRecords, ContentHashes) {
  RecordsFixture f;
  {
    auto it = f.store->content_hashes();
    ASSERT_TRUE(it);
    EXPECT_FALSE(it->next());
  }
  // `a` and `b` have equal content in different namespaces, hence equal hashes; `m` has empty
  // content and is expected to show up as Hash::empty().
  const auto a = f.put(f.ns, "a", 1, "same"), b = f.put(f.other, "b", 1, "same"), m = f.put(f.ns, "m", 1, "");
  auto it = f.store->content_hashes();
  ASSERT_TRUE(it);
  f.put(f.ns, "later", 2);  // after the call: not listed
  // A multiset ignores the order of the listing but keeps repeats: the shared hash must come out
  // twice, once per entry, so the iterator may not remove duplicates.
  std::multiset<Hash> got;
  while (auto h = it->next()) got.insert(**h);
  EXPECT_EQ(got, (std::multiset<Hash>{a.content_hash(), b.content_hash(), Hash::empty()}));
  EXPECT_EQ(got.count(a.content_hash()), 2u);
  (void)m;
}

TEST(DocsRecords, HasNewsForUsReadsTheLastWrittenTimestamp) {
  RecordsFixture f;
  const auto other_author = testing::author_from_seed(30);
  heads::AuthorHeads received;
  received.insert(f.author.id(), 7);
  received.insert(other_author.id(), 1);
  EXPECT_EQ(*f.store->has_news_for_us(f.ns.id(), received), 2u);  // no entries: every author is news
  f.put(f.ns, "x", 9);
  // The local row for the first author says 9, which is not behind the received 7. Only the author
  // with no local entry still counts, giving 1.
  EXPECT_EQ(*f.store->has_news_for_us(f.ns.id(), received), 1u);
  f.put(f.ns, "y", 5);  // written last, older: the row now says 5
  // The comparison is now 5 against 7, so the first author is news again and the count returns to
  // 2, although the entry with timestamp 9 is still stored.
  EXPECT_EQ(*f.store->has_news_for_us(f.ns.id(), received), 2u);
  // When there is no news the result is an empty optional, not a count of 0.
  EXPECT_EQ(*f.store->has_news_for_us(f.ns.id(), heads::AuthorHeads()), std::nullopt);
}

TEST(DocsRecords, UsefulPeersKeepTheNewestFive) {
  RecordsFixture f;
  auto peer = [](uint8_t i) { return std::array<uint8_t, 32>{i}; };
  // Peers are accepted only once the namespace has a stored capability; a read capability is
  // enough.
  auto refused = f.store->register_useful_peer(f.ns.id(), peer(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "document not created");
  ASSERT_TRUE(f.store->import_namespace(Capability(f.ns.id())));
  // The refused call must have left no row behind. A namespace without peers gives an empty
  // optional, not an empty list.
  EXPECT_EQ(*f.store->get_sync_peers(f.ns.id()), std::nullopt);
  // Six peers go in where five fit, so peer 1, the oldest, is dropped and 6 to 2 remain, newest
  // first. The fixture's clock gives each registration its own second, which makes that order
  // certain.
  for (uint8_t i = 1; i <= 6; ++i) ASSERT_TRUE(f.store->register_useful_peer(f.ns.id(), peer(i)));
  using List = std::vector<std::array<uint8_t, 32>>;
  EXPECT_EQ(**f.store->get_sync_peers(f.ns.id()), (List{peer(6), peer(5), peer(4), peer(3), peer(2)}));
  ASSERT_TRUE(f.store->register_useful_peer(f.ns.id(), peer(2)));  // the oldest comes back as the newest
  EXPECT_EQ(**f.store->get_sync_peers(f.ns.id()), (List{peer(2), peer(6), peer(5), peer(4), peer(3)}));
  // Peer 4 moves from the middle to the front. It is already listed, so nothing is dropped and the
  // list stays at five without a duplicate.
  ASSERT_TRUE(f.store->register_useful_peer(f.ns.id(), peer(4)));
  EXPECT_EQ(**f.store->get_sync_peers(f.ns.id()), (List{peer(4), peer(2), peer(6), peer(5), peer(3)}));
}

TEST(DocsRecords, DownloadPolicies) {
  RecordsFixture f;
  // Reading the policy of an unknown namespace gives the default, whereas setting one is refused
  // until a capability is stored.
  EXPECT_EQ(*f.store->get_download_policy(f.ns.id()), DownloadPolicy());
  auto refused = f.store->set_download_policy(f.ns.id(), DownloadPolicy::nothing_except({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "document not created");
  ASSERT_TRUE(f.store->import_namespace(Capability(f.ns.id())));
  const auto first = DownloadPolicy::nothing_except({FilterKind::exact({0x61, 0x62})});
  const auto second = DownloadPolicy::everything_except({FilterKind::prefix({0x74})});
  ASSERT_TRUE(f.store->set_download_policy(f.ns.id(), first));
  // A second set replaces the whole policy; the filters of the first are not merged in.
  ASSERT_TRUE(f.store->set_download_policy(f.ns.id(), second));
  EXPECT_EQ(*f.store->get_download_policy(f.ns.id()), second);
  // Bytes after a stored policy are ignored.
  auto t = f.store->tables();
  ASSERT_TRUE(t);
  const std::vector<uint8_t> stored{0, 1, 1, 2, 0x61, 0x62, 0xEE};
  // Writes the row directly, bypassing set_download_policy, over the one holding `second`. The
  // last check therefore passes only if these bytes are read back as `first`.
  ASSERT_TRUE((*t)->download_policy.insert(f.ns.id().as_bytes(), std::span<const uint8_t>(stored)));
  EXPECT_EQ(*f.store->get_download_policy(f.ns.id()), first);
}

}  // namespace
}  // namespace pemu::docs::store::fs
