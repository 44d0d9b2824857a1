// The document database: raw row layouts, sealed secrets, the age rule on a manual clock, snapshots, flushing
// from each state, and opening errors.
#include "pemu_docs/store/fs/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/async/clock.hpp"
#include "pemu_docs/store/fs/query.hpp"
#include "pemu_docs/store/fs/store_instance.hpp"
#include "pemu_docs/store/fs/tables.hpp"
#include "pemu_docs/testing/store_fixture.hpp"
#include "vorn/db.hpp"
#include "vorn/testing/fault_backend.hpp"
#include "vorn/testing/log_capture.hpp"

namespace pemu::docs::store::fs {
namespace {

using namespace std::chrono_literals;
using testing::at_rest_key;
using testing::bytes;
using testing::make_entry_bytes;

struct Keys {
  NamespaceSecret ns = testing::namespace_from_seed(1);
  Author author = testing::author_from_seed(1);
};

// A path that cannot be opened gives an empty vector and no error, so a check that bytes are
// absent proves something only next to one that finds bytes in the same file.
std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
bool contains(const std::vector<uint8_t>& hay, std::span<const uint8_t> needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Reads the rows as raw bytes instead of decoding them, so a change made alike to the writing and
// the reading side still fails here. One entry and one import leave a single row to inspect in
// each of the four tables.
TEST(DocsStore, RawRowsHaveTheirLayouts) {
  Keys k;
  auto store = Store::memory();
  // Eight different bytes in the timestamp make the byte order visible: stored little-endian it
  // starts with 08 and ends with 01. The two-byte key and the seven-byte content give the row
  // sizes checked below.
  const auto e = make_entry_bytes(k.ns, k.author, bytes("ab"), 0x0102030405060708, "content");
  ASSERT_TRUE(store->import_namespace(Capability(k.ns.id())));
  ASSERT_TRUE(StoreInstance(k.ns.id(), *store).entry_put(e));
  auto snap = store->snapshot_owned();
  ASSERT_TRUE(snap);

  auto records = (*snap)->records.iter();
  ASSERT_TRUE(records);
  auto row = records->next();
  ASSERT_TRUE(row && *row);
  const auto key = (*row)->first.bytes();
  const auto value = (*row)->second.bytes();
  // 32 bytes of namespace, 32 of author and 2 of key. The key comes last, so it runs to the end of
  // the row and no length is stored.
  ASSERT_EQ(key.size(), 66u);
  EXPECT_TRUE(std::ranges::equal(key.first(32), k.ns.id().as_bytes()));
  EXPECT_TRUE(std::ranges::equal(key.subspan(32, 32), k.author.id().as_bytes()));
  EXPECT_TRUE(std::ranges::equal(key.subspan(64), bytes("ab")));
  // 8 + 64 + 64 + 8 + 32 = 176: timestamp, namespace signature, author signature, content length
  // and content hash, at offsets 0, 8, 72, 136 and 144.
  ASSERT_EQ(value.size(), 176u);
  EXPECT_EQ(base::endian::load_le<uint64_t>(value.data()), 0x0102030405060708u);
  EXPECT_TRUE(std::ranges::equal(value.subspan(8, 64), e.signature.namespace_signature.to_bytes()));
  EXPECT_TRUE(std::ranges::equal(value.subspan(72, 64), e.signature.author_signature.to_bytes()));
  EXPECT_EQ(base::endian::load_le<uint64_t>(value.data() + 136), 7u);
  EXPECT_TRUE(std::ranges::equal(value.subspan(144, 32), e.content_hash().bytes()));

  auto by_key = (*snap)->records_by_key.iter();
  ASSERT_TRUE(by_key);
  auto idx = by_key->next();
  ASSERT_TRUE(idx && *idx);
  const auto ik = (*idx)->first.bytes();
  // Here the variable-length key stands between two 32-byte ids, so its length has to be stored
  // for the author to be found: 1 + 32 + 2 + 32 = 67.
  ASSERT_EQ(ik.size(), 1u + 32 + 2 + 32);
  EXPECT_EQ(ik[0], 2u);  // the key's length in front of all elements
  EXPECT_TRUE(std::ranges::equal(ik.subspan(1, 32), k.ns.id().as_bytes()));
  EXPECT_TRUE(std::ranges::equal(ik.subspan(33, 2), bytes("ab")));
  EXPECT_TRUE(std::ranges::equal(ik.subspan(35), k.author.id().as_bytes()));
  EXPECT_TRUE((*idx)->second.bytes().empty());

  auto ns_rows = (*snap)->namespaces.iter();
  ASSERT_TRUE(ns_rows);
  auto ns_row = ns_rows->next();
  ASSERT_TRUE(ns_row && *ns_row);
  const auto nv = (*ns_row)->second.bytes();
  ASSERT_EQ(nv.size(), 33u);
  EXPECT_EQ(nv[0], 2u);  // read capability: the id itself
  EXPECT_TRUE(std::ranges::equal(nv.subspan(1), k.ns.id().as_bytes()));

  auto latest = (*snap)->latest_by_author.iter();
  ASSERT_TRUE(latest);
  auto lrow = latest->next();
  ASSERT_TRUE(lrow && *lrow);
  // Namespace and author alone form this key, so an author has one row per namespace and the
  // entry's key moves into the value: 8 timestamp bytes + 2 key bytes = 10.
  EXPECT_EQ((*lrow)->first.bytes().size(), 64u);
  const auto lv = (*lrow)->second.bytes();
  ASSERT_EQ(lv.size(), 10u);
  EXPECT_EQ(base::endian::load_le<uint64_t>(lv.data()), 0x0102030405060708u);
  EXPECT_TRUE(std::ranges::equal(lv.subspan(8), bytes("ab")));
}

// Each input is one byte short of its fixed part: 175 of 176 for the value, 63 of 64 for the two
// ids. The second case passes a value of full size, so only the key can be the cause of the error.
TEST(DocsStore, ShortRowsAreStorageErrors) {
  std::vector<uint8_t> value(175);
  auto r = decode_record_value(value);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find<vorn::StorageError>(), nullptr);
  std::vector<uint8_t> key(63), full(176);
  auto e = entry_of_row(key, full);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().find<vorn::StorageError>(), nullptr);
}

TEST(DocsStore, SecretsAreSealedInTheFileAndBoundToTheirKey) {
  testing::TempDir dir;
  const auto path = dir.file("docs.vorn");
  Keys k;
  {
    // The store lives in its own block because the file must be closed before it is opened again;
    // a second opening while the first lives fails with the lock error.
    auto store = Store::open(path, at_rest_key(7));
    ASSERT_TRUE(store) << store.error().to_string();
    ASSERT_TRUE((*store)->import_author(k.author));
    ASSERT_EQ((*store)->import_namespace(Capability(k.ns)), ImportNamespaceOutcome::Inserted);
    ASSERT_TRUE((*store)->flush());
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto file = read_file(path);
  EXPECT_FALSE(contains(file, k.author.to_bytes().bytes()));
  EXPECT_FALSE(contains(file, k.ns.to_bytes().bytes()));
  // Ids are table keys and stay readable. Finding this one also shows that the flushed rows are in
  // the bytes just read, which gives the two absence checks above their meaning.
  EXPECT_TRUE(contains(file, k.author.id().as_bytes()));

  {
    auto store = Store::open(path, at_rest_key(7));
    ASSERT_TRUE(store);
    auto author = (*store)->get_author(k.author.id());
    ASSERT_TRUE(author && *author);
    EXPECT_EQ(**author, k.author);
    auto info = (*store)->load_replica_info(k.ns.id());
    ASSERT_TRUE(info);
    ASSERT_NE(info->capability.secret(), nullptr);
    EXPECT_EQ(*info->capability.secret(), k.ns);
  }
  // Another at-rest key does not stop the opening. The mismatch shows up only when a secret is
  // unsealed, so each reading call reports it for itself.
  auto other = Store::open(path, at_rest_key(8));
  ASSERT_TRUE(other);
  auto author = (*other)->get_author(k.author.id());
  ASSERT_FALSE(author);
  EXPECT_EQ(author.error().message(), kUnsealMessage);
  auto info = (*other)->load_replica_info(k.ns.id());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind(), OpenError::Other);
  EXPECT_EQ(info.error().message(), kUnsealMessage);
  // Listing succeeds as a whole and carries the failure in the element, unlike get_author, which
  // fails outright.
  auto listed = (*other)->list_authors();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE((*listed)[0]);
}

// A store over a disk that keeps what was synced, on a clock moved by hand.
struct ClockedStore {
  // The clock and the disk are declared before the store, so they are destroyed after it. The
  // store keeps a pointer to the clock and still writes to the disk when it is dropped.
  base::async::ManualClock clock;
  std::shared_ptr<vorn::testing::CrashBackend> disk = std::make_shared<vorn::testing::CrashBackend>();
  std::unique_ptr<Store> store;
  Keys k;
  ClockedStore() {
    auto s = Store::open_backend(std::make_unique<vorn::testing::SharedCrashDisk>(disk), at_rest_key(1),
                                 StoreOptions{&clock, {}});
    EXPECT_TRUE(s) << s.error().to_string();
    store = std::move(*s);
  }
  // A failed ASSERT leaves only this helper; the calling test runs on.
  void put(std::string_view key, uint64_t ts) {
    ASSERT_TRUE(StoreInstance(k.ns.id(), *store).entry_put(make_entry_bytes(k.ns, k.author, bytes(key), ts, "x")));
  }
  // The entries a crash now would leave.
  std::vector<SignedEntry> durable() {
    // Opens a second store on a separate backend built from the synced bytes, so looking does not
    // commit or disturb the open transaction of the running store.
    auto s = Store::open_backend(std::make_unique<vorn::testing::CrashBackend>(disk->durable_image()), at_rest_key(1));
    EXPECT_TRUE(s) << s.error().to_string();
    return s ? testing::stored_entries(**s, k.ns.id()) : std::vector<SignedEntry>{};
  }
};

// The age is checked when a write asks for the transaction, not by a timer. The puts at 0, 499 and
// 500 ms share one transaction; the put at 501 ms first commits a, b and c, then places d in a new
// one.
TEST(DocsStore, WriteTransactionIsReusedUpToFiveHundredMilliseconds) {
  ClockedStore s;
  vorn::testing::LogCapture log("pemu_docs::store::fs");
  s.put("a", 1);
  s.clock.advance(499ms);
  s.put("b", 2);
  s.clock.advance(1ms);  // exactly 500 ms: still young
  s.put("c", 3);
  EXPECT_EQ(log.count(spdlog::level::debug, "committing transaction because it's too old"), 0u);
  EXPECT_TRUE(s.durable().empty());
  s.clock.advance(1ms);  // 501 ms
  s.put("d", 4);
  EXPECT_EQ(log.count(spdlog::level::debug, "committing transaction because it's too old"), 1u);
  auto durable = s.durable();
  ASSERT_EQ(durable.size(), 3u);
  EXPECT_TRUE(std::ranges::equal(durable.back().key(), bytes("c")));
  // The new transaction counts its age from its own creation.
  s.clock.advance(500ms);
  // The second transaction began at 501 ms and it is now 1001 ms, so its age is exactly 500 ms and
  // e joins d. Counted from the first transaction, the age would force a second commit.
  s.put("e", 5);
  EXPECT_EQ(log.count(spdlog::level::debug, "committing transaction because it's too old"), 1u);
}

TEST(DocsStore, SnapshotsCommitFirstAndAreReused) {
  ClockedStore s;
  s.put("a", 1);
  auto first = s.store->snapshot();
  ASSERT_TRUE(first);
  EXPECT_EQ(s.durable().size(), 1u);  // the write was committed before the snapshot
  EXPECT_EQ((*first)->records.len(), 1u);
  auto again = s.store->snapshot();
  ASSERT_TRUE(again);
  // Compares the handles, not the contents: with no write in between, the same snapshot is handed
  // out again.
  EXPECT_EQ(*first, *again);
  // A write replaces the snapshot; the next one sees it.
  s.put("b", 2);
  auto third = s.store->snapshot();
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)->records.len(), 2u);
}

