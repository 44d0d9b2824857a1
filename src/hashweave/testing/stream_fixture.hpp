// Test helpers for verified streams: random blobs, a synchronous decode of a whole stream, and items with
// adjacent data pieces joined (the encoder may send in chunk-sized pieces what the receiver reads as one).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "hashweave/decoder.hpp"
#include "hashweave/encoder.hpp"

namespace hashweave::testing {

// The block size every stored blob uses, and the bytes of one of its chunk groups.
inline constexpr BlockSize B4 = BlockSize::standard();
inline constexpr uint64_t kGroup = 16384;

inline ChunkRanges chunks(uint64_t a, uint64_t b) { return ChunkRanges::range(ChunkNum(a), ChunkNum(b)); }

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed);

// Bytes drawn one per generator step: the data of the outboard and validation tests.
std::vector<uint8_t> random_bytes_bytewise(size_t n, uint64_t seed);

struct Decoded {
  std::vector<WeaveContentItem> items;
  std::optional<DecodeError> error;
  size_t consumed = 0;  // bytes read from the stream, the size header included
};

// Reads the size header and decodes one blob's items from `stream` with the sans-I/O core.
Decoded decode_sync(const Hash& root, const ChunkRanges& ranges, std::span<const uint8_t> stream);

// The same through the asynchronous step, the reader holding the whole stream (so that items are verified in
// batches).
Decoded decode_async(const Hash& root, const ChunkRanges& ranges, std::span<const uint8_t> stream);

// Leaves that continue one another become one leaf.
std::vector<WeaveContentItem> join_leaves(const std::vector<EncodedItem>& items);
std::vector<WeaveContentItem> join_leaves(const std::vector<WeaveContentItem>& items);

// Every item the encoder sends.
std::vector<EncodedItem> encode_items(const ReadBytesAt& data, const Outboard& outboard, ChunkRangesRef ranges);

}  // namespace hashweave::testing
