// Multimap value collections: the outer tree maps each key to a sorted set of distinct values, stored inline as
// a leaf image (type byte 1) while the image is shorter than half a page, else as the 33-byte root record of a
// subtree (type byte 3) whose keys are the values. The page walk and the commit-time checksum pass that look
// inside those values, and the set operations with their inline/subtree transitions.
//
// Collection values come from the file: a type byte other than 1 or 3, a short subtree record or a damaged
// inline image is reported as Corrupted. Used by the write transaction's thread (mutations) or any reader.
#pragma once

#include <algorithm>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "vorn/tree_store/btree_collection.hpp"
#include "vorn/tree_store/btree_entries.hpp"
#include "vorn/tree_store/btree_mut.hpp"

namespace vorn::tree_store {

enum class DynamicCollectionType : uint8_t { Inline = INLINE_COLLECTION, SubtreeV2 = SUBTREE_COLLECTION };

std::expected<DynamicCollectionType, StorageError> collection_type(Bytes value);
// The subtree record of a SubtreeV2 value (bytes 1..33; anything after is ignored).
std::expected<BtreeHeader, StorageError> subtree_header(Bytes value);

// The subtree roots referenced by one outer page, in pair order; empty for a branch.
std::expected<std::vector<BtreeHeader>, StorageError> parse_subtree_roots(const PageImpl& page, Width fixed_key,
                                                                           Width fixed_value);

// The outer tree of a multimap table without its types.
class UntypedMultiBtree {
 public:
  UntypedMultiBtree(std::optional<BtreeHeader> root, Width fixed_key, Width fixed_value,
                    std::shared_ptr<TransactionalMemory> mem, ReadHint hint)
      : root_(root), fixed_key_(fixed_key), fixed_value_(fixed_value), mem_(std::move(mem)), hint_(hint) {}

  // Every page of the outer tree and, after each outer leaf, every page of the subtrees it names.
  std::expected<void, StorageError> visit_all_pages(const PageVisitor& visitor) const;
  // Checksums of the outer tree and of every subtree it names.
  std::expected<bool, StorageError> verify_checksum() const;

 private:
  std::expected<void, StorageError> visit(std::vector<PageNumber> path, const PageVisitor& visitor) const;
  std::optional<BtreeHeader> root_;
  Width fixed_key_;
  Width fixed_value_;
  std::shared_ptr<TransactionalMemory> mem_;
  ReadHint hint_;
};

// Final checksums of the subtrees this transaction wrote, written back into their outer leaves, then of the
// outer tree itself; the outer root record with its checksum.
std::expected<std::optional<BtreeHeader>, StorageError> finalize_tree_and_subtree_checksums(
    std::optional<BtreeHeader> root, Width fixed_key, Width fixed_value, WriteContext& ctx);

// The leaf image of a sorted set of distinct values (leaf keys; no leaf values).
std::vector<uint8_t> make_inline_image(const std::vector<std::vector<uint8_t>>& values, Width fixed_value);
// The values of an inline image, in order.
std::expected<std::vector<std::vector<uint8_t>>, StorageError> inline_values(Bytes image, Width fixed_value);

// Set operations of a multimap table on its outer tree. The subtrees share the outer tree's write context and
// freed list. Any storage error poisons the write transaction (through the trees it goes through).
// The outer tree maps keys to byte strings (collections); a subtree's keys are the values (compared with the
// value type's order), with no leaf values.
class MultimapTable {
 public:
  using Outer = BtreeMut;
  using Sub = BtreeMut;

  MultimapTable(Outer& outer, const TreeTypes& sub_types, std::shared_ptr<WriteContext> ctx,
                std::shared_ptr<FreedPageList> freed)
      : outer_(outer), sub_types_(sub_types), ctx_(std::move(ctx)), freed_(std::move(freed)) {}

