// The engine's key and value types as the B-tree page layer sees them: order, separator and fixed width.
#pragma once

#include <utility>

#include "vorn/tree_store/btree_key.hpp"
#include "vorn/types.hpp"

namespace vorn {

template <Key K>
struct AsBtreeKey {
  static std::strong_ordering compare(Bytes a, Bytes b) { return K::compare(a, b); }
  static KeyBytes separator(Bytes left, Bytes right) { return separator_of<K>(left, right); }
  static Width fixed_width() { return K::fixed_width(); }
};

template <Value V>
struct AsBtreeValue {
  static Width fixed_width() { return V::fixed_width(); }
};

}  // namespace vorn
