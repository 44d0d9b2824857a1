// Choice of the BLAKE3 compression back end: the fastest the CPU supports, or one forced by tests.
#include <atomic>

#include "base/crypto/blake3.hpp"
#include "base/crypto/blake3_impl.hpp"

namespace base::crypto::blake3 {
namespace {

// Picks a back end once from the CPU's features, keeps the current choice in one atomic, and turns
// it into a function pointer and lane count on each dispatch() call. The tests run from widest to
// narrowest, since the first match wins. A forced choice replaces the atomic but leaves the
// detected value, which still bounds what may be forced.
Backend detect() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Backend::Avx512;
  if (__builtin_cpu_supports("avx2")) return Backend::Avx2;
  if (__builtin_cpu_supports("sse4.1")) return Backend::Sse41;
  return Backend::Portable;
}

std::atomic<Backend>& active() {
  static std::atomic<Backend> backend{detected_backend()};
  return backend;
}

}  // namespace

std::string_view backend_name(Backend backend) {
  switch (backend) {
    case Backend::Portable: return "portable";
    case Backend::Sse41: return "sse4.1";
    case Backend::Avx2: return "avx2";
    case Backend::Avx512: return "avx512";
  }
  return "unknown";
}

Backend detected_backend() {
  static const Backend detected = detect();
  return detected;
}

// Relies on the order of the enumerators, narrowest first: with Avx2 detected, Sse41 passes and
// Avx512 is refused.
bool backend_supported(Backend backend) { return static_cast<int>(backend) <= static_cast<int>(detected_backend()); }

Backend active_backend() { return active().load(std::memory_order_relaxed); }

bool force_backend(Backend backend) {
  if (!backend_supported(backend)) return false;
  active().store(backend, std::memory_order_relaxed);
  return true;
}

namespace detail {

// Each degree must match the number of inputs its function takes per pass.
Dispatch dispatch() {
  switch (active_backend()) {
    case Backend::Avx512: return {hash_many_avx512, 16};
    case Backend::Avx2: return {hash_many_avx2, 8};
    case Backend::Sse41: return {hash_many_sse41, 4};
    case Backend::Portable: break;
  }
  return {hash_many_portable, 1};
}

}  // namespace detail
}  // namespace base::crypto::blake3