  // Adds the value to the key's set; false when it was already there.
  std::expected<bool, StorageError> insert(Bytes key, Bytes value) {
    auto stored = load(key);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) {
      const std::vector<std::vector<uint8_t>> one{to_vec(value)};
      if (fits_inline(one)) return done(store_inline(key, one));
      Sub sub(sub_types_, std::nullopt, ctx_, freed_);  // a first value too large to sit inline starts a subtree
      if (auto r = sub.insert(value, {}); !r) return std::unexpected(r.error());
      return done(store_subtree(key, *sub.root()));
    }
    auto type = collection_type(**stored);
    if (!type) return fail(type.error());
    if (*type == DynamicCollectionType::Inline) {
      const Bytes image = Bytes(**stored).subspan(1);
      auto values = inline_values(image, sub_types_.key_width);
      if (!values) return fail(values.error());
      auto at = std::lower_bound(values->begin(), values->end(), value,
                                 [this](const auto& a, Bytes b) { return sub_types_.compare(a, b) < 0; });
      if (at != values->end() && sub_types_.compare(*at, value) == 0) return false;
      values->insert(at, to_vec(value));
      if (fits_inline(*values)) return done(store_inline(key, *values));
      // The inline image is already a leaf: copied into a page of its own it becomes the subtree's root.
      BtreeHeader leaf;
      {
        auto page = ctx_->allocator().allocate(image.size(), ctx_->tracker());
        if (!page) return fail(page.error());
        std::span<uint8_t> mem = page->memory_mut();
        std::fill(mem.begin(), mem.end(), uint8_t{0});
        std::copy(image.begin(), image.end(), mem.begin());
        leaf = BtreeHeader{page->get_page_number(), DEFERRED_CHECKSUM, values->size() - 1};
      }  // back in the write buffer before the subtree opens it
      Sub sub(sub_types_, leaf, ctx_, freed_);
      auto old = sub.insert(value, {});
      if (!old) return std::unexpected(old.error());
      // Only an inline image out of order (damaged on disk) holds a value its search missed.
      if (old->has_value() || !sub.root())
        return fail(StorageError::corrupted("multimap inline collection is not in order"));
      return done(store_subtree(key, *sub.root()));
    }
    auto header = subtree_header(**stored);
    if (!header) return fail(header.error());
    Sub sub(sub_types_, *header, ctx_, freed_);
    auto old = sub.insert(value, {});
    if (!old) return std::unexpected(old.error());
    if (auto r = store_subtree(key, *sub.root()); !r) return std::unexpected(r.error());
    return !old->has_value();
  }

  // Removes the value from the key's set; false when it was not there.
  std::expected<bool, StorageError> remove(Bytes key, Bytes value) {
    auto stored = load(key);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return false;
    auto type = collection_type(**stored);
    if (!type) return fail(type.error());
    if (*type == DynamicCollectionType::Inline) {
      auto values = inline_values(Bytes(**stored).subspan(1), sub_types_.key_width);
      if (!values) return fail(values.error());
      auto at = std::lower_bound(values->begin(), values->end(), value,
                                 [this](const auto& a, Bytes b) { return sub_types_.compare(a, b) < 0; });
      if (at == values->end() || sub_types_.compare(*at, value) != 0) return false;
      values->erase(at);
      if (values->empty()) return done(remove_key(key));
      return done(store_inline(key, *values));
    }
    auto header = subtree_header(**stored);
    if (!header) return fail(header.error());
    Sub sub(sub_types_, *header, ctx_, freed_);
    {
      auto old = sub.delete_key(value, false);
      if (!old) return std::unexpected(old.error());
      if (!old->has_value()) return false;
    }
    if (!sub.root()) return done(remove_key(key));
    // A subtree shrunk to one leaf shorter than half a page goes back inline.
    auto page = ctx_->allocator().get_page(sub.root()->root, ReadHint::MaybeDirty);
    if (!page) return fail(page.error());
    const Bytes bytes = page->memory();
    if (!bytes.empty() && bytes[0] == LEAF) {
      auto leaf = LeafAccessor::open(bytes, page->get_page_number(), sub_types_.key_width, keys::Unit::fixed_width());
      if (!leaf) return fail(leaf.error());
      const uint64_t used = leaf->total_length();
      if (used < ctx_->allocator().get_page_size() / 2) {
        std::vector<uint8_t> data = make_inline_data(bytes.subspan(0, used));
        const PageNumber old_root = page->get_page_number();
        *page = PageImpl{};
        std::vector<PageNumber> later;
        ctx_->allocator().conditional_free(old_root, later, ctx_->tracker());
        merge_freed_pages(*freed_, later);
        return done(store(key, data));
      }
    }
    return done(store_subtree(key, *sub.root()));
  }

