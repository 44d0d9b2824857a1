// A key of 32 equal bytes, which the record and entry tests build again and again.
#pragma once

#include <array>
#include <cstdint>

namespace dovecask::core::test_values {

template <class Key>
Key key_of(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return Key::from_bytes(b);
}

}  // namespace dovecask::core::test_values
