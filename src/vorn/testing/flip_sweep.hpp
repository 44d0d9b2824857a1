// Byte-flip sweeps over a whole database file: each trial flips one byte of a cleanly closed database, opens it
// runs the integrity check and reads every table back. A trial must end in the right data or an error, never a
// crash or wrong data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::testing {

struct FlipSweepResult {
  uint64_t trials = 0;
  uint64_t open_failed = 0;
  uint64_t check_failed = 0;  // the integrity check after open found the damage
  uint64_t read_failed = 0;
  uint64_t intact = 0;
  std::vector<std::string> wrong;  // trials whose reads returned data that differs from what was written
};

// Flips the byte at every offset that is `first` plus a multiple of `stride`, below the file's length. Without
// `integrity_check` the reads follow the open directly, so only the checks of plain reads stand between a flip
// and wrong data.
FlipSweepResult run_flip_sweep(uint64_t first, uint64_t stride, bool integrity_check = true);

}  // namespace vorn::testing
