// The normal tables that the node, the document store and the blob store open: each is created through the
// typed table API with the engine's types and its stored definition is checked byte for byte; then tables
// stored under earlier type names, the document store's migration delete, and a delete followed by a reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "vorn/table.hpp"
#include "vorn/testing/txn_db.hpp"
#include "vorn/tuple.hpp"
#include "vorn/table_tree.hpp"
#include "vorn/tree_store/page_store/page_allocator.hpp"

namespace vorn {
namespace {

using testing::TxnDb;

// The blob store's own types. Their encodings belong to that store; here they keep its names and widths: a
// 32-byte hash, a variable entry state, a variable tag name and a hash with a one-byte format.
struct BlobHash : ByteArray<32> {
  static TypeName type_name() { return TypeName::create("pemu_blobs::Hash"); }
};
struct EntryState : ByteString {
  static TypeName type_name() { return TypeName::create("EntryState"); }
};
struct Tag : ByteString {
  static TypeName type_name() { return TypeName::create("Tag"); }
};
struct HashAndFormat : ByteArray<33> {
  static TypeName type_name() { return TypeName::create("pemu_blobs::HashAndFormat"); }
};

using A32 = ByteArray<32>;
using A64 = ByteArray<64>;
using RecordKey = Tuple<A32, A32, ByteString>;
using RecordValue = Tuple<U64, A64, A64, U64, A32>;
using RecordByKeyKey = Tuple<A32, ByteString, A32>;
using NamespaceValue = Tuple<U8, A32>;
using AuthorKey = Tuple<A32, A32>;
using LatestValue = Tuple<U64, ByteString>;

// One normal table of the catalogue: the stored type names with their classification bytes and widths.
struct Row {
  std::string_view db;
  std::string_view table;
  std::string_view key;
  uint8_t key_class;
  Width key_width;
  std::string_view value;
  uint8_t value_class;
  Width value_width;
};

constexpr std::string_view NODE = "state.vorn";
constexpr std::string_view DOCS = "docs.vorn";
constexpr std::string_view BLOBS = "blobs.db";
constexpr auto VAR = std::nullopt;

const Row CATALOGUE[] = {
    {NODE, "meta", "&str", 1, VAR, "&[u8]", 1, VAR},
    {NODE, "certs", "&[u8]", 1, VAR, "&[u8]", 1, VAR},
    {NODE, "revocations", "&[u8]", 1, VAR, "&[u8]", 1, VAR},
    {DOCS, "records-1", "([u8;32],[u8;32],&[u8])", 4, VAR, "(u64,[u8;64],[u8;64],u64,[u8;32])", 4, 176},
    {DOCS, "records-by-key-1", "([u8;32],&[u8],[u8;32])", 4, VAR, "()", 1, 0},
    {DOCS, "namespaces-2", "[u8;32]", 4, 32, "(u8,[u8;32])", 4, 33},
    {DOCS, "latest-by-author-1", "([u8;32],[u8;32])", 4, 64, "(u64,&[u8])", 4, VAR},
    {DOCS, "download-policy-1", "[u8;32]", 4, 32, "&[u8]", 1, VAR},
    {DOCS, "authors-1", "[u8;32]", 4, 32, "[u8;32]", 4, 32},
    {DOCS, "namespaces-1", "[u8;32]", 4, 32, "[u8;32]", 4, 32},
    {BLOBS, "blobs-0", "pemu_blobs::Hash", 2, 32, "EntryState", 2, VAR},
    {BLOBS, "tags-0", "Tag", 2, VAR, "pemu_blobs::HashAndFormat", 2, 33},
    {BLOBS, "inline-data-0", "pemu_blobs::Hash", 2, 32, "&[u8]", 1, VAR},
    {BLOBS, "inline-outboard-0", "pemu_blobs::Hash", 2, 32, "&[u8]", 1, VAR},
};

const Row& row(std::string_view table) {
  return *std::find_if(std::begin(CATALOGUE), std::end(CATALOGUE), [&](const Row& r) { return r.table == table; });
}

void put_u32(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint64_t get_u64(Bytes b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}

// Bytes 42 to the end of a stored definition, as the row describes them: widths, alignments 1, type names.
std::vector<uint8_t> definition_tail(const Row& r) {
  std::vector<uint8_t> out;
  out.push_back(r.key_width ? 1 : 0);
  put_u32(out, r.key_width.value_or(0));
  out.push_back(r.value_width ? 1 : 0);
  put_u32(out, r.value_width.value_or(0));
  put_u32(out, 1);
  put_u32(out, 1);
  put_u32(out, 1 + r.key.size());
  out.push_back(r.key_class);
  out.insert(out.end(), r.key.begin(), r.key.end());
  out.push_back(r.value_class);
  out.insert(out.end(), r.value.begin(), r.value.end());
  return out;
}

// The raw value of the table's entry in the snapshot's table tree; empty when absent.
std::vector<uint8_t> stored_definition(const ReadTransaction& txn, std::string_view table) {
  const TableTree& tt = txn.table_tree();
  auto tree = TypedBtree<Str, ByteString>::open(tt.root(), ReadHint::Committed, tt.guard(), tt.memory());
  EXPECT_TRUE(tree.has_value());
  if (!tree) return {};
  auto found = tree->get(as_byte_span(table));
  EXPECT_TRUE(found.has_value());
  if (!found || !*found) return {};
  const Bytes b = (*found)->bytes();
  return {b.begin(), b.end()};
}

// A committed table holding exactly one entry has the row's definition with a root of one entry.
void expect_definition_of_one_entry(const ReadTransaction& txn, const Row& r) {
  SCOPED_TRACE(std::string(r.db) + " " + std::string(r.table));
  const std::vector<uint8_t> def = stored_definition(txn, r.table);
  const std::vector<uint8_t> tail = definition_tail(r);
  ASSERT_EQ(def.size(), 42 + tail.size());
  EXPECT_EQ(def[0], 3);             // normal
  EXPECT_EQ(get_u64(def, 1), 1u);   // length
  EXPECT_NE(def[9], 0);             // root present
  EXPECT_EQ(get_u64(def, 34), 1u);  // the root header's entry count
  EXPECT_EQ(std::vector<uint8_t>(def.begin() + 42, def.end()), tail);
}

template <Key K, Value V>
struct Sample {
  using ValueType = V;
  std::string_view table;
  typename K::value_type key;
  typename V::value_type value;
};

template <Value T>
std::vector<uint8_t> encoded(const typename T::value_type& v) {
  auto b = try_as_bytes<T>(v);
  EXPECT_TRUE(b.has_value());
  if (!b) return {};
  const Bytes view(*b);
  return {view.begin(), view.end()};
}

// Opens every sample's table in one write transaction, in the order given, all handles alive together (as the
// stores do), puts the sample in each, closes them and commits.
template <class... K, class... V>
void write_together(db::Database& d, const Sample<K, V>&... samples) {
  auto w = d.begin_write();
  ASSERT_TRUE(w.has_value());
  {
    std::tuple<std::expected<Table<K, V>, TableError>...> handles{open_table<K, V>(**w, samples.table)...};
    std::apply(
        [&](auto&... h) {
          const auto put = [](auto& handle, const auto& sample) {
            ASSERT_TRUE(handle.has_value()) << sample.table << ": " << handle.error().to_string();
            auto r = handle->insert(sample.key, sample.value);
            ASSERT_TRUE(r.has_value()) << sample.table << ": " << r.error().to_string();
            EXPECT_FALSE(r->has_value());
          };
          (put(h, samples), ...);
        },
        handles);
  }
  auto c = (*w)->commit();
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
}

// Opens every sample's table in one read transaction, all handles alive together; each holds its one sample.
template <class... K, class... V>
void read_together(db::Database& d, const Sample<K, V>&... samples) {
  auto r = d.begin_read();
  ASSERT_TRUE(r.has_value());
  std::tuple<std::expected<ReadOnlyTable<K, V>, TableError>...> handles{open_table<K, V>(**r, samples.table)...};
  std::apply(
      [&](auto&... h) {
        const auto check = [](auto& handle, const auto& sample) {
          using S = std::remove_cvref_t<decltype(sample)>;
          ASSERT_TRUE(handle.has_value()) << sample.table << ": " << handle.error().to_string();
          EXPECT_EQ(handle->len(), 1u) << sample.table;
          auto got = handle->get(sample.key);
          ASSERT_TRUE(got && *got) << sample.table;
          ASSERT_TRUE((*got)->value().has_value()) << sample.table;
          const Bytes b = (*got)->bytes();
          EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), encoded<typename S::ValueType>(sample.value))
              << sample.table;
        };
        (check(h, samples), ...);
      },
      handles);
}

template <size_t N>
std::array<uint8_t, N> filled(uint8_t start) {
  std::array<uint8_t, N> a;
  for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(start + i);
  return a;
}

const auto NS = filled<32>(0x10);
const auto AUTHOR = filled<32>(0x40);
const auto HASH = filled<32>(0x80);
const auto SIG1 = filled<64>(0x01);
const auto SIG2 = filled<64>(0x70);
const auto HASH_FORMAT = filled<33>(0xC0);
const std::vector<uint8_t> BLOB{1, 2, 3};
const std::vector<uint8_t> KEY{'d', 'o', 'c', '/', '1'};

std::span<const uint8_t, 32> a32(const std::array<uint8_t, 32>& a) { return a; }

std::span<const uint8_t, 64> a64(const std::array<uint8_t, 64>& a) { return a; }

// Every listed table of `db` exists with its definition and one entry; `gone` lists tables deleted since.
void expect_catalogue(db::Database& d, std::string_view db, std::vector<std::string_view> gone = {}) {
  auto r = d.begin_read();
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> want;
  for (const Row& entry : CATALOGUE)
    if (entry.db == db && std::find(gone.begin(), gone.end(), entry.table) == gone.end())
      want.emplace_back(entry.table);
  std::sort(want.begin(), want.end());
  auto names = (*r)->list_tables();
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, want);
  for (const std::string& t : want) expect_definition_of_one_entry(**r, row(t));
}

