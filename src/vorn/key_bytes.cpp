// Separator rules of byte strings and text.
#include "vorn/key_bytes.hpp"

namespace vorn {

namespace {
// One past the common prefix of the two keys.
size_t first_prefix_after(Bytes left, Bytes right) {
  size_t common = 0;
  while (common < left.size() && common < right.size() && left[common] == right[common]) ++common;
  return common + 1;
}
}  // namespace

KeyBytes byte_string_separator(Bytes left, Bytes right) {
  const size_t i = first_prefix_after(left, right);
  if (i < left.size() && i < right.size()) return KeyBytes::borrowed(right.first(i));
  return KeyBytes::borrowed(left);
}

KeyBytes text_separator(Bytes left, Bytes right) {
  size_t i = first_prefix_after(left, right);
  while (i < right.size() && (right[i] & 0xC0) == 0x80) ++i;
  if (i >= right.size()) return KeyBytes::borrowed(left);
  if (i < left.size()) return KeyBytes::borrowed(right.first(i));
  return KeyBytes::borrowed(left);
}

}  // namespace vorn
