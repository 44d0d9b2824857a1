// A bounded cache of endpoint ids that passed the curve-point check, shared by a relay's connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "pemu_relay/endpoint_id.hpp"

namespace pemu::relay {

// Copies share one least-recently-used set. Only keys that parsed are stored; a hit skips the check.
class KeyCache {
 public:
  using Parser = std::expected<EndpointIdBytes, KeyParsingError> (*)(std::span<const std::uint8_t>);

  // The capacity every relay connection uses.
  static constexpr std::size_t kDefaultCapacity = 128;

  // Capacity 0 gives a disabled cache that parses every time. `parse` is the check a miss runs.
  explicit KeyCache(std::size_t capacity, Parser parse = &parse_endpoint_id);

  std::expected<EndpointIdBytes, KeyParsingError> key_from_slice(std::span<const std::uint8_t> bytes) const;

  std::size_t capacity() const;
  std::size_t size() const;
  bool contains(const EndpointIdBytes& key) const;

 private:
  struct Set;
  Parser parse_;
  std::shared_ptr<Set> set_;  // null when disabled
};

}  // namespace pemu::relay