TEST(TableCatalogue, NodeStateTables) {
  TxnDb t;
  t.open();
  write_together(t.db(), Sample<Str, ByteString>{"meta", "node-id", BLOB});
  write_together(t.db(), Sample<ByteString, ByteString>{"certs", KEY, BLOB},
                 Sample<ByteString, ByteString>{"revocations", KEY, BLOB});
  read_together(t.db(), Sample<Str, ByteString>{"meta", "node-id", BLOB},
                Sample<ByteString, ByteString>{"certs", KEY, BLOB},
                Sample<ByteString, ByteString>{"revocations", KEY, BLOB});
  expect_catalogue(t.db(), NODE);
}

TEST(TableCatalogue, ATableCreatedEmptyIsStoredWithoutARoot) {
  TxnDb t;
  t.open();
  {
    auto r = t.db().begin_read();
    ASSERT_TRUE(r.has_value());
    auto never = open_table<Str, ByteString>(**r, "meta");
    ASSERT_FALSE(never.has_value());
    EXPECT_EQ(never.error().kind(), TableErrorKind::TableDoesNotExist);
    EXPECT_EQ(never.error().table(), "meta");
  }
  {
    auto w = t.db().begin_write();
    ASSERT_TRUE(w.has_value());
    {
      auto meta = open_table<Str, ByteString>(**w, "meta");
      ASSERT_TRUE(meta.has_value());
      EXPECT_EQ(meta->len(), 0u);
    }
    ASSERT_TRUE((*w)->commit().has_value());
  }
  auto r = t.db().begin_read();
  ASSERT_TRUE(r.has_value());
  auto meta = open_table<Str, ByteString>(**r, "meta");
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
  EXPECT_EQ(meta->len(), 0u);
  const std::vector<uint8_t> def = stored_definition(**r, "meta");
  std::vector<uint8_t> want(42, 0);
  want[0] = 3;
  const std::vector<uint8_t> tail = definition_tail(row("meta"));
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(def, want);
}

