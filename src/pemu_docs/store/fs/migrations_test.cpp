// Migrations of files written with earlier layouts by this test: rows, log lines, idempotence.
#include "pemu_docs/store/fs/migrations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <vector>

#include "pemu_docs/store/fs/store_instance.hpp"
#include "pemu_docs/store/fs/tables.hpp"
#include "pemu_docs/testing/store_fixture.hpp"
#include "vorn/db.hpp"
#include "vorn/testing/log_capture.hpp"

namespace pemu::docs::store::fs {
namespace {

using testing::bytes;
using testing::stored_entries;
using testing::make_entry_bytes;
// Builds files in earlier layouts by writing tables directly through the database, then opens them
// with the store and checks the rows and log lines that result. The migrations run inside
// Store::open, so each log capture is set up before that call, and its counts tell which steps ran
// and with how many rows. The last test also searches the raw bytes of the file for secrets that
// should be gone. This name must match the logger name used by the migrations, or the captures
// would see nothing.
constexpr std::string_view kTarget = "pemu_docs::store::fs::migrations";

// Rebuilds the runner's info message word for word, so the two must be changed together.
std::string executed(std::string_view name, uint64_t rows) {
  return "Executed migration " + std::string(name) + " (" + std::to_string(rows) + " rows affected)";
}

// An old file: records only (no latest rows, no by-key index) and the namespaces in "namespaces-1".
struct OldFile {
  // Declared before path, whose initializer calls it; members are initialized in declaration
  // order.
  testing::TempDir dir;
  std::filesystem::path path = dir.file("docs.vorn");
  NamespaceSecret ns = testing::namespace_from_seed(31), ns2 = testing::namespace_from_seed(32);
  Author a = testing::author_from_seed(31), b = testing::author_from_seed(32);
  // Author a has keys x at 5, y at 9 and z at 9, which gives a tie on the newest timestamp; author
  // b has x at 2. That makes four records but only two (namespace, author) pairs.
  std::vector<SignedEntry> entries{make_entry_bytes(ns, a, bytes("x"), 5, "c"), make_entry_bytes(ns, a, bytes("y"), 9, "c"),
                                   make_entry_bytes(ns, a, bytes("z"), 9, "c"), make_entry_bytes(ns, b, bytes("x"), 2, "c")};

