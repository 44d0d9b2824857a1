// Test vectors as bytes: hex (a malformed vector fails the test that reads it) and text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/encoding.hpp"

namespace base::testing {

inline std::vector<uint8_t> hex(std::string_view text) {
  auto v = base::from_hex(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(std::vector<uint8_t>{});
}

inline std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace base::testing
