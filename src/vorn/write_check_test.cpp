// Write paths check the committed pages they read from the file against the checksums their parents record, as
// plain reads do: a page damaged on disk fails the insertion, removal, extract-if / retain pass, bulk removal or
// multimap change that reaches it, and is never copied into a page of the transaction (where the commit would give
// it a fresh, valid checksum). After the failed transaction is dropped and the file reopened, a read still finds
// the damage. The same operations on the undamaged file succeed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/endian.hpp"
#include "vorn/db.hpp"
#include "vorn/multimap_table.hpp"
#include "vorn/table.hpp"
#include "vorn/testing/fault_backend.hpp"
#include "vorn/testing/marked_values.hpp"
#include "vorn/testing/page_size.hpp"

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

// Table "t": keys 0, 2, 4, ... (odd keys are free for insertions) with 40-byte values that occur nowhere else in
// the file; 20000 rows give leaves under full branches under a root branch.
constexpr uint64_t WRITE_ROWS = 20000;
constexpr uint64_t WRITE_PROBE = 2 * 12001;

// Multimap "m": one key whose set of MM_VALUES values (even offsets from MM_BASE) is a subtree of several leaves
// under a root branch.
constexpr uint64_t MM_KEY = 7;
constexpr uint64_t MM_BASE = 0xC0FFEE0000000000ull;
constexpr uint64_t MM_VALUES = 6000;
constexpr uint64_t MM_PROBE = MM_BASE + 2 * 3001;

// A cleanly closed database holding "t" and "m".
const std::vector<uint8_t>& write_check_image() {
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
        for (uint64_t i = 0; i < WRITE_ROWS; ++i) EXPECT_TRUE(t->insert(2 * i, Bytes(value_of(2 * i))).has_value());
        auto m = open_multimap_table<U64, U64>(**w, "m");
        EXPECT_TRUE(m.has_value());
        for (uint64_t i = 0; i < MM_VALUES; ++i) EXPECT_TRUE(m->insert(MM_KEY, MM_BASE + 2 * i).has_value());
      }
      EXPECT_TRUE((*w)->commit().has_value());
    }
    return disk->durable_image();
  }();
  return image;
}

// The page holding a table row's value, or a multimap value.
uint64_t page_of_row(uint64_t k) { return offset_of(write_check_image(), value_of(k)) / P64; }
uint64_t page_of_mm(uint64_t v) { return offset_of(write_check_image(), le_bytes(v)) / P64; }

// The branch page (fixed 8-byte keys, header, 24 bytes per child, then the keys) whose keys all lie in [lo, hi]
// and span `target` with the most keys: below a root branch, the branch above the target's leaf. The offset of
// a separator byte in it that a flip turns into a neighbouring key (the keys stay in order).
uint64_t separator_byte_of_branch_over(uint64_t target, uint64_t lo, uint64_t hi) {
  const std::vector<uint8_t>& image = write_check_image();
  std::optional<BranchInImage> best;
  for (const BranchInImage& b : branches_over(image, P64, lo, hi)) {
    const uint8_t* keys = image.data() + b.key_at;
    if (base::endian::load_le<uint64_t>(keys) >= target ||
        base::endian::load_le<uint64_t>(keys + 8 * (b.keys - 1)) < target)
      continue;
    if (!best || b.keys > best->keys) best = b;
  }
  EXPECT_TRUE(best.has_value()) << "no branch over " << target;
  if (!best) return 0;
  // The lowest byte of the separator a quarter of the way in: the key moves by one.
  return best->key_at + 8 * (best->keys / 4);
}

// The first table key after the probe's leaf (the first key of the next leaf).
uint64_t first_row_after_probe_leaf() {
  const uint64_t leaf = page_of_row(WRITE_PROBE);
  uint64_t k = WRITE_PROBE;
  while (page_of_row(k) == leaf) k += 2;
  return k;
}

