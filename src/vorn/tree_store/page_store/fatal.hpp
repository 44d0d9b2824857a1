// Fatal internal errors: broken invariants of the engine itself (never the answer to stored bytes).
#pragma once

#include <string_view>

namespace vorn {

[[noreturn]] void fatal(std::string_view message);

}  // namespace vorn
