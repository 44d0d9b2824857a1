// The page's content security policy: the configured text, and the policy a served page gets, extended with the
// page's hash sources.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovecask_ui/shell/assets.hpp"

namespace dovecask::ui::shell {

inline constexpr std::string_view kConfiguredPolicy =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
    "connect-src ipc: http://ipc.localhost";
static_assert(kConfiguredPolicy.size() == 119);

inline constexpr std::string_view kPolicyHeader = "Content-Security-Policy";

// Directives in the order first met: a name and its sources.
using Policy = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Splits at every ";", trims each piece and splits it at single spaces: the first word names the directive, the
// others are its sources. A piece that is empty after trimming names nothing.
Policy parse_policy(std::string_view text);
// Adds script hashes to "script-src" and style hashes to "style-src": a directive that receives a source is
// created if missing and gains "'self'" unless it has it, then the sources in order.
void add_hash_sources(Policy& policy, std::span<const HashSource> hashes);
// Directives joined by "; ", each its name and its sources joined by single spaces.
std::string write_policy(const Policy& policy);

// The policy header's value for a page with these hash sources.
std::string page_policy(std::span<const HashSource> hashes, std::string_view configured = kConfiguredPolicy);

}  // namespace dovecask::ui::shell
