// The editing-guard count and the checksums of the commit-time pass that respect it.
#include "vorn/tree_store/btree_guard.hpp"

#include <fmt/format.h>

namespace vorn::tree_store {

// Keeps page checksums from being computed while an editing guard could still change a page, and
// lets guarded bytes outlive their guard. Both checksum functions first call ensure_none_live,
// whose backend error carries the count of live guards. AccessGuard::share pairs a view with an
// owner, copying only when it must.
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

std::pair<std::shared_ptr<const void>, Bytes> AccessGuard::share() && {
  if (auto* r = std::get_if<either_page::ReadOnly>(&holder_)) return {r->page.mem, bytes()};
  if (auto* h = std::get_if<either_page::Shared>(&holder_)) return {h->bytes, bytes()};
  std::shared_ptr<std::vector<uint8_t>> own;
  // The buffer can be moved out only if the guard spans all of it; a partial view is copied
  // instead.
  if (auto* c = std::get_if<either_page::Copied>(&holder_); c && offset_ == 0 && len_ == c->bytes.size()) {
    own = std::make_shared<std::vector<uint8_t>>(std::move(c->bytes));
    // Leaves the guard as a valid empty view after its buffer has gone.
    holder_ = either_page::Copied{};
    len_ = 0;
  } else {
    const Bytes b = bytes();
    own = std::make_shared<std::vector<uint8_t>>(b.begin(), b.end());
  }
  // Taken before own is moved from; the vector itself stays put on the heap, so the view remains
  // valid.
  const Bytes view(*own);
  return {std::move(own), view};
}

}  // namespace vorn::tree_store
