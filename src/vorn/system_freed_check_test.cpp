// The commit releases the pages that the system freed-page list ("system_pages_unreachable") names. That list is
// read from the file like any other tree: its pages are checked against the checksum their parent records before
// a number in them reaches the allocator. A cleanly closed file with one bit of a listed page number flipped (so
// that, for some bits, the list names a page a live tree still uses) must open, must refuse the commit with an
// error instead of freeing that page, and must keep every row through later writes, the close and a reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "vorn/db.hpp"
#include "vorn/db_internals.hpp"
#include "vorn/system_types.hpp"
#include "vorn/table.hpp"
#include "vorn/table_tree.hpp"
#include "vorn/testing/fault_backend.hpp"
#include "vorn/testing/marked_values.hpp"
#include "vorn/testing/page_size.hpp"
#include "vorn/tree_store/btree_entries.hpp"
#include "vorn/tree_store/page_store/transactional_memory.hpp"

namespace vorn {
namespace {

using testing::P64;
using testing::CrashBackend;
using testing::SharedCrashDisk;
using testing::small_file_options;
using testing::value_of;
using tree_store::page_store::PageNumber;
using U64 = Integer<uint64_t>;

constexpr uint64_t SYSTEM_KEEP_BASE = 1'000'000;
constexpr uint64_t SYSTEM_KEEP_ROWS = 3000;
constexpr uint64_t CHURN_TXNS = 6;
constexpr uint64_t CHURN_ROWS = 200;

// "keep" is written once; "churn" by several commits, so that the system tree is rewritten and the closing commit
// leaves a list of the system pages it replaced.
const std::vector<uint8_t>& system_freed_image() {
  static const std::vector<uint8_t> image = [] {
    auto disk = std::make_shared<CrashBackend>();
    {
      auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), small_file_options());
      EXPECT_TRUE(d.has_value());
      {
        auto w = (*d)->begin_write();
        EXPECT_TRUE(w.has_value());
        {
          auto t = open_table<U64, ByteString>(**w, "keep");
          EXPECT_TRUE(t.has_value());
          for (uint64_t i = 0; i < SYSTEM_KEEP_ROWS; ++i)
            EXPECT_TRUE(t->insert(SYSTEM_KEEP_BASE + i, Bytes(value_of(SYSTEM_KEEP_BASE + i))).has_value());
        }
        EXPECT_TRUE((*w)->commit().has_value());
      }
      for (uint64_t txn = 0; txn < CHURN_TXNS; ++txn) {
        auto w = (*d)->begin_write();
        EXPECT_TRUE(w.has_value());
        {
          auto t = open_table<U64, ByteString>(**w, "churn");
          EXPECT_TRUE(t.has_value());
          for (uint64_t i = 0; i < CHURN_ROWS; ++i)
            EXPECT_TRUE(t->insert(i, Bytes(value_of(txn * CHURN_ROWS + i))).has_value());
        }
        EXPECT_TRUE((*w)->commit().has_value());
      }
    }
    return disk->durable_image();
  }();
  return image;
}

// What the clean file holds: the image offsets of the listed page numbers in the system freed list's leaf, and
// the pages every live tree (data and system) uses.
struct Layout {
  std::vector<uint64_t> listed_at;
  std::set<uint64_t> live;
};

