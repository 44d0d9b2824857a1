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

// A branch page found in a file image.
struct BranchInImage {
  uint64_t page;     // its page number
  uint64_t keys;     // its key count
  uint64_t key_at;   // offset in the image of its first key
};

// The branch pages of an image with fixed 8-byte keys whose keys all lie in [lo, hi], ascending. A branch page:
// type 2, its key count at byte 2, an 8-byte header, a 16-byte checksum and an 8-byte page number per child,
// then the keys.
inline std::vector<BranchInImage> branches_over(const std::vector<uint8_t>& image, uint64_t page_size, uint64_t lo,
                                                uint64_t hi) {
  std::vector<BranchInImage> out;
  for (uint64_t p = 0; (p + 1) * page_size <= image.size(); ++p) {
    const uint8_t* page = image.data() + p * page_size;
    if (page[0] != 2) continue;
    const uint64_t k = base::endian::load_le<uint16_t>(page + 2);
    if (k < 2 || 32 + 32 * k > page_size) continue;
    const uint64_t key_at = p * page_size + 32 + 24 * k;
    const uint8_t* keys = image.data() + key_at;
    bool plausible = true;
    for (uint64_t i = 0; i < k && plausible; ++i) {
      const uint64_t key = base::endian::load_le<uint64_t>(keys + 8 * i);
      plausible = key >= lo && key <= hi && (i == 0 || key > base::endian::load_le<uint64_t>(keys + 8 * (i - 1)));
    }
    if (plausible) out.push_back({p, k, key_at});
  }
  return out;
}

// Where `needle` lies in `image`; it must be there exactly once.
inline uint64_t offset_of(const std::vector<uint8_t>& image, const std::vector<uint8_t>& needle) {
  auto at = std::search(image.begin(), image.end(), needle.begin(), needle.end());
  EXPECT_NE(at, image.end());
  EXPECT_EQ(std::search(at + 1, image.end(), needle.begin(), needle.end()), image.end()) << "needle not unique";
  return static_cast<uint64_t>(at - image.begin());
}

}  // namespace vorn::testing
