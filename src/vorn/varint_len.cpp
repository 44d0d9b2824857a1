// The tuple element-length prefix.
#include "vorn/varint_len.hpp"

#include <string>

#include "base/endian.hpp"

namespace vorn {

// Sizes, writes and reads a length prefix whose first byte alone tells the decoder which form
// follows. The size function and the encoder each spell out the same thresholds, so a change to
// one has to be made in the other.
size_t varint_len_size(uint64_t length) {
  if (length < 254) return 1;
  if (length <= 0xFFFF) return 3;
  return 5;
}

std::expected<void, StorageError> encode_varint_len(uint64_t length, std::vector<uint8_t>& out) {
  if (length < 254) {
    out.push_back(static_cast<uint8_t>(length));
  } else if (length <= 0xFFFF) {
    // 254 and 255 mark the wider forms, so 254 itself goes out as FE FE 00.
    const auto b = base::endian::to_le(static_cast<uint16_t>(length));
    out.push_back(0xFE);
    out.insert(out.end(), b.begin(), b.end());
  } else if (length <= MAX_VARINT_LEN) {
    const auto b = base::endian::to_le(static_cast<uint32_t>(length));
    out.push_back(0xFF);
    out.insert(out.end(), b.begin(), b.end());
  } else {
    return std::unexpected(StorageError::value_too_large(length, MAX_VARINT_LEN));
  }
  return {};
}

std::expected<DecodedVarintLen, StorageError> decode_varint_len(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(StorageError::corrupted("Truncated tuple length prefix"));
  const uint8_t first = bytes[0];
  if (first < 0xFE) return DecodedVarintLen{first, 1};
  const size_t width = first == 0xFE ? 2 : 4;
  // The marker counts too: FE 05 has two bytes where three are needed, and is refused before the
  // load reads past the span.
  if (bytes.size() < 1 + width) return std::unexpected(StorageError::corrupted("Truncated tuple length prefix"));
  const uint64_t v = width == 2 ? base::endian::load_le<uint16_t>(bytes.data() + 1)
                                : base::endian::load_le<uint32_t>(bytes.data() + 1);
  return DecodedVarintLen{v, 1 + width};
}

}  // namespace vorn
