// Kill tests: re-runs this test binary as a child that works until it is killed with SIGKILL mid-step.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace pemu::blobs::testing {

// The number of lines in `path` (0 when it does not exist).
std::size_t lines_in(const std::filesystem::path& path);

// Starts this binary with `gtest_filter` and the environment plus `extra_env` (leak checks off), waits until the
// child's `log` holds 1 to 4 more lines than before (drawn from `rng`), lets it run up to 20 ms into its next
// step, then kills and reaps it. Returns the line count it waited for; nothing, with a test failure, when the
// child cannot start or ends on its own.
std::optional<std::size_t> run_child_until_killed(const std::string& gtest_filter, const std::vector<std::string>& extra_env,
                            const std::filesystem::path& log, std::mt19937& rng);

}  // namespace pemu::blobs::testing