// Another table row in the probe's leaf, as close to it as there is.
uint64_t row_beside_probe() {
  const uint64_t leaf = page_of_row(WRITE_PROBE);
  for (uint64_t d = 2;; d += 2) {
    if (page_of_row(WRITE_PROBE + d) == leaf) return WRITE_PROBE + d;
    if (page_of_row(WRITE_PROBE - d) == leaf) return WRITE_PROBE - d;
  }
}

uint64_t mm_value_beside_probe() {
  const uint64_t leaf = page_of_mm(MM_PROBE);
  for (uint64_t d = 2;; d += 2) {
    if (page_of_mm(MM_PROBE + d) == leaf) return MM_PROBE + d;
    if (page_of_mm(MM_PROBE - d) == leaf) return MM_PROBE - d;
  }
}

template <class T>
std::expected<void, StorageError> first_error(const std::expected<T, StorageError>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// --- the operations ------------------------------------------------------------------------------------------

using Op = std::function<std::expected<void, StorageError>(WriteTransaction&)>;

std::expected<void, StorageError> with_table(WriteTransaction& w,
                                             const std::function<std::expected<void, StorageError>(Table<U64, ByteString>&)>& f) {
  auto t = open_table<U64, ByteString>(w, "t");
  if (!t) return std::unexpected(StorageError::corrupted("table t did not open: " + std::string(t.error().message())));
  return f(*t);
}

std::expected<void, StorageError> with_multimap(WriteTransaction& w,
                                                const std::function<std::expected<void, StorageError>(MultimapTable<U64, U64>&)>& f) {
  auto m = open_multimap_table<U64, U64>(w, "m");
  if (!m) return std::unexpected(StorageError::corrupted("table m did not open: " + std::string(m.error().message())));
  return f(*m);
}

// A new key beside the probe: the insertion copies the probe's leaf.
std::expected<void, StorageError> insert_beside(WriteTransaction& w) {
  return with_table(w, [](auto& t) { return first_error(t.insert(WRITE_PROBE + 1, Bytes(value_of(WRITE_PROBE + 1)))); });
}

// Another row of the probe's leaf removed: the removal copies the rest of the leaf.
std::expected<void, StorageError> remove_beside(WriteTransaction& w) {
  return with_table(w, [](auto& t) -> std::expected<void, StorageError> {
    auto r = t.remove(row_beside_probe());
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(StorageError::corrupted("the row beside the probe was not there"));
    return {};
  });
}

// Single removals empty the leaf after the probe's until it is under-filled and merges with its left sibling,
// the probe's leaf.
std::expected<void, StorageError> remove_until_merge(WriteTransaction& w) {
  return with_table(w, [](auto& t) -> std::expected<void, StorageError> {
    const uint64_t first = first_row_after_probe_leaf();
    const uint64_t leaf = page_of_row(first);
    for (uint64_t k = first + 2; page_of_row(k) == leaf; k += 2) {
      if (auto r = t.remove(k); !r) return std::unexpected(r.error());
    }
    return {};
  });
}

// An extract-if pass over the probe's leaf that takes one row of it: the mutable cursor hands out the leaf's
// entries and rewrites the leaf.
std::expected<void, StorageError> extract_beside(WriteTransaction& w) {
  return with_table(w, [](auto& t) -> std::expected<void, StorageError> {
    const uint64_t beside = row_beside_probe();
    auto it = t.extract_from_if(TableBound<U64>::included(WRITE_PROBE - 400), TableBound<U64>::included(WRITE_PROBE + 400),
                                [beside](uint64_t k, const auto&) { return k == beside; });
    if (!it) return std::unexpected(it.error());
    for (;;) {
      auto n = it->next();
      if (!n) return std::unexpected(n.error());
      if (!*n) break;
    }
    return it->close();
  });
}

// A retain pass that keeps only the first row of the two leaves after the probe's: the few survivors are packed
// together with the left neighbour of the run, the probe's leaf.
std::expected<void, StorageError> retain_next_to(WriteTransaction& w) {
  return with_table(w, [](auto& t) -> std::expected<void, StorageError> {
    const uint64_t first = first_row_after_probe_leaf();
    uint64_t last = first;
    const uint64_t leaf = page_of_row(first);
    while (page_of_row(last + 2) == leaf) last += 2;
    const uint64_t second = page_of_row(last + 2);
    while (page_of_row(last + 2) == second) last += 2;
    return t.retain_in(TableBound<U64>::included(first), TableBound<U64>::included(last),
                       [first](uint64_t k, const auto&) { return k == first; });
  });
}

std::expected<void, StorageError> multimap_insert_beside(WriteTransaction& w) {
  return with_multimap(w, [](auto& m) -> std::expected<void, StorageError> {
    auto r = m.insert(MM_KEY, MM_PROBE - 1);  // the flipped probe reads as MM_PROBE + 1
    if (!r) return std::unexpected(r.error());
    if (*r) return std::unexpected(StorageError::corrupted("the new multimap value was already there"));
    return {};
  });
}

std::expected<void, StorageError> multimap_remove_beside(WriteTransaction& w) {
  return with_multimap(w, [](auto& m) -> std::expected<void, StorageError> {
    auto r = m.remove(MM_KEY, mm_value_beside_probe());
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(StorageError::corrupted("the multimap value beside the probe was not there"));
    return {};
  });
}

// --- reads that find the damage ------------------------------------------------------------------------------

std::expected<void, StorageError> read_table_probe(db::Database& d) {
  auto r = d.begin_read();
  EXPECT_TRUE(r.has_value());
  auto t = open_table<U64, ByteString>(**r, "t");
  EXPECT_TRUE(t.has_value());
  auto got = t->get(WRITE_PROBE);
  if (!got) return std::unexpected(got.error());
  EXPECT_TRUE(got->has_value());
  if (*got) {
    const Bytes b = (**got).bytes();
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), value_of(WRITE_PROBE));
  }
  return {};
}

