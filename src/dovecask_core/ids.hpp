// The 16-byte identifiers of the vault's files and folders, with their 32-digit hex text form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "dovecask_core/random.hpp"

namespace dovecask::core {

namespace detail {
std::string id_to_hex(std::span<const uint8_t, 16> bytes);
// Exactly 32 hex digits of either case; anything else (signs, other lengths, other characters) is refused.
std::optional<std::array<uint8_t, 16>> id_from_hex(std::string_view text);
}  // namespace detail

// 16 random bytes naming one thing of the vault; Tag keeps file and folder ids apart as types.
template <class Tag>
class Id16 {
 public:
  static constexpr size_t kSize = 16;

  constexpr Id16() = default;
  static constexpr Id16 from_bytes(const std::array<uint8_t, kSize>& bytes) {
    Id16 id;
    id.bytes_ = bytes;
    return id;
  }
  static std::optional<Id16> from_bytes(std::span<const uint8_t> bytes) {
    if (bytes.size() != kSize) return std::nullopt;
    Id16 id;
    std::copy(bytes.begin(), bytes.end(), id.bytes_.begin());
    return id;
  }
  static std::expected<Id16, random::RandomError> generate() {
    auto bytes = random::array<kSize>();
    if (!bytes) return std::unexpected(bytes.error());
    return from_bytes(*bytes);
  }
  static std::optional<Id16> from_hex(std::string_view text) {
    auto bytes = detail::id_from_hex(text);
    if (!bytes) return std::nullopt;
    return from_bytes(*bytes);
  }

  const std::array<uint8_t, kSize>& bytes() const { return bytes_; }
  std::string to_hex() const { return detail::id_to_hex(bytes_); }

  friend constexpr auto operator<=>(const Id16&, const Id16&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Id16& id) { return os << id.to_hex(); }

 private:
  std::array<uint8_t, kSize> bytes_{};
};

using FileId = Id16<struct FileIdTag>;
using FolderId = Id16<struct FolderIdTag>;

}  // namespace dovecask::core

template <class Tag>
struct std::hash<dovecask::core::Id16<Tag>> {
  size_t operator()(const dovecask::core::Id16<Tag>& id) const noexcept {
    size_t h = 0;
    for (size_t i = 0; i < sizeof h; ++i) h = h << 8 | id.bytes()[i];
    return h;
  }
};