  // Writes no latest rows and no by-key rows, so migrations one and four find their tables empty.
  // It returns void because the ASSERT macros leave the function with a plain return.
  void write(bool with_v1, bool read_cap_in_v2) {
    auto db = vorn::db::Database::create(path.string());
    ASSERT_TRUE(db);
    auto txn = (*db)->begin_write();
    ASSERT_TRUE(txn);
    {
      // The enclosing block ends the table handles before the transaction is committed.
      auto records = vorn::open_table<RecordsKey, RecordsValue>(**txn, kRecordsTable);
      ASSERT_TRUE(records);
      for (const auto& e : entries) {
        const auto row = record_row_of(e);
        const auto nsb = e.namespace_id().as_bytes();
        const auto ab = e.author().as_bytes();
        ASSERT_TRUE(records->insert(RecordsKeyT{nsb, ab, e.key()}, record_value(row)));
      }
      if (with_v1) {
        auto v1 = vorn::open_table<Id32, Id32>(**txn, kNamespacesV1Table);
        ASSERT_TRUE(v1);
        // The row key is not used: the id is computed from the secret.
        std::array<uint8_t, 32> junk{};
        ASSERT_TRUE(v1->insert(std::span<const uint8_t, 32>(junk), ns.to_bytes().bytes()));
        std::array<uint8_t, 32> junk2{1};
        ASSERT_TRUE(v1->insert(std::span<const uint8_t, 32>(junk2), ns2.to_bytes().bytes()));
      }
      if (read_cap_in_v2) {
        auto v2 = vorn::open_table<Id32, NamespacesValue>(**txn, kNamespacesTable);
        ASSERT_TRUE(v2);
        // Stored under the same id that the first old secret yields, so the copy has to overwrite
        // this row. A read capability carries the id where a write capability carries the secret.
        ASSERT_TRUE(v2->insert(ns.id().as_bytes(), NamespacesValue::value_type{2, ns.id().as_bytes()}));
      }
    }
    ASSERT_TRUE((*txn)->commit());
  }
};

TEST(DocsMigrations, OldLayoutIsBroughtUpToDate) {
  OldFile old;
  old.write(true, true);
  vorn::testing::LogCapture log(kTarget);
  {
    auto store = Store::open(old.path, testing::at_rest_key(5));
    ASSERT_TRUE(store) << store.error().to_string();
    // The counts follow from the fixture: 2 pairs, 2 old namespaces, 1 deleted table and 4 index
    // rows.
    EXPECT_EQ(log.count(spdlog::level::info, executed("migration_001_populate_latest_table", 2)), 1u);
    EXPECT_EQ(log.count(spdlog::level::info, executed("migration_002_namespaces_populate_v2", 2)), 1u);
    EXPECT_EQ(log.count(spdlog::level::info, executed("migration_003_namespaces_delete_v1", 1)), 1u);
    EXPECT_EQ(log.count(spdlog::level::info, executed("migration_004_populate_by_key_index", 4)), 1u);
    EXPECT_EQ(log.count(spdlog::level::debug, "Start migration migration_001_populate_latest_table"), 1u);

    auto t = (*store)->tables();
    ASSERT_TRUE(t);
    // Newest per (namespace, author); on equal timestamps the greater key.
    auto la = (*t)->latest_by_author.get({old.ns.id().as_bytes(), old.a.id().as_bytes()});
    ASSERT_TRUE(la && *la);
    auto lav = (*la)->value();
    EXPECT_EQ(std::get<0>(*lav), 9u);
    EXPECT_TRUE(std::ranges::equal(std::get<1>(*lav), bytes("z")));
    EXPECT_EQ((*t)->latest_by_author.len(), 2u);
    EXPECT_EQ((*t)->records_by_key.len(), 4u);
    // The read capability of the same id was replaced by the copied write capability, sealed.
    auto row = (*t)->namespaces.get(old.ns.id().as_bytes());
    ASSERT_TRUE(row && *row);
    const auto raw = (*row)->bytes();
    EXPECT_EQ(raw[0], 1u);
    // The first byte is the capability kind, so the comparison starts after it. Inequality shows
    // that the secret is not stored in the clear.
    EXPECT_FALSE(std::ranges::equal(raw.subspan(1), old.ns.to_bytes().bytes()));
    auto info = (*store)->load_replica_info(old.ns.id());
    ASSERT_TRUE(info);
    // Loading through the store gives back the original secret, which shows that the sealed row
    // can be opened with the same key.
    EXPECT_EQ(*info->capability.secret(), old.ns);
    // The old row of this namespace had an unrelated key, so finding it by its id shows that the
    // id came from the secret.
    EXPECT_TRUE((*store)->load_replica_info(old.ns2.id()));
    ASSERT_TRUE((*store)->flush());
  }
  // Idempotent: a second creation skips all four and writes nothing.
  vorn::testing::LogCapture again(kTarget);
  auto store = Store::open(old.path, testing::at_rest_key(5));
  ASSERT_TRUE(store);
  EXPECT_EQ(again.count(spdlog::level::info), 0u);
  // Counts by the common start of the message, which takes in the skip lines of all four
  // migrations.
  EXPECT_EQ(again.count(spdlog::level::debug, "Skip migration"), 4u);
  auto snap = (*store)->snapshot_owned();
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)->records.len(), 4u);
}

TEST(DocsMigrations, EmptyStoreLogsMigrationFourEveryTime) {
  testing::TempDir dir;
  // Both rounds use the same file. The second still finds an empty by-key index, as there were no
  // records to index in the first.
  for (int round = 0; round < 2; ++round) {
    vorn::testing::LogCapture log(kTarget);
    auto store = Store::open(dir.file("docs.vorn"), testing::at_rest_key(5));
    ASSERT_TRUE(store);
    EXPECT_EQ(log.count(spdlog::level::info, executed("migration_004_populate_by_key_index", 0)), 1u);
    // The only info line is that of migration four. The first is skipped for lack of records, the
    // second and third because the old namespaces table does not exist.
    EXPECT_EQ(log.count(spdlog::level::info), 1u);
    EXPECT_EQ(log.count(spdlog::level::debug, "Skip migration"), 3u);
  }
}

