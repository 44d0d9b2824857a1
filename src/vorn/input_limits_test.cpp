// What a table accepts from its caller: names and &str keys and values that are valid UTF-8, and keys and values
// that fit one node of the file's regions; a refusal changes nothing and names the limit it hit.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "vorn/db.hpp"
#include "vorn/multimap_table.hpp"
#include "vorn/table.hpp"
#include "vorn/tree_store/page_store/in_memory_backend.hpp"
#include "vorn/table_tree.hpp"
#include "vorn/tree_store/page_store/page_allocator.hpp"

namespace vorn {
namespace {

using U64 = Integer<uint64_t>;

// The database tests here run on an in-memory backend and share one pattern: make refused calls
// inside a write transaction, check that it is not poisoned, commit it, then read back. A refusal
// that left something behind would show in the table names or row counts. Table handles opened for
// writing live in inner scopes that end before the commit. Without a region size the builder keeps
// its own choice, and a failed open records a test failure and returns null. The test of the limit
// texts needs no database, as it builds its errors directly.
std::unique_ptr<db::Database> open_in_memory(uint64_t page_size, std::optional<uint64_t> region_size) {
  auto builder = db::Database::builder();
  builder.set_page_size(page_size).set_cache_size(uint64_t{1} << 22);
  if (region_size) builder.set_region_size(*region_size);
  auto d = builder.open(std::make_unique<tree_store::page_store::InMemoryBackend>());
  EXPECT_TRUE(d.has_value());
  return d ? std::move(*d) : nullptr;
}

// Reads through a transaction of its own, so the tests call it after their commit. They compare
// the whole list, so an extra name or a different order fails too.
std::vector<std::string> names(db::Database& d) {
  auto r = d.begin_read();
  EXPECT_TRUE(r.has_value());
  auto listed = (*r)->list_tables();
  EXPECT_TRUE(listed.has_value()) << listed.error().to_string();
  return listed ? *listed : std::vector<std::string>{};
}

TEST(InputLimits, TableNamesThatAreNotUtf8AreRefused) {
  auto d = open_in_memory(4096, std::nullopt);
  auto w = d->begin_write();
  ASSERT_TRUE(w.has_value());
  // No storage failed: the refusal is a table error of its own, naming the name with its bytes escaped.
  const std::pair<std::string, std::string> cases[] = {
      {"t\xff", "Table name 't\\xff' is not valid UTF-8"},
      {"\xc3", "Table name '\\xc3' is not valid UTF-8"},
      {"a\xed\xa0\x80", "Table name 'a\\xed\\xa0\\x80' is not valid UTF-8"},
  };
  // The three names break UTF-8 in different ways: 0xff can never occur in it, 0xc3 is a lead byte
  // with nothing after it, and ed a0 80 encodes a surrogate, which UTF-8 forbids. In the expected
  // texts the plain letters stay readable and each other byte is escaped singly.
  for (const auto& [bad, text] : cases) {
    auto t = open_table<U64, U64>(**w, bad);
    ASSERT_FALSE(t.has_value());
    ASSERT_EQ(t.error().kind(), TableError::InvalidTableName);
    EXPECT_EQ(t.error().storage(), nullptr);
    // The error keeps the raw bytes of the name; the escaping belongs to its text.
    EXPECT_EQ(t.error().table(), bad);
    EXPECT_EQ(t.error().to_string(), text);
    auto m = open_multimap_table<U64, U64>(**w, bad);
    ASSERT_FALSE(m.has_value());
    ASSERT_EQ(m.error().kind(), TableError::InvalidTableName);
    EXPECT_EQ(m.error().to_string(), text);
  }
  EXPECT_FALSE((*w)->is_poisoned());
  {
    // 0xc3 is accepted here because 0xa9 completes it, so the rule is about valid sequences and
    // not about plain ASCII.
    auto t = open_table<U64, U64>(**w, "caf\xc3\xa9");
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(t->insert(1, 1).has_value());
  }
  ASSERT_TRUE((*w)->commit().has_value());
  EXPECT_EQ(names(*d), std::vector<std::string>{"caf\xc3\xa9"});
}

TEST(InputLimits, StrKeysAndValuesThatAreNotUtf8AreRefused) {
  auto d = open_in_memory(4096, std::nullopt);
  auto w = d->begin_write();
  ASSERT_TRUE(w.has_value());
  // 0xe2 announces a three-byte sequence but only one continuation byte follows. The key inserted
  // below, e2 82 ac, is the same start completed.
  const std::string bad = "ab\xe2\x82";
  {
    auto keys = open_table<Str, U64>(**w, "keys");
    ASSERT_TRUE(keys.has_value());
    ASSERT_TRUE(keys->insert("\xe2\x82\xac", 1).has_value());
    auto refused = keys->insert(bad, 2);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), StorageError::Backend);
    EXPECT_EQ(refused.error().to_string(), "Storage backend error: &str value is not valid UTF-8");
    // Looking up a malformed key is an error in itself, not a lookup that finds nothing.
    EXPECT_FALSE(keys->get(bad).has_value());
    EXPECT_EQ(keys->len(), 1u);

    auto values = open_table<U64, Str>(**w, "values");
    ASSERT_TRUE(values.has_value());
    EXPECT_FALSE(values->insert(1, bad).has_value());
    EXPECT_EQ(values->len(), 0u);

