// Dropping a table and removing a multimap key with its whole set free pages found by walking the tree. The walk
// checks every committed page it reads from the file against the checksum its parent (or the root record) records:
// a damaged page fails the operation before anything is removed or freed, so that a branch whose child number a
// damaged byte redirects into another table never hands that table's live page to the next allocation. After the
// failed transaction, later writes and a reopen, the other table is whole and the damage is still found. On the
// undamaged file the same operations succeed and their pages are reused by later writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/endian.hpp"
#include "vorn/db.hpp"
#include "vorn/db_internals.hpp"
#include "vorn/multimap_table.hpp"
#include "vorn/table.hpp"
#include "vorn/table_tree.hpp"
#include "vorn/testing/fault_backend.hpp"
#include "vorn/testing/marked_values.hpp"
#include "vorn/testing/page_size.hpp"
#include "vorn/tree_store/btree_entries.hpp"
#include "vorn/tree_store/btree_multimap.hpp"

namespace vorn {
namespace {

using testing::P64;
using testing::BranchInImage;
using testing::CrashBackend;
using testing::SharedCrashDisk;
using testing::branches_over;
using testing::le_bytes;
using testing::offset_of;
using testing::small_file_options;
using testing::value_of;
using U64 = Integer<uint64_t>;

// "t", the table that is dropped: FREE_ROWS rows from T_BASE, leaves under one root branch.
constexpr uint64_t T_BASE = 1'000'000;
constexpr uint64_t FREE_ROWS = 3000;
constexpr uint64_t T_PROBE = T_BASE + 1234;

// "keep", the table that must survive whatever happens to the others: the same shape, keys from FREE_KEEP_BASE.
constexpr uint64_t FREE_KEEP_BASE = 2'000'000;

// "m", a multimap: key FREE_MM_KEY holds a set of FREE_MM_VALUES values (FREE_MM_BASE + 2i), a subtree of leaves under a root
// branch; a few more keys hold small inline sets.
constexpr uint64_t FREE_MM_KEY = 7;
constexpr uint64_t FREE_MM_BASE = 0xC0FFEE0000000000ull;
constexpr uint64_t FREE_MM_VALUES = 5987;
constexpr uint64_t FREE_MM_PROBE = FREE_MM_BASE + 2 * 2001;

// Rows written by each of the later transactions into "filler", with values unlike the marked ones.
constexpr uint64_t FILLER_TXNS = 3;
constexpr uint64_t FILLER_ROWS = 2500;

const std::vector<uint8_t>& free_walk_image() {
  static const std::vector<uint8_t> image = [] {
    auto disk = std::make_shared<CrashBackend>();
    {
      auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), small_file_options());
      EXPECT_TRUE(d.has_value());
      auto w = (*d)->begin_write();
      EXPECT_TRUE(w.has_value());
      {
        auto t = open_table<U64, ByteString>(**w, "t");
        EXPECT_TRUE(t.has_value());
        for (uint64_t i = 0; i < FREE_ROWS; ++i) EXPECT_TRUE(t->insert(T_BASE + i, Bytes(value_of(T_BASE + i))).has_value());
        auto keep = open_table<U64, ByteString>(**w, "keep");
        EXPECT_TRUE(keep.has_value());
        for (uint64_t i = 0; i < FREE_ROWS; ++i)
          EXPECT_TRUE(keep->insert(FREE_KEEP_BASE + i, Bytes(value_of(FREE_KEEP_BASE + i))).has_value());
        auto m = open_multimap_table<U64, U64>(**w, "m");
        EXPECT_TRUE(m.has_value());
        for (uint64_t i = 0; i < FREE_MM_VALUES; ++i) EXPECT_TRUE(m->insert(FREE_MM_KEY, FREE_MM_BASE + 2 * i).has_value());
        for (uint64_t k = 100; k < 110; ++k) EXPECT_TRUE(m->insert(k, k * 3).has_value());
      }
      EXPECT_TRUE((*w)->commit().has_value());
    }
    return disk->durable_image();
  }();
  return image;
}

