// Small helpers for B-tree page tests: owned pairs, leaf images written by the raw builder, seeded pair sets.
#pragma once

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "vorn/tree_store/btree_page.hpp"

namespace vorn::tree_store::testing {

using Buf = std::vector<uint8_t>;
struct OwnedPair {
  Buf key;
  Buf value;
};
using Pairs = std::vector<OwnedPair>;

Buf bytes_of(std::string_view s);
Buf u64_key(uint64_t v);
// A page of `page_len` zero bytes holding the leaf image of `pairs` (the raw builder's output).
Buf leaf_image(const Pairs& pairs, Width fixed_key, Width fixed_value, size_t page_len);
// The used length of that image.
uint64_t leaf_used(const Pairs& pairs, Width fixed_key, Width fixed_value);
// `count` pairs with distinct ascending keys: fixed widths are honoured, variable lengths drawn in [0, max_len].
Pairs random_pairs(std::mt19937_64& rng, size_t count, Width fixed_key, Width fixed_value, size_t max_len);

}  // namespace vorn::tree_store::testing
