// One-time initialisation of libsodium; every wrapper calls it before its first use.
#pragma once

namespace base::crypto {

// Safe to call from any thread, any number of times.
void ensure_sodium();

}  // namespace base::crypto