TEST(DocsStore, OwnedSnapshotsAreBlindToLaterWrites) {
  ClockedStore s;
  s.put("a", 1);
  auto owned = s.store->snapshot_owned();
  ASSERT_TRUE(owned);
  s.put("b", 2);
  ASSERT_TRUE(s.store->flush());
  EXPECT_EQ((*owned)->records.len(), 1u);
  // The iterator is created after b was flushed and still finds one entry, because it reads the
  // state held by the owned snapshot and not the store's current one.
  auto it = QueryIterator::create(*owned, s.k.ns.id(), Query::all());
  ASSERT_TRUE(it);
  size_t n = 0;
  while (auto e = it->next()) n += e->has_value();
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(testing::stored_entries(*s.store, s.k.ns.id()).size(), 2u);
}

TEST(DocsStore, FlushFromEachState) {
  ClockedStore s;
  ASSERT_TRUE(s.store->flush());  // none
  ASSERT_TRUE(s.store->snapshot());
  ASSERT_TRUE(s.store->flush());  // read snapshot
  s.put("a", 1);
  EXPECT_TRUE(s.durable().empty());
  ASSERT_TRUE(s.store->flush());  // young write transaction
  EXPECT_EQ(s.durable().size(), 1u);
  s.put("b", 2);
  // Far past the 500 ms limit, yet nothing is committed by the passing of time; the flush below
  // has to do it.
  s.clock.advance(10s);
  ASSERT_TRUE(s.store->flush());  // old write transaction
  EXPECT_EQ(s.durable().size(), 2u);
  ASSERT_TRUE(s.store->flush());
}

