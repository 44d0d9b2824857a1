// The operating system's random source, with failures as values, and the hook through which tests replace it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include "base/error.hpp"

namespace base::random {

enum class RandomErrorKind { Unavailable, ShortRead };
std::string_view describe(RandomErrorKind kind);
struct RandomError : Error<RandomErrorKind> {
  using Error::Error;
  using enum RandomErrorKind;
};

// Fills the buffer from the kernel's random-number call (the random device where the call is missing),
// repeating partial and interrupted calls.
std::expected<void, RandomError> fill(std::span<uint8_t> out);

// The same from the operating system alone, whatever test source is active: for checks of the system's source
// that must not take bytes from a test's stream.
std::expected<void, RandomError> fill_from_system(std::span<uint8_t> out);

template <size_t N>
std::expected<std::array<uint8_t, N>, RandomError> array() {
  std::array<uint8_t, N> a;
  if (auto r = fill(a); !r) return std::unexpected(r.error());
  return a;
}

// The injection point for tests (the sources themselves are in base/testing/random_sources.hpp). While one is
// alive, `fill` on the same thread takes its bytes from it instead of the kernel.
class ScopedSource {
 public:
  using Fill = std::function<std::expected<void, RandomError>(std::span<uint8_t>)>;
  explicit ScopedSource(Fill fill);
  ~ScopedSource();
  ScopedSource(const ScopedSource&) = delete;
  ScopedSource& operator=(const ScopedSource&) = delete;

 private:
  Fill fill_;
  ScopedSource* previous_;
  friend std::expected<void, RandomError> fill(std::span<uint8_t>);
};

}  // namespace base::random