TEST(TableCatalogue, DocumentStoreTablesAndTheMigrationThatDeletesTheEarlierOne) {
  TxnDb t;
  t.open();
  // A database of the earlier revision holds only "namespaces-1".
  const Sample<A32, A32> earlier{"namespaces-1", a32(NS), a32(AUTHOR)};
  write_together(t.db(), earlier);
  read_together(t.db(), earlier);
  expect_catalogue(t.db(), DOCS,
                   {"records-1", "records-by-key-1", "namespaces-2", "latest-by-author-1", "download-policy-1",
                    "authors-1"});

  // The migration opens it for writing, carries its entries over and deletes it.
  {
    auto w = t.db().begin_write();
    ASSERT_TRUE(w.has_value());
    {
      auto old = open_table<A32, A32>(**w, "namespaces-1");
      ASSERT_TRUE(old.has_value()) << old.error().to_string();
      auto got = old->get(a32(NS));
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(encoded<A32>(*(*got)->value()), encoded<A32>(a32(AUTHOR)));
    }
    EXPECT_EQ((*w)->delete_table("namespaces-1"), true);
    EXPECT_EQ((*w)->delete_table("namespaces-1"), false);
    ASSERT_TRUE((*w)->commit().has_value());
  }

  const Sample<RecordKey, RecordValue> records{
      "records-1", {a32(NS), a32(AUTHOR), KEY}, {7, a64(SIG1), a64(SIG2), 3, a32(HASH)}};
  const Sample<RecordByKeyKey, Unit> by_key{"records-by-key-1", {a32(NS), KEY, a32(AUTHOR)}, {}};
  const Sample<A32, NamespaceValue> namespaces{"namespaces-2", a32(NS), {1, a32(HASH)}};
  const Sample<AuthorKey, LatestValue> latest{"latest-by-author-1", {a32(NS), a32(AUTHOR)}, {9, KEY}};
  const Sample<A32, ByteString> policy{"download-policy-1", a32(NS), BLOB};
  const Sample<A32, A32> authors{"authors-1", a32(AUTHOR), a32(AUTHOR)};
  write_together(t.db(), records, by_key, namespaces, latest, policy, authors);
  read_together(t.db(), records, by_key, namespaces, latest, policy, authors);
  expect_catalogue(t.db(), DOCS, {"namespaces-1"});
}

