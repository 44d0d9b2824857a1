// A wait for a state that other threads bring about: polls until `done` holds, bounded so that a lost wake-up or
// peer fails the test instead of hanging it. Never a timing check: the bound is far beyond any schedule.
#pragma once

#include <chrono>
#include <thread>

namespace base::testing {

template <class F>
bool eventually(F&& done, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace base::testing
