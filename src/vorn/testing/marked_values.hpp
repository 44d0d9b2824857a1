// Values that can be found again in a database file's bytes, for tests that damage one chosen page on disk: a
// 40-byte value per key that no other value or page header matches, a fixed-width integer's stored bytes, and the
// one place where bytes lie in an image; and the small regions and cache those tests open their files with.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/endian.hpp"
#include "vorn/db.hpp"

namespace vorn::testing {

// 40 bytes that occur nowhere else in the file.
inline std::vector<uint8_t> value_of(uint64_t k) {
  std::vector<uint8_t> v(40);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>((k * 131 + i * 29) ^ (k >> 3));
  v[0] = 0xE7;
  v[1] = static_cast<uint8_t>(k);
  v[2] = static_cast<uint8_t>(k >> 8);
  return v;
}

// The bytes a fixed-width 64-bit integer is stored as (little-endian).
inline std::vector<uint8_t> le_bytes(uint64_t v) {
  const auto a = base::endian::to_le(v);
  return std::vector<uint8_t>(a.begin(), a.end());
}

// Regions of 4 MiB and a 16 MiB cache: a few thousand rows make trees of several levels in a small file.
inline db::OpenOptions small_file_options() {
  db::OpenOptions o;
  o.region_size = uint64_t{1} << 22;
  o.read_cache_size_bytes = uint64_t{1} << 24;
  return o;
}

// Where `needle` lies in `image`; it must be there exactly once.
inline uint64_t offset_of(const std::vector<uint8_t>& image, const std::vector<uint8_t>& needle) {
  auto at = std::search(image.begin(), image.end(), needle.begin(), needle.end());
  EXPECT_NE(at, image.end());
  EXPECT_EQ(std::search(at + 1, image.end(), needle.begin(), needle.end()), image.end()) << "needle not unique";
  return static_cast<uint64_t>(at - image.begin());
}

}  // namespace vorn::testing
