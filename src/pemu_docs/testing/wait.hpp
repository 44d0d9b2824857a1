// A wait for a condition that another thread brings about, bounded so that a lost wake-up fails the test
// instead of hanging it. Not a timing assertion: the bound is far beyond any schedule.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace pemu::docs::testing {

inline bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(120)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace pemu::docs::testing
