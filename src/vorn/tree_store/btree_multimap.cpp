// Multimap collection values: type and subtree record parsing, inline images, the page walk into subtrees and
// the commit-time checksum pass over subtrees and the outer tree.
#include "vorn/tree_store/btree_multimap.hpp"

#include "vorn/tree_store/btree_leaf_builder.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vorn::tree_store {

std::expected<DynamicCollectionType, StorageError> collection_type(Bytes value) {
  if (value.empty()) return std::unexpected(StorageError::corrupted("empty multimap collection value"));
  if (value[0] == INLINE_COLLECTION) return DynamicCollectionType::Inline;
  if (value[0] == SUBTREE_COLLECTION) return DynamicCollectionType::SubtreeV2;
  return std::unexpected(StorageError::corrupted(fmt::format("multimap collection of unknown type {}", value[0])));
}

std::expected<BtreeHeader, StorageError> subtree_header(Bytes value) {
  auto type = collection_type(value);
  if (!type) return std::unexpected(type.error());
  if (*type != DynamicCollectionType::SubtreeV2) fatal("subtree record read from an inline collection");
  if (value.size() < 1 + BtreeHeader::SERIALIZED_SIZE)
    return std::unexpected(StorageError::corrupted("multimap subtree record cut short"));
  return BtreeHeader::from_le_bytes(value.subspan(1).first<BtreeHeader::SERIALIZED_SIZE>());
}

std::expected<std::vector<BtreeHeader>, StorageError> parse_subtree_roots(const PageImpl& page, Width fixed_key,
                                                                           Width fixed_value) {
  auto type = page_type_from(page);
  if (!type) return std::unexpected(type.error());
  std::vector<BtreeHeader> out;
  if (*type == PageType::Branch) return out;
  auto leaf = LeafAccessor::open(page.memory(), page.get_page_number(), fixed_key, fixed_value);
  if (!leaf) return std::unexpected(leaf.error());
  for (uint64_t i = 0; i < leaf->num_pairs(); ++i) {
    auto e = leaf->entry(i);
    if (!e) return std::unexpected(leaf_corrupted(page.get_page_number(), "pair outside the page"));
    auto t = collection_type(e->value);
    if (!t) return std::unexpected(t.error());
    if (*t == DynamicCollectionType::SubtreeV2) {
      auto h = subtree_header(e->value);
      if (!h) return std::unexpected(h.error());
      out.push_back(*h);
    }
  }
  return out;
}

std::expected<void, StorageError> UntypedMultiBtree::visit_all_pages(const PageVisitor& visitor) const {
  if (!root_) return {};
  return visit({root_->root}, visitor);
}

std::expected<void, StorageError> UntypedMultiBtree::visit(std::vector<PageNumber> path,
                                                          const PageVisitor& visitor) const {
  if (path.size() > MAX_DEPTH) return std::unexpected(StorageError::corrupted("Btree exceeded maximum depth"));
  if (auto r = visitor(path); !r) return r;
  auto page = mem_->get_page(path.back(), hint_);
  if (!page) return std::unexpected(page.error());
  auto type = page_type_from(*page);
  if (!type) return std::unexpected(type.error());
  if (*type == PageType::Leaf) {
    auto roots = parse_subtree_roots(*page, fixed_key_, std::nullopt);
    if (!roots) return std::unexpected(roots.error());
    for (const BtreeHeader& h : *roots) {
      if (auto r = UntypedBtree(h, fixed_value_, Width{0}, mem_, hint_).visit_all_pages(visitor); !r) return r;
    }
    return {};
  }
  auto branch = open_branch(*page, fixed_key_);
  if (!branch) return std::unexpected(branch.error());
  for (uint64_t i = 0; i < branch->count_children(); ++i) {
    auto child = branch->child_page(i);
    if (!child) return std::unexpected(branch_corrupted(page->get_page_number(), "child outside the page"));
    if (std::find(path.begin(), path.end(), *child) != path.end())
      return std::unexpected(StorageError::corrupted("cycle in a tree's pages"));
    std::vector<PageNumber> next = path;
    next.push_back(*child);
    if (auto r = visit(std::move(next), visitor); !r) return r;
  }
  return {};
}