TEST(TableCatalogue, BlobStoreTables) {
  TxnDb t;
  t.open();
  const Sample<BlobHash, EntryState> blobs{"blobs-0", a32(HASH), BLOB};
  const Sample<Tag, HashAndFormat> tags{"tags-0", KEY, HASH_FORMAT};
  const Sample<BlobHash, ByteString> data{"inline-data-0", a32(HASH), BLOB};
  const Sample<BlobHash, ByteString> outboard{"inline-outboard-0", a32(HASH), KEY};
  write_together(t.db(), blobs, tags, data, outboard);
  read_together(t.db(), blobs, tags, data, outboard);
  expect_catalogue(t.db(), BLOBS);
}

// A type as an earlier revision named it: the same encoding under another classification.
template <Value Current, TypeClassification C>
struct EarlierNamed : Current {
  static TypeName type_name() { return TypeName{C, Current::type_name().name, std::nullopt}; }
};

// The classification bytes of the stored key and value type names.
std::pair<uint8_t, uint8_t> stored_classes(const ReadTransaction& txn, std::string_view table) {
  const std::vector<uint8_t> def = stored_definition(txn, table);
  EXPECT_GE(def.size(), 66u);
  if (def.size() < 66) return {0, 0};
  const size_t n = def[60] | size_t{def[61]} << 8 | size_t{def[62]} << 16 | size_t{def[63]} << 24;
  EXPECT_LT(64 + n, def.size());
  if (64 + n >= def.size()) return {0, 0};
  return {def[64], def[64 + n]};
}

// Creates the table under the earlier names, then opens it for reading and for writing with the current types.
template <Key OldK, Value OldV, Key K, Value V>
void expect_earlier_names_open(const Sample<K, V>& s, std::pair<uint8_t, uint8_t> earlier_classes) {
  SCOPED_TRACE(std::string(s.table));
  TxnDb t;
  t.open();
  write_together(t.db(), Sample<OldK, OldV>{s.table, s.key, s.value});
  {
    auto r = t.db().begin_read();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(stored_classes(**r, s.table), earlier_classes);
  }
  read_together(t.db(), s);
  {
    auto w = t.db().begin_write();
    ASSERT_TRUE(w.has_value());
    {
      auto table = open_table<K, V>(**w, s.table);
      ASSERT_TRUE(table.has_value()) << table.error().to_string();
      auto old = table->insert(s.key, s.value);
      ASSERT_TRUE(old && *old);
      EXPECT_EQ(table->len(), 1u);
    }
    ASSERT_TRUE((*w)->commit().has_value());
  }
  read_together(t.db(), s);
  // Commit rewrites the root only: the stored names stay as they were.
  auto r = t.db().begin_read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(stored_classes(**r, s.table), earlier_classes);
}

