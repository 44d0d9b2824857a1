// Access guards: keys and values handed out of a tree as views over page bytes that the guard keeps alive, the
// removal guard that deletes its pair when released, the write guard over a reserved value, and the per-write-
// transaction count of such editing guards that the checksum pass and the commit refuse to run past.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn/error.hpp"
#include "vorn/tree_store/btree_edit.hpp"
#include "vorn/tree_store/btree_key.hpp"
#include "vorn/tree_store/btree_page.hpp"
#include "vorn/tree_store/btree_page_source.hpp"
#include "vorn/tree_store/page_store/fatal.hpp"

namespace vorn::tree_store {

// The cause carried (as a backend error) when checksums or a commit are asked for while editing guards live.
struct PageEditsPending {
  uint64_t live = 0;
  std::string message() const;
  const base::AnyError* cause() const { return nullptr; }
};

// Counts the guards of one write transaction that still change a page when released. Copies share the count.
class PendingPageEdits {
 public:
  class Token {
   public:
    Token() = default;
    explicit Token(std::shared_ptr<std::atomic<uint64_t>> count) : count_(std::move(count)) { ++*count_; }
    Token(Token&& o) noexcept = default;
    Token& operator=(Token&& o) noexcept {
      if (this != &o) {
        release();
        count_ = std::move(o.count_);
      }
      return *this;
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { release(); }
    void release() {
      if (count_) --*count_;
      count_.reset();
    }

   private:
    std::shared_ptr<std::atomic<uint64_t>> count_;
  };

  PendingPageEdits() : count_(std::make_shared<std::atomic<uint64_t>>(0)) {}
  Token enter() const { return Token(count_); }
  uint64_t live() const { return count_->load(); }
  // Fails while any editing guard is alive: no page may change after its checksum was computed.
  std::expected<void, StorageError> ensure_none_live() const;

 private:
  std::shared_ptr<std::atomic<uint64_t>> count_;
};

// Checksums for the commit-time pass over the transaction's own pages: refused while editing guards live.
std::expected<Checksum, StorageError> dirty_leaf_checksum(const PageMut& page, Width fixed_key, Width fixed_value,
                                                          const PendingPageEdits& edits);
std::expected<Checksum, StorageError> dirty_branch_checksum(const PageMut& page, Width fixed_key,
                                                            const PendingPageEdits& edits);

namespace either_page {
struct ReadOnly {
  PageImpl page;
};
struct Writable {
  PageMut page;
};
struct Copied {
  std::vector<uint8_t> bytes;
};
struct Shared {
  page_store::SharedBytes bytes;
};
}  // namespace either_page
using EitherPage = std::variant<either_page::ReadOnly, either_page::Writable, either_page::Copied, either_page::Shared>;

// Read guard over `len` bytes at `offset` of its holder. The removal form (writable holder) removes pair
// `position` from its leaf when released.
class AccessGuard {
 public:
  static AccessGuard read_only(PageImpl page, uint64_t offset, uint64_t len) {
    return AccessGuard(either_page::ReadOnly{std::move(page)}, offset, len);
  }
  static AccessGuard shared(page_store::SharedBytes bytes, uint64_t offset, uint64_t len) {
    return AccessGuard(either_page::Shared{std::move(bytes)}, offset, len);
  }
  static AccessGuard copied(std::vector<uint8_t> bytes) {
    uint64_t len = bytes.size();
    return AccessGuard(either_page::Copied{std::move(bytes)}, 0, len);
  }
  // From a (start, end) byte range; len 0 when end is below start.
  static AccessGuard from_range(PageImpl page, std::pair<uint64_t, uint64_t> range) {
    return read_only(std::move(page), range.first, range.second > range.first ? range.second - range.first : 0);
  }
  // Value guard of pair `position` of a leaf of the running transaction; the pair leaves the page on release.
  static AccessGuard remove_on_drop(PageMut page, uint64_t position, Width fixed_key, Width fixed_value,
                                    const PendingPageEdits& edits) {
    LeafAccessor leaf(page.memory(), fixed_key, fixed_value);
    auto range = leaf.value_range(position);
    if (!range || leaf.num_pairs() < 2) fatal("removal guard outside its leaf");
    AccessGuard g(either_page::Writable{std::move(page)}, range->first, range->second - range->first);
    g.remove_ = RemovePair{position, fixed_key, fixed_value};
    g.token_ = edits.enter();
    return g;
  }

  AccessGuard(AccessGuard&& o) noexcept
      : holder_(std::move(o.holder_)), offset_(o.offset_), len_(o.len_), remove_(o.remove_),
        token_(std::move(o.token_)) {
    o.remove_.reset();
    o.moved_ = true;
  }
  AccessGuard& operator=(AccessGuard&&) = delete;
  AccessGuard(const AccessGuard&) = delete;
  ~AccessGuard() { release(); }

  Bytes bytes() const { return holder_bytes().subspan(offset_, len_); }
  // The guarded bytes with an owner that keeps them alive apart from this guard: the shared page or buffer, or
  // (for a copied or writable holder) a copy. A removal guard still removes its pair when released.
  std::pair<std::shared_ptr<const void>, Bytes> share() &&;
  bool removes_on_release() const { return remove_.has_value(); }

 private:
  struct RemovePair {
    uint64_t position;
    Width fixed_key;
    Width fixed_value;
  };
  template <class H>
  AccessGuard(H&& holder, uint64_t offset, uint64_t len)
      : holder_(std::in_place_type<std::decay_t<H>>, std::forward<H>(holder)), offset_(offset), len_(len) {
    if (offset + len > holder_bytes().size()) fatal("access guard past its holder's bytes");
  }
  Bytes holder_bytes() const {
    return std::visit(
        [](const auto& h) -> Bytes {
          using H = std::decay_t<decltype(h)>;
          if constexpr (std::is_same_v<H, either_page::ReadOnly>) return h.page.memory();
          else if constexpr (std::is_same_v<H, either_page::Writable>) return h.page.memory();
          else if constexpr (std::is_same_v<H, either_page::Copied>) return Bytes(h.bytes);
          else return h.bytes ? Bytes(*h.bytes) : Bytes{};
        },
        holder_);
  }
  void release() {
    if (moved_ || !remove_) return;
    auto* w = std::get_if<either_page::Writable>(&holder_);
    if (!w) fatal("removal guard without a writable page");
    LeafMutator(w->page.memory_mut(), remove_->fixed_key, remove_->fixed_value).remove(remove_->position);
    remove_.reset();
    token_.release();
  }

  EitherPage holder_;
  uint64_t offset_;
  uint64_t len_;
  std::optional<RemovePair> remove_;
  PendingPageEdits::Token token_;
  bool moved_ = false;
};

// Write guard over `len` reserved bytes at `offset` of a page of the running transaction.
class AccessGuardMutInPlace {
 public:
  AccessGuardMutInPlace(PageMut page, uint64_t offset, uint64_t len, const PendingPageEdits& edits)
      : page_(std::move(page)), offset_(offset), len_(len), token_(edits.enter()) {
    if (offset + len > page_.memory().size()) fatal("write guard past its page");
  }
  AccessGuardMutInPlace(AccessGuardMutInPlace&&) noexcept = default;
  MutBytes bytes_mut() { return page_.memory_mut().subspan(offset_, len_); }
  Bytes bytes() const { return page_.memory().subspan(offset_, len_); }

 private:
  PageMut page_;
  uint64_t offset_;
  uint64_t len_;
  PendingPageEdits::Token token_;
};

}  // namespace vorn::tree_store
