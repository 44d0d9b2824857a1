// Multimap collection values: type and subtree record parsing, inline images, the page walk into subtrees and
// the commit-time checksum pass over subtrees and the outer tree.
#include "vorn/tree_store/btree_multimap.hpp"

#include "vorn/tree_store/btree_leaf_builder.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vorn::tree_store {

// Reads, checks and edits the values of a multimap's outer tree, where a leading type byte says
// whether a key's set lies inline as a leaf image or in a subtree named by a root record. The page
// walk and checksum passes take those records out of outer leaves and descend into the subtrees
// with the value width as key width. Changes run in the order `hold`, `insert_into` or
// `remove_from`, `write_back`; `insert` and `remove` do this for a single value. All trees share
// one write context, which is poisoned when a failure could leave outer record and subtree out of
// step.
std::expected<DynamicCollectionType, StorageError> collection_type(Bytes value) {
  if (value.empty()) return std::unexpected(StorageError::corrupted("empty multimap collection value"));
  if (value[0] == INLINE_COLLECTION) return DynamicCollectionType::Inline;
  if (value[0] == SUBTREE_COLLECTION) return DynamicCollectionType::SubtreeV2;
  return std::unexpected(StorageError::corrupted(fmt::format("multimap collection of unknown type {}", value[0])));
}

// The caller must already know that the value is a subtree: an inline value is a program error and
// fatal, while an unknown type byte comes back as Corrupted.
std::expected<BtreeHeader, StorageError> subtree_header(Bytes value) {
  auto type = collection_type(value);
  if (!type) return std::unexpected(type.error());
  if (*type != DynamicCollectionType::SubtreeV2) fatal("subtree record read from an inline collection");
  // Checked before slicing, because taking a fixed-size `first` from a shorter span is undefined.
  // The record is 1 + 32 = 33 bytes, and a longer value is accepted.
  if (value.size() < 1 + BtreeHeader::SERIALIZED_SIZE)
    return std::unexpected(StorageError::corrupted("multimap subtree record cut short"));
  return BtreeHeader::from_le_bytes(value.subspan(1).first<BtreeHeader::SERIALIZED_SIZE>());
}

// Callers pass no `fixed_value` width for an outer tree, since collection values differ in length.
// Inline collections are checked for their type byte and skipped; one bad pair fails the whole
// page, so a partial list is not returned.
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

// The roots are parsed from the same page image that the outer walk has just read, so an outer
// leaf is not read again to find its subtrees.
std::expected<void, StorageError> UntypedMultiBtree::visit_all_pages(const PageVisitor& visitor) const {
  return UntypedBtree(root_, fixed_key_, std::nullopt, mem_, hint_)
      .visit_read_pages([&](PagePath path, const PageImpl& page) -> std::expected<void, StorageError> {
        // The visitor sees the outer page before its subtrees, and an error from it ends the walk
        // before any record on that page is followed.
        if (auto r = visitor(path); !r) return r;
        auto roots = parse_subtree_roots(page, fixed_key_, std::nullopt);
        if (!roots) return std::unexpected(roots.error());
        for (const BtreeHeader& h : *roots) {
          // The values are the subtree's keys, hence the value width in the key position and a
          // width of zero for the absent leaf values.
          if (auto r = UntypedBtree(h, fixed_value_, Width{0}, mem_, hint_).visit_all_pages(visitor); !r) return r;
        }
        return {};
      });
}

// Gives false for a checksum that does not match and an error for a page that cannot be read or
// parsed. A false from the outer tree returns at once, because records in a damaged leaf must not
// be followed.
std::expected<bool, StorageError> UntypedMultiBtree::verify_checksum() const {
  auto ok = RawBtree(root_, fixed_key_, std::nullopt, mem_, hint_).verify_checksum();
  if (!ok || !*ok) return ok;
  bool all = true;
  // Subtrees, found again leaf by leaf of the outer tree (verified above, so the walk's checks pass).
  auto r = UntypedBtree(root_, fixed_key_, std::nullopt, mem_, hint_)
               .visit_read_pages([&](PagePath, const PageImpl& page) -> std::expected<void, StorageError> {
                 auto roots = parse_subtree_roots(page, fixed_key_, std::nullopt);
                 if (!roots) return std::unexpected(roots.error());
                 for (const BtreeHeader& h : *roots) {
                   auto sub = RawBtree(h, fixed_value_, Width{0}, mem_, hint_).verify_checksum();
                   if (!sub) return std::unexpected(sub.error());
                   // A mismatch is remembered but does not stop the loop, so results of true,
                   // false, true give false, and a storage error in a later subtree is still
                   // reported as an error.
                   all = all && *sub;
                 }
                 return {};
               });
  if (!r) return std::unexpected(r.error());
  return all;
}

