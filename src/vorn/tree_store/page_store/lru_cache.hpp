// Least-recently-used map from page offset to value with a second chance, the container of each write-buffer
// stripe: the flat open-addressing cache of the read stripes, without a view kept beside each value.
#pragma once

#include "vorn/tree_store/page_store/flat_lru_cache.hpp"

namespace vorn::tree_store::page_store {

template <class T>
using LRUCache = FlatLRUCache<T>;

}  // namespace vorn::tree_store::page_store
