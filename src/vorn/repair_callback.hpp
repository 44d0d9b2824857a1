// The progress report of a repair at open: what the caller's callback receives, and how it gives up the open.
#pragma once

#include <functional>

namespace vorn::db {

// What the repair callback receives at each stage; setting `aborted` gives up the open.
struct RepairSession {
  double progress = 0.0;
  bool aborted = false;
};
using RepairCallback = std::function<void(RepairSession&)>;

}  // namespace vorn::db
