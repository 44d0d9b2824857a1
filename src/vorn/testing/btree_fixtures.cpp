// B-tree page test helpers.
#include "vorn/testing/btree_fixtures.hpp"

#include <algorithm>
#include <set>

#include "vorn/tree_store/btree_leaf_builder.hpp"

namespace vorn::tree_store::testing {

// Builds the inputs for page tests: byte strings, seeded random pairs and the leaf images made
// from them. The same pairs and widths should go to the image and used-length helpers, so that the
// length describes that image.
Buf bytes_of(std::string_view s) { return Buf(s.begin(), s.end()); }

Buf u64_key(uint64_t v) {
  Buf out(8);
  store_u64(out.data(), v);
  return out;
}

uint64_t leaf_used(const Pairs& pairs, Width fixed_key, Width fixed_value) {
  uint64_t kb = 0, vb = 0;
  for (auto& p : pairs) {
    kb += p.key.size();
    vb += p.value.size();
  }
  return leaf_needed_size(pairs.size(), kb, vb, fixed_key, fixed_value);
}

Buf leaf_image(const Pairs& pairs, Width fixed_key, Width fixed_value, size_t page_len) {
  Buf page(page_len, 0);
  uint64_t kb = 0;
  for (auto& p : pairs) kb += p.key.size();
  // The raw builder takes the pair count and total key bytes up front, hence the summing pass
  // before any append.
  RawLeafBuilder raw(page, pairs.size(), fixed_key, fixed_value, kb);
  for (auto& p : pairs) raw.append(p.key, p.value);
  return page;
}

Pairs random_pairs(std::mt19937_64& rng, size_t count, Width fixed_key, Width fixed_value, size_t max_len) {
  // Keys: big-endian counters padded or cut to the width, so bytewise order is insertion order.
  std::set<Buf> keys;
  std::uniform_int_distribution<size_t> len(0, max_len);
  std::uniform_int_distribution<int> byte(0, 255);
  size_t guard = 0;
  // The guard ends the loop when too few distinct keys exist. Asking for 300 keys of width 1 stops
  // after 30000 draws with at most 256 pairs.
  while (keys.size() < count && guard++ < count * 100) {
    size_t kl = fixed_key ? *fixed_key : len(rng);
    Buf k(kl);
    for (auto& b : k) b = uint8_t(byte(rng));
    keys.insert(std::move(k));
  }
  Pairs out;
  // The set iterates in bytewise order, so pairs come out ascending whatever order they were drawn
  // in.
  for (auto& k : keys) {
    size_t vl = fixed_value ? *fixed_value : len(rng);
    Buf v(vl);
    for (auto& b : v) b = uint8_t(byte(rng));
    out.push_back({k, v});
  }
  return out;
}

}  // namespace vorn::tree_store::testing
