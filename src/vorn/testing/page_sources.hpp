// Page sources for cursor and walk tests: one that counts and can fail a chosen fetch, one that damages chosen
// pages on the way out, and one over hand-written page images (cycles, foreign page types).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "vorn/tree_store/btree_cursor.hpp"

namespace vorn::tree_store::testing {

// Forwards to `inner`, counting fetches; the fetch with 0-based index `fail_at` fails with an I/O error, and a
// page for which `damage` is set is handed out as a copy passed through it.
class CountingPageSource final : public PageSource {
 public:
  explicit CountingPageSource(std::shared_ptr<const PageSource> inner) : inner_(std::move(inner)) {}

  std::expected<PageImpl, StorageError> get_page(PageNumber number, ReadHint hint) const override {
    const uint64_t call = reads_++;
    if (fail_at && *fail_at == call)
      return std::unexpected(StorageError::io(IoError::make(IoErrorKind::Other, "injected")));
    auto page = inner_->get_page(number, hint);
    if (!page || !damage) return page;
    std::vector<uint8_t> copy(page->memory().begin(), page->memory().end());
    if (!damage(number, copy)) return page;
    return PageImpl{number, std::make_shared<page_store::PageVector>(copy.begin(), copy.end())};
  }

  uint64_t reads() const { return reads_; }
  std::optional<uint64_t> fail_at;
  // Returns true when it changed the bytes.
  std::function<bool(PageNumber, std::vector<uint8_t>&)> damage;

 private:
  std::shared_ptr<const PageSource> inner_;
  mutable uint64_t reads_ = 0;
};

// Pages given as images; a page number without an image fails as out of range.
class ImagePageSource final : public PageSource {
 public:
  std::expected<PageImpl, StorageError> get_page(PageNumber number, ReadHint) const override {
    auto it = pages.find(number.to_u64());
    if (it == pages.end()) return std::unexpected(StorageError::corrupted("no such page"));
    return PageImpl{number, std::make_shared<page_store::PageVector>(it->second.begin(), it->second.end())};
  }
  std::map<uint64_t, std::vector<uint8_t>> pages;
};

}  // namespace vorn::tree_store::testing