  // Removes the key with its whole set and returns the values, in order. A subtree's pages are freed at once
  // (those of this transaction) or handed to the freed list, after its values were copied out.
  std::expected<std::vector<std::vector<uint8_t>>, StorageError> remove_all(Bytes key) {
    auto all = values(key);
    if (!all) return std::unexpected(all.error());
    if (all->empty()) return all;
    auto stored = load(key);
    if (!stored || !*stored) return fail(stored ? StorageError::corrupted("multimap key vanished") : stored.error());
    std::vector<PageNumber> pages;
    if (auto type = collection_type(**stored); type && *type == DynamicCollectionType::SubtreeV2) {
      auto header = subtree_header(**stored);
      if (!header) return fail(header.error());
      auto collected = collect_pages(*header, sub_types_.key_width, Width{0}, ctx_->memory(), ReadHint::MaybeDirty);
      if (!collected) return std::unexpected(collected.error());
      pages = std::move(*collected);
    }
    if (auto r = remove_key(key); !r) return std::unexpected(r.error());
    std::vector<PageNumber> later;
    for (const PageNumber& p : pages) ctx_->allocator().conditional_free(p, later, ctx_->tracker());
    merge_freed_pages(*freed_, later);
    return all;
  }

  // The key's values in order.
  std::expected<std::vector<std::vector<uint8_t>>, StorageError> values(Bytes key) {
    auto stored = load(key);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::vector<std::vector<uint8_t>>{};
    auto type = collection_type(**stored);
    if (!type) return std::unexpected(type.error());
    if (*type == DynamicCollectionType::Inline) return inline_values(Bytes(**stored).subspan(1), sub_types_.key_width);
    auto header = subtree_header(**stored);
    if (!header) return std::unexpected(header.error());
    Sub sub(sub_types_, *header, ctx_, freed_);
    auto range = sub.range(Bound::unbounded(), Bound::unbounded());
    if (!range) return std::unexpected(range.error());
    std::vector<std::vector<uint8_t>> out;
    for (;;) {
      auto e = range->next();
      if (!e) return std::unexpected(e.error());
      if (!*e) break;
      out.push_back(to_vec((*e)->key()));
    }
    return out;
  }

 private:
  static std::expected<bool, StorageError> done(std::expected<void, StorageError> r) {
    if (!r) return std::unexpected(r.error());
    return true;
  }
  std::unexpected<StorageError> fail(StorageError e) {
    ctx_->poison();
    return std::unexpected(std::move(e));
  }
  bool fits_inline(const std::vector<std::vector<uint8_t>>& values) const {
    uint64_t bytes = 0;
    for (const auto& v : values) bytes += v.size();
    return values.size() <= 65535 &&
           leaf_needed_size(values.size(), bytes, 0, sub_types_.key_width, Width{0}) <
               ctx_->allocator().get_page_size() / 2;
  }
  std::expected<std::optional<std::vector<uint8_t>>, StorageError> load(Bytes key) {
    auto got = outer_.get(key);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::nullopt;
    return to_vec((*got)->bytes());
  }
  std::expected<void, StorageError> store(Bytes key, const std::vector<uint8_t>& data) {
    auto r = outer_.insert(key, data);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::expected<void, StorageError> store_inline(Bytes key, const std::vector<std::vector<uint8_t>>& values) {
    return store(key, make_inline_data(make_inline_image(values, sub_types_.key_width)));
  }
  std::expected<void, StorageError> store_subtree(Bytes key, const BtreeHeader& header) {
    return store(key, make_subtree_data(header));
  }
  std::expected<void, StorageError> remove_key(Bytes key) {
    auto r = outer_.delete_key(key, false);
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Outer& outer_;
  TreeTypes sub_types_;
  std::shared_ptr<WriteContext> ctx_;
  std::shared_ptr<FreedPageList> freed_;
};

// The types of the subtrees of a multimap whose values are of type V.
template <BtreeKey V>
TreeTypes multimap_value_types() {
  return tree_types<V, keys::Unit>();
}

}  // namespace vorn::tree_store
