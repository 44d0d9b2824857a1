// Text encodings: hex and base58btc.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

enum class HexCase { Lower, Any };

// Lower-case hex, two digits per byte.
std::string to_hex(std::span<const uint8_t> bytes);
// Strict hex: an even number of digits, nothing else; HexCase::Lower refuses upper-case digits.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text, HexCase accept = HexCase::Lower);
// Strict hex of exactly out.size() bytes into out.
bool from_hex_into(std::string_view text, std::span<uint8_t> out, HexCase accept = HexCase::Lower);

// Base58 with the Bitcoin alphabet; leading zero bytes become '1'.
std::string to_base58btc(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> from_base58btc(std::string_view text);

}  // namespace base
