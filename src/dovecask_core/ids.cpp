// Text form of file and folder identifiers.
#include "dovecask_core/ids.hpp"

#include "base/encoding.hpp"

namespace dovecask::core::detail {

std::string id_to_hex(std::span<const uint8_t, 16> bytes) { return base::to_hex(bytes); }

std::optional<std::array<uint8_t, 16>> id_from_hex(std::string_view text) {
  std::array<uint8_t, 16> out;
  if (!base::from_hex_into(text, out, base::HexCase::Any)) return std::nullopt;
  return out;
}

}  // namespace dovecask::core::detail
