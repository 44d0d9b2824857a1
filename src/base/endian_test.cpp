/*
 * Checks the endian helpers for 16-, 32- and 64-bit integers, through raw pointers, fixed-size
 * spans and returned arrays. The test bytes count up from 0x01, so a swapped or misplaced byte
 * shows directly in the value. Loads are checked against literals first, then stores must
 * reproduce the same array.
 */
#include "base/endian.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

using namespace base::endian;

TEST(Endian, LoadsAndStoresEachWidthInBothOrders) {
  const std::array<std::uint8_t, 8> bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(load_le<std::uint16_t>(bytes.data()), 0x0201u);
  EXPECT_EQ(load_be<std::uint16_t>(bytes.data()), 0x0102u);
  EXPECT_EQ(load_le<std::uint32_t>(bytes.data()), 0x04030201u);
  EXPECT_EQ(load_be<std::uint32_t>(bytes.data()), 0x01020304u);
  EXPECT_EQ(load_le<std::uint64_t>(bytes.data()), 0x0807060504030201ull);
  EXPECT_EQ(load_be<std::uint64_t>(bytes.data()), 0x0102030405060708ull);
  EXPECT_EQ(load_le(std::span<const std::uint8_t, 8>(bytes)), 0x0807060504030201ull);
  // The static extent of four bytes selects a 32-bit load, covering 0x05 to 0x08.
  EXPECT_EQ(load_be(std::span(bytes).subspan<4, 4>()), 0x05060708u);

  std::array<std::uint8_t, 8> out{};
  store_le<std::uint64_t>(out.data(), 0x0807060504030201ull);
  EXPECT_EQ(out, bytes);
  store_be<std::uint64_t>(out.data(), 0x0102030405060708ull);
  EXPECT_EQ(out, bytes);
  EXPECT_EQ(to_le<std::uint32_t>(0x04030201u), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(to_be<std::uint16_t>(0x0102u), (std::array<std::uint8_t, 2>{1, 2}));
}

TEST(Endian, UnalignedAccessReadsTheRightBytes) {
  // Starting one past the 0xff guard byte makes an address misaligned for at least one of the two
  // pointers.
  std::array<std::uint8_t, 9> bytes{0xff, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(load_le<std::uint64_t>(bytes.data() + 1), 0x0807060504030201ull);
  store_be<std::uint32_t>(bytes.data() + 1, 0xa1b2c3d4u);
  EXPECT_EQ(bytes[1], 0xa1);
  EXPECT_EQ(bytes[4], 0xd4);
  EXPECT_EQ(bytes[0], 0xff);
}

}  // namespace