TEST(DocsStore, DroppingTheStoreFlushes) {
  ClockedStore s;
  s.put("a", 1);
  // The fixture shares ownership of the disk, so the synced bytes can still be examined once the
  // store is gone.
  s.store.reset();
  EXPECT_EQ(s.durable().size(), 1u);
}

TEST(DocsStore, SecondOpeningOfTheFileFailsWithTheLockError) {
  testing::TempDir dir;
  auto first = Store::open(dir.file("docs.vorn"), at_rest_key(1));
  ASSERT_TRUE(first);
  auto second = Store::open(dir.file("docs.vorn"), at_rest_key(1));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "Database already open. Cannot acquire lock.");
}

TEST(DocsStore, OlderEngineFormatGivesTheUpgradeMessage) {
  testing::TempDir dir;
  const auto path = dir.file("docs.vorn");
  // The temporary store creates the file and is closed again within this statement, before the
  // bytes are patched.
  ASSERT_TRUE(Store::open(path, at_rest_key(1)));
  {
    // Both commit slots marked as format version 1.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // One byte is overwritten at each offset and the rest of the file stays, since the stream is
    // opened without truncation. It closes at the end of the block, so the bytes are written out
    // before the next opening.
    for (std::streamoff at : {64, 192}) {
      f.seekp(at);
      f.put(1);
    }
  }
  auto store = Store::open(path, at_rest_key(1));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().to_string(),
            "Opening the database failed: Upgrading from vorn 1 no longer supported. Use an older vorn version first.");
}

TEST(DocsStore, TablesOfAnotherTupleEncodingGiveTheMigrationMessage) {
  testing::TempDir dir;
  const auto path = dir.file("docs.vorn");
  {
    auto db = vorn::db::Database::create(path.string());
    ASSERT_TRUE(db);
    auto txn = (*db)->begin_write();
    ASSERT_TRUE(txn);
    {
      // Creates the table through the engine alone, under the name the store uses but with plain
      // byte strings as key and value types, so the store finds types other than its own.
      auto t = vorn::open_table<vorn::ByteString, vorn::ByteString>(**txn, "records-1");
      ASSERT_TRUE(t);
    }
    ASSERT_TRUE((*txn)->commit());
  }
  auto store = Store::open(path, at_rest_key(1));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().to_string(), kTupleMismatchMessage);
  // Pins the length of the text as well; a deliberate rewording has to change this number too.
  EXPECT_EQ(kTupleMismatchMessage.size(), 184u);
}

}  // namespace
}  // namespace pemu::docs::store::fs
