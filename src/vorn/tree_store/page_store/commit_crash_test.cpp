// Power cuts after every write, sync and length change of a run of one-phase, two-phase and mixed commits that
// grow and trim the file: after reopening what survived, the newest acknowledged commit (or the one in flight) is there
// whole, the allocators rebuilt from its pages equal the writer's, and the reopened file takes further commits.
#include <array>
#include <cstring>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "vorn/testing/fault_backend.hpp"
#include "vorn/testing/log_capture.hpp"
#include "vorn/tree_store/page_store/page_allocator.hpp"
#include "vorn/tree_store/page_store/transactional_memory.hpp"
#include "vorn/tree_store/page_store/xxh3.hpp"
#include "vorn/testing/page_size.hpp"

namespace vorn::tree_store::page_store {
namespace {

using vorn::testing::CrashBackend;
using vorn::testing::FaultyBackend;

using vorn::testing::P64;
constexpr uint64_t CRASH_REGION = 64 * P64;
constexpr uint64_t COMMITS = 10;

enum class Phases { One, Two, Mixed };
bool two_phase_for(Phases m, uint64_t id) { return m == Phases::Two || (m == Phases::Mixed && id % 2 == 1); }
// Every fourth commit trims what it can at the end of the file, and every other one half of it, so that the run
// both grows and shrinks the file.
ShrinkPolicy shrink_for(uint64_t id) {
  return id % 4 == 0 ? ShrinkPolicy::Maximum : id % 2 == 0 ? ShrinkPolicy::Default : ShrinkPolicy::Never;
}

std::shared_ptr<TransactionalMemory> open_crash_memory(std::shared_ptr<CrashBackend> disk, bool create) {
  auto opened = TransactionalMemory::open(std::make_unique<FaultyBackend>(std::move(disk)), create, P64, CRASH_REGION, 1 << 20);
  EXPECT_TRUE(opened) << opened.error().message();
  return opened ? *opened : nullptr;
}

// A commit's tree: a root page listing its children (page number and checksum); every page starts with the id.
struct Child {
  PageNumber page;
  u128 sum;
};
struct Tree {
  std::optional<PageNumber> root;
  std::vector<Child> children;
};

std::vector<PageNumber> pages_of(const Tree& t) {
  std::vector<PageNumber> out;
  if (t.root) out.push_back(*t.root);
  for (const auto& c : t.children) out.push_back(c.page);
  return out;
}

void put(std::span<uint8_t> b, size_t at, const void* v, size_t n) { std::memcpy(b.data() + at, v, n); }

struct Outcome {
  uint64_t committed = 0;  // newest id whose commit returned success
  uint64_t attempted = 0;  // newest id a commit was started for
  uint64_t grown = 0, trimmed = 0;  // transactions that grew the file, acknowledged commits that trimmed it
  bool failed_trimming = false;      // the failed commit had trimmed the layout
  std::map<uint64_t, std::vector<PageNumber>> reachable{{0, {}}};
};

// The allocators hold exactly `live` (every other data page free), each buddy allocator is consistent, and the
// region tracker never calls a region full at an order it can serve.
void expect_allocators_hold_exactly(const Allocators& a, const std::vector<PageNumber>& live, const std::string& ctx) {
  std::set<std::pair<uint32_t, uint32_t>> covered;
  for (const PageNumber& p : live)
    for (uint32_t i = 0; i < (1u << p.page_order); ++i) covered.insert({p.region, (p.page_index << p.page_order) + i});
  for (uint32_t r = 0; r < a.region_allocators.size(); ++r) {
    const BuddyAllocator& b = a.region_allocators[r];
    EXPECT_EQ(b.check_consistency(), std::nullopt) << ctx << " region " << r;
    for (uint32_t i = 0; i < b.len(); ++i)
      ASSERT_EQ(b.is_page_free(i), !covered.contains({r, i})) << ctx << " region " << r << " page " << i;
    if (b.count_free_pages() == 0) continue;
    for (uint8_t o = 0; o <= b.highest_free_order(); ++o)
      EXPECT_FALSE(a.region_tracker.order_tracker(o).get(r)) << ctx << " region " << r << " order " << int(o);
  }
  for (const auto& [r, i] : covered) ASSERT_LT(r, a.region_allocators.size()) << ctx;
}

// Runs COMMITS commits on a fresh database on `disk`, the cut armed after set-up. Each commit copies the previous
// tree, drops one child every third commit, adds children of 1, 2 and 4 pages and a new root; once it is
// acknowledged the replaced pages are freed, and the writer's allocators must hold exactly the new tree.
Outcome run_workload(const std::shared_ptr<CrashBackend>& disk, Phases phases, std::optional<uint64_t> cut) {
  Outcome out;
  auto mem = open_crash_memory(disk, true);
  if (!mem) return out;
  mem->load_empty_allocator_state();
  if (!mem->begin_writable()) return out;
  if (cut) disk->cut_after_ops(*cut);
  PageTracker none;
  none.disable();
  Tree tree;
  for (uint64_t id = 1; id <= COMMITS; ++id) {
    const uint64_t len_at_start = mem->get_layout().len();
    PageAllocator alloc(mem, AllocationPolicy::Normal);
    Tree next = tree;
    std::vector<PageNumber> freed_later;
    if (tree.root) freed_later.push_back(*tree.root);
    if (id % 3 == 0 && !next.children.empty()) {
      freed_later.push_back(next.children.front().page);
      next.children.erase(next.children.begin());
    }
    for (uint8_t order : {0, 1, 2}) {
      auto page = alloc.allocate(P64 << order, none);
      if (!page) return out;
      auto bytes = page->memory_mut();
      std::memset(bytes.data(), static_cast<int>(id * 7 + order), bytes.size());
      put(bytes, 0, &id, sizeof id);
      next.children.push_back({page->get_page_number(), hash128_with_seed(bytes, 0)});
    }
    auto root = alloc.allocate(P64, none);
    if (!root) return out;
    auto bytes = root->memory_mut();
    std::memset(bytes.data(), 0, bytes.size());
    put(bytes, 0, &id, sizeof id);
    const uint32_t n = static_cast<uint32_t>(next.children.size());
    put(bytes, 8, &n, sizeof n);
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t encoded = next.children[i].page.to_u64();
      put(bytes, 12 + 24 * i, &encoded, 8);
      put(bytes, 20 + 24 * i, &next.children[i].sum, 16);
    }
    next.root = root->get_page_number();
    const BtreeHeader header{*next.root, hash128_with_seed(bytes, 0), id};
    root = std::unexpected(StorageError::unreachable("released before the commit"));
    out.reachable[id] = pages_of(next);
    out.attempted = id;
    alloc.take_allocated_since_commit();
    const uint64_t len_before = mem->get_layout().len();
    if (len_before > len_at_start) ++out.grown;
    if (!mem->commit(header, std::nullopt, TransactionId{id}, two_phase_for(phases, id), shrink_for(id))) {
      out.failed_trimming = mem->get_layout().len() < len_before;
      return out;
    }
    out.committed = id;
    if (mem->get_layout().len() < len_before) ++out.trimmed;
    for (const PageNumber& p : freed_later) mem->free_helper(p, none);
    tree = std::move(next);
    expect_allocators_hold_exactly(*mem->allocators_copy(), out.reachable[id], "writer after commit " + std::to_string(id));
  }
  return out;
}

// Reads the tree of the visible commit; none when a page does not match its checksum.
std::optional<std::vector<PageNumber>> read_tree(TransactionalMemory& mem, const BtreeHeader& root) {
  auto page = mem.get_page(root.root, ReadHint::Committed);
  if (!page || hash128_with_seed(page->memory(), 0) != root.checksum) return std::nullopt;
  const auto b = page->memory();
  std::vector<PageNumber> out{root.root};
  uint32_t n = 0;
  std::memcpy(&n, b.data() + 8, sizeof n);
  if (n > (b.size() - 12) / 24) return std::nullopt;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t encoded = 0;
    u128 sum = 0;
    std::memcpy(&encoded, b.data() + 12 + 24 * i, 8);
    std::memcpy(&sum, b.data() + 20 + 24 * i, 16);
    const PageNumber child = PageNumber::from_u64(encoded);
    auto c = mem.get_page(child, ReadHint::Committed);
    if (!c || hash128_with_seed(c->memory(), 0) != sum) return std::nullopt;
    uint64_t stamped = 0;
    std::memcpy(&stamped, c->memory().data(), sizeof stamped);
    if (stamped > root.length) return std::nullopt;
    out.push_back(child);
  }
  return out;
}

