// Base64 in both alphabets.
#include "base/base64.hpp"

#include <array>

namespace base {

namespace {

// Encoding packs three bytes into a 24-bit word and writes four six-bit symbols, with a separate
// step for one or two bytes at the end. Decoding strips the padding, then collects six bits per
// symbol and emits a byte whenever eight are there. Both directions derive from the same two
// alphabet strings, the decoder through reverse tables. Any failure returns nullopt, so a partial
// result is not seen.
constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view symbols(Base64Alphabet a) { return a == Base64Alphabet::Url ? kUrl : kStandard; }

std::array<int8_t, 256> reverse(std::string_view s) {
  std::array<int8_t, 256> r;
  r.fill(-1);
  for (size_t i = 0; i < s.size(); ++i) r[static_cast<uint8_t>(s[i])] = static_cast<int8_t>(i);
  return r;
}

}  // namespace

std::string to_base64(std::span<const uint8_t> bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const std::string_view sym = symbols(alphabet);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    for (int k = 3; k >= 0; --k) out.push_back(sym[(v >> (6 * k)) & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The absent bytes count as zero. For the single byte 0x66 the two symbols are 25 (Z) and 32
    // (g).
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out.push_back(sym[(v >> 18) & 63]);
    out.push_back(sym[(v >> 12) & 63]);
    if (rest == 2) out.push_back(sym[(v >> 6) & 63]);
    if (padding == Base64Padding::With) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::vector<uint8_t>> from_base64(std::string_view text, Base64Alphabet alphabet,
                                                Base64Padding padding) {
  // Built on the first call and then shared; C++ makes the initialisation of local statics
  // thread-safe.
  static const auto kStdRev = reverse(kStandard);
  static const auto kUrlRev = reverse(kUrl);
  const auto& rev = alphabet == Base64Alphabet::Url ? kUrlRev : kStdRev;
  if (padding == Base64Padding::With) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    // At most two '=' are removed. One left anywhere else fails the lookup below, as it is in
    // neither alphabet.
    text.remove_suffix(pad);
  }
  // A lone last symbol carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int8_t v = rev[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Clears the bits just emitted, so that after the loop acc holds only the unused ones.
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;  // set bits after the last whole byte
  return out;
}

}  // namespace base
