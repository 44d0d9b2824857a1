// Saving and loading the allocator state through the "allocator_state" system table.
#include "vorn/allocator_state.hpp"

#include "vorn/tree_store/btree_entries.hpp"
#include "vorn/tree_store/page_store/fatal.hpp"

namespace vorn {

using tree_store::page_store::Allocators;
using tree_store::page_store::BuddyAllocator;
using tree_store::page_store::DatabaseLayout;
using tree_store::page_store::RegionLayout;
using tree_store::page_store::RegionTracker;
using tree_store::page_store::TransactionalMemory;

namespace {

// The region argument defaults to 0, so the tracker and the transaction id, which have one entry
// each, get the same key whether written or read.
std::array<uint8_t, 5> key_of(AllocatorStateKind kind, uint32_t region = 0) {
  return AllocatorStateKey::as_bytes({kind, region});
}

StorageError malformed() { return StorageError::corrupted("Malformed allocator state"); }

// The layout that saved region allocators describe, in the current layout's geometry: one region per allocator,
// the last as long as its allocator. Nothing when that is not a prefix of `current`. requires: regions non-empty.
std::optional<DatabaseLayout> saved_layout(const DatabaseLayout& current, const std::vector<BuddyAllocator>& regions) {
  // The count is kept in 64 bits for the comparison with num_regions and narrowed below, once it
  // is known not to exceed that number.
  const uint64_t count = regions.size();
  const uint32_t last = regions.back().len();
  const uint32_t full = current.region_max_data_pages();
  // A last allocator of length 0 would describe a region without pages, and one longer than a full
  // region cannot exist in this geometry.
  if (count > current.num_regions() || last == 0 || last > full) return std::nullopt;
  // Only when the counts are equal does the saved last region line up with the current last one,
  // which may be shorter than a full region. With fewer saved regions it lines up with a full one,
  // and the check above is enough.
  if (count == current.num_regions() && last > current.region_layout(current.num_regions() - 1).num_pages)
    return std::nullopt;
  // Copying the current layout keeps its page size and region geometry, so only the number and
  // length of the regions differ. If a full region has 100 pages, saved allocators of 100 and 40
  // pages give one full region and a trailing one of 40, while 100 and 100 give two full regions
  // and no trailing one.
  DatabaseLayout saved = current;
  if (last == full) {
    saved.num_full_regions = static_cast<uint32_t>(count);
    saved.trailing_region.reset();
  } else {
    saved.num_full_regions = static_cast<uint32_t>(count - 1);
    saved.trailing_region = RegionLayout{last, current.full_region_layout.header_pages, current.page_size()};
  }
  return saved;
}

// Overwrites a reserved value with `bytes`, zero-padded to the reserved length; false when it does not fit.
std::expected<bool, StorageError> overwrite(AllocatorStateTree& tree, Bytes key, const std::vector<uint8_t>& bytes) {
  // Only the length outlives the block below, so the looked-up value is released before the same
  // entry is written.
  size_t reserved;
  {
    auto stored = tree.get(key);
    if (!stored) return std::unexpected(stored.error());
    // Reaching this means the caller did not run reserve_allocator_state on this tree first, which
    // is a programming error and not a corrupt file.
    if (!*stored) fatal("reserved allocator-state entry is missing");
    reserved = (*stored)->bytes().size();
  }
  if (reserved < bytes.size()) return false;
  std::vector<uint8_t> padded(reserved, 0);
  std::copy(bytes.begin(), bytes.end(), padded.begin());
  // The padded value has exactly the reserved length, as an in-place write needs. The padding
  // stays in the entry, so loading passes it on to from_bytes together with the state.
  if (auto r = tree.insert_inplace(key, padded); !r) return std::unexpected(r.error());
  return true;
}

}  // namespace

std::expected<uint32_t, StorageError> reserve_allocator_state(TransactionalMemory& mem, AllocatorStateTree& tree,
                                                              TransactionId id) {
  // Everything is measured from one copy before the first insert, because the inserts can
  // themselves allocate pages and change the allocators.
  auto state = mem.allocators_copy();
  if (!state) return std::unexpected(StorageError::corrupted("Allocator state is not loaded"));
  const uint32_t regions = static_cast<uint32_t>(state->region_allocators.size());
  std::vector<size_t> lengths;
  for (const BuddyAllocator& a : state->region_allocators) lengths.push_back(a.to_vec().size());
  const size_t tracker_len = state->region_tracker.to_vec().size();
  // The copy has served its purpose once the lengths are known, and the inserts below may make it
  // out of date.
  state.reset();
  for (uint32_t r = 0; r < regions; ++r) {
    std::vector<uint8_t> zeros(lengths[r], 0);
    if (auto ins = tree.insert(key_of(AllocatorStateKind::Region, r), zeros); !ins) return std::unexpected(ins.error());
  }
  std::vector<uint8_t> zeros(tracker_len, 0);
  if (auto ins = tree.insert(key_of(AllocatorStateKind::RegionTracker), zeros); !ins)
    return std::unexpected(ins.error());
  // Unlike the other entries, the id is stored with its final value here and
  // try_save_allocator_state does not touch it. It must therefore be the id that will be the last
  // committed one when the state is loaded.
  const auto idb = Integer<uint64_t>::as_bytes(id.value);
  if (auto ins = tree.insert(key_of(AllocatorStateKind::TransactionId), idb); !ins)
    return std::unexpected(ins.error());
  return regions;
}

std::expected<bool, StorageError> try_save_allocator_state(TransactionalMemory& mem, AllocatorStateTree& tree,
                                                           uint32_t regions) {
  // In-place writes neither allocate nor free, so the copy stays the state that the file will hold.
  auto state = mem.allocators_copy();
  if (!state) return std::unexpected(StorageError::corrupted("Allocator state is not loaded"));
  // The inserts of the reservation may have grown the file by a region, which then has no entry to
  // overwrite. This is checked before the first write.
  if (state->region_allocators.size() != regions) return false;
  for (uint32_t r = 0; r < regions; ++r) {
    auto ok = overwrite(tree, key_of(AllocatorStateKind::Region, r), state->region_allocators[r].to_vec());
    // One return serves both an error and a false. By then earlier regions may already hold new
    // values, so after a false the table is a mixture and has to be filled again from the start.
    if (!ok || !*ok) return ok;
  }
  return overwrite(tree, key_of(AllocatorStateKind::RegionTracker), state->region_tracker.to_vec());
}

std::expected<bool, StorageError> is_valid_allocator_state(const TransactionalMemory& mem,
                                                           const AllocatorStateView& tree) {
  // Only the id entry is read, so the check is cheap and says nothing about whether the regions
  // and the tracker decode.
  auto stored = tree.get(key_of(AllocatorStateKind::TransactionId));
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return false;
  auto id = Integer<uint64_t>::from_bytes((*stored)->bytes());
  if (!id) return std::unexpected(malformed());
  // A state saved with id 7 stops being valid as soon as commit 8 is the last one, since that
  // commit may have allocated or freed pages.
  return *id == mem.get_last_committed_transaction_id().value;
}

std::expected<void, StorageError> load_allocator_state(const std::shared_ptr<TransactionalMemory>& mem,
                                                       const AllocatorStateView& tree) {
  // The check is repeated here, so a caller that skips it still cannot install a stale state.
  // Nothing is installed until every later check has passed too.
  auto valid = is_valid_allocator_state(*mem, tree);
  if (!valid) return std::unexpected(valid.error());
  if (!*valid) return std::unexpected(StorageError::corrupted("Allocator state is stale"));
  auto entries = tree_store::collect_entries(tree.root(), AllocatorStateKey::fixed_width(), std::nullopt,
                                             mem, tree_store::ReadHint::MaybeDirty);
  if (!entries) return std::unexpected(entries.error());
  std::vector<BuddyAllocator> regions;
  std::optional<RegionTracker> tracker;
  for (const auto& e : *entries) {
    auto key = AllocatorStateKey::from_bytes(e.key);
    if (!key) return std::unexpected(malformed());
    if (key->kind == AllocatorStateKind::Region) {
      auto a = BuddyAllocator::from_bytes(e.value);
      if (!a) return std::unexpected(malformed());
      // The region number in the key is not stored: an allocator's position in the vector stands
      // for its region, so entries must arrive in region order.
      regions.push_back(std::move(*a));
    } else if (key->kind == AllocatorStateKind::RegionTracker) {
      auto t = RegionTracker::from_bytes(e.value);
      if (!t) return std::unexpected(malformed());
      tracker = std::move(*t);
    }
  }
  // The id entry matches neither branch above, having been checked already. The last region is
  // read through back() further down, which needs a non-empty vector.
  if (!tracker || regions.empty()) return std::unexpected(malformed());
  // The closing commit may have trimmed the file after saving: what lies past the layout must be free.
  const auto layout = mem->get_layout();
  const uint32_t n = layout.num_regions();
  // With no regions, n - 1 below would wrap around and back() would be called on an emptied
  // vector.
  if (n == 0) return std::unexpected(malformed());
  if (regions.size() >= n) {
    // With 5 saved regions and a layout of 3, regions 3 and 4 must be entirely free before they
    // are dropped. A used page there would lie beyond the end of the file.
    for (uint32_t r = n; r < regions.size(); ++r)
      if (regions[r].count_free_pages() != regions[r].len()) return std::unexpected(malformed());
    regions.resize(n);
    BuddyAllocator& last = regions.back();
    const uint32_t last_pages = layout.region_layout(n - 1).num_pages;
    // If the saved last region has 100 pages and the layout gives it 60, pages 60 to 99 must be
    // free before the allocator is cut to 60. A shorter one is left alone here and handled as a
    // file that grew.
    if (last.len() > last_pages) {
      for (uint32_t p = last_pages; p < last.len(); ++p)
        if (!last.is_page_free(p)) return std::unexpected(malformed());
      last.resize(last_pages);
    }
  }
  // A write that grew the file and never committed (a crash) leaves the layout longer than the saved state.
  // The state is checked against the layout it was saved for; installing it grows it to the current one, the
  // added space free.
  auto saved = saved_layout(layout, regions);
  if (!saved) return std::unexpected(malformed());
  // The saved layout had to be worked out first, because this call moves the region allocators
  // away.
  auto allocators = Allocators::from_parts(std::move(*tracker), std::move(regions), *saved);
  if (!allocators) return std::unexpected(malformed());
  mem->install_allocator_state(std::move(*allocators));
  return {};
}

std::expected<AllocatorStateView, StorageError> open_allocator_state_view(std::optional<tree_store::BtreeHeader> root,
                                                                          tree_store::ReadHint hint,
                                                                          std::shared_ptr<const void> guard,
                                                                          std::shared_ptr<TransactionalMemory> mem) {
  // The key and value types are the same as those of AllocatorStateTree, so the view decodes and
  // orders entries just as they were written.
  return tree_store::BtreeOf<AsBtreeKey<AllocatorStateKey>, AsBtreeValue<ByteString>>::open(root, hint, std::move(guard),
                                                                                          std::move(mem));
}

}  // namespace vorn
