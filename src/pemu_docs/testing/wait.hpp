// A wait for a condition that another thread brings about, bounded so that a lost wake-up fails the test
// instead of hanging it. Not a timing assertion: the bound is far beyond any schedule.
#pragma once

#include <chrono>
#include <functional>

#include "base/testing/eventually.hpp"

namespace pemu::docs::testing {

inline bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(120)) {
  return base::testing::eventually(done, bound);
}

}  // namespace pemu::docs::testing
