// A three-symbol fingerprint of some bytes for short log renderings; never stored or compared.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pemu::blobs::store::fs {

// At most 12 bytes of UTF-8, held without allocation.
class SymbolString {
 public:
  std::string_view view() const { return {buf_.data(), len_}; }
  std::string str() const { return std::string(view()); }
  void push(std::string_view s);

 private:
  std::array<char, 12> buf_{};
  uint8_t len_ = 0;
};

// Bytes 0, 1 and 2 of the input's BLAKE3 hash, each modulo 63, pick three symbols of a fixed table.
SymbolString symbol_string(std::span<const uint8_t> input);

}  // namespace pemu::blobs::store::fs
