// The argon2 command-line tool as a reference: tests and benchmarks compare against it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/argon2.hpp"

namespace base::testing {

// The tool's raw 32-byte Argon2id (version 0x13) output as lower-case hex, or nothing when it cannot be run.
std::optional<std::string> argon2_cli_hex(std::string_view password, std::string_view salt,
                                          const crypto::Argon2Params& params);

}  // namespace base::testing
