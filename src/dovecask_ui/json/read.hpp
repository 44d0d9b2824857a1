// The strict JSON reader: one value and nothing but white space after it, no member name twice in one object,
// integers only within the 64-bit ranges, nesting at most kMaxDepth deep. nlohmann's own parse keeps the last of
// two equal keys and turns an integer too large for 64 bits into a double; this reader refuses both.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace dovecask::ui::json {

inline constexpr size_t kMaxDepth = 128;

enum class ReadErrorKind { Syntax, DuplicateKey, IntegerRange, TooDeep };
std::string_view describe(ReadErrorKind kind);

// The failure and its byte offset (where the reader stopped).
struct ReadError : base::Error<ReadErrorKind> {
  using Error::Error;
  using enum ReadErrorKind;
  size_t offset = 0;
};

std::expected<nlohmann::json, ReadError> read_strict(std::string_view text);

}  // namespace dovecask::ui::json
