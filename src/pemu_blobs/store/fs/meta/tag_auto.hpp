// Automatic tag names: "auto-" and the UTC time to the millisecond, with "-1", "-2", ... appended while the
// name is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>

#include "pemu_blobs/tag.hpp"

namespace pemu::blobs::store::fs::meta {

// "2026-12-12T05:59:35.123Z": whole milliseconds, the rest dropped.
std::string auto_tag_time(std::chrono::system_clock::time_point t);

// The first free name of "auto-<time>", "auto-<time>-1", ... for the one instant `t`. `taken(tag)` answers
// std::expected<bool, E>; its error ends the search and is returned (a failed lookup is never taken as free).
template <class Taken>
auto auto_tag(std::chrono::system_clock::time_point t, Taken&& taken)
    -> std::expected<Tag, typename std::invoke_result_t<Taken&, const Tag&>::error_type> {
  const std::string base = "auto-" + auto_tag_time(t);
  for (int32_t n = 0;; ++n) {
    Tag candidate(n == 0 ? base : base + "-" + std::to_string(n));
    auto is_taken = taken(candidate);
    if (!is_taken) return std::unexpected(std::move(is_taken.error()));
    if (!*is_taken) return candidate;
  }
}

}  // namespace pemu::blobs::store::fs::meta