// Works from the bottom up: subtree checksums go into their records first, and only then are the
// outer pages summed. In the reverse order the outer checksums would cover leaves whose records
// change afterwards.
std::expected<std::optional<BtreeHeader>, StorageError> finalize_tree_and_subtree_checksums(
    std::optional<BtreeHeader> root, Width fixed_key, Width fixed_value, WriteContext& ctx) {
  if (ctx.poisoned()) return std::unexpected(WriteContext::poisoned_error());
  UntypedBtreeMut outer(root, fixed_key, std::nullopt, ctx);
  auto visited = outer.dirty_leaf_visitor([&](LeafPageMut& leaf) -> std::expected<void, StorageError> {
    const LeafAccessor reader(leaf.page().memory(), fixed_key, std::nullopt);
    // New records are collected first and written after the loop, so the leaf is not changed while
    // `reader` and its entries still look into its memory. The pair indexes stay valid because
    // only values are replaced.
    std::vector<std::pair<uint64_t, BtreeHeader>> updated;
    for (uint64_t i = 0; i < reader.num_pairs(); ++i) {
      auto e = reader.entry(i);
      // Fatal instead of Corrupted, since this leaf was written by the running transaction and did
      // not come from the file.
      if (!e) fatal("pair outside an uncommitted leaf");
      auto type = collection_type(e->value);
      if (!type) return std::unexpected(type.error());
      if (*type != DynamicCollectionType::SubtreeV2) continue;
      auto h = subtree_header(e->value);
      if (!h) return std::unexpected(h.error());
      // A subtree whose root is already committed keeps the checksum in its record; only roots
      // written by this transaction still need one.
      if (!ctx.allocator().uncommitted(h->root)) continue;
      UntypedBtreeMut sub(*h, fixed_value, Width{0}, ctx);
      auto sum = sub.finalize_dirty_checksums_helper(h->root);
      if (!sum) return std::unexpected(sum.error());
      // Only the checksum is new: the root page and the length are carried over from the record.
      updated.emplace_back(i, BtreeHeader{h->root, *sum, h->length});
    }
    for (const auto& [i, h] : updated) {
      const auto data = make_subtree_data(h);
      leaf.replace_value(i, data);
    }
    return {};
  });
  // Some leaves may already hold new records when a later one fails, so the transaction is
  // poisoned and cannot go on from this mixed state.
  if (!visited) {
    ctx.poison();
    return std::unexpected(visited.error());
  }
  // An empty tree has nothing to sum, and a root this transaction did not write is returned with
  // the checksum it has.
  if (!root || !ctx.allocator().uncommitted(root->root)) return root;
  auto sum = outer.finalize_dirty_checksums_helper(root->root);
  if (!sum) {
    ctx.poison();
    return std::unexpected(sum.error());
  }
  return BtreeHeader{root->root, *sum, root->length};
}

// Values are appended as given, so they must already be sorted and distinct: lookups in the image
// search by position and depend on that order.
std::vector<uint8_t> make_inline_image(const std::vector<std::vector<uint8_t>>& values, Width fixed_value) {
  uint64_t bytes = 0;
  for (const auto& v : values) bytes += v.size();
  // The buffer is sized exactly before building. Three fixed values of 40 bytes need the 4-byte
  // header plus 120 bytes, 124 in all; the collection type byte is not part of the image.
  std::vector<uint8_t> image(leaf_needed_size(values.size(), bytes, 0, fixed_value, Width{0}), 0);
  {
    RawLeafBuilder builder(image, values.size(), fixed_value, Width{0}, bytes);
    for (const auto& v : values) builder.append(v, {});
  }
  return image;
}