// The branch page (fixed 8-byte keys) whose keys all lie in [lo, hi], ascending, with the most keys: the root
// branch of the tree over those keys. Layout: 8-byte header, a 16-byte checksum per child, an 8-byte page number
// per child, then the keys.
uint64_t branch_over(uint64_t lo, uint64_t hi) {
  std::optional<BranchInImage> best;
  for (const BranchInImage& b : branches_over(free_walk_image(), P64, lo, hi))
    if (!best || b.keys > best->keys) best = b;
  EXPECT_TRUE(best.has_value()) << "no branch over [" << lo << ", " << hi << "]";
  return best ? best->page : 0;
}

uint64_t child_count(uint64_t branch_page) {
  return base::endian::load_le<uint16_t>(free_walk_image().data() + branch_page * P64 + 2) + 1;
}

// File offset of the page number of child `i` of a branch page.
uint64_t child_number_at(uint64_t branch_page, uint64_t i) {
  const uint64_t k = child_count(branch_page) - 1;
  return branch_page * P64 + 24 + 16 * k + 8 * i;
}

// The stored page number of a leaf of "keep": what a damaged pointer is made to name.
std::vector<uint8_t> keep_leaf_number() {
  const uint64_t at = child_number_at(branch_over(FREE_KEEP_BASE, FREE_KEEP_BASE + FREE_ROWS), 1);
  return std::vector<uint8_t>(free_walk_image().begin() + at, free_walk_image().begin() + at + 8);
}

// File offset of the subtree record's root page number in the outer leaf of "m": the record is the type byte 3,
// then root page (8 bytes), checksum (16) and length (8).
uint64_t subtree_record_root_at() {
  const std::vector<uint8_t>& image = free_walk_image();
  const std::vector<uint8_t> length = le_bytes(FREE_MM_VALUES);
  std::optional<uint64_t> found;
  for (uint64_t at = 0; at + 33 <= image.size(); ++at) {
    if (image[at] != 3 || !std::equal(length.begin(), length.end(), image.begin() + at + 25)) continue;
    EXPECT_FALSE(found.has_value()) << "subtree record not unique";
    found = at + 1;
  }
  EXPECT_TRUE(found.has_value()) << "no subtree record";
  return found.value_or(0);
}

// --- damage --------------------------------------------------------------------------------------------------

enum class FreeWalkDamage { None, TableLeaf, TableBranch, SubtreeLeaf, SubtreeBranch, OuterLeaf };

void damage(std::vector<uint8_t>& image, FreeWalkDamage d) {
  const auto redirect = [&](uint64_t at) {
    const std::vector<uint8_t> to = keep_leaf_number();
    ASSERT_FALSE(std::equal(to.begin(), to.end(), image.begin() + at)) << "already points there";
    std::copy(to.begin(), to.end(), image.begin() + at);
  };
  switch (d) {
    case FreeWalkDamage::None: return;
    case FreeWalkDamage::TableLeaf: image[offset_of(image, value_of(T_PROBE)) + 20] ^= 0x01; return;
    case FreeWalkDamage::TableBranch: {
      // A middle child of t's root branch now names a leaf of "keep".
      const uint64_t branch = branch_over(T_BASE, T_BASE + FREE_ROWS);
      return redirect(child_number_at(branch, child_count(branch) / 2));
    }
    case FreeWalkDamage::SubtreeLeaf: image[offset_of(image, le_bytes(FREE_MM_PROBE))] ^= 0x01; return;
    case FreeWalkDamage::SubtreeBranch: {
      const uint64_t branch = branch_over(FREE_MM_BASE, FREE_MM_BASE + 2 * FREE_MM_VALUES);
      return redirect(child_number_at(branch, child_count(branch) / 2));
    }
    case FreeWalkDamage::OuterLeaf: return redirect(subtree_record_root_at());
  }
}

// --- what the database holds ---------------------------------------------------------------------------------