    auto sets = open_multimap_table<Str, Str>(**w, "sets");
    ASSERT_TRUE(sets.has_value());
    // The malformed string is tried as the key and then as the value, since either one alone must
    // be enough for a refusal.
    EXPECT_FALSE(sets->insert(bad, "v").has_value());
    EXPECT_FALSE(sets->insert("k", bad).has_value());
    EXPECT_EQ(sets->len(), 0u);
  }
  EXPECT_FALSE((*w)->is_poisoned());
  ASSERT_TRUE((*w)->commit().has_value());
  // "values" is listed although its only insert was refused: opening it in the write transaction
  // was enough to create it. The multimap "sets" does not appear in this list.
  EXPECT_EQ(names(*d), (std::vector<std::string>{"keys", "values"}));
  auto r = d->begin_read();
  auto keys = open_table<Str, U64>(**r, "keys");
  ASSERT_TRUE(keys.has_value());
  auto it = keys->iter();
  ASSERT_TRUE(it.has_value());
  auto first = it->next();
  // The outer test says the read succeeded, the inner one that there is an entry.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(*(*first)->first.value(), "\xe2\x82\xac");
}

TEST(InputLimits, SizeLimitTextsNameTheLimit) {
  struct Case {
    uint64_t limit;
    const char* text;
  };
  // A limit is printed in the largest unit that gives a short exact number: 0xF0000000 is 3840
  // MiB, hence 3.75GiB, while 512 MiB stays in MiB. 0xFFFFFFFF is one byte short of 4 GiB, so it
  // is written out in bytes.
  for (const Case& c : {Case{3ull << 30, "3GiB"}, Case{0xF0000000ull, "3.75GiB"}, Case{1536ull << 20, "1.5GiB"},
                        Case{512ull << 20, "512MiB"}, Case{64ull << 10, "64KiB"},
                        Case{0xFFFFFFFFull, "4294967295 bytes"}}) {
    const StorageError e = StorageError::value_too_large(7, c.limit);
    EXPECT_EQ(e.to_string(), std::string("The value (length=7) being inserted exceeds the maximum of ") + c.text);
    EXPECT_EQ(e.size(), 7u);
    EXPECT_EQ(e.limit(), c.limit);
  }
  // Without an explicit limit the error reports 3 GiB.
  EXPECT_EQ(StorageError::value_too_large(7).limit(), 3ull << 30);
}

// A value no node of the file can hold is refused before a page is touched, with the limit that applies.
TEST(InputLimits, AValueLargerThanOneRegionIsRefusedWithTheRegionsLimit) {
  struct Case {
    const char* what;
    uint64_t page_size;
    std::optional<uint64_t> region_size;
    uint64_t too_large;  // value bytes
    uint64_t fits;       // value bytes
    const char* limit;
  };
  // In the first two rows the expected limit equals the region size that is set. The third sets
  // none, and 512-byte pages then bring the limit to 512MiB, well under the 3 GiB default.
  const Case cases[] = {
      {"1 MiB regions", 4096, uint64_t{1} << 20, uint64_t{2} << 20, uint64_t{512} << 10, "1MiB"},
      {"64 KiB regions of 512-byte pages", 512, uint64_t{64} << 10, uint64_t{65} << 10, uint64_t{16} << 10, "64KiB"},
      {"512-byte pages", 512, std::nullopt, uint64_t{520} << 20, uint64_t{1} << 20, "512MiB"},
  };
  for (const Case& c : cases) {
    auto d = open_in_memory(c.page_size, c.region_size);
    ASSERT_TRUE(d) << c.what;
    auto w = d->begin_write();
    ASSERT_TRUE(w.has_value()) << c.what;
    {
      auto t = open_table<U64, ByteString>(**w, "t");
      ASSERT_TRUE(t.has_value()) << c.what;
      std::vector<uint8_t> huge(c.too_large, 1);
      auto refused = t->insert(1, huge);
      ASSERT_FALSE(refused.has_value()) << c.what;
      EXPECT_EQ(refused.error().kind(), StorageError::ValueTooLarge) << c.what;
      // The reported length includes the 8-byte key: a 2 MiB value gives 2097152 + 8 = 2097160.
      EXPECT_EQ(refused.error().to_string(),
                "The value (length=" + std::to_string(c.too_large + 8) + ") being inserted exceeds the maximum of " +
                    c.limit)
          << c.what;
      // clear alone would keep the capacity; shrink_to_fit asks for the memory back, up to 520
      // MiB, before the test goes on.
      huge.clear();
      huge.shrink_to_fit();
      EXPECT_EQ(t->len(), 0u) << c.what;
      // The same table must still take a value that fits after the refusal.
      ASSERT_TRUE(t->insert(2, std::vector<uint8_t>(c.fits, 2)).has_value()) << c.what;

      // A multimap set copies its first value before it chooses where to keep it: small cases only.
      if (c.too_large <= (uint64_t{8} << 20)) {
        // The 2 MiB and 65 KiB rows get here, the 520 MiB row does not.
        auto m = open_multimap_table<U64, ByteString>(**w, "m");
        ASSERT_TRUE(m.has_value()) << c.what;
        auto set_refused = m->insert(1, std::vector<uint8_t>(c.too_large, 3));
        ASSERT_FALSE(set_refused.has_value()) << c.what;
        EXPECT_EQ(set_refused.error().kind(), StorageError::ValueTooLarge) << c.what;
        EXPECT_EQ(m->len(), 0u) << c.what;
      }
    }
    EXPECT_FALSE((*w)->is_poisoned()) << c.what;
    ASSERT_TRUE((*w)->commit().has_value()) << c.what;
    auto r = d->begin_read();
    auto t = open_table<U64, ByteString>(**r, "t");
    ASSERT_TRUE(t.has_value()) << c.what;
    // The single row is key 2; the refused key 1 left nothing in the committed table.
    EXPECT_EQ(t->len(), 1u) << c.what;
    EXPECT_EQ((*t->get(2))->bytes().size(), c.fits) << c.what;
  }
}

}  // namespace
}  // namespace vorn
