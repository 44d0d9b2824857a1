// One-time initialisation of libsodium; every wrapper calls it before its first use.
#pragma once

#include <expected>

#include "base/random.hpp"

namespace base::crypto {

// Initialises libsodium, which stops the whole process when it finds no working random source. So the system's
// random source is tried first, and a failure is returned as its error without touching libsodium; the next call
// tries again. Once initialisation has succeeded every call succeeds at the cost of one atomic load.
// Safe to call from any thread, any number of times.
//
// Callers that draw no randomness through libsodium (hashing, signing, verification, the ciphers) are correct
// without the initialisation, which only selects faster code: they may go on after a failure.
std::expected<void, random::RandomError> ensure_sodium();

}  // namespace base::crypto