// Every page of a table (a multimap's subtrees included), as stored page numbers; empty when it does not exist.
std::set<uint64_t> pages_of(db::Database& d, const char* name, TableKind kind) {
  const auto& mem = db::DatabaseInternals::memory(d);
  auto tree = TableTree::open(mem->get_data_root(), ReadHint::MaybeDirty, nullptr, mem);
  EXPECT_TRUE(tree.has_value());
  std::set<uint64_t> out;
  if (!tree) return out;
  auto def = tree->get_table_untyped(name, kind);
  EXPECT_TRUE(def.has_value());
  if (!def || !*def) return out;
  const auto note = [&](tree_store::PagePath p) -> std::expected<void, StorageError> {
    out.insert(p.back().to_u64());
    return {};
  };
  const auto& t = **def;
  auto walked = kind == TableKind::Multimap
                    ? tree_store::UntypedMultiBtree(t.root(), t.key_width(), t.value_width(), mem, ReadHint::MaybeDirty)
                          .visit_all_pages(note)
                    : tree_store::UntypedBtree(t.root(), t.key_width(), t.value_width(), mem, ReadHint::MaybeDirty)
                          .visit_all_pages(note);
  EXPECT_TRUE(walked.has_value()) << walked.error().to_string();
  return out;
}

// Every row of a plain table from KEY_BASE, read in key order and compared; the first error of the reads.
std::expected<void, StorageError> read_all_rows(db::Database& d, const char* name, uint64_t base) {
  auto r = d.begin_read();
  EXPECT_TRUE(r.has_value());
  auto t = open_table<U64, ByteString>(**r, name);
  if (!t) return std::unexpected(StorageError::corrupted(std::string(name) + " did not open: " + std::string(t.error().message())));
  auto it = t->iter();
  if (!it) return std::unexpected(it.error());
  uint64_t n = 0;
  for (;; ++n) {
    auto e = it->next();
    if (!e) return std::unexpected(e.error());
    if (!*e) break;
    auto key = (*e)->first.value();
    if (!key) return std::unexpected(key.error());
    EXPECT_EQ(*key, base + n) << name;
    const Bytes v = (*e)->second.bytes();
    EXPECT_EQ(std::vector<uint8_t>(v.begin(), v.end()), value_of(base + n)) << name << " row " << *key;
  }
  EXPECT_EQ(n, FREE_ROWS) << name;
  return {};
}

// The values of FREE_MM_KEY in "m"; `expected` of them, each where it belongs.
std::expected<void, StorageError> read_set(db::Database& d, uint64_t expected) {
  auto r = d.begin_read();
  EXPECT_TRUE(r.has_value());
  auto m = open_multimap_table<U64, U64>(**r, "m");
  if (!m) return std::unexpected(StorageError::corrupted("m did not open: " + std::string(m.error().message())));
  auto values = m->get(FREE_MM_KEY);
  if (!values) return std::unexpected(values.error());
  uint64_t n = 0;
  for (;; ++n) {
    auto v = values->next();
    if (!v) return std::unexpected(v.error());
    if (!*v) break;
    auto value = (**v).value();
    if (!value) return std::unexpected(value.error());
    EXPECT_EQ(*value, FREE_MM_BASE + 2 * n);
  }
  EXPECT_EQ(n, expected);
  return {};
}

// Transactions that allocate about as many pages as the tables hold: pages handed back by a drop are taken again.
void write_filler(db::Database& d) {
  for (uint64_t txn = 0; txn < FILLER_TXNS; ++txn) {
    auto w = d.begin_write();
    ASSERT_TRUE(w.has_value());
    {
      auto f = open_table<U64, ByteString>(**w, "filler");
      ASSERT_TRUE(f.has_value());
      const std::vector<uint8_t> value(40, static_cast<uint8_t>(0x5A + txn));
      for (uint64_t i = 0; i < FILLER_ROWS; ++i)
        ASSERT_TRUE(f->insert(txn * FILLER_ROWS + i, Bytes(value)).has_value());
    }
    ASSERT_TRUE((*w)->commit().has_value());
  }
}

// --- the operations ------------------------------------------------------------------------------------------

std::expected<void, StorageError> storage(const std::expected<bool, TableError>& r, bool want) {
  if (!r) {
    if (const StorageError* s = r.error().storage()) return std::unexpected(*s);
    return std::unexpected(StorageError::corrupted("table error: " + std::string(r.error().message())));
  }
  if (*r != want) return std::unexpected(StorageError::corrupted("the drop did not find its table"));
  return {};
}

std::expected<void, StorageError> drop_table(WriteTransaction& w) { return storage(w.delete_table("t"), true); }

std::expected<void, StorageError> drop_multimap(WriteTransaction& w) {
  return storage(w.delete_multimap_table("m"), true);
}

