// The stored value of a multimap key: an inline leaf image of its values, or the root record of a subtree.
#pragma once

#include <cstdint>
#include <vector>

#include "vorn/tree_store/btree_page.hpp"

namespace vorn::tree_store {

inline constexpr uint8_t INLINE_COLLECTION = 1;
inline constexpr uint8_t SUBTREE_COLLECTION = 3;

// Byte 1 followed by the leaf image.
std::vector<uint8_t> make_inline_data(Bytes leaf_image);
// Byte 3 followed by the 32-byte root record: always 33 bytes.
std::vector<uint8_t> make_subtree_data(const BtreeHeader& header);

}  // namespace vorn::tree_store
