// Call-site metadata that the endpoint's errors record where they are made.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>

namespace pemu_base {

struct Meta {
  const char* file = "";
  uint32_t line = 0;

  static Meta here(std::source_location loc = std::source_location::current()) {
    return Meta{loc.file_name(), static_cast<uint32_t>(loc.line())};
  }
  // "Meta { location: file:line }"
  std::string debug() const { return "Meta { location: " + std::string(file) + ":" + std::to_string(line) + " }"; }
};

}  // namespace pemu_base
