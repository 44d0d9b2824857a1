// The verified-stream encoder: the response traversal of the stored tree, checking pairs and data on the way.

// GCC 12 reports moves of variants holding an error with optional text as maybe-uninitialized (a false
// positive at -O2 and above).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "hashweave/encoder.hpp"

#include <bit>

#include "hashweave/traversal.hpp"

namespace hashweave {

namespace {

// The minimum level at which the receiver expects a fully selected subtree's data in one piece: a chunk group.
constexpr uint32_t kReceiverFullLevel = 4;

}  // namespace

// Walks the selected part of a stored blob's hash tree and sends its pairs and data only after
// they hash to the values expected from the root. traverse_ranges_validated drives the walk with a
// stack of expected hashes: a matching parent pushes the hashes of its children to come, and the
// next item pops its own. A partly selected group goes to traverse_selected_rec_impl, which
// rehashes the whole group while collecting the selected items, and these are sent once the
// group's hash matches. encode_ranges_to_vec runs the same walk with a sink that gathers bytes.
Hash traverse_selected_rec_impl(ChunkNum start, const Bytes& data, bool is_root, ChunkRangesRef ranges,
                                uint32_t min_level, bool emit_data, std::vector<EncodedItem>& items, HashMode mode) {
  if (data.size() <= kChunkLen) {
    if (emit_data && !ranges.is_empty()) items.push_back(EncodedItem{Leaf{start.to_bytes(), data}});
    return mode.hash_subtree(start, data.span(), is_root);
  }
  const uint64_t chunks = ChunkNum::chunks(data.size()).value;
  // The left half is the largest power of two of chunks below the total, as BLAKE3 lays out its
  // tree: 5 chunks give p = 8, level 2 and a split of 4 and 1; 16 chunks give level 3 and a split
  // of 8 and 8.
  const uint64_t p = std::bit_ceil(chunks);
  const uint32_t level = static_cast<uint32_t>(std::countr_zero(p)) - 1;
  const ChunkNum mid(start.value + p / 2);
  auto [lr, rr] = split_at(ranges, start, mid);
  // A fully selected node below min_level yields no pair, since the receiver takes that data in
  // one piece. With min_level 4, a fully selected half of a 16-chunk group has level 2 and its
  // pair is left out.
  const bool emit_parent = !ranges.is_empty() && !(ranges.is_all() && level < min_level);
  // An index, not a pointer: the recursive calls append to items and may reallocate it before the
  // pair is filled in.
  size_t placeholder = items.size();
  // The node's number: its mid chunk minus one, in the chunk-level numbering.
  if (emit_parent) items.push_back(EncodedItem{ParentItem{TreeNode(mid.value - 1), {}}});
  const size_t half = static_cast<size_t>(p / 2 * kChunkLen);
  // Both halves are walked even when nothing in them is selected, as the parent needs both hashes.
  Hash left = traverse_selected_rec_impl(start, data.slice(0, half), false, lr, min_level, emit_data, items, mode);
  Hash right = traverse_selected_rec_impl(mid, data.slice(half, data.size() - half), false, rr, min_level, emit_data,
                                          items, mode);
  if (emit_parent) std::get<ParentItem>(items[placeholder].item).pair = {left, right};
  return mode.parent_cv(left, right, is_root);
}

void traverse_ranges_validated(const ReadBytesAt& data, const Outboard& outboard, ChunkRangesRef ranges,
                               const EncodedItemSink& send) {
  const WeaveTree tree = outboard.weave_tree();
  if (!send(EncodedItem{EncodedItem::Size{tree.size}})) return;
  if (tree.block_size != BlockSize::standard()) {
    send(EncodedItem{EncodeError::io(unsupported_block_size())});
    return;
  }
  if (ranges.is_empty()) {
    send(EncodedItem{EncodedItem::End{}});
    return;
  }
  const HashMode mode;
  ranges = truncate_ranges(ranges, tree.size);
  PreOrderPartialChunkIterRef iter(tree, ranges, 0);
  // One expected hash for each item still to come on the current path.
  Hash expected[66];
  int depth = 0;
  expected[depth++] = outboard.root_hash();
  std::vector<EncodedItem> items;
  while (std::optional<TraversalItem> item = iter.next()) {
    if (const TraversalItem::Parent* p = item->parent()) {
      auto pair = outboard.load(p->node);
      if (!pair || !*pair) {
        send(EncodedItem{
            EncodeError::io(pair ? IoError(IoError::InvalidData, "invalid node for this outboard") : pair.error())});
        return;
      }
      const auto& [left, right] = **pair;
      if (mode.parent_cv(left, right, p->is_root) != expected[--depth]) {
        send(EncodedItem{EncodeError::parent_hash_mismatch(p->node)});
        return;
      }
      // Right goes under left, so that the left child, which comes first in pre-order, is popped
      // first. A child that will not be visited is skipped, or its hash would be popped for a
      // later item.
      if (p->right) expected[depth++] = right;
      if (p->left) expected[depth++] = left;
      if (!send(EncodedItem{ParentItem{p->node, **pair}})) return;
      continue;
    }
    const TraversalItem::Leaf& l = *item->leaf();
    auto bytes = data.read_bytes_at(l.start_chunk.to_bytes(), static_cast<size_t>(l.size));
    if (!bytes) {
      send(EncodedItem{EncodeError::io(bytes.error())});
      return;
    }
    const Hash want = expected[--depth];
    if (l.ranges->is_all()) {
      if (mode.hash_subtree(l.start_chunk, bytes->span(), l.is_root) != want) {
        send(EncodedItem{EncodeError::leaf_hash_mismatch(l.start_chunk)});
        return;
      }
      if (!send(EncodedItem{Leaf{l.start_chunk.to_bytes(), std::move(*bytes)}})) return;
      continue;
    }
    // Entries of an earlier group have been moved from, so the reused vector must be emptied.
    items.clear();
    const Hash got =
        traverse_selected_rec_impl(l.start_chunk, *bytes, l.is_root, *l.ranges, kReceiverFullLevel, true, items, mode);
    if (got != want) {
      send(EncodedItem{EncodeError::leaf_hash_mismatch(l.start_chunk)});
      return;
    }
    for (EncodedItem& e : items)
      if (!send(std::move(e))) return;
  }
  send(EncodedItem{EncodedItem::End{}});
}

std::pair<std::vector<uint8_t>, std::optional<EncodeError>> encode_ranges_to_vec(const ReadBytesAt& data,
                                                                                 const Outboard& outboard,
                                                                                 ChunkRangesRef ranges) {
  std::vector<uint8_t> out;
  std::optional<EncodeError> error;
  // This sink never stops the walk, so it runs to End or to its single error, which is kept apart
  // here as well as passed to append_wire_bytes.
  traverse_ranges_validated(data, outboard, ranges, [&](EncodedItem item) {
    if (auto* e = std::get_if<EncodeError>(&item.item)) error = *e;
    append_wire_bytes(out, item);
    return true;
  });
  return {std::move(out), std::move(error)};
}

}  // namespace hashweave