const Layout& layout() {
  static const Layout found = [] {
    Layout out;
    auto disk = std::make_shared<CrashBackend>(system_freed_image());
    auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), small_file_options());
    EXPECT_TRUE(d.has_value());
    if (!d) return out;
    const auto& mem = db::DatabaseInternals::memory(**d);
    const auto note = [&](tree_store::PagePath p) -> std::expected<void, StorageError> {
      out.live.insert(p.back().to_u64());
      return {};
    };
    for (const auto& root : {mem->get_data_root(), mem->get_system_root()}) {
      auto tree = TableTree::open(root, ReadHint::MaybeDirty, nullptr, mem);
      EXPECT_TRUE(tree.has_value());
      if (tree) {
        EXPECT_TRUE(tree->visit_all_pages(note).has_value());
      }
    }
    auto system = TableTree::open(mem->get_system_root(), ReadHint::MaybeDirty, nullptr, mem);
    EXPECT_TRUE(system.has_value());
    if (!system) return out;
    auto def = system->get_table_untyped(SYSTEM_FREED_TABLE, TableKind::Normal);
    EXPECT_TRUE(def.has_value() && *def && (*def)->root()) << "the clean file lists no freed system page";
    if (!def || !*def || !(*def)->root()) return out;
    const BtreeHeader root = *(*def)->root();
    auto page = mem->get_page(root.root, ReadHint::MaybeDirty);
    EXPECT_TRUE(page.has_value());
    if (!page) return out;
    const std::span<const uint8_t> bytes = page->memory();
    EXPECT_EQ(bytes[0], 1) << "the list is expected to be one leaf";
    // Where that leaf lies in the image.
    const std::vector<uint8_t>& image = system_freed_image();
    std::optional<uint64_t> leaf_at;
    for (uint64_t at = 0; at + P64 <= image.size(); at += P64)
      if (std::equal(bytes.begin(), bytes.begin() + P64, image.begin() + at)) {
        EXPECT_FALSE(leaf_at.has_value()) << "leaf not unique";
        leaf_at = at;
      }
    EXPECT_TRUE(leaf_at.has_value());
    if (!leaf_at) return out;
    auto entries = tree_store::collect_entries(root, (*def)->key_width(), (*def)->value_width(), mem,
                                               ReadHint::MaybeDirty);
    EXPECT_TRUE(entries.has_value());
    if (!entries) return out;
    for (const tree_store::OwnedEntry& e : *entries) {
      auto v = std::search(bytes.begin(), bytes.begin() + P64, e.value.begin(), e.value.end());
      EXPECT_NE(v, bytes.begin() + P64);
      const uint64_t value_at = *leaf_at + static_cast<uint64_t>(v - bytes.begin());
      auto pages = PageList::from_bytes(e.value);
      EXPECT_TRUE(pages.has_value());
      for (uint64_t i = 0; pages && i < pages->size(); ++i) out.listed_at.push_back(value_at + 2 + 8 * i);
    }
    EXPECT_FALSE(out.listed_at.empty());
    return out;
  }();
  return found;
}

uint64_t stored_number(const std::vector<uint8_t>& image, uint64_t at) {
  return PageNumber::from_u64(base::endian::load_le<uint64_t>(image.data() + at)).to_u64();
}

// Every row of "keep" and the last values of "churn", as written.
void expect_all_rows(db::Database& d, const std::map<uint64_t, uint64_t>& acknowledged, const std::string& trial) {
  auto r = d.begin_read();
  ASSERT_TRUE(r.has_value());
  {
    auto t = open_table<U64, ByteString>(**r, "keep");
    ASSERT_TRUE(t.has_value()) << trial;
    for (uint64_t i = 0; i < SYSTEM_KEEP_ROWS; ++i) {
      auto v = t->get(SYSTEM_KEEP_BASE + i);
      ASSERT_TRUE(v.has_value()) << trial << ": " << v.error().to_string();
      ASSERT_TRUE(v->has_value()) << trial << ": keep row " << i << " lost";
      const Bytes b = (**v).bytes();
      ASSERT_EQ(std::vector<uint8_t>(b.begin(), b.end()), value_of(SYSTEM_KEEP_BASE + i)) << trial << ": keep row " << i;
    }
  }
  {
    auto t = open_table<U64, ByteString>(**r, "churn");
    ASSERT_TRUE(t.has_value()) << trial;
    for (uint64_t i = 0; i < CHURN_ROWS; ++i) {
      auto v = t->get(i);
      ASSERT_TRUE(v.has_value()) << trial << ": " << v.error().to_string();
      ASSERT_TRUE(v->has_value()) << trial << ": churn row " << i << " lost";
      const Bytes b = (**v).bytes();
      ASSERT_EQ(std::vector<uint8_t>(b.begin(), b.end()), value_of((CHURN_TXNS - 1) * CHURN_ROWS + i))
          << trial << ": churn row " << i;
    }
  }
  if (acknowledged.empty()) return;
  auto t = open_table<U64, ByteString>(**r, "later");
  ASSERT_TRUE(t.has_value()) << trial;
  for (const auto& [k, v] : acknowledged) {
    auto got = t->get(k);
    ASSERT_TRUE(got.has_value() && got->has_value()) << trial << ": acknowledged row " << k << " lost";
    const Bytes b = (**got).bytes();
    ASSERT_EQ(std::vector<uint8_t>(b.begin(), b.end()), value_of(v)) << trial;
  }
}

