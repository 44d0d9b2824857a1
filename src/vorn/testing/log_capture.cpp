// A test capture of one logger target.
#include "vorn/testing/log_capture.hpp"

#include <string>

namespace vorn::testing {

LogCapture::LogCapture(std::string_view target) : capture_({std::string(target)}) {}

size_t LogCapture::count(spdlog::level::level_enum level, std::string_view needle) const {
  return capture_.count(needle, level);
}

size_t LogCapture::total() const { return capture_.records().size(); }

}  // namespace vorn::testing
