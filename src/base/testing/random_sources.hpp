// Random sources for tests: a reproducible stream from a seed, and a source that always fails.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "base/endian.hpp"
#include "base/random.hpp"

namespace base::testing {

// A deterministic stream from a seed (ChaCha20 keystream): each request takes a fresh keystream under a
// counter-derived nonce, so the same seed and the same sequence of requests give the same bytes.
class ScopedDeterministic : public random::ScopedSource {
 public:
  explicit ScopedDeterministic(uint64_t seed)
      : ScopedSource([this](std::span<uint8_t> out) -> std::expected<void, random::RandomError> {
          std::array<uint8_t, crypto_stream_chacha20_NONCEBYTES> nonce{};
          endian::store_le<uint64_t>(nonce.data(), counter_++);
          crypto_stream_chacha20(out.data(), out.size(), nonce.data(), key_.data());
          return {};
        }) {
    endian::store_le<uint64_t>(key_.data(), seed);
  }

 private:
  std::array<uint8_t, crypto_stream_chacha20_KEYBYTES> key_{};
  uint64_t counter_ = 0;
};

// A source that always fails with RandomError::Unavailable ("injected failure"), to test the failure paths.
class ScopedFailing : public random::ScopedSource {
 public:
  ScopedFailing()
      : ScopedSource([](std::span<uint8_t>) -> std::expected<void, random::RandomError> {
          return std::unexpected(random::RandomError(random::RandomError::Unavailable, AnyError("injected failure")));
        }) {}
};

}  // namespace base::testing
