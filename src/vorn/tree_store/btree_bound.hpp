// A bound of a key range over a tree: a key's encoding included or excluded, or no bound.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vorn::tree_store {

struct Bound {
  enum class Kind : uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  std::vector<uint8_t> key;  // the key type's encoding; empty when unbounded

  static Bound included(std::span<const uint8_t> k) { return Bound{Kind::Included, std::vector<uint8_t>(k.begin(), k.end())}; }
  static Bound excluded(std::span<const uint8_t> k) { return Bound{Kind::Excluded, std::vector<uint8_t>(k.begin(), k.end())}; }
  static Bound unbounded() { return Bound{}; }
};

}  // namespace vorn::tree_store