std::expected<bool, StorageError> UntypedMultiBtree::verify_checksum() const {
  auto ok = RawBtree(root_, fixed_key_, std::nullopt, mem_, hint_).verify_checksum();
  if (!ok || !*ok) return ok;
  bool all = true;
  // Subtrees, found again leaf by leaf of the outer tree.
  std::expected<void, StorageError> r = UntypedBtree(root_, fixed_key_, std::nullopt, mem_, hint_)
                                            .visit_all_pages([&](PagePath path) -> std::expected<void, StorageError> {
                                              auto page = mem_->get_page(path.back(), hint_);
                                              if (!page) return std::unexpected(page.error());
                                              auto roots = parse_subtree_roots(*page, fixed_key_, std::nullopt);
                                              if (!roots) return std::unexpected(roots.error());
                                              for (const BtreeHeader& h : *roots) {
                                                auto sub = RawBtree(h, fixed_value_, Width{0}, mem_, hint_)
                                                               .verify_checksum();
                                                if (!sub) return std::unexpected(sub.error());
                                                all = all && *sub;
                                              }
                                              return {};
                                            });
  if (!r) return std::unexpected(r.error());
  return all;
}

std::expected<std::optional<BtreeHeader>, StorageError> finalize_tree_and_subtree_checksums(
    std::optional<BtreeHeader> root, Width fixed_key, Width fixed_value, WriteContext& ctx) {
  if (ctx.poisoned()) return std::unexpected(WriteContext::poisoned_error());
  UntypedBtreeMut outer(root, fixed_key, std::nullopt, ctx);
  auto visited = outer.dirty_leaf_visitor([&](LeafPageMut& leaf) -> std::expected<void, StorageError> {
    const LeafAccessor reader(leaf.page().memory(), fixed_key, std::nullopt);
    std::vector<std::pair<uint64_t, BtreeHeader>> updated;
    for (uint64_t i = 0; i < reader.num_pairs(); ++i) {
      auto e = reader.entry(i);
      if (!e) fatal("pair outside an uncommitted leaf");
      auto type = collection_type(e->value);
      if (!type) return std::unexpected(type.error());
      if (*type != DynamicCollectionType::SubtreeV2) continue;
      auto h = subtree_header(e->value);
      if (!h) return std::unexpected(h.error());
      if (!ctx.allocator().uncommitted(h->root)) continue;
      UntypedBtreeMut sub(*h, fixed_value, Width{0}, ctx);
      auto sum = sub.finalize_dirty_checksums_helper(h->root);
      if (!sum) return std::unexpected(sum.error());
      updated.emplace_back(i, BtreeHeader{h->root, *sum, h->length});
    }
    for (const auto& [i, h] : updated) {
      const auto data = make_subtree_data(h);
      leaf.replace_value(i, data);
    }
    return {};
  });
  if (!visited) {
    ctx.poison();
    return std::unexpected(visited.error());
  }
  if (!root || !ctx.allocator().uncommitted(root->root)) return root;
  auto sum = outer.finalize_dirty_checksums_helper(root->root);
  if (!sum) {
    ctx.poison();
    return std::unexpected(sum.error());
  }
  return BtreeHeader{root->root, *sum, root->length};
}

std::vector<uint8_t> make_inline_image(const std::vector<std::vector<uint8_t>>& values, Width fixed_value) {
  uint64_t bytes = 0;
  for (const auto& v : values) bytes += v.size();
  std::vector<uint8_t> image(leaf_needed_size(values.size(), bytes, 0, fixed_value, Width{0}), 0);
  {
    RawLeafBuilder builder(image, values.size(), fixed_value, Width{0}, bytes);
    for (const auto& v : values) builder.append(v, {});
  }
  return image;
}

std::expected<std::vector<std::vector<uint8_t>>, StorageError> inline_values(Bytes image, Width fixed_value) {
  if (image.size() < 4 || image[0] != LEAF)
    return std::unexpected(StorageError::corrupted("multimap inline collection is not a leaf image"));
  const LeafAccessor leaf(image, fixed_value, Width{0});
  if (auto v = leaf.validate(PageNumber{}); !v) return std::unexpected(v.error());
  std::vector<std::vector<uint8_t>> out;
  out.reserve(leaf.num_pairs());
  for (uint64_t i = 0; i < leaf.num_pairs(); ++i) {
    auto e = leaf.entry(i);
    if (!e) return std::unexpected(StorageError::corrupted("multimap inline value outside its image"));
    out.emplace_back(e->key.begin(), e->key.end());
  }
  return out;
}

}  // namespace vorn::tree_store
