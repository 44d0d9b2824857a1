// Text encodings: hex and base58btc.
#include "base/encoding.hpp"

#include <algorithm>

namespace base {
namespace {

// Converts bytes to and from hex and base58btc text. Hex maps each byte to two digits
// independently, with hex_value returning -1 for a character it does not accept. Base58 treats the
// input as one large number and changes its base by multiply-and-add over an array kept lowest
// digit first, while leading zeros are counted apart because a number cannot carry them.
int hex_value(char c, HexCase accept) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (accept == HexCase::Any && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

}  // namespace

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

bool from_hex_into(std::string_view text, std::span<uint8_t> out, HexCase accept) {
  if (text.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i], accept), lo = hex_value(text[2 * i + 1], accept);
    // Bytes decoded before a bad digit stay in out, so its contents count only when the result is
    // true.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view text, HexCase accept) {
  if (text.size() % 2) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  if (!from_hex_into(text, out, accept)) return std::nullopt;
  return out;
}

std::string to_base58btc(std::span<const uint8_t> bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // log(256) / log(58) < 1.37
  std::vector<uint8_t> digits((bytes.size() - zeros) * 137 / 100 + 1, 0);
  size_t len = 0;
  for (size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    size_t j = 0;
    // Multiplies the number so far by 256 and adds the byte, growing while a carry remains. For
    // 0x3a (58) digit 0 becomes 0 and the carry 1 becomes digit 1, which reads "21" from the top.
    for (; j < len || carry; ++j) {
      carry += 256u * digits[j];
      digits[j] = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    len = j;
  }
  std::string out(zeros, '1');
  for (size_t i = len; i-- > 0;) out += kBase58[digits[i]];
  return out;
}

std::optional<std::vector<uint8_t>> from_base58btc(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<uint8_t> bytes(text.size() * 733 / 1000 + 1, 0);  // log(58) / log(256) < 0.733
  size_t len = 0;
  for (size_t i = ones; i < text.size(); ++i) {
    size_t pos = kBase58.find(text[i]);
    if (pos == std::string_view::npos) return std::nullopt;
    unsigned carry = static_cast<unsigned>(pos);
    size_t j = 0;
    // The reverse step, times 58 plus the digit: "21" gives 1, then 1 * 58 + 0 = 0x3a.
    for (; j < len || carry; ++j) {
      carry += 58u * bytes[j];
      bytes[j] = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    len = j;
  }
  std::vector<uint8_t> out(ones, 0);
  for (size_t i = len; i-- > 0;) out.push_back(bytes[i]);
  return out;
}

}  // namespace base