std::expected<void, StorageError> read_multimap_set(db::Database& d) {
  auto r = d.begin_read();
  EXPECT_TRUE(r.has_value());
  auto m = open_multimap_table<U64, U64>(**r, "m");
  EXPECT_TRUE(m.has_value());
  auto values = m->get(MM_KEY);
  if (!values) return std::unexpected(values.error());
  bool probe_seen = false;
  for (;;) {
    auto v = values->next();
    if (!v) return std::unexpected(v.error());
    if (!*v) break;
    auto value = (**v).value();
    if (!value) return std::unexpected(value.error());
    probe_seen = probe_seen || *value == MM_PROBE;
  }
  EXPECT_TRUE(probe_seen);
  return {};
}

// --- the table of cases --------------------------------------------------------------------------------------

enum class Damage { TableLeaf, TableBranch, SubtreeLeaf, SubtreeRootBranch };

struct Case {
  const char* name;
  Damage damage;
  std::expected<void, StorageError> (*op)(WriteTransaction&);
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case CASES[] = {
    {"InsertIntoLeaf", Damage::TableLeaf, insert_beside},
    {"InsertBelowBranch", Damage::TableBranch, insert_beside},
    {"DeleteFromLeaf", Damage::TableLeaf, remove_beside},
    {"DeleteBelowBranch", Damage::TableBranch, remove_beside},
    {"DeleteMergingWithLeaf", Damage::TableLeaf, remove_until_merge},
    {"DeleteMergingBelowBranch", Damage::TableBranch, remove_until_merge},
    {"ExtractIfOverLeaf", Damage::TableLeaf, extract_beside},
    {"ExtractIfBelowBranch", Damage::TableBranch, extract_beside},
    {"BulkRemovePackingWithLeaf", Damage::TableLeaf, retain_next_to},
    {"BulkRemoveBelowBranch", Damage::TableBranch, retain_next_to},
    {"MultimapInsertIntoLeaf", Damage::SubtreeLeaf, multimap_insert_beside},
    {"MultimapInsertBelowRootBranch", Damage::SubtreeRootBranch, multimap_insert_beside},
    {"MultimapRemoveFromLeaf", Damage::SubtreeLeaf, multimap_remove_beside},
    {"MultimapRemoveBelowRootBranch", Damage::SubtreeRootBranch, multimap_remove_beside},
};

// The file offset a case flips (xor 0x01) and the read that must find the flip.
uint64_t damaged_offset(Damage d) {
  switch (d) {
    case Damage::TableLeaf: return offset_of(write_check_image(), value_of(WRITE_PROBE)) + 20;
    case Damage::TableBranch: return separator_byte_of_branch_over(WRITE_PROBE, 0, 2 * WRITE_ROWS);
    case Damage::SubtreeLeaf: return offset_of(write_check_image(), le_bytes(MM_PROBE));  // the value moves by one
    case Damage::SubtreeRootBranch:
      return separator_byte_of_branch_over(MM_PROBE, MM_BASE, MM_BASE + 2 * MM_VALUES);
  }
  return 0;
}

std::expected<void, StorageError> read_after(Damage d, db::Database& db) {
  return d == Damage::TableLeaf || d == Damage::TableBranch ? read_table_probe(db) : read_multimap_set(db);
}

class WriteCheck : public ::testing::TestWithParam<Case> {};

TEST_P(WriteCheck, ADamagedCommittedPageFailsTheOperationAndIsNotLaundered) {
  const Case& c = GetParam();
  std::vector<uint8_t> image = write_check_image();
  const uint64_t at = damaged_offset(c.damage);
  ASSERT_LT(at, image.size());
  image[at] ^= 0x01;
  auto disk = std::make_shared<CrashBackend>(image);
  {
    // Opened fresh: no page of the trees is cached yet.
    auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), small_file_options());
    ASSERT_TRUE(d.has_value());
    auto w = (*d)->begin_write();
    ASSERT_TRUE(w.has_value());
    auto outcome = c.op(**w);
    EXPECT_FALSE(outcome.has_value()) << c.name << ": the operation went through a damaged page";
    if (!outcome) {
      EXPECT_EQ(outcome.error().kind(), StorageError::Corrupted) << outcome.error().to_string();
      EXPECT_NE(outcome.error().to_string().find("does not match the checksum its parent records"),
                std::string::npos)
          << outcome.error().to_string();
      EXPECT_FALSE((*w)->commit().has_value()) << "a transaction whose operation failed committed";
    } else {
      // What a caller told of success does next: the check below then shows where the damage went.
      (void)(*w)->commit();
    }
  }
  // Reopened: the damaged page is still the one the tree names, and a read still finds it.
  auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), small_file_options());
  ASSERT_TRUE(d.has_value());
  auto read = read_after(c.damage, **d);
  ASSERT_FALSE(read.has_value()) << "the damage was laundered into a valid page";
  EXPECT_EQ(read.error().kind(), StorageError::Corrupted);
}

TEST_P(WriteCheck, TheSameOperationOnTheUndamagedFileSucceeds) {
  const Case& c = GetParam();
  auto disk = std::make_shared<CrashBackend>(write_check_image());
  {
    auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), small_file_options());
    ASSERT_TRUE(d.has_value());
    auto w = (*d)->begin_write();
    ASSERT_TRUE(w.has_value());
    auto outcome = c.op(**w);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    ASSERT_TRUE((*w)->commit().has_value());
  }
  auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), small_file_options());
  ASSERT_TRUE(d.has_value());
  auto read = read_after(c.damage, **d);
  EXPECT_TRUE(read.has_value()) << read.error().to_string();
}

INSTANTIATE_TEST_SUITE_P(Paths, WriteCheck, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn
