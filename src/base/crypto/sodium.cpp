// libsodium's initialisation, behind a check of the random source so that a missing source is a value.
#include "base/crypto/sodium.hpp"

#include <sodium.h>

#include <array>
#include <atomic>
#include <mutex>

#include "base/secret.hpp"

namespace base::crypto {

std::expected<void, random::RandomError> ensure_sodium() {
  static std::atomic<bool> ready{false};
  if (ready.load(std::memory_order_acquire)) return {};
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (ready.load(std::memory_order_relaxed)) return {};
  // sodium_init reads the kernel's random source and aborts when it cannot; ask the same source first (never a
  // test source, whose stream stays untouched).
  std::array<uint8_t, 16> probe{};
  auto drawn = random::fill_from_system(probe);
  secure_zero(probe);
  if (!drawn) return std::unexpected(drawn.error());
  if (sodium_init() < 0)
    return std::unexpected(random::RandomError(random::RandomError::Unavailable, AnyError("libsodium did not start")));
  ready.store(true, std::memory_order_release);
  return {};
}

}  // namespace base::crypto
