// The ordered log capture of the store's tests.
#include "pemu_blobs/testing/log_lines.hpp"

namespace pemu::blobs::testing {

// Hands out what the capture for one target has recorded, as level and text pairs or as the texts
// of a single level, in the capture's order.
LogLines::LogLines(std::string_view target) : capture_({std::string(target)}) {}

std::vector<std::pair<spdlog::level::level_enum, std::string>> LogLines::records() const {
  std::vector<std::pair<spdlog::level::level_enum, std::string>> out;
  for (auto& r : capture_.records()) out.emplace_back(r.level, std::move(r.text));
  return out;
}

std::vector<std::string> LogLines::at(spdlog::level::level_enum level) const {
  std::vector<std::string> out;
  // The level must match exactly, so asking for warnings leaves out errors.
  for (auto& r : capture_.records())
    if (r.level == level) out.push_back(std::move(r.text));
  return out;
}

void LogLines::clear() { capture_.clear(); }

}  // namespace pemu::blobs::testing
