// The tree header record under the B-tree's names, and the checksum placeholder of pages not yet finalised.
#pragma once

#include "vorn/tree_store/page_store/btree_header.hpp"

namespace vorn::tree_store {

using page_store::BtreeHeader;
using page_store::PageNumber;
using page_store::u128;

// The checksum recorded for a page written in the running write transaction; the commit replaces it.
inline constexpr u128 DEFERRED_CHECKSUM = 999;

}  // namespace vorn::tree_store
