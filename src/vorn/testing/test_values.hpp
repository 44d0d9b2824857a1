// Values and helpers the engine's test files share: a temporary directory, bytes as text, seeded random bytes, and
// the message a poisoned transaction reports.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::testing {

// A fresh directory under /tmp, removed with everything in it on destruction.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/vorn-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// The bytes as a string, for comparisons and messages.
inline std::string str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// `len` bytes drawn from `rng`: any byte, or with `alphabet` the first `alphabet` lower-case letters.
inline std::vector<uint8_t> random_bytes(std::mt19937_64& rng, size_t len, uint8_t alphabet = 0) {
  std::vector<uint8_t> out(len);
  for (auto& b : out) b = alphabet ? uint8_t('a' + rng() % alphabet) : uint8_t(rng());
  return out;
}

inline constexpr std::string_view POISONED =
    "Transaction was poisoned by a panic, a failed operation, or a leaked table";

}  // namespace vorn::testing