// One commit of `rows` rows into "later"; the rows it acknowledged are noted. The first commit after the open
// reads the system freed list.
std::expected<void, std::string> write_later(db::Database& d, uint64_t first, uint64_t rows,
                                             std::map<uint64_t, uint64_t>& acknowledged) {
  auto w = d.begin_write();
  if (!w) return std::unexpected(w.error().to_string());
  {
    auto t = open_table<U64, ByteString>(**w, "later");
    if (!t) return std::unexpected(t.error().to_string());
    for (uint64_t i = 0; i < rows; ++i)
      if (auto r = t->insert(first + i, Bytes(value_of(first + i))); !r) return std::unexpected(r.error().to_string());
  }
  auto c = (*w)->commit();
  if (!c) return std::unexpected(c.error().to_string());
  for (uint64_t i = 0; i < rows; ++i) acknowledged[first + i] = first + i;
  return {};
}

// The same writes on the undamaged file commit, and every row is there after a reopen.
TEST(SystemFreedListCheck, TheUndamagedFileCommitsAndKeepsEveryRow) {
  ASSERT_FALSE(layout().listed_at.empty());
  auto disk = std::make_shared<CrashBackend>(system_freed_image());
  std::map<uint64_t, uint64_t> acknowledged;
  {
    auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), small_file_options());
    ASSERT_TRUE(d.has_value());
    for (uint64_t txn = 0; txn < 4; ++txn) {
      auto w = write_later(**d, 10'000 + txn * 1000, 600, acknowledged);
      ASSERT_TRUE(w.has_value()) << w.error();
    }
  }
  auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), small_file_options());
  ASSERT_TRUE(d.has_value());
  expect_all_rows(**d, acknowledged, "undamaged");
}

TEST(SystemFreedListCheck, AFlippedListedPageNumberFailsTheCommitAndLosesNothing) {
  const Layout& l = layout();
  ASSERT_FALSE(l.listed_at.empty());
  uint64_t naming_live = 0;
  // The first few listed numbers, each bit of its lowest byte.
  const size_t numbers = std::min<size_t>(l.listed_at.size(), 4);
  for (size_t n = 0; n < numbers; ++n) {
    const uint64_t at = l.listed_at[n];
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<uint8_t> image = system_freed_image();
      image[at] ^= static_cast<uint8_t>(1u << bit);
      const bool names_live = l.live.contains(stored_number(image, at));
      naming_live += names_live ? 1 : 0;
      const std::string trial = "byte " + std::to_string(at) + " bit " + std::to_string(bit) +
                                (names_live ? " (names a live page)" : "");
      auto disk = std::make_shared<CrashBackend>(image);
      std::map<uint64_t, uint64_t> acknowledged;
      {
        auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), small_file_options());
        ASSERT_TRUE(d.has_value()) << trial << ": " << d.error().to_string();
        auto first = write_later(**d, 10'000, 600, acknowledged);
        ASSERT_FALSE(first.has_value()) << trial << ": the commit used the damaged list";
        EXPECT_NE(first.error().find("does not match the checksum its parent records"), std::string::npos)
            << trial << ": " << first.error();
        // Later writes take whatever pages are free; each either fails or keeps what it acknowledged.
        for (uint64_t txn = 1; txn < 4; ++txn) (void)write_later(**d, 10'000 + txn * 1000, 600, acknowledged);
        expect_all_rows(**d, acknowledged, trial);
        if (::testing::Test::HasFatalFailure()) return;
      }
      auto d = db::Database::open(std::make_unique<SharedCrashDisk>(disk), small_file_options());
      ASSERT_TRUE(d.has_value()) << trial << ": the file no longer opens: " << d.error().to_string();
      expect_all_rows(**d, acknowledged, trial);
      if (::testing::Test::HasFatalFailure()) return;
      // The damage is still refused, never used.
      auto again = write_later(**d, 20'000, 10, acknowledged);
      EXPECT_FALSE(again.has_value()) << trial;
    }
  }
  // The flips reach pages that live trees use, the case that lost data.
  EXPECT_GT(naming_live, 0u);
}

}  // namespace
}  // namespace vorn
