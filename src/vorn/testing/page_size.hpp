// The page size of the engine's test files: as the layout code takes it (P) and as a byte count (P64).
#pragma once

#include <cstdint>

namespace vorn::testing {

inline constexpr uint32_t P = 4096;
inline constexpr uint64_t P64 = 4096;

}  // namespace vorn::testing
