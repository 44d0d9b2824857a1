// Host parsing of the URL standard: IPv4 in every number form, IPv6, domains and opaque hosts.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace base::url::detail {

// Percent-encode sets of the URL standard.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };
void percent_encode(std::string& out, std::string_view in, EncodeSet set);

// Parses a host; `special` selects domain parsing, otherwise an opaque host.
std::expected<Host, UrlError> parse_host(std::string_view input, bool special);

}  // namespace base::url::detail
