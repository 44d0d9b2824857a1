// Byte-flip sweep helpers for the B-tree readers.
#include "vorn/testing/btree_sweep.hpp"

#include "vorn/tree_store/btree_branch.hpp"
#include "vorn/tree_store/btree_branch_builder.hpp"
#include "vorn/tree_store/btree_leaf.hpp"
#include "vorn/tree_store/btree_leaf_builder.hpp"

namespace vorn::tree_store::testing {

namespace {
// Damages a valid page one byte at a time and puts each damaged copy through the read path. A page
// that fails to open is tallied by its error kind; one that opens has its entries read, searched
// for and copied through a builder. All results go into one counter set, where `wrong_error` also
// records contradictions, such as a page that opens but cannot be checksummed. The page number
// here only labels the pages under test.
const PageNumber kSwept{0, 42, 0};

void tally(const StorageError& e, SweepCounts& counts) {
  if (e.kind() == StorageError::Corrupted) ++counts.corrupted;
  else ++counts.wrong_error;
}
}  // namespace

// Checksum and open are run independently on the same bytes so that their verdicts can be
// compared. A page may fail to checksum only with Corrupted, and only if it does not open either.
void read_leaf_like_disk(const std::vector<uint8_t>& page, Width key, Width value, SweepCounts& counts) {
  ++counts.pages;
  auto sum = leaf_checksum(page, kSwept, key, value);
  if (!sum && sum.error().kind() != StorageError::Corrupted) ++counts.wrong_error;
  auto leaf = LeafAccessor::open(page, kSwept, key, value);
  if (!leaf) return tally(leaf.error(), counts);
  ++counts.valid;
  if (!sum) ++counts.wrong_error;  // a page that opens must also checksum
  const uint64_t n = leaf->num_pairs();
  uint64_t seen = 0;
  for (uint64_t i = 0; i < n; ++i) {
    auto e = leaf->entry(i);
    if (!e) {
      ++counts.wrong_error;
      return;
    }
    seen += e->key.size() + e->value.size();
    (void)leaf->position<keys::ByteString>(e->key);
  }
  // The pair lengths summed one by one must match the length the accessor computes for the whole
  // range.
  if (seen != leaf->length_of_pairs(0, n)) ++counts.wrong_error;
  // A fresh allocator and tracker for each page keep one trial's copy from affecting the next.
  MemoryPageAllocator alloc(4096);
  PageTracker tracker;
  LeafBuilder copy(alloc, tracker, n, key, value);
  copy.push_all_except(*leaf, std::nullopt);
  if (auto built = std::move(copy).build(); !built) ++counts.wrong_error;
}

// Follows the leaf version's steps, with a child lookup for each separator and a copy of all
// children.
void read_branch_like_disk(const std::vector<uint8_t>& page, Width key, SweepCounts& counts) {
  ++counts.pages;
  auto sum = branch_checksum(page, kSwept, key);
  if (!sum && sum.error().kind() != StorageError::Corrupted) ++counts.wrong_error;
  auto branch = BranchAccessor::open(page, kSwept, key);
  if (!branch) return tally(branch.error(), counts);
  ++counts.valid;
  if (!sum) ++counts.wrong_error;
  for (uint64_t i = 0; i < branch->num_keys(); ++i) {
    auto k = branch->key(i);
    if (!k) {
      ++counts.wrong_error;
      return;
    }
    (void)branch->child_for_key<keys::ByteString>(*k);
  }
  MemoryPageAllocator alloc(4096);
  PageTracker tracker;
  BranchBuilder copy(alloc, tracker, branch->count_children(), key);
  copy.push_all(*branch);
  if (auto built = std::move(copy).build(); !built) ++counts.wrong_error;
}

SweepCounts flip_sweep(const std::vector<uint8_t>& page, bool leaf, Width key, Width value, uint64_t span,
                       const std::vector<uint32_t>& patterns) {
  SweepCounts counts;
  std::vector<uint8_t> damaged = page;
  // Stops at the shorter of span and page, so a span beyond the page is harmless. The sweep reads
  // one page per byte and pattern: 10 bytes with 3 patterns make 30.
  for (uint64_t at = 0; at < span && at < page.size(); ++at) {
    for (uint32_t p : patterns) {
      // Always derived from the original byte: 0x5A with mask 0xFF becomes 0xA5, and with 0x100 it
      // becomes 0.
      damaged[at] = p == 0x100 ? 0 : uint8_t(page[at] ^ p);
      if (leaf) read_leaf_like_disk(damaged, key, value, counts);
      else read_branch_like_disk(damaged, key, counts);
      // Restores the byte, so each trial differs from the valid page in one place at most.
      damaged[at] = page[at];
    }
  }
  return counts;
}

}  // namespace vorn::tree_store::testing
