// Encodings of a multimap key's value collection.
#include "vorn/tree_store/btree_collection.hpp"

namespace vorn::tree_store {

// Both encoders put a tag byte first, so a reader can tell the forms apart, then copy the payload
// unchanged: a 100-byte image gives 101 bytes.
std::vector<uint8_t> make_inline_data(Bytes leaf_image) {
  std::vector<uint8_t> out;
  out.reserve(1 + leaf_image.size());
  out.push_back(INLINE_COLLECTION);
  out.insert(out.end(), leaf_image.begin(), leaf_image.end());
  return out;
}

std::vector<uint8_t> make_subtree_data(const BtreeHeader& header) {
  std::vector<uint8_t> out;
  out.reserve(1 + BtreeHeader::SERIALIZED_SIZE);
  out.push_back(SUBTREE_COLLECTION);
  // The tag precedes the record, so its fields start at offset 1.
  auto bytes = header.to_le_bytes();
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

}  // namespace vorn::tree_store