std::expected<std::vector<std::vector<uint8_t>>, StorageError> inline_values(Bytes image, Width fixed_value) {
  // The image's own header must be there before an accessor is laid over it. The LEAF byte tested
  // here is the image's first byte, not the collection type byte before it.
  if (image.size() < 4 || image[0] != LEAF)
    return std::unexpected(StorageError::corrupted("multimap inline collection is not a leaf image"));
  const LeafAccessor leaf(image, fixed_value, Width{0});
  // An inline image has no page of its own, so an empty page number stands in for error reports.
  // Validation catches a count that its bytes cannot hold.
  if (auto v = leaf.validate(PageNumber{}); !v) return std::unexpected(v.error());
  std::vector<std::vector<uint8_t>> out;
  out.reserve(leaf.num_pairs());
  for (uint64_t i = 0; i < leaf.num_pairs(); ++i) {
    auto e = leaf.entry(i);
    if (!e) return std::unexpected(StorageError::corrupted("multimap inline value outside its image"));
    // The values sit in the key position of the leaf and are copied, so the result outlives
    // `image`.
    out.emplace_back(e->key.begin(), e->key.end());
  }
  return out;
}

}  // namespace vorn::tree_store

// --- set operations ---------------------------------------------------------------------------------------------

namespace vorn::tree_store {

namespace {

// The largest count that fits the image's 16-bit count field. With 4096-byte pages the size limit
// is reached first, even for one-byte values.
constexpr uint64_t MAX_INLINE_VALUES = 65535;

// The collection value of an inline image with `value` added at `pos`. Fixed-width values make the image a
// plain array after its 4-byte header, so the value is spliced into the stored bytes where they lie.
void inline_insert(std::vector<uint8_t>& stored, const LeafAccessor& leaf, uint64_t pos, Bytes value, Width width) {
  // `leaf` looks into `stored`, so the count is read before the vector is resized or reallocated.
  // `value` must not point into `stored` either.
  const uint64_t n = leaf.num_pairs();
  if (width) {
    // Skips the collection type byte, the 4-byte image header and the values in front: for `pos` 2
    // and width 8 the offset is 1 + 4 + 16 = 21.
    const uint64_t at = 1 + 4 + pos * *width;
    stored.resize(1 + 4 + n * *width);  // drops any bytes after the image
    stored.insert(stored.begin() + static_cast<ptrdiff_t>(at), value.begin(), value.end());
    // The count lies at byte 2 of the image, so at byte 3 of the stored value. `fits_inline` has
    // bounded n + 1, so the cast loses nothing.
    store_u16(stored.data() + 1 + 2, static_cast<uint16_t>(n + 1));
    return;
  }
  // Variable-width images also hold position data that shifts with an added value, so the image is
  // rebuilt instead of spliced.
  const uint64_t bytes = leaf.length_of_keys(0, n) + value.size();
  std::vector<uint8_t> out(1 + leaf_needed_size(n + 1, bytes, 0, width, Width{0}), 0);
  out[0] = INLINE_COLLECTION;
  {
    RawLeafBuilder builder(MutBytes(out).subspan(1), n + 1, width, Width{0}, bytes);
    for (uint64_t i = 0; i < n; ++i) {
      if (i == pos) builder.append(value, {});
      builder.append(leaf.key_unchecked(i), {});
    }
    // The loop places the value before element `pos`, and `pos` equal to n matches no element;
    // this line appends a value that sorts last.
    if (pos == n) builder.append(value, {});
  }
  // Replaced only now, because `leaf` was reading its keys from the old bytes until the last
  // append.
  stored = std::move(out);
}

// The collection value of an inline image of two or more values without value `pos`.
void inline_remove(std::vector<uint8_t>& stored, const LeafAccessor& leaf, uint64_t pos, Width width) {
  const uint64_t n = leaf.num_pairs();
  if (width) {
    // With three values of width 8 and `pos` 1 the offset is 13; bytes 13 to 20 go, and 29 stored
    // bytes become 21.
    const uint64_t at = 1 + 4 + pos * *width;
    stored.resize(1 + 4 + n * *width);
    stored.erase(stored.begin() + static_cast<ptrdiff_t>(at), stored.begin() + static_cast<ptrdiff_t>(at + *width));
    store_u16(stored.data() + 1 + 2, static_cast<uint16_t>(n - 1));
    return;
  }
  const uint64_t bytes = leaf.length_of_keys(0, n) - leaf.key_unchecked(pos).size();
  std::vector<uint8_t> out(1 + leaf_needed_size(n - 1, bytes, 0, width, Width{0}), 0);
  out[0] = INLINE_COLLECTION;
  {
    RawLeafBuilder builder(MutBytes(out).subspan(1), n - 1, width, Width{0}, bytes);
    for (uint64_t i = 0; i < n; ++i)
      if (i != pos) builder.append(leaf.key_unchecked(i), {});
  }
  stored = std::move(out);
}

}  // namespace

// `used` counts the image without its type byte, and the limit is strict. For 4096-byte pages and
// 40-byte values, 51 values take 4 + 2040 = 2044 and stay below 2048, while 52 take 2084 and do
// not.
bool MultimapTable::fits_inline(uint64_t n, uint64_t used) const {
  return n <= MAX_INLINE_VALUES && used < ctx_->allocator().get_page_size() / 2;
}

// Tells three cases apart: an error, an absent key (empty optional) and a value. The bytes are
// copied, so later changes to the outer tree do not touch them.
std::expected<std::optional<std::vector<uint8_t>>, StorageError> MultimapTable::load(Bytes key) {
  auto got = outer_.get(key);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::nullopt;
  return to_vec((*got)->bytes());
}

// An absent key succeeds with `stored` empty, which the later steps take as an empty set. A key
// present with a zero-length value is not confused with it, because `collection_type` rejects that
// as corrupted.
std::expected<void, StorageError> MultimapTable::hold(HeldSet& set, Bytes key) {
  set.key = to_vec(key);
  set.stored.clear();
  set.dirty = false;
  auto stored = load(key);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return {};
  auto type = collection_type(**stored);
  if (!type) return fail(type.error());
  if (*type == DynamicCollectionType::Inline) {
    const Bytes image = Bytes(**stored).subspan(1);
    if (image.size() < 4 || image[0] != LEAF)
      return fail(StorageError::corrupted("multimap inline collection is not a leaf image"));
    // The whole image is validated once here; `insert_into` and `remove_from` rely on it when they
    // search and read keys without further checks.
    if (auto v = LeafAccessor(image, sub_types_.key_width, Width{0}).validate(PageNumber{}); !v) return fail(v.error());
  } else if (auto header = subtree_header(**stored); !header) {
    return fail(header.error());
  }
  // Set only after all checks, so a failed `hold` leaves no damaged collection in the set.
  set.stored = std::move(**stored);
  return {};
}

std::expected<void, StorageError> MultimapTable::write_back(HeldSet& set) {
  if (!set.dirty) return {};
  set.dirty = false;
  // An empty set is not stored as an empty collection: its key leaves the outer tree.
  if (set.stored.empty()) {
    auto r = outer_.delete_key(set.key, false);
    if (!r) return fail(r.error());
    return {};
  }
  auto r = outer_.insert(set.key, set.stored);
  if (!r) return fail(r.error());  // the change is lost: the transaction must not commit
  return {};
}

// Takes one of three ways: start a collection, insert into an existing subtree, or edit the inline
// image, which moves to a subtree when it outgrows the limit. Only `set` and subtree pages change
// here; the outer record waits for `write_back`.
std::expected<bool, StorageError> MultimapTable::insert_into(HeldSet& set, Bytes value) {
  const Width width = sub_types_.key_width;
  if (set.stored.empty()) {
    const uint64_t used = leaf_needed_size(1, value.size(), 0, width, Width{0});
    if (fits_inline(1, used)) {
      // Asked before anything changes, so a value refused for its size returns a plain error
      // without poisoning the transaction. The extra 1 is the collection type byte.
      if (auto fits = outer_.check_fits(set.key.size(), 1 + used); !fits) return std::unexpected(fits.error());
      std::vector<uint8_t> stored(1 + used, 0);
      stored[0] = INLINE_COLLECTION;
      {
        RawLeafBuilder builder(MutBytes(stored).subspan(1), 1, width, Width{0}, value.size());
        builder.append(value, {});
      }
      set.stored = std::move(stored);
      set.dirty = true;
      return true;
    }
    // A first value too large to sit inline starts a subtree.
    if (auto fits = outer_.check_fits(set.key.size(), 1 + BtreeHeader::SERIALIZED_SIZE); !fits)
      return std::unexpected(fits.error());
    Sub sub(sub_types_, std::nullopt, ctx_, freed_);
    if (auto r = sub.insert(value, {}); !r) return std::unexpected(r.error());
    set.stored = make_subtree_data(*sub.root());
    set.dirty = true;
    return true;
  }
  if (set.stored[0] == SUBTREE_COLLECTION) {
    auto header = subtree_header(set.stored);
    if (!header) return fail(header.error());
    return insert_into_subtree(set, *header, value);
  }
  const Bytes image = Bytes(set.stored).subspan(1);
  const LeafAccessor leaf(image, width, Width{0});
  const auto [pos, found] = leaf.position(sub_types_.compare, value);
  // A duplicate leaves `dirty` as it was, so it causes no outer write of its own.
  if (found) return false;
  const uint64_t n = leaf.num_pairs();
  // A variable-width value costs 4 bytes in the image besides its own, a fixed-width one does not.
  // Adding a 40-byte value to 51 others gives 2044 + 40 = 2084, past the half-page limit of 2048.
  const uint64_t used = leaf.total_length() + value.size() + (width ? 0 : 4);
  if (fits_inline(n + 1, used)) {
    if (auto fits = outer_.check_fits(set.key.size(), 1 + used); !fits) return std::unexpected(fits.error());
    inline_insert(set.stored, leaf, pos, value, width);
    set.dirty = true;
    return true;
  }
  // The inline image is already a leaf: copied into a page of its own it becomes the subtree's root.
  if (auto fits = outer_.check_fits(set.key.size(), 1 + BtreeHeader::SERIALIZED_SIZE); !fits)
    return std::unexpected(fits.error());
  BtreeHeader root;
  {
    auto page = ctx_->allocator().allocate(image.size(), ctx_->tracker());
    if (!page) return fail(page.error());
    std::span<uint8_t> mem = page->memory_mut();
    // The image is shorter than the page, so the rest is zeroed instead of keeping whatever the
    // memory held.
    std::fill(mem.begin(), mem.end(), uint8_t{0});
    std::copy(image.begin(), image.end(), mem.begin());
    // The checksum is deferred because the page is about to change again; the commit-time pass
    // fills it in. The length is the old count, and the insertion below adds the new value.
    root = BtreeHeader{page->get_page_number(), DEFERRED_CHECKSUM, n};
  }  // back in the write buffer before the subtree opens it
  auto added = insert_into_subtree(set, root, value);
  // The search of the inline image did not find the value. If the same bytes opened as a subtree
  // do contain it, the two searches disagree, which a sorted image cannot cause.
  if (added && !*added) return fail(StorageError::corrupted("multimap inline collection is not in order"));
  return added;
}

std::expected<bool, StorageError> MultimapTable::insert_into_subtree(HeldSet& set, const BtreeHeader& header,
                                                                    Bytes value) {
  Sub sub(sub_types_, header, ctx_, freed_);
  auto old = sub.insert(value, {});
  if (!old) return std::unexpected(old.error());
  // Only a damaged subtree loses its root on an insertion.
  if (!sub.root()) return fail(StorageError::corrupted("multimap subtree without a root after an insertion"));
  // Compares the records and not `old`: an insertion that finds the value present may still have
  // moved the root, and the outer record must follow it.
  if (*sub.root() != header) {
    set.stored = make_subtree_data(*sub.root());
    set.dirty = true;
  }
  return !old->has_value();
}

std::expected<bool, StorageError> MultimapTable::remove_from(HeldSet& set, Bytes value) {
  if (set.stored.empty()) return false;
  if (set.stored[0] == SUBTREE_COLLECTION) {
    auto header = subtree_header(set.stored);
    if (!header) return fail(header.error());
    return remove_from_subtree(set, *header, value);
  }
  const Width width = sub_types_.key_width;
  const LeafAccessor leaf(Bytes(set.stored).subspan(1), width, Width{0});
  const auto [pos, found] = leaf.position(sub_types_.compare, value);
  if (!found) return false;
  // The last value clears `stored`, which makes `write_back` delete the key; `inline_remove` needs
  // at least two values.
  if (leaf.num_pairs() == 1) set.stored.clear();
  else inline_remove(set.stored, leaf, pos, width);
  set.dirty = true;
  return true;
}

std::expected<bool, StorageError> MultimapTable::remove_from_subtree(HeldSet& set, const BtreeHeader& header,
                                                                    Bytes value) {
  Sub sub(sub_types_, header, ctx_, freed_);
  {
    // Scoped so that the removed entry is released before the subtree's root page is read again
    // below.
    auto old = sub.delete_key(value, false);
    if (!old) return std::unexpected(old.error());
    if (!old->has_value()) return false;
  }
  // Covers all the outcomes below: an emptied set, a return to inline form and a new subtree
  // record.
  set.dirty = true;
  if (!sub.root()) {
    set.stored.clear();
    return true;
  }
  // A subtree shrunk to one leaf shorter than half a page goes back inline.
  auto page = ctx_->allocator().get_recorded_page(
      RecordedPage{sub.root()->root, sub.root()->checksum, sub_types_.key_width, Width{0}});
  if (!page) return fail(page.error());
  const Bytes bytes = page->memory();
  if (!bytes.empty() && bytes[0] == LEAF) {
    auto leaf = LeafAccessor::open(bytes, page->get_page_number(), sub_types_.key_width, Width{0});
    if (!leaf) return fail(leaf.error());
    const uint64_t used = leaf->total_length();
    // The same half-page limit as for insertion. A leaf left with 51 values of 40 bytes uses 2044
    // bytes and goes inline; a branch root stays a subtree.
    if (used < ctx_->allocator().get_page_size() / 2) {
      // Copies only the used part, without the page's padding, and does so before the page is
      // given up.
      set.stored = make_inline_data(bytes.subspan(0, used));
      const PageNumber old_root = page->get_page_number();
      *page = PageImpl{};
      // Receives the page if it cannot be freed at once; the merge hands it to the freed list
      // shared with the outer tree.
      std::vector<PageNumber> later;
      ctx_->allocator().conditional_free(old_root, later, ctx_->tracker());
      merge_freed_pages(*freed_, later);
      return true;
    }
  }
  set.stored = make_subtree_data(*sub.root());
  return true;
}

std::expected<bool, StorageError> MultimapTable::insert(Bytes key, Bytes value) {
  HeldSet set;
  if (auto r = hold(set, key); !r) return std::unexpected(r.error());
  auto added = insert_into(set, value);
  if (!added) return added;
  // Runs for a false result too, because a subtree insertion can change the root record without
  // adding a value.
  if (auto r = write_back(set); !r) return std::unexpected(r.error());
  return added;
}

std::expected<bool, StorageError> MultimapTable::remove(Bytes key, Bytes value) {
  HeldSet set;
  if (auto r = hold(set, key); !r) return std::unexpected(r.error());
  auto removed = remove_from(set, value);
  if (!removed) return removed;
  if (auto r = write_back(set); !r) return std::unexpected(r.error());
  return removed;
}

std::expected<std::vector<std::vector<uint8_t>>, StorageError> MultimapTable::remove_all(Bytes key) {
  // The values and the subtree's pages are read (checked) before the key goes: a damaged page fails the removal
  // with nothing removed or freed.
  auto all = values(key);
  if (!all) return fail(all.error());
  if (all->empty()) return all;
  auto stored = load(key);
  // `values` has just found entries under this key, so a second lookup that finds none means the
  // tree contradicts itself.
  if (!stored || !*stored) return fail(stored ? StorageError::corrupted("multimap key vanished") : stored.error());
  std::vector<PageNumber> pages;
  if (auto type = collection_type(**stored); type && *type == DynamicCollectionType::SubtreeV2) {
    auto header = subtree_header(**stored);
    if (!header) return fail(header.error());
    // The subtree may contain pages this transaction wrote and has not committed, hence the
    // MaybeDirty hint.
    auto collected = collect_pages(*header, sub_types_.key_width, Width{0}, ctx_->memory(), ReadHint::MaybeDirty);
    if (!collected) return fail(collected.error());
    pages = std::move(*collected);
  }
  // The record goes first, so the outer tree no longer names the subtree when its pages are freed.
  if (auto r = outer_.delete_key(key, false); !r) return std::unexpected(r.error());
  std::vector<PageNumber> later;
  for (const PageNumber& p : pages) ctx_->allocator().conditional_free(p, later, ctx_->tracker());
  merge_freed_pages(*freed_, later);
  return all;
}

// Gives the same ordered list for both forms, and an empty list for an absent key. `remove_all`
// relies on the subtree branch reading through all its entries before anything is deleted.
std::expected<std::vector<std::vector<uint8_t>>, StorageError> MultimapTable::values(Bytes key) {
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
    // An empty entry marks the end of the range, as distinct from the read error handled above.
    if (!*e) break;
    out.push_back(to_vec((*e)->key()));
  }
  return out;
}

}  // namespace vorn::tree_store
