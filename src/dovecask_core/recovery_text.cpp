// The text forms of recovery shares: Crockford base32, the card checksum, and the card text.
#include <cstring>

#include "base/crypto/hash.hpp"
#include "dovecask_core/recovery.hpp"

namespace dovecask::core {
namespace {

// Turns a recovery share into the text of a card and back. On the way out the share's bytes get a
// 4-byte checksum, become base32 digits, and are written after "DC" in dashed groups of four. On
// the way in, from_card trims the text, tests the prefix, decodes the digits, and checks length
// and checksum before it parses the share. The reader accepts more than the writer produces: lower
// case, spaces or dashes anywhere among the digits, and look-alike letters.
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The 5-bit value of a base32 character, -1 for a skipped separator, -2 for an invalid character.
int base32_value(char c) {
  if (c == '-' || c == ' ') return -1;
  // Folding to upper case first means the look-alike tests and the table search below handle one
  // case only.
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // The alphabet has no I, L or O, so reading them as 1 and 0 cannot clash with a real digit.
  if (c == 'I' || c == 'L') return 1;
  if (c == 'O') return 0;
  for (int v = 0; v < 32; ++v)
    if (kAlphabet[v] == c) return v;
  return -2;  // 'U' and everything else
}

// The length in bytes of the UTF-8 sequence starting with b (1 for a stray continuation byte).
size_t utf8_len(uint8_t b) {
  // Testing from the highest lead byte down lets each test be a single lower bound: 0xE2 fails the
  // first, passes the second and gives 3.
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

// The length of the view picks the bit layout, so it must hold exactly one character and must not
// be empty. The bytes E2 80 89 give 0x2000 | 0 | 0x09 = 0x2009, a thin space.
uint32_t utf8_decode(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  switch (s.size()) {
    case 1: return p[0];
    case 2: return (uint32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return (uint32_t(p[0] & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default: return (uint32_t(p[0] & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) | (uint32_t(p[2] & 0x3F) << 6) |
                    (p[3] & 0x3F);
  }
}

// The White_Space property of Unicode.
bool is_unicode_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

namespace detail {

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    // A lead byte at the end of the text can announce more bytes than are left, so the length is
    // capped.
    size_t n = std::min(utf8_len(static_cast<uint8_t>(text[0])), text.size());
    if (!is_unicode_space(utf8_decode(text.substr(0, n)))) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Step back over continuation bytes to the start of the last character.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    std::string_view last = text.substr(start);
    // The bytes stepped over must form one whole character: 'A' followed by a stray 0x80 has size
    // 2 but a lead byte for 1, so trimming stops there.
    if (utf8_len(static_cast<uint8_t>(last[0])) != last.size() || !is_unicode_space(utf8_decode(last))) break;
    text.remove_suffix(last.size());
  }
  return text;
}

}  // namespace detail

std::string base32_encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Rounds up to the exact digit count, 7 for 4 bytes, so the string does not grow and leave
  // copies of the digits behind that to_card cannot clear.
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31]);
    }
  }
  // The last bits are padded with zeros on the right: the byte 0xFF gives 'Z' and leaves three
  // ones, which become 11100 = 28, 'W'.
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  acc = 0;
  return out;
}

std::optional<base::SecretVec> base32_decode(std::string_view text) {
  // Sized as if every character were a digit; separators make this too large, and the resize at
  // the end cuts it to the bytes written.
  base::SecretVec out(text.size() * 5 / 8);
  size_t n = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base32_value(c);
    if (v == -1) continue;
    if (v < 0) return std::nullopt;
    // At most 7 bits are pending before a digit adds 5, so 12 bits hold all that is still needed.
    acc = ((acc << 5) | static_cast<uint32_t>(v)) & 0xFFF;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.data()[n++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  // Refuses a surplus digit and non-zero padding, so a byte string has one digit sequence: "ZW"
  // gives 0xFF with 00 left over, while "ZZ" leaves 11 and fails.
  const bool clean_tail = bits <= 4 && (acc & ((1u << bits) - 1)) == 0;
  acc = 0;
  if (!clean_tail) return std::nullopt;
  out.resize(n);
  return out;
}

// Takes the first 4 bytes of SHA-256 over the card label followed by the share. Changing the label
// would make existing cards fail their checksum.
std::array<uint8_t, 4> card_checksum(std::span<const uint8_t, kShareBytes> share) {
  base::SecretArray<kLabelRecoveryCard.size() + kShareBytes> input;
  std::memcpy(input.data(), kLabelRecoveryCard.data(), kLabelRecoveryCard.size());
  std::memcpy(input.data() + kLabelRecoveryCard.size(), share.data(), kShareBytes);
  auto digest = base::crypto::sha256(input.bytes());
  std::array<uint8_t, 4> sum;
  std::memcpy(sum.data(), digest.data(), 4);
  base::secure_zero(digest);
  return sum;
}

base::SecretString RecoveryShare::to_card() const {
  base::SecretArray<kCardBytes> card;
  {
    auto form = to_bytes();
    std::memcpy(card.data(), form.data(), kShareBytes);
    auto sum = card_checksum(form.bytes());
    std::memcpy(card.data() + kShareBytes, sum.data(), 4);
  }
  std::string digits = base32_encode(card.bytes());
  // "DC", then "-" before every group of 4 digits: written in place into a buffer of the final size.
  base::SecretVec out(2 + digits.size() + (digits.size() + 3) / 4);
  size_t at = 0;
  out.data()[at++] = 'D';
  out.data()[at++] = 'C';
  for (size_t i = 0; i < digits.size(); ++i) {
    // True at i = 0 too, which puts the first dash right after "DC"; 8 digits therefore take 2 + 8
    // + 2 = 12 characters.
    if (i % 4 == 0) out.data()[at++] = '-';
    out.data()[at++] = static_cast<uint8_t>(digits[i]);
  }
  base::secure_clear(digits);
  return base::SecretString(std::move(out));
}

std::expected<RecoveryShare, RecoveryError> RecoveryShare::from_card(std::string_view text) {
  text = detail::trim_unicode_space(text);
  if (text.size() < 2 || (text[0] != 'D' && text[0] != 'd') || (text[1] != 'C' && text[1] != 'c'))
    return std::unexpected(RecoveryError::NotACard);
  // C is also a valid digit, so "DCC" would otherwise go on to be decoded. A card whose first
  // digit is C still passes when the dash stands between.
  if (text.size() > 2 && (text[2] == 'C' || text[2] == 'c')) return std::unexpected(RecoveryError::NotACard);
  auto decoded = base32_decode(text.substr(2));
  // The length must be settled before the fixed offsets below split the bytes into share and
  // checksum.
  if (!decoded || decoded->size() != kCardBytes) return std::unexpected(RecoveryError::NotACard);
  const auto bytes = decoded->bytes();
  const auto sum = card_checksum(bytes.first<kShareBytes>());
  if (std::memcmp(sum.data(), bytes.data() + kShareBytes, 4) != 0) return std::unexpected(RecoveryError::Checksum);
  return from_bytes(bytes.first(kShareBytes));
}

}  // namespace dovecask::core
