// Byte-flip sweeps of bulk removal and of the multimap walk over committed trees.
#include "vorn/testing/btree_bulk_sweep.hpp"

#include <fmt/format.h>

#include "vorn/testing/btree_bulk_model.hpp"
#include "vorn/tree_store/btree_multimap.hpp"
#include "vorn/tree_store/page_store/fatal.hpp"

namespace vorn::tree_store::testing {

namespace {

// Flips bytes in committed pages and records how removal and reading respond. Each sweep builds a
// small tree, commits it, lists its pages and hands them to sweep_pages, which damages one byte at
// a time and calls the sweep's trial. The trial passes its first error, if there is one, to note,
// which sorts it into the counts. Removal trials change the tree and so start from a rollback,
// while multimap trials only read. The patterns flip the lowest bit, the highest bit and all
// eight.
const uint32_t kPatterns[] = {0x01, 0x80, 0xFF};

// Clean means that no error was returned. Any kind other than Corrupted goes into wrong, where the
// first text is kept, so trials can exceed clean plus corrupted.
void note(BulkSweepCounts& counts, const std::optional<StorageError>& first, const std::string& where) {
  ++counts.trials;
  if (!first) {
    ++counts.clean;
  } else if (first->kind() == StorageError::Corrupted) {
    ++counts.corrupted;
  } else if (counts.wrong.empty()) {
    counts.wrong = where + ": " + first->to_string();
  }
}

// Every byte offset of every page in `pages` (stepping by `stride`), flipped in the page cache while `trial`
// runs, then restored.
template <class Trial>
void sweep_pages(TransactionalMemory& mem, const std::vector<PageNumber>& pages, uint64_t stride, Trial&& trial) {
  for (const PageNumber& p : pages) {
    auto page = mem.get_page(p, ReadHint::Committed);
    if (!page) fatal("sweep: committed page unreadable");
    auto& bytes = const_cast<page_store::PageVector&>(*page->mem);
    // The stride must be at least 1, or the offset would never advance.
    for (uint64_t at = 0; at < bytes.size(); at += stride) {
      for (uint32_t pattern : kPatterns) {
        const uint8_t saved = bytes[at];
        bytes[at] = uint8_t(saved ^ pattern);
        trial(fmt::format("page {} byte {} ^ {:#x}", p.to_string(), at, pattern));
        // Restoring the byte keeps trials independent: 0x2C becomes 0xAC under 0x80 and is 0x2C
        // again before the next pattern.
        bytes[at] = saved;
      }
    }
  }
}

}  // namespace

BulkSweepCounts bulk_removal_flip_sweep(uint64_t stride) {
  using K = keys::U64;
  using V = keys::ByteString;
  BulkHarness<K, V> h(512);
  for (uint64_t i = 0; i < 400; ++i) {
    // Value lengths run from 8 to 20 bytes; entry 25 gets 8 + 12 = 20 bytes of 0x19.
    Blob k = encoded_key(i), v(8 + i % 13, uint8_t(i));
    if (!h.tree->insert(k, v)) fatal("sweep: insert failed");
    h.model[k] = v;
  }
  if (!h.commit().empty()) fatal("sweep: commit failed");
  const auto committed = h.db.committed_root();
  TreeChecker<K, V> checker(*h.db.mem(), [](PageNumber) { return false; }, false);
  auto report = checker.check(committed);
  if (!report) fatal("sweep: committed tree fails its check");

  BulkSweepCounts counts;
  sweep_pages(*h.db.mem(), report->pages, stride, [&](const std::string& where) {
    for (int variant = 0; variant < 2; ++variant) {
      // Drops what the previous trial changed; the tree is then rebuilt on the committed root, so
      // both variants start from the same state.
      h.db.rollback();
      h.tree = std::make_unique<BtreeMutOf<K, V>>(committed, h.db.ctx(), h.db.freed());
      std::optional<StorageError> first;
      if (variant == 0) {
        // Removes keys from 50 upwards unless they divide by 3: 50 goes, 51 stays.
        auto ex = extract_if::extract_from_if(*h.tree, Bound::included(encoded_key(50)), Bound::unbounded(),
                                              [](uint64_t k, Bytes) { return k % 3 != 0; });
        for (;;) {
          auto r = ex.next();
          if (!r) {
            first = r.error();
            // Once a step has failed, the next must fail with PreviousIo instead of carrying on.
            auto again = ex.next();
            if (again || again.error().kind() != StorageError::PreviousIo) counts.wrong = where + ": no PreviousIo";
            break;
          }
          if (!*r) break;
        }
      } else {
        // Takes every key below 350 from the back, starting at 349.
        RangeMut range(h.cursor_tree(), Bound::unbounded(), Bound::excluded(encoded_key(350)));
        for (;;) {
          auto r = range.remove(RangeEnd::Back);
          if (!r) {
            first = r.error();
            break;
          }
          if (!*r) break;
        }
        // Flushing can fail too, and its error counts only if removal itself ran through.
        if (!first) {
          if (auto f = range.flush_end(RangeEnd::Back); !f) first = f.error();
        }
      }
      note(counts, first, where);
    }
  });
  h.db.rollback();
  return counts;
}

BulkSweepCounts multimap_flip_sweep(uint64_t stride) {
  using Val = keys::FixedBytes<40>;
  BulkHarness<keys::U64, keys::ByteString> h(512);
  MultimapTable table(*h.tree, multimap_value_types<Val>(), h.db.ctx(), h.db.freed());
  // Each of the 6 keys gets 50 values of 40 bytes, 2000 bytes in all, more than one 512-byte page
  // holds.
  for (uint64_t i = 0; i < 300; ++i) {
    Blob v(40, uint8_t(i));
    v[0] = uint8_t(i >> 8);
    if (!table.insert(encoded_key(i % 6), v)) fatal("sweep: multimap insert failed");
  }
  // The harness's commit() would compare the tree with its model, which stays empty here, so the
  // checksums, subtrees included, are finalised and committed directly.
  auto root = finalize_tree_and_subtree_checksums(h.tree->root(), keys::U64::fixed_width(), Val::fixed_width(),
                                                  *h.db.ctx());
  if (!root || !h.db.commit(*root)) fatal("sweep: multimap commit failed");
  std::vector<PageNumber> pages;
  UntypedMultiBtree multi(*root, keys::U64::fixed_width(), Val::fixed_width(), h.db.mem(), ReadHint::Committed);
  if (!multi.visit_all_pages([&](PagePath p) -> std::expected<void, StorageError> {
        // The last page of the path is the one being visited.
        pages.push_back(p.back());
        return {};
      }))
    fatal("sweep: multimap walk failed");

  BulkSweepCounts counts;
  sweep_pages(*h.db.mem(), pages, stride, [&](const std::string& where) {
    std::optional<StorageError> first;
    auto walked = multi.visit_all_pages([](PagePath) -> std::expected<void, StorageError> { return {}; });
    if (!walked) first = walked.error();
    auto ok = multi.verify_checksum();
    // The walk's error takes precedence. A verification that returns false is not an error, so
    // such a trial counts as clean if the walk succeeded.
    if (!ok && !first) first = ok.error();
    note(counts, first, where);
  });
  return counts;
}

}  // namespace vorn::tree_store::testing