TEST(TableCatalogue, DocumentTablesStoredUnderEarlierTypeNamesStillOpen) {
  using TC = TypeClassification;
  expect_earlier_names_open<EarlierNamed<A32, TC::Internal>, NamespaceValue>(
      Sample<A32, NamespaceValue>{"namespaces-2", a32(NS), {1, a32(HASH)}}, {1, 4});
  expect_earlier_names_open<EarlierNamed<RecordKey, TC::Internal2>, EarlierNamed<RecordValue, TC::Internal>>(
      Sample<RecordKey, RecordValue>{
          "records-1", {a32(NS), a32(AUTHOR), KEY}, {7, a64(SIG1), a64(SIG2), 3, a32(HASH)}},
      {3, 1});
  expect_earlier_names_open<EarlierNamed<A32, TC::Internal>, EarlierNamed<A32, TC::Internal>>(
      Sample<A32, A32>{"authors-1", a32(AUTHOR), a32(AUTHOR)}, {1, 1});
  expect_earlier_names_open<EarlierNamed<AuthorKey, TC::Internal>, EarlierNamed<LatestValue, TC::Internal2>>(
      Sample<AuthorKey, LatestValue>{"latest-by-author-1", {a32(NS), a32(AUTHOR)}, {9, KEY}}, {1, 3});
  expect_earlier_names_open<EarlierNamed<RecordByKeyKey, TC::Internal2>, Unit>(
      Sample<RecordByKeyKey, Unit>{"records-by-key-1", {a32(NS), KEY, a32(AUTHOR)}, {}}, {3, 1});
}

// Only the one earlier classification of each type is accepted; the error names what is stored.
template <Key OldK, Key K>
void expect_refused(TypeClassification stored) {
  TxnDb t;
  t.open();
  write_together(t.db(), Sample<OldK, ByteString>{"t", typename K::value_type(a32(NS)), BLOB});
  auto r = t.db().begin_read();
  ASSERT_TRUE(r.has_value());
  auto table = open_table<K, ByteString>(**r, "t");
  ASSERT_FALSE(table.has_value());
  EXPECT_EQ(table.error().kind(), TableErrorKind::TableTypeMismatch);
  EXPECT_EQ(table.error().table(), "t");
  EXPECT_EQ(table.error().key().classification, stored);
  EXPECT_EQ(table.error().key().name, K::type_name().name);
  EXPECT_EQ(table.error().value(), ByteString::type_name());

  // On the write side too; the refused open leaves nothing open, so the stored types still open and commit.
  auto w = t.db().begin_write();
  ASSERT_TRUE(w.has_value());
  {
    auto refused = open_table<K, ByteString>(**w, "t");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), TableErrorKind::TableTypeMismatch);
    auto stored_types = open_table<OldK, ByteString>(**w, "t");
    ASSERT_TRUE(stored_types.has_value()) << stored_types.error().to_string();
  }
  EXPECT_TRUE((*w)->commit().has_value());
}

TEST(TableCatalogue, OtherClassificationsOfTheSameNameAreRefused) {
  using TC = TypeClassification;
  expect_refused<EarlierNamed<A32, TC::UserDefined>, A32>(TC::UserDefined);
  expect_refused<EarlierNamed<A32, TC::Internal2>, A32>(TC::Internal2);
  expect_refused<EarlierNamed<BlobHash, TC::Internal>, BlobHash>(TC::Internal);
}

TEST(TableCatalogue, ADeletedTableReopenedInTheSameTransactionStartsEmpty) {
  TxnDb t;
  t.open();
  const Sample<A32, ByteString> policy{"download-policy-1", a32(NS), BLOB};
  write_together(t.db(), policy);
  auto w = t.db().begin_write();
  ASSERT_TRUE(w.has_value());
  {
    auto table = open_table<A32, ByteString>(**w, policy.table);
    ASSERT_TRUE(table.has_value());
    ASSERT_TRUE(table->insert(a32(AUTHOR), KEY).has_value());
  }
  {
    // A handle closed earlier in the transaction left its entries for the next open.
    auto again = open_table<A32, ByteString>(**w, policy.table);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->len(), 2u);
  }
  EXPECT_EQ((*w)->delete_table(policy.table), true);
  {
    auto fresh = open_table<A32, ByteString>(**w, policy.table);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
    EXPECT_EQ(fresh->len(), 0u);
    EXPECT_EQ(fresh->is_empty(), true);
    auto it = fresh->iter();
    ASSERT_TRUE(it.has_value());
    auto first = it->next();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->has_value());
    auto gone = fresh->get(a32(NS));
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(gone->has_value());
    ASSERT_TRUE(fresh->insert(a32(HASH), BLOB).has_value());
  }
  ASSERT_TRUE((*w)->commit().has_value());
  read_together(t.db(), Sample<A32, ByteString>{policy.table, a32(HASH), BLOB});
  auto r = t.db().begin_read();
  ASSERT_TRUE(r.has_value());
  expect_definition_of_one_entry(**r, row(policy.table));
}

}  // namespace
}  // namespace vorn
