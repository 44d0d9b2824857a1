// The editing-guard count and the checksums of the commit-time pass that respect it.
#include "vorn/tree_store/btree_guard.hpp"

#include <fmt/format.h>

namespace vorn::tree_store {

std::string PageEditsPending::message() const {
  return fmt::format("{} page edit guard(s) still alive; release them before checksums are computed or the "
                     "transaction commits",
                     live);
}

std::expected<void, StorageError> PendingPageEdits::ensure_none_live() const {
  if (uint64_t n = live(); n != 0) return std::unexpected(StorageError::backend(base::AnyError(PageEditsPending{n})));
  return {};
}

std::expected<Checksum, StorageError> dirty_leaf_checksum(const PageMut& page, Width fixed_key, Width fixed_value,
                                                          const PendingPageEdits& edits) {
  if (auto ok = edits.ensure_none_live(); !ok) return std::unexpected(ok.error());
  return leaf_checksum(page.memory(), page.get_page_number(), fixed_key, fixed_value);
}

std::expected<Checksum, StorageError> dirty_branch_checksum(const PageMut& page, Width fixed_key,
                                                            const PendingPageEdits& edits) {
  if (auto ok = edits.ensure_none_live(); !ok) return std::unexpected(ok.error());
  return branch_checksum(page.memory(), page.get_page_number(), fixed_key);
}

}  // namespace vorn::tree_store