TEST(DocsMigrations, PopulatedLatestTableSkipsMigrationOne) {
  OldFile old;
  old.write(false, false);
  {
    auto db = vorn::db::Database::create(old.path.string());
    ASSERT_TRUE(db);
    auto txn = (*db)->begin_write();
    ASSERT_TRUE(txn);
    {
      auto latest = vorn::open_table<LatestKey, LatestValue>(**txn, kLatestTable);
      ASSERT_TRUE(latest);
      // This row matches no record: author b's entry is x at 2, not q at 1. Its presence alone
      // must make the migration skip.
      ASSERT_TRUE(latest->insert({old.ns.id().as_bytes(), old.b.id().as_bytes()}, {1, bytes("q")}));
    }
    ASSERT_TRUE((*txn)->commit());
  }
  vorn::testing::LogCapture log(kTarget);
  auto store = Store::open(old.path, testing::at_rest_key(5));
  ASSERT_TRUE(store);
  EXPECT_EQ(log.count(spdlog::level::debug, "Skip migration migration_001_populate_latest_table: Not needed"), 1u);
  auto t = (*store)->tables();
  ASSERT_TRUE(t);
  // A rebuild from the records would have given 2 rows, one for each author.
  EXPECT_EQ((*t)->latest_by_author.len(), 1u);  // other pairs stay missing
}

// How many of the secrets' bytes occur anywhere in the file.
uint64_t secrets_in_file(const std::filesystem::path& path, const std::vector<NamespaceSecret>& secrets) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint64_t found = 0;
  for (const auto& secret : secrets) {
    const auto needle = secret.to_bytes().bytes();
    found += std::search(file.begin(), file.end(), needle.begin(), needle.end()) != file.end() ? 1 : 0;
  }
  return found;
}

// An old file whose "namespaces-1" holds many secrets, written over several transactions (so that earlier copies
// of its pages lie freed in the file too) beside records that stay. Once the migration is reported done, no
// secret's bytes remain anywhere in the file, while the store is open and after it is closed, and every secret
// is still there, sealed.
TEST(DocsMigrations, NoSecretOfTheDeletedTableStaysInTheFile) {
  // 400 secrets at 50 per transaction make eight commits.
  constexpr uint64_t kSecrets = 400, kPerTxn = 50;
  OldFile old;
  old.write(false, false);
  std::vector<NamespaceSecret> secrets;
  for (uint64_t i = 0; i < kSecrets; ++i) {
    std::array<uint8_t, 32> seed;
    // Takes bits 29 to 36 of a mix of both indexes. The unsigned products wrap around on overflow,
    // which is well defined, so every run produces the same seeds.
    for (uint64_t j = 0; j < seed.size(); ++j) seed[j] = static_cast<uint8_t>((i * 0x9E3779B97F4A7C15ull + j * 0xBF58476D1CE4E5B9ull) >> 29);
    secrets.push_back(NamespaceSecret::from_bytes(seed));
  }
  {
    auto db = vorn::db::Database::create(old.path.string());
    ASSERT_TRUE(db);
    for (uint64_t first = 0; first < kSecrets; first += kPerTxn) {
      auto txn = (*db)->begin_write();
      ASSERT_TRUE(txn);
      {
        auto v1 = vorn::open_table<Id32, Id32>(**txn, kNamespacesV1Table);
        ASSERT_TRUE(v1);
        for (uint64_t i = first; i < first + kPerTxn; ++i)
          ASSERT_TRUE(v1->insert(secrets[i].id().as_bytes(), secrets[i].to_bytes().bytes()));
      }
      ASSERT_TRUE((*txn)->commit());
    }
  }
  // Control for the checks below: the search must find every secret while the old table exists, or
  // a later count of 0 would prove nothing.
  ASSERT_EQ(secrets_in_file(old.path, secrets), kSecrets) << "the fixture does not hold its secrets";
  const auto count_left = [&] { return secrets_in_file(old.path, secrets); };
  vorn::testing::LogCapture log(kTarget);
  {
    auto store = Store::open(old.path, testing::at_rest_key(5));
    ASSERT_TRUE(store) << store.error().to_string();
    ASSERT_EQ(log.count(spdlog::level::info, executed("migration_003_namespaces_delete_v1", 1)), 1u);
    // Checked with the store still open, so the clearing must come from the migration's commit and
    // not from closing the file.
    EXPECT_EQ(count_left(), 0u) << "secrets of the deleted table left in the file after the migration";
    for (const auto& secret : secrets) {
      auto info = (*store)->load_replica_info(secret.id());
      ASSERT_TRUE(info);
      ASSERT_EQ(*info->capability.secret(), secret);
    }
    // The records beside the deleted table must survive the overwriting of freed pages.
    EXPECT_EQ(stored_entries(**store, old.ns.id()).size(), old.entries.size());
  }
  EXPECT_EQ(count_left(), 0u) << "secrets in the file after the store closed";
}

}  // namespace
}  // namespace pemu::docs::store::fs