// Opens what a crash left and checks it as the database layer's repair would, then writes on.
// `torn_allowed`: unsynced writes survived in order, so a one-phase commit in flight may have its header on disk
// without all of its pages; the repair then falls back to the other slot.
// `seen` counts the outcomes: 0 the acknowledged commit, 1 the commit in flight, 2 a torn one fallen back from.
void check_reopened(std::vector<uint8_t> image, const Outcome& o, bool torn_allowed, const std::string& ctx,
                    std::array<size_t, 3>& seen) {
  auto disk = std::make_shared<CrashBackend>(std::move(image));
  auto mem = open_crash_memory(disk, false);
  ASSERT_TRUE(mem) << ctx;
  EXPECT_TRUE(mem->header_copy().recovery_required) << ctx << ": the file was never closed";

  auto root = mem->get_data_root();
  std::optional<std::vector<PageNumber>> pages = root ? read_tree(*mem, *root) : std::vector<PageNumber>{};
  if (!pages) {
    ASSERT_TRUE(torn_allowed) << ctx << ": torn commit " << root->length << " with only synced bytes";
    ASSERT_FALSE(mem->used_two_phase_commit()) << ctx << ": torn two-phase commit";
    ASSERT_EQ(root->length, o.attempted) << ctx;
    ASSERT_GT(o.attempted, o.committed) << ctx << ": an acknowledged commit is torn";
    vorn::testing::LogCapture log("vorn::tree_store::page_store");
    ASSERT_TRUE(mem->repair_primary_corrupted()) << ctx;
    EXPECT_EQ(log.count(spdlog::level::err, "falling back to slot"), 1u) << ctx;
    ++seen[2];
    root = mem->get_data_root();
    pages = root ? read_tree(*mem, *root) : std::vector<PageNumber>{};
    ASSERT_TRUE(pages) << ctx << ": the older slot is torn too";
  }
  const uint64_t visible = root ? root->length : 0;
  EXPECT_GE(visible, o.committed) << ctx << ": lost an acknowledged commit";
  EXPECT_LE(visible, o.attempted) << ctx;
  EXPECT_EQ(mem->get_last_durable_transaction_id().value, visible) << ctx;
  ASSERT_TRUE(o.reachable.contains(visible)) << ctx;
  EXPECT_EQ(*pages, o.reachable.at(visible)) << ctx;
  if (o.attempted > o.committed && visible == o.attempted) ++seen[1];
  if (visible == o.committed) ++seen[0];

  // Rebuild the allocators from the visible tree: they must equal what the writer held for that commit.
  mem->reset_allocator_state();
  for (const PageNumber& p : *pages) ASSERT_TRUE(mem->mark_page_allocated(p)) << ctx << " " << p.to_string();
  expect_allocators_hold_exactly(*mem->allocators_copy(), *pages, ctx + " rebuilt");

  // Repaired, the file takes a commit whose new page is none of the live ones, and closes clean.
  ASSERT_TRUE(mem->clear_recovery_required()) << ctx;
  ASSERT_TRUE(mem->begin_writable()) << ctx;
  PageTracker none;
  none.disable();
  PageAllocator alloc(mem, AllocationPolicy::Normal);
  auto fresh = alloc.allocate(P64, none);
  ASSERT_TRUE(fresh) << ctx;
  const PageNumber fresh_page = fresh->get_page_number();
  std::memset(fresh->memory_mut().data(), 0x5A, P64);
  const BtreeHeader next{fresh_page, hash128_with_seed(fresh->memory(), 0), visible + 1};
  fresh = std::unexpected(StorageError::unreachable("released before the commit"));
  std::vector<PageNumber> live = *pages;
  live.push_back(fresh_page);
  expect_allocators_hold_exactly(*mem->allocators_copy(), live, ctx + " after a new allocation");
  ASSERT_TRUE(mem->commit(next, std::nullopt, TransactionId{visible + 1}, true, ShrinkPolicy::Never)) << ctx;
  auto writer = mem->lock_writer();
  ASSERT_TRUE(mem->close(&writer)) << ctx;
  mem.reset();
  auto again = open_crash_memory(std::make_shared<CrashBackend>(disk->durable_image()), false);
  ASSERT_TRUE(again) << ctx;
  EXPECT_FALSE(again->header_copy().recovery_required) << ctx;
  EXPECT_EQ(again->get_data_root(), next) << ctx;
}

