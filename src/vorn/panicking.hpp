// Whether the calling thread is unwinding from a failure: clean-up code skips its consistency checks then.
#pragma once

#include <exception>

namespace vorn {

inline bool panicking() noexcept { return std::uncaught_exceptions() > 0; }

}  // namespace vorn