// The same drops of a table this transaction changed first: the new last leaf and the root above it are pages of
// the transaction (not checked), the other pages are still the committed ones.
std::expected<void, StorageError> change_then_drop_table(WriteTransaction& w) {
  {
    auto t = open_table<U64, ByteString>(w, "t");
    if (!t) return std::unexpected(StorageError::corrupted("t did not open: " + std::string(t.error().message())));
    if (auto r = t->insert(T_BASE + FREE_ROWS, Bytes(value_of(T_BASE + FREE_ROWS))); !r) return std::unexpected(r.error());
  }
  return drop_table(w);
}

std::expected<void, StorageError> change_then_drop_multimap(WriteTransaction& w) {
  {
    auto m = open_multimap_table<U64, U64>(w, "m");
    if (!m) return std::unexpected(StorageError::corrupted("m did not open: " + std::string(m.error().message())));
    if (auto r = m->insert(FREE_MM_KEY, FREE_MM_BASE + 2 * FREE_MM_VALUES); !r) return std::unexpected(r.error());
  }
  return drop_multimap(w);
}

std::expected<void, StorageError> remove_whole_set(WriteTransaction& w) {
  auto m = open_multimap_table<U64, U64>(w, "m");
  if (!m) return std::unexpected(StorageError::corrupted("m did not open: " + std::string(m.error().message())));
  auto removed = m->remove_all(FREE_MM_KEY);
  if (!removed) return std::unexpected(removed.error());
  if (removed->len() != FREE_MM_VALUES) return std::unexpected(StorageError::corrupted("remove_all lost values"));
  return {};
}

enum class FreeWalkOp { DropTable, DropMultimap, ChangeThenDropTable, ChangeThenDropMultimap, RemoveAll };

bool drops_t(FreeWalkOp op) { return op == FreeWalkOp::DropTable || op == FreeWalkOp::ChangeThenDropTable; }

struct FreeWalkCase {
  const char* name;
  FreeWalkOp op;
  FreeWalkDamage damage;
};

void PrintTo(const FreeWalkCase& c, std::ostream* os) { *os << c.name; }

const FreeWalkCase FREE_WALK_CASES[] = {
    {"DropTableWithDamagedLeaf", FreeWalkOp::DropTable, FreeWalkDamage::TableLeaf},
    {"DropTableWithBranchNamingAnotherTablesLeaf", FreeWalkOp::DropTable, FreeWalkDamage::TableBranch},
    {"DropMultimapWithDamagedSubtreeLeaf", FreeWalkOp::DropMultimap, FreeWalkDamage::SubtreeLeaf},
    {"DropMultimapWithSubtreeBranchNamingAnotherTablesLeaf", FreeWalkOp::DropMultimap, FreeWalkDamage::SubtreeBranch},
    {"DropMultimapWithSubtreeRecordNamingAnotherTablesLeaf", FreeWalkOp::DropMultimap, FreeWalkDamage::OuterLeaf},
    {"DropTableChangedFirstWithDamagedLeaf", FreeWalkOp::ChangeThenDropTable, FreeWalkDamage::TableLeaf},
    {"DropMultimapChangedFirstWithDamagedSubtreeLeaf", FreeWalkOp::ChangeThenDropMultimap, FreeWalkDamage::SubtreeLeaf},
    {"RemoveAllWithDamagedSubtreeLeaf", FreeWalkOp::RemoveAll, FreeWalkDamage::SubtreeLeaf},
    {"RemoveAllWithSubtreeBranchNamingAnotherTablesLeaf", FreeWalkOp::RemoveAll, FreeWalkDamage::SubtreeBranch},
    {"RemoveAllWithSubtreeRecordNamingAnotherTablesLeaf", FreeWalkOp::RemoveAll, FreeWalkDamage::OuterLeaf},
};

std::expected<void, StorageError> run(FreeWalkOp op, WriteTransaction& w) {
  switch (op) {
    case FreeWalkOp::DropTable: return drop_table(w);
    case FreeWalkOp::DropMultimap: return drop_multimap(w);
    case FreeWalkOp::ChangeThenDropTable: return change_then_drop_table(w);
    case FreeWalkOp::ChangeThenDropMultimap: return change_then_drop_multimap(w);
    case FreeWalkOp::RemoveAll: return remove_whole_set(w);
  }
  return {};
}