class CommitCrash : public ::testing::TestWithParam<Phases> {};

TEST_P(CommitCrash, EveryCutKeepsTheNewestAcknowledgedCommit) {
  const Phases phases = GetParam();
  auto probe = std::make_shared<CrashBackend>();
  const uint64_t setup_ops = [&] {
    auto mem = open_crash_memory(probe, true);
    mem->load_empty_allocator_state();
    EXPECT_TRUE(mem->begin_writable());
    return probe->ops();
  }();
  probe = std::make_shared<CrashBackend>();
  const Outcome full = run_workload(probe, phases, std::nullopt);
  ASSERT_EQ(full.committed, COMMITS);
  EXPECT_GT(full.grown, 0u);
  EXPECT_GT(full.trimmed, 0u);
  const uint64_t total_ops = probe->ops() - setup_ops;
  // Every commit writes at least its pages and a header and syncs; the file grew on the way.
  ASSERT_GE(total_ops, COMMITS * 3);
  auto grown = open_crash_memory(std::make_shared<CrashBackend>(probe->durable_image()), false);
  ASSERT_GE(grown->get_layout().num_regions(), 2u) << "the workload should outgrow the first layout";
  grown.reset();

  std::array<size_t, 3> synced{}, written{};
  for (uint64_t cut = 0; cut <= total_ops; ++cut) {
    auto disk = std::make_shared<CrashBackend>();
    const Outcome o = run_workload(disk, phases, cut);
    ASSERT_EQ(disk->crashed(), cut < total_ops) << "cut " << cut;
    const std::string ctx = "cut after " + std::to_string(cut) + " of " + std::to_string(total_ops) + " ops";
    const size_t in_flight = synced[1];
    check_reopened(disk->durable_image(), o, false, ctx + ", synced bytes only", synced);
    // A synced commit in flight that was reported failed: only where the file is cut to its trimmed length after
    // the commit is durable, or where a two-phase commit staged its slot under a one-phase flag.
    if (synced[1] > in_flight && phases != Phases::Mixed) {
      EXPECT_TRUE(o.failed_trimming) << ctx;
    }
    check_reopened(disk->current_image(), o, true, ctx + ", every write before the cut", written);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Every cut shows the acknowledged commit or the one in flight, never a torn one while only synced bytes
  // survive. When writes outrun syncs, a one-phase commit in flight may be torn and fall back.
  EXPECT_EQ(synced[0] + synced[1], total_ops + 1);
  EXPECT_EQ(synced[2], 0u);
  EXPECT_GT(synced[0], synced[1]);
  EXPECT_GT(written[1], 0u);
  if (phases == Phases::Two) {
    EXPECT_EQ(written[2], 0u);
  } else {
    EXPECT_GT(written[2], 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Phases, CommitCrash, ::testing::Values(Phases::One, Phases::Two, Phases::Mixed),
                         [](const auto& info) {
                           switch (info.param) {
                             case Phases::One: return std::string("OnePhase");
                             case Phases::Two: return std::string("TwoPhase");
                             case Phases::Mixed: return std::string("Mixed");
                           }
                           return std::string();
                         });

// A creation cut short leaves an empty file, a file refused as foreign (its magic is written last), or a valid
// database that was never committed.
TEST(CommitCrash, CreationCutShort) {
  auto probe = std::make_shared<CrashBackend>();
  ASSERT_TRUE(open_crash_memory(probe, true));
  const uint64_t total = probe->ops();
  ASSERT_GE(total, 4u);  // length, first header, sync, second header, sync
  std::set<std::string> outcomes;
  for (uint64_t cut = 0; cut < total; ++cut) {
    auto disk = std::make_shared<CrashBackend>();
    disk->cut_after_ops(cut);
    EXPECT_FALSE(TransactionalMemory::open(std::make_unique<FaultyBackend>(disk), true, P64, CRASH_REGION, 1 << 20));
    auto r = TransactionalMemory::open(std::make_unique<CrashBackend>(disk->durable_image()), false, P64, CRASH_REGION, 1 << 20);
    if (r) {
      EXPECT_TRUE((*r)->never_committed()) << cut;
      outcomes.insert("opened");
    } else {
      const std::string m(r.error().message());
      EXPECT_TRUE(m == "I/O error: Database file is empty and creating a new database was not requested" ||
                  m == "I/O error: Not a vorn database: magic number mismatch")
          << cut << ": " << m;
      outcomes.insert(m);
    }
  }
  EXPECT_EQ(outcomes.size(), 2u);  // empty, then foreign; the last cut falls after the final sync's write
}

}  // namespace
}  // namespace vorn::tree_store::page_store
