// The engine's element-length prefix inside tuples: one byte below 254, 0xFE + u16, 0xFF + u32 (little-endian).
// A stored format of its own; not the LEB128 of base::codec.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vorn/error.hpp"

namespace vorn {

inline constexpr uint64_t MAX_VARINT_LEN = 0xFFFFFFFFull;

struct DecodedVarintLen {
  uint64_t length = 0;
  size_t consumed = 0;  // 1, 3 or 5
};

// Bytes the shortest encoding of `length` takes (1, 3 or 5); lengths above MAX_VARINT_LEN have none.
size_t varint_len_size(uint64_t length);

// Appends the shortest form. A length above MAX_VARINT_LEN is refused with ValueTooLarge and nothing is written.
std::expected<void, StorageError> encode_varint_len(uint64_t length, std::vector<uint8_t>& out);

// Reads one length from the front of `bytes`; longer forms than needed are accepted (FE 05 00 is 5). An empty
// input or a prefix whose bytes are missing is Corrupted; nothing past `bytes` is read.
std::expected<DecodedVarintLen, StorageError> decode_varint_len(std::span<const uint8_t> bytes);

}  // namespace vorn
