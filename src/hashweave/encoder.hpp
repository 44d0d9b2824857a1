// The sending side of a verified stream: the pairs and data of selected ranges of a stored blob, checked against
// its outboard as they are read.
#pragma once

#include <functional>
#include <vector>

#include "hashweave/hash_mode.hpp"
#include "hashweave/io.hpp"
#include "hashweave/outboard.hpp"
#include "hashweave/ranges.hpp"
#include "hashweave/stream.hpp"

namespace hashweave {

// Takes each item; false when the receiving side is gone, which ends the encoding.
using EncodedItemSink = std::function<bool(EncodedItem)>;

// Sends Size, then the Parent and Leaf items of the ranges (truncated to the stored size) in stream order, then
// End; stored pairs or data that do not verify, or a failed read, end it with one Error instead. Empty ranges
// send Size and End only. The outboard's tree must have block size 4.
void traverse_ranges_validated(const ReadBytesAt& data, const Outboard& outboard, ChunkRangesRef ranges,
                               const EncodedItemSink& send);

// The items of the ranges inside one chunk group (or the blob's last, shorter one) starting at chunk `start`:
// parents of partly selected nodes at or above `min_level`, before their halves, and, when `emit_data`, the
// selected data in chunk-sized or smaller pieces (slices of `data`). Returns the group's chaining value (the
// root hash when `is_root`).
Hash traverse_selected_rec_impl(ChunkNum start, const Bytes& data, bool is_root, ChunkRangesRef ranges,
                                uint32_t min_level, bool emit_data, std::vector<EncodedItem>& items,
                                HashMode mode = {});

// The whole stream of the ranges as bytes: the size header and the items' bytes, up to the first error (which
// is returned beside them when there is one).
std::pair<std::vector<uint8_t>, std::optional<EncodeError>> encode_ranges_to_vec(const ReadBytesAt& data,
                                                                                 const Outboard& outboard,
                                                                                 ChunkRangesRef ranges);

}  // namespace hashweave