// The read that must still find the damage: t's rows, or m's set.
std::expected<void, StorageError> read_damaged(FreeWalkOp op, db::Database& d) {
  return drops_t(op) ? read_all_rows(d, "t", T_BASE) : read_set(d, FREE_MM_VALUES);
}

class FreeWalkCheck : public ::testing::TestWithParam<FreeWalkCase> {};

TEST_P(FreeWalkCheck, ADamagedPageFailsTheOperationBeforeAnythingIsFreed) {
  const FreeWalkCase& c = GetParam();
  std::vector<uint8_t> image = free_walk_image();
  damage(image, c.damage);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto disk = std::make_shared<CrashBackend>(image);
  {
    // Opened fresh: no page of the trees is cached yet.
    auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), small_file_options());
    ASSERT_TRUE(d.has_value());
    {
      auto w = (*d)->begin_write();
      ASSERT_TRUE(w.has_value());
      auto outcome = run(c.op, **w);
      EXPECT_FALSE(outcome.has_value()) << c.name << ": the operation went through a damaged page";
      if (!outcome) {
        EXPECT_EQ(outcome.error().kind(), StorageError::Corrupted) << outcome.error().to_string();
        EXPECT_NE(outcome.error().to_string().find("does not match the checksum its parent records"),
                  std::string::npos)
            << outcome.error().to_string();
        EXPECT_FALSE((*w)->commit().has_value()) << "a transaction whose operation failed committed";
      } else {
        // What a caller told of success does next.
        (void)(*w)->commit();
      }
    }
    // Later transactions take whatever pages are free.
    write_filler(**d);
  }
  auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), small_file_options());
  ASSERT_TRUE(d.has_value());
  auto kept = read_all_rows(**d, "keep", FREE_KEEP_BASE);
  EXPECT_TRUE(kept.has_value()) << "another table lost data: " << kept.error().to_string();
  auto damaged = read_damaged(c.op, **d);
  ASSERT_FALSE(damaged.has_value()) << "the damaged table no longer shows its damage";
  EXPECT_EQ(damaged.error().kind(), StorageError::Corrupted);
}

TEST_P(FreeWalkCheck, TheSameOperationOnTheUndamagedFileFreesItsPages) {
  const FreeWalkCase& c = GetParam();
  auto disk = std::make_shared<CrashBackend>(free_walk_image());
  const char* table = drops_t(c.op) ? "t" : "m";
  const TableKind kind = drops_t(c.op) ? TableKind::Normal : TableKind::Multimap;
  std::set<uint64_t> before;
  {
    auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), small_file_options());
    ASSERT_TRUE(d.has_value());
    before = pages_of(**d, table, kind);
    {
      auto w = (*d)->begin_write();
      ASSERT_TRUE(w.has_value());
      auto outcome = run(c.op, **w);
      ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
      ASSERT_TRUE((*w)->commit().has_value());
    }
    write_filler(**d);
  }
  auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), small_file_options());
  ASSERT_TRUE(d.has_value());
  auto kept = read_all_rows(**d, "keep", FREE_KEEP_BASE);
  EXPECT_TRUE(kept.has_value()) << kept.error().to_string();
  std::set<uint64_t> freed;
  const std::set<uint64_t> after = pages_of(**d, table, kind);
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::inserter(freed, freed.end()));
  if (c.op == FreeWalkOp::RemoveAll) {
    auto set = read_set(**d, 0);
    EXPECT_TRUE(set.has_value()) << set.error().to_string();
    EXPECT_GT(freed.size(), 10u);  // the subtree's pages at least
  } else {
    EXPECT_TRUE(after.empty());
    EXPECT_EQ(freed, before);
  }
  // The freed pages went back to the allocator: the later writes took some of them.
  const std::set<uint64_t> filler = pages_of(**d, "filler", TableKind::Normal);
  std::vector<uint64_t> reused;
  std::set_intersection(freed.begin(), freed.end(), filler.begin(), filler.end(), std::back_inserter(reused));
  EXPECT_FALSE(reused.empty()) << "none of the " << freed.size() << " freed pages was allocated again";
}

INSTANTIATE_TEST_SUITE_P(Walks, FreeWalkCheck, ::testing::ValuesIn(FREE_WALK_CASES),
                         [](const ::testing::TestParamInfo<FreeWalkCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn
